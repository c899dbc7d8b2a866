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
#include <functional>
#include <limits>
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
inline std::vector<std::uint32_t> sortedKeys(const cv::Mat& channel) {
    std::vector<std::uint32_t> keys;
    keys.reserve(channel.total());
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            keys.push_back(sortKey(values[col]));
        }
    }
    radixSort(keys);
    return keys;
}

inline std::int64_t negativeZeroCount(const cv::Mat& channel) {
    std::int64_t count = 0;
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            count += values[col] == 0.0f && std::signbit(values[col]) ? 1 : 0;
        }
    }
    return count;
}

// The zero of the given rank among the channel's zeros in storage order:
// the sorted values do not tell -0 from +0, the pixels do.
inline float zeroOfRank(const cv::Mat& channel, std::int64_t rank) {
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            if (values[col] == 0.0f && rank-- == 0) {
                return values[col];
            }
        }
    }
    return 0.0f;
}

// True when value lies beyond the interval [reference, reference + width]
// and so begins a new group.
inline bool beginsGroup(float reference, float width, float value) {
    return static_cast<double>(reference) + static_cast<double>(width) < static_cast<double>(value);
}

// Whether a greedy grouping of the sorted values with this width needs at
// most 256 groups. Equal values never begin a group, so the distinct values
// give the same answer as all of them.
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

// A channel filtered by its values: one float channel of finite values, or
// one 16-bit channel.
inline void checkValueChannel(const cv::Mat& channel) {
    if (channel.type() != CV_32FC1 && channel.type() != CV_16UC1) {
        CV_Error(cv::Error::StsUnsupportedFormat,
                 "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
                 "got type " +
                     cv::typeToString(channel.type()));
    }
    checkNotEmpty(channel, "channel");
    checkPixelCount(channel.rows, channel.cols);
    if (channel.depth() == CV_32F && !allFinite(channel)) {
        CV_Error(cv::Error::StsOutOfRange,
                 "channel holds NaN or an infinity: expected finite float values");
    }
}

// A checked channel's values as floats: a float channel as it is, a 16-bit
// one converted (every 16-bit value is exact in a float).
inline cv::Mat floatValues(const cv::Mat& channel) {
    if (channel.depth() == CV_32F) {
        return channel;
    }
    cv::Mat values;
    channel.convertTo(values, CV_32F);
    return values;
}

// The levels of the distinct values for this width: the first value of
// every group and the middle member of every group (the lower one of an
// even count), counting each value as often as pixels hold it.
inline ChannelLevels groupLevels(const DistinctValues& distinct, float width) {
    const std::vector<float>& values = distinct.values;
    const std::vector<std::int64_t>& counts = distinct.counts;
    ChannelLevels levels;
    levels.starts.push_back(values.front());
    std::int64_t first = 0;     // sort position of the group's first pixel
    std::int64_t position = 0;  // sort position of value i's first pixel
    std::size_t member = 0;     // the value at the middle position is found from here
    std::int64_t memberStart = 0;
    for (std::size_t i = 0; i <= values.size(); ++i) {
        if (i == values.size() || (i > 0 && beginsGroup(levels.starts.back(), width, values[i]))) {
            const std::int64_t middle = (first + position - 1) / 2;
            while (memberStart + counts[member] <= middle) {
                memberStart += counts[member++];
            }
            levels.values.push_back(values[member]);
            if (values[member] == 0.0f) {
                levels.zeroLevel = static_cast<int>(levels.values.size()) - 1;
                levels.zeroRank = middle - memberStart;
            }
            if (i == values.size()) {
                break;
            }
            levels.starts.push_back(values[i]);
            first = position;
        }
        position += counts[i];
    }
    return levels;
}

// A zero standing for a level is -0 or +0 as the pixel at its rank is; the
// counts alone decide it when the zeros all have one sign.
inline void settleZero(ChannelLevels& levels, std::int64_t zeros, std::int64_t negativeZeros) {
    if (levels.zeroLevel < 0) {
        return;
    }
    if (negativeZeros == 0 || negativeZeros == zeros) {
        levels.values[levels.zeroLevel] = negativeZeros == 0 ? 0.0f : -0.0f;
        levels.zeroLevel = -1;
        levels.zeroRank = -1;
    }
}

