// Float levels: turns a float channel into a level map of at most 256 levels
// that adapt to the channel's own values, and the filtered levels back into
// values of the channel.
#ifndef VELMANE_LEVELS_HPP_INCLUDED
#define VELMANE_LEVELS_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmane {
namespace detail {

// A pixel's value with its position in storage order.
struct ValueIndex {
    float value;
    std::int32_t index;
};

// The pixels of a channel ordered by value, equal values by position.
inline std::vector<ValueIndex> sortedPixels(const cv::Mat& channel) {
    std::vector<ValueIndex> pairs;
    pairs.reserve(channel.total());
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            pairs.push_back({values[col], row * channel.cols + col});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const ValueIndex& a, const ValueIndex& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    return pairs;
}

// True when value lies beyond the interval [reference, reference + width]
// and so begins a new group.
inline bool beginsGroup(float reference, float width, float value) {
    return static_cast<double>(reference) + static_cast<double>(width) < static_cast<double>(value);
}

// Whether a greedy grouping of the sorted values with this width needs at
// most 256 groups.
inline bool widthFits(const std::vector<ValueIndex>& pairs, float minimum, float width) {
    float reference = minimum;
    int breaks = 0;
    for (const ValueIndex& pair : pairs) {
        if (beginsGroup(reference, width, pair.value)) {
            reference = pair.value;
            if (++breaks == LevelTable::levels) {
                return false;
            }
        }
    }
    return true;
}

// The smallest width (to within 1e-5) with which the sorted values fall
// into at most 256 groups, found by bisection from range / 128.
inline float groupWidth(const std::vector<ValueIndex>& pairs, float minimum, float maximum) {
    const double exactRange = static_cast<double>(maximum) - minimum;
    const float range = static_cast<float>(exactRange);
    // A range beyond the largest float is scaled before it is stored, so
    // that the initial width stays finite and still fits every value.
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
        if (widthFits(pairs, minimum, mid)) {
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
    if (!cv::checkRange(channel, true, nullptr, -FLT_MAX, FLT_MAX)) {
        CV_Error(cv::Error::StsOutOfRange,
                 "channel holds NaN or an infinity: expected finite float values");
    }
}

// quantizeChannel that also returns the number of levels G it made.
inline int quantizeLevels(const cv::Mat& channel, cv::Mat& levels, float* levelValues) {
    checkFloatChannel(channel);
    const std::vector<ValueIndex> pairs = sortedPixels(channel);
    double minimum = 0.0;
    double maximum = 0.0;
    cv::minMaxLoc(channel, &minimum, &maximum);
    const float low = static_cast<float>(minimum);
    const float width = groupWidth(pairs, low, static_cast<float>(maximum));

    cv::Mat map(channel.rows, channel.cols, CV_32S);
    std::int32_t* mapPixels = map.ptr<std::int32_t>();
    const std::size_t n = pairs.size();
    float reference = low;
    std::size_t first = 0;
    int level = 0;
    for (std::size_t j = 0; j <= n; ++j) {
        if (j == n || beginsGroup(reference, width, pairs[j].value)) {
            // The group's middle member, the lower one of an even count.
            levelValues[level] = pairs[(first + j - 1) / 2].value;
            if (j == n) {
                break;
            }
            reference = pairs[j].value;
            first = j;
            ++level;
        }
        mapPixels[pairs[j].index] = level;
    }
    levels = map;
    return level + 1;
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

#endif  // VELMANE_LEVELS_HPP_INCLUDED
