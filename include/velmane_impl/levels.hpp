// Float levels: turns a float channel into a level map of at most 256 levels
// that adapt to the channel's own values, and the filtered levels back into
// values of the channel.
#ifndef VELMANE_IMPL_LEVELS_HPP_INCLUDED
#define VELMANE_IMPL_LEVELS_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/sweep.hpp"
#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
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

// The raw bits of a float: they tell -0 from +0, and equal bits are equal
// values.
inline std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Runs work(y, pixels, step, count) for every row y in rows of channel
// channel of image, a float or a 16-bit image: pixels points at the value
// of column cols.start, step is the distance between the values of adjacent
// columns, count is the number of columns. The work reads the pixels in
// their own type and takes each as a float (every 16-bit value is exact in
// a float), so a channel is read where it lies, without a copy.
template <typename RowWork>
void forEachChannelRow(const cv::Mat& image, int channel, const cv::Range& rows,
                       const cv::Range& cols, RowWork work) {
    const int step = image.channels();
    const std::size_t first = static_cast<std::size_t>(cols.start) * step + channel;
    for (int y = rows.start; y < rows.end; ++y) {
        if (image.depth() == CV_16U) {
            work(y, image.ptr<std::uint16_t>(y) + first, step, cols.size());
        } else {
            work(y, image.ptr<float>(y) + first, step, cols.size());
        }
    }
}

// The value of column i of a row that forEachChannelRow hands out.
template <typename Pixel>
float valueAt(const Pixel* pixels, int step, int i) {
    return static_cast<float>(pixels[static_cast<std::size_t>(i) * step]);
}

// The values of channel channel of image in rows, in ascending order, zeros
// all as +0.
inline std::vector<std::uint32_t> sortedKeys(const cv::Mat& image, int channel,
                                             const cv::Range& rows) {
    std::vector<std::uint32_t> keys(static_cast<std::size_t>(rows.size()) * image.cols);
    std::uint32_t* key = keys.data();
    forEachChannelRow(image, channel, rows, cv::Range(0, image.cols),
                      [&](int, auto pixels, int step, int count) {
                          for (int i = 0; i < count; ++i) {
                              key[i] = sortKey(valueAt(pixels, step, i));
                          }
                          key += count;
                      });
    radixSort(keys);
    return keys;
}

// The values of a float channel in ascending order, zeros all as +0.
inline std::vector<std::uint32_t> sortedKeys(const cv::Mat& channel) {
    return sortedKeys(channel, 0, cv::Range(0, channel.rows));
}

inline std::int64_t negativeZeroCount(const cv::Mat& image, int channel, const cv::Range& rows) {
    std::int64_t count = 0;
    forEachChannelRow(image, channel, rows, cv::Range(0, image.cols),
                      [&](int, auto pixels, int step, int n) {
                          for (int i = 0; i < n; ++i) {
                              const float value = valueAt(pixels, step, i);
                              count += value == 0.0f && std::signbit(value) ? 1 : 0;
                          }
                      });
    return count;
}

// The zero of the given rank among the zeros of channel channel of image in
// storage order: the sorted values do not tell -0 from +0, the pixels do.
inline float zeroOfRank(const cv::Mat& image, int channel, std::int64_t rank) {
    float zero = 0.0f;
    forEachChannelRow(image, channel, cv::Range(0, image.rows), cv::Range(0, image.cols),
                      [&](int, auto pixels, int step, int count) {
                          for (int i = 0; i < count && rank >= 0; ++i) {
                              const float value = valueAt(pixels, step, i);
                              if (value == 0.0f && rank-- == 0) {
                                  zero = value;
                              }
                          }
                      });
    return zero;
}

// True when value lies beyond the interval [reference, reference + width]
// and so begins a new group.
inline bool beginsGroup(float reference, float width, float value) {
    return static_cast<double>(reference) + static_cast<double>(width) < static_cast<double>(value);
}