// The buckets of levelMap: at most this many, of equal spans of sort keys,
// and no more than about one per pixel, so that a small channel does not
// pay for a table larger than itself.
inline constexpr int maxLevelMapBuckets = 1 << 16;

inline int levelMapBuckets(const cv::Mat& channel) {
    int buckets = 256;
    while (buckets < maxLevelMapBuckets && buckets < std::int64_t(channel.total())) {
        buckets *= 2;
    }
    return buckets;
}

// Every pixel's level: the group whose start is the greatest not above its
// value, the number of starts after the first that are not above it (values
// below the first start get level 0). The sort keys from the first start to
// the last are cut into buckets of equal span, and a table gives the starts
// that lie below each bucket; a pixel's level is then found among the few
// starts within its own bucket (a photograph's 256 levels put one or two in
// a bucket) instead of by eight dependent steps over all of them. Keys
// order finite values as the values do, -0 and +0 alike, so the level is
// the one a search by value finds.
// The map is made in place, so that a view into a larger map is filled
// where it lies.
inline void levelMap(const cv::Mat& channel, const std::vector<float>& starts, cv::Mat& map) {
    std::vector<std::uint32_t> keys(starts.size() + 1, std::numeric_limits<std::uint32_t>::max());
    std::transform(starts.begin(), starts.end(), keys.begin(), sortKey);
    const std::uint32_t first = keys.front();
    const std::uint32_t last = keys[starts.size() - 1];
    const auto bucketLimit = static_cast<std::uint32_t>(levelMapBuckets(channel));
    int shift = 0;
    while (((last - first) >> shift) >= bucketLimit) {
        ++shift;
    }
    const int buckets = static_cast<int>((last - first) >> shift) + 1;
    // below[b]: the starts after the first whose keys lie below bucket b.
    std::vector<std::uint8_t> below(static_cast<std::size_t>(buckets) + 1);
    std::size_t next = 1;
    for (int b = 0; b <= buckets; ++b) {
        const std::uint64_t bound = first + (static_cast<std::uint64_t>(b) << shift);
        while (next < starts.size() && keys[next] < bound) {
            ++next;
        }
        below[b] = static_cast<std::uint8_t>(next - 1);
    }
    const std::uint32_t* const startKeys = keys.data();
    map.create(channel.rows, channel.cols, CV_32S);
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        std::int32_t* levels = map.ptr<std::int32_t>(row);
        for (int col = 0; col < channel.cols; ++col) {
            // Keys beyond the first or last start have the level of that start.
            const std::uint32_t key = std::clamp(sortKey(values[col]), first, last);
            const std::uint32_t bucket = (key - first) >> shift;
            const int low = below[bucket];
            const int high = below[bucket + 1];
            if (high - low <= 1) {
                // At most one start within the bucket (the padding key above
                // every key where there is none beyond it).
                levels[col] = low + (startKeys[low + 1] <= key ? 1 : 0);
            } else {
                levels[col] = static_cast<std::int32_t>(
                                  std::upper_bound(startKeys + low + 1, startKeys + high + 1, key) -
                                  startKeys) -
                              1;
            }
        }
    }
}

inline std::int64_t zeroCount(const DistinctValues& distinct) {
    const auto zero = std::lower_bound(distinct.values.begin(), distinct.values.end(), 0.0f);
    return zero != distinct.values.end() && *zero == 0.0f
               ? distinct.counts[static_cast<std::size_t>(zero - distinct.values.begin())]
               : 0;
}

// Distinct values may come from anywhere (merged from many chunks), so they
// are checked like a channel: the width search and the middle members rely
// on finite, strictly ascending values with positive counts.
inline void checkDistinctValues(const DistinctValues& distinct) {
    const std::vector<float>& values = distinct.values;
    bool valid = !values.empty() && distinct.counts.size() == values.size();
    for (std::size_t i = 0; valid && i < values.size(); ++i) {
        valid = std::isfinite(values[i]) && !(values[i] == 0.0f && std::signbit(values[i])) &&
                distinct.counts[i] > 0 && (i == 0 || values[i - 1] < values[i]);
    }
    if (!valid || distinct.negativeZeros < 0 || distinct.negativeZeros > zeroCount(distinct)) {
        CV_Error(cv::Error::StsBadArg,
                 "distinct values must be finite and strictly ascending, zero given as +0, each "
                 "with a count of 1 or more, and negative zeros between 0 and the zeros' count");
    }
}

