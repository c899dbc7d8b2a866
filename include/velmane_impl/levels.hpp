// Float levels: turns a float channel into a level map of at most 256 levels
// that adapt to the channel's own values, and the filtered levels back into
// values of the channel.
#ifndef VELMANE_IMPL_LEVELS_HPP_INCLUDED
#define VELMANE_IMPL_LEVELS_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmane {
namespace detail {

// Sort keys: unsigned integers ordered like the finite floats they stand
// for. -0 and +0 compare equal and share the key of +0.
inline std::uint32_t sortKey(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0x80000000u) {
        bits = 0;
    }
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline float keyValue(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key;
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Sorts keys by a stable radix sort, one byte per pass; a pass in which all
// keys share their byte is skipped.
inline void radixSort(std::vector<std::uint32_t>& keys) {
    std::vector<std::uint32_t> scratch(keys.size());
    for (int shift = 0; shift < 32; shift += 8) {
        std::size_t counts[257] = {};
        for (std::uint32_t key : keys) {
            ++counts[((key >> shift) & 0xffu) + 1];
        }
        if (std::find(counts + 1, counts + 257, keys.size()) != counts + 257) {
            continue;
        }
        for (int digit = 0; digit < 256; ++digit) {
            counts[digit + 1] += counts[digit];
        }
        for (std::uint32_t key : keys) {
            scratch[counts[(key >> shift) & 0xffu]++] = key;
        }
        keys.swap(scratch);
    }
}

// The channel's values in ascending order, zeros all as +0.
inline std::vector<float> sortedValues(const cv::Mat& channel) {
    std::vector<std::uint32_t> keys;
    keys.reserve(channel.total());
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            keys.push_back(sortKey(values[col]));
        }
    }
    radixSort(keys);
    std::vector<float> sorted(keys.size());
    std::transform(keys.begin(), keys.end(), sorted.begin(), keyValue);
    return sorted;
}

// The value at a sort position of the pixels ordered by value and, among
// equal values, by position in storage order. Only zeros need the pixels:
// the sorted values do not tell -0 from +0.
inline float valueAtSortPosition(const std::vector<float>& sorted, std::size_t position,
                                 const cv::Mat& channel) {
    if (sorted[position] != 0.0f) {
        return sorted[position];
    }
    const std::size_t firstZero = static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), 0.0f) - sorted.begin());
    std::size_t zerosBefore = position - firstZero;
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            if (values[col] == 0.0f && zerosBefore-- == 0) {
                return values[col];
            }
        }
    }
    return sorted[position];
}

// True when value lies beyond the interval [reference, reference + width]
// and so begins a new group.
inline bool beginsGroup(float reference, float width, float value) {
    return static_cast<double>(reference) + static_cast<double>(width) < static_cast<double>(value);
}

// Whether a greedy grouping of the sorted values with this width needs at
// most 256 groups.
inline bool widthFits(const std::vector<float>& sorted, float minimum, float width) {
    float reference = minimum;
    int breaks = 0;
    for (float value : sorted) {
        if (beginsGroup(reference, width, value)) {
            reference = value;
            if (++breaks == LevelTable::levels) {
                return false;
            }
        }
    }
    return true;
}

// The smallest width (to within 1e-5) with which the sorted values fall
// into at most 256 groups, found by bisection from range / 128.
inline float groupWidth(const std::vector<float>& sorted, float minimum, float maximum) {
    const double exactRange = static_cast<double>(maximum) - minimum;
    const float range = static_cast<float>(exactRange);
    // A range beyond the largest float is scaled before it is stored, so
    // that the initial width stays finite and still fits every value. The
    // range times 2 times 0.00390625, the 1e-5 tolerance and the midpoints
    // are kept exactly: the levels, and so results at ties, depend on them.
    const float initial = static_cast<float>(
        (std::isfinite(range) ? static_cast<double>(range) : exactRange) * 2.0 * 0.00390625);
    const double tolerance = static_cast<double>(1e-5f);
    float width = initial;
    float low = 0.0f;
    float high = initial;
    while (static_cast<double>(high) - static_cast<double>(low) > tolerance) {
        const float mid = static_cast<float>((static_cast<double>(low) + high) * 0.5);
        if (mid == low || mid == high) {
            break;  // the bracket is one float step wide and cannot narrow
        }
        if (widthFits(sorted, minimum, mid)) {
            high = mid;
            width = mid;
        } else {
            low = mid;
        }
    }
    return width;
}