// Whether a greedy grouping of the sorted values with this width needs at
// most 256 groups. Equal values never begin a group, so the distinct values
// give the same answer as all of them. Whether a value begins a group grows
// with the value, so the value that begins the next one is found by
// bisection: 256 searches, where a scan of a channel with many distinct
// values read every one of them at every width tried.
inline bool widthFits(const std::vector<float>& sorted, float minimum, float width) {
    float reference = minimum;
    auto next = sorted.begin();
    for (int breaks = 0; breaks < LevelTable::levels; ++breaks) {
        next = std::partition_point(
            next, sorted.end(), [&](float value) { return !beginsGroup(reference, width, value); });
        if (next == sorted.end()) {
            return true;
        }
        reference = *next;
    }
    return false;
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

// The buckets of StartLevels: at most this many, of equal spans of sort
// keys, and no more than about one per pixel, so that a small channel does
// not pay for a table larger than itself.
inline constexpr int maxLevelMapBuckets = 1 << 16;

inline int levelMapBuckets(std::int64_t pixels) {
    int buckets = 256;
    while (buckets < maxLevelMapBuckets && buckets < pixels) {
        buckets *= 2;
    }
    return buckets;
}

// The level of any value for the given starts: the group whose start is the
// greatest not above the value, the number of starts after the first that
// are not above it (values below the first start get level 0). The sort
// keys from the first start to the last are cut into buckets of equal span,
// and a table gives the starts that lie below each bucket; a value's level
// is then found among the few starts within its own bucket (a photograph's
// 256 levels put one or two in a bucket) instead of by eight dependent steps
// over all of them. Keys order finite values as the values do, -0 and +0
// alike, so the level is the one a search by value finds. pixels, the
// number of values to be looked up, bounds the table.
class StartLevels {
public:
    StartLevels(const std::vector<float>& starts, std::int64_t pixels)
        : keys_(starts.size() + 1, std::numeric_limits<std::uint32_t>::max()) {
        std::transform(starts.begin(), starts.end(), keys_.begin(), sortKey);
        first_ = keys_.front();
        last_ = keys_[starts.size() - 1];
        const auto bucketLimit = static_cast<std::uint32_t>(levelMapBuckets(pixels));
        while (((last_ - first_) >> shift_) >= bucketLimit) {
            ++shift_;
        }
        const int buckets = static_cast<int>((last_ - first_) >> shift_) + 1;
        // below_[b]: the starts after the first whose keys lie below bucket b.
        below_.resize(static_cast<std::size_t>(buckets) + 1);
        std::size_t next = 1;
        for (int b = 0; b <= buckets; ++b) {
            const std::uint64_t bound = first_ + (static_cast<std::uint64_t>(b) << shift_);
            while (next < starts.size() && keys_[next] < bound) {
                ++next;
            }
            below_[b] = static_cast<std::uint8_t>(next - 1);
        }
    }

    // The levels of a row's values into out, searched from locals: the
    // stores into out could alias the members.
    template <typename Pixel>
    void levelRow(const Pixel* pixels, int step, int count, std::int32_t* out) const {
        const Search found = search();
        for (int i = 0; i < count; ++i) {
            out[i] = found.level(valueAt(pixels, step, i));
        }
    }

private:
    struct Search {
        const std::uint32_t* keys;  // the starts' keys and a padding key above all
        const std::uint8_t* below;
        std::uint32_t first;
        std::uint32_t last;
        int shift;

        int level(float value) const {
            // Keys beyond the first or last start have the level of that start.
            const std::uint32_t key = std::clamp(sortKey(value), first, last);
            const std::uint32_t bucket = (key - first) >> shift;
            const int low = below[bucket];
            const int high = below[bucket + 1];
            if (high - low <= 1) {
                // At most one start within the bucket (the padding key above
                // every key where there is none beyond it).
                return low + (keys[low + 1] <= key ? 1 : 0);
            }
            return static_cast<int>(std::upper_bound(keys + low + 1, keys + high + 1, key) - keys) -
                   1;
        }
    };

    Search search() const { return {keys_.data(), below_.data(), first_, last_, shift_}; }

    std::vector<std::uint32_t> keys_;
    std::vector<std::uint8_t> below_;
    std::uint32_t first_ = 0;
    std::uint32_t last_ = 0;
    int shift_ = 0;
};

// A table of float bits with open addressing: Fibonacci hashing in 64 bits
// (the top bits of the product depend on every bit of the key; in 32 bits a
// third of the 256 values k / 255 collide, whose bits repeat a byte) and
// the next slot on a collision. The bits of a NaN, which no checked value has, mark a free
// slot. Each slot holds a number beside its bits.
class BitsTable {
public:
    static constexpr std::uint32_t freeBits = 0xffffffffu;

    struct Slot {
        std::uint32_t bits;
        std::uint32_t number;
    };

    explicit BitsTable(int slotBits)
        : shift_(64 - slotBits),
          mask_((1u << slotBits) - 1),
          slots_(static_cast<std::size_t>(mask_) + 1, Slot{freeBits, 0}) {}

    int slotBits() const { return 64 - shift_; }
    Slot* slots() { return slots_.data(); }
    const Slot* slots() const { return slots_.data(); }
    const std::vector<Slot>& all() const { return slots_; }

    // The slot where bits would be looked for first.
    static std::uint32_t home(std::uint32_t bits, int shift) {
        return static_cast<std::uint32_t>((bits * std::uint64_t(0x9e3779b97f4a7c15u)) >> shift);
    }
    int shift() const { return shift_; }

    // The slot of bits, or the free slot where they would go.
    std::uint32_t slotOf(std::uint32_t bits) const {
        std::uint32_t slot = home(bits, shift_);
        while (slots_[slot].bits != bits && slots_[slot].bits != freeBits) {
            slot = (slot + 1) & mask_;
        }
        return slot;
    }

private:
    int shift_;
    std::uint32_t mask_;
    std::vector<Slot> slots_;
};

// The bits of a table at most half full for up to values values, and of at
// least 2^6 slots.
inline int tableBits(std::int64_t values, int maxBits) {
    int slotBits = 6;
    while (slotBits < maxBits && (std::int64_t(1) << (slotBits - 1)) < values) {
        ++slotBits;
    }
    return slotBits;
}

// The level of every distinct value of a channel, looked up by the value's
// bits (one multiplication and, mostly, one probe) instead of by its sort
// key among the starts: a photograph's channel holds a few hundred distinct
// values. A value not in the table (none of the channel's is) is looked up
// among the starts.
class ValueLevels {
public:
    ValueLevels(const std::vector<float>& values, const std::vector<float>& starts)
        : table_(tableBits(2 * (std::int64_t(values.size()) + 1), 14)), starts_(starts) {
        for (const float value : values) {
            add(value);
        }
        add(-0.0f);  // -0 falls with +0
    }

    int level(float value) const {
        const std::uint32_t bits = floatBits(value);
        const BitsTable::Slot& slot = table_.slots()[table_.slotOf(bits)];
        return slot.bits == bits ? static_cast<int>(slot.number) : searchedLevel(value);
    }

    // The levels of a row's values into out. The table's shift and slots
    // are held in locals: the stores into out could alias the table.
    template <typename Pixel>
    void levelRow(const Pixel* pixels, int step, int count, std::int32_t* out) const {
        const BitsTable::Slot* const slots = table_.slots();
        const int shift = table_.shift();
        for (int i = 0; i < count; ++i) {
            const float value = valueAt(pixels, step, i);
            const std::uint32_t bits = floatBits(value);
            const BitsTable::Slot& home = slots[BitsTable::home(bits, shift)];
            auto found = static_cast<std::int32_t>(home.number);
            if (home.bits != bits) {
                found = level(value);
            }
            out[i] = found;
        }
    }

private:
    // The number of starts after the first not above value.
    int searchedLevel(float value) const {
        const auto above = std::upper_bound(starts_.begin() + 1, starts_.end(), value);
        return static_cast<int>(above - starts_.begin()) - 1;
    }

    void add(float value) {
        const std::uint32_t bits = floatBits(value);
        BitsTable::Slot& slot = table_.slots()[table_.slotOf(bits)];
        slot.bits = bits;
        slot.number = static_cast<std::uint32_t>(searchedLevel(value));
    }

    BitsTable table_;
    std::vector<float> starts_;
};

// The most distinct values a channel's levels are looked up by value for,
// and that ValueCounts counts; a photograph's channel as float holds 256.
inline constexpr int fewValues = 4096;

// Writes the level of every pixel of channel channel of image in rows and
// cols into map (of rows' and cols' size, or a view into a larger map,
// filled where it lies), found by levels.
template <typename Levels>
void mapLevels(const Levels& levels, const cv::Mat& image, int channel, const cv::Range& rows,
               const cv::Range& cols, cv::Mat& map) {
    forEachChannelRow(image, channel, rows, cols, [&](int y, auto pixels, int step, int count) {
        // A band's part of a row lies a row's length from the next part.
        prefetchBandRow(pixels, count * step, image.step[0], y, rows.end);
        levels.levelRow(pixels, step, count, map.ptr<std::int32_t>(y - rows.start));
    });
}

// How the pixels of a channel find their levels: by value when the channel
// holds few distinct values, else among the starts.
class LevelLookup {
public:
    LevelLookup() = default;
    LevelLookup(const DistinctValues& distinct, const std::vector<float>& starts,
                std::int64_t pixels) {
        if (distinct.values.size() <= static_cast<std::size_t>(fewValues)) {
            byValue_.emplace_back(distinct.values, starts);
        } else {
            byStart_.emplace_back(starts, pixels);
        }
    }

    // mapLevels with this lookup.
    void map(const cv::Mat& image, int channel, const cv::Range& rows, const cv::Range& cols,
             cv::Mat& map) const {
        if (byValue_.empty()) {
            mapLevels(byStart_.front(), image, channel, rows, cols, map);
        } else {
            mapLevels(byValue_.front(), image, channel, rows, cols, map);
        }
    }

private:
    std::vector<ValueLevels> byValue_;  // one of the two holds the lookup once made
    std::vector<StartLevels> byStart_;
};

// Every pixel's level for the given starts (StartLevels), made in place, so
// that a view into a larger map is filled where it lies.
inline void levelMap(const cv::Mat& channel, const std::vector<float>& starts, cv::Mat& map) {
    map.create(channel.rows, channel.cols, CV_32S);
    mapLevels(StartLevels(starts, std::int64_t(channel.total())), channel, 0,
              cv::Range(0, channel.rows), cv::Range(0, channel.cols), map);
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

// The distinct values of a channel and their counts, counted in a table of
// their bits (-0 and +0 apart) while they are at most fewValues: that reads
// each pixel once, where sorting every key takes four passes over them.
class ValueCounts {
public:
    explicit ValueCounts(std::int64_t pixels)
        : table_(tableBits(pixels, 13)),
          limit_(std::min(fewValues, 1 << (table_.slotBits() - 1))) {}

    // Counts a row's values; false, and the counts no longer whole, once
    // they hold more than the limit of distinct values.
    // The table's shift and slots are held in locals: the counts' stores
    // could alias the table.
    template <typename Pixel>
    bool addRow(const Pixel* pixels, int step, int count) {
        BitsTable::Slot* const slots = table_.slots();
        const int shift = table_.shift();
        for (int i = 0; i < count; ++i) {
            const std::uint32_t bits = floatBits(valueAt(pixels, step, i));
            BitsTable::Slot* slot = slots + BitsTable::home(bits, shift);
            if (slot->bits != bits) {
                slot = slots + table_.slotOf(bits);
                if (slot->bits == BitsTable::freeBits) {
                    if (used_ == limit_) {
                        return false;
                    }
                    slot->bits = bits;
                    ++used_;
                }
            }
            ++slot->number;
        }
        return true;
    }

    // The values counted, ascending, zeros all as +0 with the negative ones
    // counted apart.
    DistinctValues distinct() const {
        std::vector<std::uint64_t> found;
        found.reserve(static_cast<std::size_t>(used_));
        std::int64_t negativeZeros = 0;
        for (const BitsTable::Slot& slot : table_.all()) {
            if (slot.bits != BitsTable::freeBits) {
                float value = 0.0f;
                std::memcpy(&value, &slot.bits, sizeof value);
                negativeZeros += slot.bits == 0x80000000u ? slot.number : 0;
                found.push_back(static_cast<std::uint64_t>(sortKey(value)) << 32 | slot.number);
            }
        }
        std::sort(found.begin(), found.end());
        DistinctValues distinct;
        for (const std::uint64_t entry : found) {
            const float value = keyValue(static_cast<std::uint32_t>(entry >> 32));
            const std::int64_t count = static_cast<std::int64_t>(entry & 0xffffffffu);
            if (!distinct.values.empty() && distinct.values.back() == value) {
                distinct.counts.back() += count;  // -0 beside +0
            } else {
                distinct.values.push_back(value);
                distinct.counts.push_back(count);
            }
        }
        distinct.negativeZeros = negativeZeros;
        return distinct;
    }

private:
    BitsTable table_;
    int limit_;
    int used_ = 0;
};

// The distinct values of a channel's sorted keys, counted.
inline DistinctValues distinctOfSorted(const std::vector<std::uint32_t>& keys) {
    DistinctValues distinct;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == 0 || keys[i] != keys[i - 1]) {
            distinct.values.push_back(keyValue(keys[i]));
            distinct.counts.push_back(0);
        }
        ++distinct.counts.back();
    }
    return distinct;
}