// The most distinct values countFewValues counts; a photograph's channel
// as float holds 256.
inline constexpr int fewValues = 4096;

// The distinct values of a float channel and their counts, counted in a
// table of sort keys (open addressing, at most half full) when the channel
// holds at most fewValues: that reads each pixel once, where sorting every
// key takes four passes over them. False, with distinct left empty, when
// it holds more. No finite value has the key 0, which marks a free slot.
inline bool countFewValues(const cv::Mat& channel, DistinctValues& distinct) {
    int slotBits = 6;
    while (slotBits < 13 && (std::int64_t(1) << (slotBits - 1)) < std::int64_t(channel.total())) {
        ++slotBits;
    }
    const std::uint32_t mask = (1u << slotBits) - 1;
    const int limit = std::min(fewValues, 1 << (slotBits - 1));
    std::vector<std::uint32_t> keys(mask + 1, 0);
    std::vector<std::uint32_t> counts(mask + 1, 0);
    int used = 0;
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        for (int col = 0; col < channel.cols; ++col) {
            const std::uint32_t key = sortKey(values[col]);
            // Fibonacci hashing: the top bits of the product depend on every
            // bit of the key.
            std::uint32_t slot = (key * 2654435769u) >> (32 - slotBits);
            while (keys[slot] != key) {
                if (keys[slot] == 0) {
                    if (used == limit) {
                        return false;
                    }
                    keys[slot] = key;
                    ++used;
                    break;
                }
                slot = (slot + 1) & mask;
            }
            ++counts[slot];
        }
    }
    std::vector<std::uint64_t> found;
    found.reserve(static_cast<std::size_t>(used));
    for (std::uint32_t slot = 0; slot <= mask; ++slot) {
        if (keys[slot] != 0) {
            found.push_back(static_cast<std::uint64_t>(keys[slot]) << 32 | counts[slot]);
        }
    }
    std::sort(found.begin(), found.end());
    for (const std::uint64_t entry : found) {
        distinct.values.push_back(keyValue(static_cast<std::uint32_t>(entry >> 32)));
        distinct.counts.push_back(static_cast<std::int64_t>(entry & 0xffffffffu));
    }
    return true;
}

// distinctValues of a float channel that has passed checkValueChannel.
inline DistinctValues distinctValuesOf(const cv::Mat& channel) {
    DistinctValues distinct;
    if (!countFewValues(channel, distinct)) {
        const std::vector<std::uint32_t> keys = sortedKeys(channel);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i == 0 || keys[i] != keys[i - 1]) {
                distinct.values.push_back(keyValue(keys[i]));
                distinct.counts.push_back(0);
            }
            ++distinct.counts.back();
        }
    }
    distinct.negativeZeros = negativeZeroCount(channel);
    return distinct;
}

// The levels of a channel with these distinct values, which have passed
// checkDistinctValues; a zero of undecided sign is left for the caller who
// sees the pixels (settleZeroOfPixels).
inline ChannelLevels levelsOfDistinct(const DistinctValues& distinct) {
    const float width =
        groupWidth(distinct.values, distinct.values.front(), distinct.values.back());
    ChannelLevels levels = groupLevels(distinct, width);
    settleZero(levels, zeroCount(distinct), distinct.negativeZeros);
    return levels;
}

// Puts in the sign of the zero that stands for a level where the counts
// could not tell it, from the channel's pixels (float values, the whole
// channel the levels were made for).
inline void settleZeroOfPixels(ChannelLevels& levels, const cv::Mat& values) {
    if (levels.zeroLevel >= 0) {
        levels.values[levels.zeroLevel] = zeroOfRank(values, levels.zeroRank);
    }
}