inline void checkFloatChannel(const cv::Mat& channel) {
    if (channel.type() != CV_32FC1) {
        CV_Error(cv::Error::StsUnsupportedFormat,
                 "channel must be a single-channel float image (CV_32FC1), got type " +
                     cv::typeToString(channel.type()));
    }
    checkNotEmpty(channel, "channel");
    checkPixelCount(channel.rows, channel.cols);
    if (!allFinite(channel)) {
        CV_Error(cv::Error::StsOutOfRange,
                 "channel holds NaN or an infinity: expected finite float values");
    }
}

// The first value of every group of the sorted values for this width, and
// into levelValues the middle member of every group (the lower one of an
// even count).
inline std::vector<float> groupStarts(const std::vector<float>& sorted, float width,
                                      const cv::Mat& channel, float* levelValues) {
    std::vector<float> starts{sorted.front()};
    std::size_t first = 0;
    for (std::size_t j = 1; j <= sorted.size(); ++j) {
        if (j == sorted.size() || beginsGroup(starts.back(), width, sorted[j])) {
            levelValues[starts.size() - 1] =
                valueAtSortPosition(sorted, (first + j - 1) / 2, channel);
            if (j < sorted.size()) {
                starts.push_back(sorted[j]);
                first = j;
            }
        }
    }
    return starts;
}

// Every pixel's level: the group whose start is the greatest not above its
// value, found by a branch-free binary search over the starts padded to 256
// with infinity (which no finite value reaches).
inline cv::Mat levelMap(const cv::Mat& channel, const std::vector<float>& starts) {
    std::vector<float> padded(LevelTable::levels, INFINITY);
    std::copy(starts.begin(), starts.end(), padded.begin());
    cv::Mat map(channel.rows, channel.cols, CV_32S);
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        std::int32_t* levels = map.ptr<std::int32_t>(row);
        for (int col = 0; col < channel.cols; ++col) {
            int level = 0;
            for (int half = LevelTable::levels / 2; half > 0; half /= 2) {
                level += padded[level + half] <= values[col] ? half : 0;
            }
            levels[col] = level;
        }
    }
    return map;
}

// quantizeChannel that also returns the number of levels G it made.
inline int quantizeLevels(const cv::Mat& channel, cv::Mat& levels, float* levelValues) {
    checkFloatChannel(channel);
    const std::vector<float> sorted = sortedValues(channel);
    const float minimum = sorted.front();
    const float width = groupWidth(sorted, minimum, sorted.back());
    const std::vector<float> starts = groupStarts(sorted, width, channel, levelValues);
    levels = levelMap(channel, starts);
    return static_cast<int>(starts.size());
}

// Gives the levels that no pixel holds after quantization the value of the
// highest level that one does.
inline void fillUnusedLevels(float* levelValues, int levelCount) {
    std::fill(levelValues + levelCount, levelValues + LevelTable::levels,
              levelValues[levelCount - 1]);
}

}  // namespace detail

inline void quantizeChannel(const cv::Mat& channel, cv::Mat& levels, float* levelValues) {
    detail::quantizeLevels(channel, levels, levelValues);
}

inline void restoreChannel(const cv::Mat& levels, const float* levelValues, cv::Mat& channel) {
    if (levels.type() != CV_32SC1) {
        CV_Error(cv::Error::StsUnsupportedFormat,
                 "level map must be a single-channel 32-bit integer image (CV_32SC1), got type " +
                     cv::typeToString(levels.type()));
    }
    if (!levels.empty()) {
        detail::checkValueRange(levels, 0, detail::topLevel, "level map");
    }
    cv::Mat restored(levels.rows, levels.cols, CV_32F);
    for (int row = 0; row < levels.rows; ++row) {
        const std::int32_t* level = levels.ptr<std::int32_t>(row);
        float* value = restored.ptr<float>(row);
        for (int col = 0; col < levels.cols; ++col) {
            value[col] = levelValues[level[col]];
        }
    }
    channel = restored;
}

}  // namespace velmane

#endif  // VELMANE_IMPL_LEVELS_HPP_INCLUDED