// The distinct values of every channel of a float or 16-bit image (one that
// has passed checkValueChannel or the call's checks) in rows, read once row
// by row where they lie; a channel with more than fewValues distinct values
// is sorted instead.
inline std::vector<DistinctValues> distinctValuesOfRows(const cv::Mat& image,
                                                        const cv::Range& rows) {
    const int channels = image.channels();
    std::vector<ValueCounts> counts(static_cast<std::size_t>(channels),
                                    ValueCounts(std::int64_t(rows.size()) * image.cols));
    std::vector<char> few(static_cast<std::size_t>(channels), 1);
    for (int y = rows.start; y < rows.end; ++y) {
        for (int channel = 0; channel < channels; ++channel) {
            if (few[channel] != 0) {
                forEachChannelRow(image, channel, cv::Range(y, y + 1), cv::Range(0, image.cols),
                                  [&](int, auto pixels, int step, int count) {
                                      few[channel] = counts[channel].addRow(pixels, step, count);
                                  });
            }
        }
    }
    std::vector<DistinctValues> distinct(static_cast<std::size_t>(channels));
    for (int channel = 0; channel < channels; ++channel) {
        if (few[channel] != 0) {
            distinct[channel] = counts[channel].distinct();
        } else {
            distinct[channel] = distinctOfSorted(sortedKeys(image, channel, rows));
            distinct[channel].negativeZeros = negativeZeroCount(image, channel, rows);
        }
    }
    return distinct;
}

// distinctValues of a float channel that has passed checkValueChannel.
inline DistinctValues distinctValuesOf(const cv::Mat& channel) {
    return std::move(distinctValuesOfRows(channel, cv::Range(0, channel.rows)).front());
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
// could not tell it, from the channel's pixels (channel channel of image,
// the whole channel the levels were made for).
inline void settleZeroOfPixels(ChannelLevels& levels, const cv::Mat& image, int channel = 0) {
    if (levels.zeroLevel >= 0) {
        levels.values[levels.zeroLevel] = zeroOfRank(image, channel, levels.zeroRank);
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
    const DistinctValues distinct = detail::distinctValuesOf(values);
    ChannelLevels found = detail::levelsOfDistinct(distinct);
    detail::settleZeroOfPixels(found, values);
    // The map is made apart and then handed over, as levels may be channel.
    cv::Mat map(values.rows, values.cols, CV_32SC1);
    detail::LevelLookup(distinct, found.starts, std::int64_t(values.total()))
        .map(values, 0, cv::Range(0, values.rows), cv::Range(0, values.cols), map);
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