// Gives the levels from levelCount on, which no pixel holds after
// quantization, the value of the highest level that one does: what a
// median core that writes such a level (as negative weights can make it)
// restores to.
inline void fillUnusedLevels(float* levelValues, int levelCount) {
    std::fill(levelValues + levelCount, levelValues + LevelTable::levels,
              levelValues[levelCount - 1]);
}

// Writes the value of every level into levelValues (256 entries), the
// levels no pixel holds included.
inline void storeLevelValues(const ChannelLevels& levels, float* levelValues) {
    std::copy(levels.values.begin(), levels.values.end(), levelValues);
    fillUnusedLevels(levelValues, static_cast<int>(levels.values.size()));
}

}  // namespace detail

inline DistinctValues distinctValues(const cv::Mat& channel) {
    detail::checkValueChannel(channel);
    return detail::distinctValuesOf(detail::floatValues(channel));
}

inline ChannelLevels channelLevels(const DistinctValues& distinct) {
    detail::checkDistinctValues(distinct);
    return detail::levelsOfDistinct(distinct);
}

inline cv::Mat levelsOfChannel(const cv::Mat& channel, const ChannelLevels& levels) {
    detail::checkValueChannel(channel);
    const std::vector<float>& starts = levels.starts;
    if (starts.empty() || starts.size() > static_cast<std::size_t>(LevelTable::levels) ||
        !std::is_sorted(starts.begin(), starts.end(), std::less_equal<float>()) ||
        !std::all_of(starts.begin(), starts.end(), [](float v) { return std::isfinite(v); })) {
        CV_Error(cv::Error::StsBadArg,
                 "level starts must be 1 to 256 finite, strictly ascending values");
    }
    cv::Mat map;
    detail::levelMap(detail::floatValues(channel), starts, map);
    return map;
}

inline void quantizeChannel(const cv::Mat& channel, cv::Mat& levels, float* levelValues) {
    detail::checkValueChannel(channel);
    const cv::Mat values = detail::floatValues(channel);
    ChannelLevels found = detail::levelsOfDistinct(detail::distinctValuesOf(values));
    detail::settleZeroOfPixels(found, values);
    // The map is made apart and then handed over, as levels may be channel.
    cv::Mat map;
    detail::levelMap(values, found.starts, map);
    levels = map;
    detail::storeLevelValues(found, levelValues);
}

namespace detail {

// Every pixel of the level map as the value its level stands for, rounded
// to Value (which a 16-bit channel's own values pass unchanged).
template <typename Value>
void restoreValues(const cv::Mat& levels, const float* levelValues, cv::Mat& restored) {
    for (int row = 0; row < levels.rows; ++row) {
        const std::int32_t* level = levels.ptr<std::int32_t>(row);
        Value* value = restored.ptr<Value>(row);
        for (int col = 0; col < levels.cols; ++col) {
            value[col] = cv::saturate_cast<Value>(levelValues[level[col]]);
        }
    }
}

}  // namespace detail

inline void restoreChannel(const cv::Mat& levels, const float* levelValues, cv::Mat& channel,
                           int depth) {
    if (levels.type() != CV_32SC1) {
        CV_Error(cv::Error::StsUnsupportedFormat,
                 "level map must be a single-channel 32-bit integer image (CV_32SC1), got type " +
                     cv::typeToString(levels.type()));
    }
    if (!detail::filteredAsValues(depth)) {
        CV_Error(cv::Error::StsBadArg,
                 std::string("depth must be CV_32F or CV_16U, got ") + cv::depthToString(depth));
    }
    if (!levels.empty()) {
        detail::checkValueRange(levels, 0, detail::topLevel, "level map");
    }
    cv::Mat restored(levels.rows, levels.cols, CV_MAKETYPE(depth, 1));
    if (depth == CV_16U) {
        detail::restoreValues<std::uint16_t>(levels, levelValues, restored);
    } else {
        detail::restoreValues<float>(levels, levelValues, restored);
    }
    channel = restored;
}

inline void restoreChannel(const cv::Mat& levels, const float* levelValues, cv::Mat& channel) {
    restoreChannel(levels, levelValues, channel, CV_32F);
}

}  // namespace velmane

#endif  // VELMANE_IMPL_LEVELS_HPP_INCLUDED
