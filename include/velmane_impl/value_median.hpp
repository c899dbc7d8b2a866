// Value median: the weighted median of the actual values of a float channel,
// for the precision "values".
//
// The result at a pixel is the lowest value v among the window's counted
// pixels for which the weight of the counted pixels with values up to v is at
// least the weight of those above v, each pixel weighted W[c][f] for the
// centre's guide index c and its own guide index f; the comparison is made
// on the exact real sums. Values are ordered as numbers, with -0 just below
// +0. A window without a counted pixel gives the channel's lowest value; a
// window whose counted pixels all weigh 0 gives the lowest value it holds.
//
// The windows of eight adjacent columns slide down together. Every counted
// pixel is filed once for all the windows that hold it, under a coarse level
// (one of at most 16384 groups of about equal pixel counts over the whole
// channel); each window keeps its counts per (block of adjacent coarse
// levels, guide index) and the balance of every guide index between the
// levels up to its split and those above, as the level core keeps them.
// Each row moves each window's split to the level holding the median, across
// whole blocks by their guide indices and inside a block level by level,
// then ranks only that level's pixels by value. Sums are formed in double
// precision with a rigorous bound on their distance to the exact sum; a sign
// the bound cannot tell sends the pixel to exact integer sums, so the result
// depends on nothing but the exact sums: not on the order of additions, the
// bands or the number of threads.
#ifndef VELMANE_IMPL_VALUE_MEDIAN_HPP_INCLUDED
#define VELMANE_IMPL_VALUE_MEDIAN_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/levels.hpp"
#include "velmane_impl/rounding.hpp"
#include "velmane_impl/sweep.hpp"
#include "velmane_impl/threads.hpp"
#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmane {
namespace detail {

// ---- Sums of integer multiples of floats.

// The exact sum of terms k * w, k an integer below 2^31 in magnitude and w a
// finite float, held as a fixed-point number of 32-bit digits from 2^-149
// (the smallest float step) upwards. Digits are kept in 64-bit integers and
// carried only when the sign is read, so an addition is a few integer adds;
// 2^31 additions fit before a digit could overflow.
class ExactSum {
public:
    void add(std::int64_t k, float w) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &w, sizeof bits);
        const int exponent = static_cast<int>((bits >> 23) & 0xffu);
        const std::int64_t mantissa =
            static_cast<std::int64_t>(bits & 0x7fffffu) | (exponent != 0 ? 0x800000 : 0);
        // w = mantissa * 2^(position - 149), position 0 to 253.
        const int position = exponent != 0 ? exponent - 1 : 0;
        const std::int64_t product = (bits >> 31) != 0 ? -k * mantissa : k * mantissa;
        // |product| < 2^55. Its low and high 32 bits are shifted apart, so
        // that no digit receives more than 2^32 in magnitude.
        const int shift = position & 31;
        const int digit = position >> 5;
        const std::int64_t low = (product & 0xffffffff) << shift;
        const std::int64_t high = (product >> 32) * (std::int64_t(1) << shift);  // floor: signed
        digits_[digit] += low & 0xffffffff;
        digits_[digit + 1] += (low >> 32) + (high & 0xffffffff);
        digits_[digit + 2] += high >> 32;
    }

    // -1, 0 or 1 as the sum is negative, zero or positive.
    int sign() const {
        std::int64_t carry = 0;
        bool rest = false;
        for (int i = 0; i + 1 < digitCount; ++i) {
            const std::int64_t t = digits_[i] + carry;
            carry = t >> 32;  // floor division by 2^32
            rest = rest || (t & 0xffffffff) != 0;
        }
        const std::int64_t top = digits_[digitCount - 1] + carry;
        return top < 0 ? -1 : (top > 0 || rest) ? 1 : 0;
    }

private:
    static constexpr int digitCount = 12;
    std::int64_t digits_[digitCount] = {};
};

// What a bounded sum can say about the sign of the exact sum.
enum class Sign { negative, notNegative, unknown };

// A sum of terms k * w formed in double precision, with the sum of the
// terms' magnitudes beside it. Each product and each addition rounds with a
// relative error of at most u = 2^-53, so after n terms the exact sum lies
// within gamma(n + 1) times the exact magnitude sum of the computed one
// (recursive summation); boundedSumReach bounds gamma and the rounding of
// the magnitude sum alike for up to maxBoundedTerms terms.
class BoundedSum {
public:
    void add(std::int64_t k, float w) {
        const double term = static_cast<double>(k) * static_cast<double>(w);
        sum_ += term;
        magnitude_ += std::fabs(term);
        ++terms_;
    }

    BoundedSum() = default;

    // A sum of n terms formed elsewhere, in any tree of depth at most n + 2
    // (such as four running sums added at the end), with the sum of the
    // terms' magnitudes formed alike: it keeps the bound of n + 2 terms.
    BoundedSum(double sum, double magnitude, std::int64_t n)
        : sum_(sum), magnitude_(magnitude), terms_(n + 2) {}

    // Adds sign times a subtotal of n terms that are not negative, formed in
    // any tree of depth at most n + 2, and added at once: the bound counts
    // each of its terms.
    void addSubtotal(int sign, double total, std::int64_t n) {
        sum_ += sign * total;
        magnitude_ += std::fabs(sign * total);
        terms_ += n + 3;
    }

    Sign sign() const {
        const double bound = boundedSumReach(terms_, magnitude_);
        if (sum_ - bound >= 0.0) {
            return Sign::notNegative;
        }
        return sum_ + bound < 0.0 ? Sign::negative : Sign::unknown;
    }

private:
    double sum_ = 0.0;
    double magnitude_ = 0.0;
    std::int64_t terms_ = 0;
};

inline Sign signOf(const BoundedSum& sum) {
    return sum.sign();
}

inline Sign signOf(const ExactSum& sum) {
    return sum.sign() < 0 ? Sign::negative : Sign::notNegative;
}

// ---- Levels of a channel for the value median.

// Sort keys that order every finite float as a number, -0 just below +0.
inline std::uint32_t valueOrderKey(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The number of coarse levels: enough that a window of a smooth map with
// thousands of distinct values finds few pixels in the level that holds its
// median, few enough that moving the split over empty levels costs little.
inline constexpr int coarseLevelCount = 16384;

// A channel's pixels filed under coarse levels: level k holds the distinct
// values from starts[k] up to the next start, the levels cutting the sorted
// pixels into runs of about equal length so that no level holds much more
// than its share of any window. Equal values share a level. A level that
// holds one distinct value (other than zero, whose two signs differ) has it
// in single, so that its pixels need no ranking.
struct CoarseLevels {
    cv::Mat map;  // CV_32S, the channel's size
    std::vector<float> starts;
    std::vector<std::uint8_t> single;
    float lowest = 0.0f;
};

// Writes every pixel's coarse level, the greatest start not above its value
// (-0 falls with +0), into map. The sort keys from lowKey to highKey are cut
// into at most 65536 runs of equal length, and a table gives the starts that
// lie in each run: a pixel's level is then searched among the few starts of
// its own run instead of all of them.
inline void writeCoarseLevels(const cv::Mat& channel, const std::vector<float>& starts,
                              std::uint32_t lowKey, std::uint32_t highKey, cv::Mat& map) {
    constexpr std::uint32_t maxRuns = 65536;
    int shift = 0;
    while (((highKey - lowKey) >> shift) >= maxRuns) {
        ++shift;
    }
    std::vector<std::uint32_t> startKeys(starts.size());
    std::transform(starts.begin(), starts.end(), startKeys.begin(), sortKey);
    // first[r]: the number of starts below run r.
    const std::size_t runs = static_cast<std::size_t>((highKey - lowKey) >> shift) + 1;
    std::vector<std::int32_t> first(runs + 1);
    std::size_t k = 0;
    for (std::size_t run = 0; run <= runs; ++run) {
        const std::uint64_t runStart = lowKey + (static_cast<std::uint64_t>(run) << shift);
        while (k < startKeys.size() && startKeys[k] < runStart) {
            ++k;
        }
        first[run] = static_cast<std::int32_t>(k);
    }
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        std::int32_t* out = map.ptr<std::int32_t>(row);
        for (int col = 0; col < channel.cols; ++col) {
            const std::uint32_t key = sortKey(values[col]);
            const std::size_t run = (key - lowKey) >> shift;
            const auto begin = startKeys.begin() + first[run];
            const auto end = startKeys.begin() + first[run + 1];
            out[col] = static_cast<std::int32_t>(std::upper_bound(begin, end, key) - begin) +
                       first[run] - 1;
        }
    }
}

inline CoarseLevels coarseLevels(const cv::Mat& channel) {
    const std::vector<std::uint32_t> keys = sortedKeys(channel);
    const double perLevel = static_cast<double>(keys.size()) / coarseLevelCount;
    CoarseLevels levels;
    int level = -1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && keys[i] == keys[i - 1]) {
            continue;
        }
        const int wanted = static_cast<int>(static_cast<double>(i) / perLevel);
        const float value = keyValue(keys[i]);
        if (wanted > level) {
            level = wanted;
            levels.starts.push_back(value);
            levels.single.push_back(value != 0.0f ? 1 : 0);
        } else {
            levels.single.back() = 0;
        }
    }
    levels.map.create(channel.rows, channel.cols, CV_32SC1);
    writeCoarseLevels(channel, levels.starts, keys.front(), keys.back(), levels.map);
    levels.lowest = keyValue(keys.front());
    return levels;
}

// ---- The windows of a group of adjacent columns.

// The number of adjacent columns swept together, one window each.
inline constexpr int valueLanes = 8;

// One count per window of a group.
struct LaneCounts {
    std::int32_t lane[valueLanes];
};

// A counted pixel of a group's windows, filed once for all of them in the
// bag of its coarse level: the next pixel of the bag, its guide index and
// the windows that hold it (bit lane set for window lane), which is all a
// walk along the bag reads, packed in 8 bytes. A bag is a list linked
// through the pixels' places in the ring of rows, so that filing a pixel
// writes where its row lies and leaves no hole to fill; a pixel's value and
// the bag's link back are kept beside, by the same places. Guide indices lie
// below 2^24: a weight table of more rows would not fit in any memory.
struct BagPixel {
    std::int32_t next;  // -1: the last of the bag
    std::uint32_t member;

    int index() const { return static_cast<int>(member >> valueLanes); }
    std::uint32_t held(int lane) const { return (member >> lane) & 1u; }
};

// A pixel of a row as the group reads it when it enters and when it leaves:
// its coarse level (-1 where the mask leaves it out) and guide index.
struct PixelEntry {
    std::int32_t level;
    std::int32_t index;
};

// A pixel of the level being ranked: its order key and weight.
struct RankedPixel {
    std::uint32_t key;
    float value;
    float weight;
};

// Coarse levels are gathered into at most this many blocks of adjacent
// levels, fewer for guides of so many indices that the (block, guide index)
// counts would take more than blockCells entries.
inline constexpr int maxLevelBlocks = 256;
inline constexpr std::int64_t blockCells = 65536;

inline int levelBlockCount(int nF) {
    return static_cast<int>(std::clamp<std::int64_t>(blockCells / nF, 1, maxLevelBlocks));
}

// ---- The pixels of a channel by column strip and coarse level.

// A group's windows keep 24 bytes for each place of their rows (the entry,
// the bag's pixel and link, the value), which for windows near the picture's
// size is most of the picture on every thread. Above this many places (3 MiB)
// the windows keep no bags: they read their pixels of a level from lists of
// the channel that every thread shares.
inline constexpr std::int64_t maxRingPlaces = std::int64_t(1) << 17;

// The columns of a strip: a window's pixels of a level are those of the
// strips it spans that lie in its rows and columns, and a strip about as
// wide as a window at that size walks few pixels beside them.
inline constexpr int stripShift = 7;

// A listed pixel: its row, and its column in its strip above its guide index
// (below 2^24) in 32 bits.
struct ListedPixel {
    std::int32_t row;
    std::uint32_t member;

    int column() const { return static_cast<int>(member >> (32 - stripShift)); }
    int index() const { return static_cast<int>(member & 0xffffffu); }
};
static_assert(32 - 24 >= stripShift, "a strip's columns and a guide index share 32 bits");

// The counted pixels of a channel by column strip, coarse level and row (8
// bytes a pixel), filed by a counting sort of the pixels in row order.
class LevelLists {
public:
    LevelLists(const CoarseLevels& levels, const cv::Mat& channel, const cv::Mat& guide,
               const cv::Mat& mask, int threads)
        : channel_(channel),
          levelCount_(static_cast<int>(levels.starts.size())),
          strips_(((channel.cols - 1) >> stripShift) + 1),
          firsts_(static_cast<std::size_t>(strips_) * static_cast<std::size_t>(levelCount_) + 1) {
        // Each strip counts its levels, then files its pixels after those of
        // every strip and level before.
        shareItems(
            strips_, threads, [] { return 0; },
            [&](int strip, int&) {
                forStrip(levels, guide, mask, strip,
                         [&](int level, int, int, int) { ++firsts_[segment(strip, level) + 1]; });
            });
        for (std::size_t i = 1; i < firsts_.size(); ++i) {
            firsts_[i] += firsts_[i - 1];
        }
        pixels_.resize(static_cast<std::size_t>(firsts_.back()));
        shareItems(
            strips_, threads, [] { return 0; },
            [&](int strip, int&) {
                std::vector<std::int64_t> next(firsts_.begin() + segment(strip, 0),
                                               firsts_.begin() + segment(strip, levelCount_));
                forStrip(levels, guide, mask, strip, [&](int level, int row, int column, int f) {
                    pixels_[static_cast<std::size_t>(next[level]++)] = {
                        row, static_cast<std::uint32_t>(column) << (32 - stripShift) |
                                 static_cast<std::uint32_t>(f)};
                });
            });
    }

    // Calls visit(f, value) for every pixel of a level in rows first to last
    // and in the columns span, f its guide index and value where it lies,
    // until visit returns false; false then, else true.
    template <typename Visit>
    bool forPixels(int level, ColumnSpan span, int first, int last, Visit visit) const {
        for (int strip = span.c0 >> stripShift; strip <= span.c1 >> stripShift; ++strip) {
            const ListedPixel* pixel = pixels_.data() + firsts_[segment(strip, level)];
            const ListedPixel* const end = pixels_.data() + firsts_[segment(strip, level) + 1];
            pixel = std::lower_bound(pixel, end, first,
                                     [](const ListedPixel& p, int row) { return p.row < row; });
            const int base = strip << stripShift;
            for (; pixel != end && pixel->row <= last; ++pixel) {
                const int column = base + pixel->column();
                if (column >= span.c0 && column <= span.c1 &&
                    !visit(pixel->index(), channel_.ptr<float>(pixel->row) + column)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    std::size_t segment(int strip, int level) const {
        return static_cast<std::size_t>(strip) * static_cast<std::size_t>(levelCount_) +
               static_cast<std::size_t>(level);
    }

    // Calls visit(level, row, column in strip, f) for every counted pixel of
    // a strip in row order.
    template <typename Visit>
    static void forStrip(const CoarseLevels& levels, const cv::Mat& guide, const cv::Mat& mask,
                         int strip, Visit visit) {
        const int c0 = strip << stripShift;
        const int c1 = std::min(levels.map.cols, c0 + (1 << stripShift));
        for (int row = 0; row < levels.map.rows; ++row) {
            const std::int32_t* level = levels.map.ptr<std::int32_t>(row);
            const std::int32_t* index = guide.ptr<std::int32_t>(row);
            const std::uint8_t* counted = mask.ptr<std::uint8_t>(row);
            for (int col = c0; col < c1; ++col) {
                if (counted[col] != 0) {
                    visit(level[col], row, col - c0, index[col]);
                }
            }
        }
    }

    const cv::Mat& channel_;
    int levelCount_;
    int strips_;
    std::vector<std::int64_t> firsts_;  // by (strip, level), then the pixel count
    std::vector<ListedPixel> pixels_;
};

// The windows of adjacent columns, which slide down together. A counted
// pixel is filed once, in the bag of its coarse level, with the windows that
// hold it; every window counts its pixels per coarse level and per (level
// block, guide index), keeps a bitmap of the guide indices each block holds,
// and the balance of every guide index between its lower side (levels up to
// its split) and its upper side. A window's split passes a whole block by
// the block's guide indices, and a level inside a block by its bag's pixels.
class ValueGroup {
public:
    explicit ValueGroup(int nF)
        : nF_(nF),
          words_((nF + 63) / 64),
          maxBlocks_(levelBlockCount(nF)),
          heads_(coarseLevelCount, -1),
          filled_((coarseLevelCount + 63) / 64),
          cells_(static_cast<std::size_t>(maxBlocks_) * static_cast<std::size_t>(nF)),
          present_(static_cast<std::size_t>(maxBlocks_) * valueLanes *
                   static_cast<std::size_t>(words_)),
          members_(static_cast<std::size_t>(maxBlocks_)),
          balance_(static_cast<std::size_t>(nF)),
          heldQuads_(static_cast<std::size_t>((nF + 3) / 4)) {
        std::fill_n(firstSplit_, valueLanes, -1);
    }

    // Starts the windows of a new group, empty, over a channel of levelCount
    // coarse levels: window lane < lanes holds the columns spans[lane], the
    // others none; the ring holds ringRows rows, or none where lists is
    // given: the windows then read their pixels of a level from it. Any split
    // serves an empty window; each starts from where the window of the group
    // before stood after its first row, close to where this one's median lies.
    void start(const ColumnSpan* spans, int lanes, int levelCount, int ringRows,
               const LevelLists* lists) {
        lists_ = lists;
        std::copy(spans, spans + lanes, spans_);
        if (lists_ != nullptr && levelPixels_.empty()) {
            levelPixels_.assign(coarseLevelCount, 0);
        }
        first_ = spans[0].c0;
        width_ = spans[lanes - 1].c1 - first_ + 1;
        held_.assign(static_cast<std::size_t>(width_) * valueLanes, 0);
        laneBits_.assign(static_cast<std::size_t>(width_), 0);
        for (int i = 0; i < width_; ++i) {
            for (int lane = 0; lane < lanes; ++lane) {
                const int column = first_ + i;
                const int held = column >= spans[lane].c0 && column <= spans[lane].c1 ? 1 : 0;
                held_[static_cast<std::size_t>(i) * valueLanes + lane] = held;
                laneBits_[i] |= static_cast<std::uint32_t>(held) << lane;
            }
        }
        highest_ = levelCount - 1;
        // Blocks of a power of two levels, so that a level's block is a shift.
        blockShift_ = 0;
        while ((static_cast<std::int64_t>(maxBlocks_) << blockShift_) < levelCount) {
            ++blockShift_;
        }
        blockLevels_ = 1 << blockShift_;
        const std::size_t places = lists_ != nullptr ? 0
                                                     : static_cast<std::size_t>(ringRows) *
                                                           static_cast<std::size_t>(width_);
        pixels_.resize(places);
        previous_.resize(places);
        values_.resize(places);
        for (int lane = 0; lane < valueLanes; ++lane) {
            split_[lane] = std::min(firstSplit_[lane], highest_);
            counted_[lane] = 0;
        }
    }

    // Adds the counted pixels of a row (entries indexed from the group's
    // first column, values from image column 0) to the windows that hold
    // them; ringRow is the row's place in the ring.
    void addPixels(const PixelEntry* entries, const float* values, int ringRow) {
        if (lists_ != nullptr) {
            forCountedPixels(entries, 0, [&](PixelEntry entry, int i, int) {
                if (levelPixels_[entry.level]++ == 0) {
                    filled_[entry.level >> 6] |= levelBit(entry.level);
                }
                count<1>(entry, held_.data() + static_cast<std::size_t>(i) * valueLanes);
            });
            return;
        }
        forCountedPixels(entries, ringRow, [&](PixelEntry entry, int i, int slot) {
            std::int32_t& head = heads_[entry.level];
            pixels_[slot] = {head,
                             static_cast<std::uint32_t>(entry.index) << valueLanes | laneBits_[i]};
            values_[slot] = values[first_ + i];
            previous_[slot] = -1;
            if (head >= 0) {
                previous_[head] = slot;
            } else {
                filled_[entry.level >> 6] |= levelBit(entry.level);
            }
            head = slot;
            count<1>(entry, held_.data() + static_cast<std::size_t>(i) * valueLanes);
        });
    }

    // Removes the counted pixels of a row from the windows that hold them.
    void removePixels(const PixelEntry* entries, int ringRow) {
        if (lists_ != nullptr) {
            forCountedPixels(entries, 0, [&](PixelEntry entry, int i, int) {
                if (--levelPixels_[entry.level] == 0) {
                    filled_[entry.level >> 6] &= ~levelBit(entry.level);
                }
                count<-1>(entry, held_.data() + static_cast<std::size_t>(i) * valueLanes);
            });
            return;
        }
        forCountedPixels(entries, ringRow, [&](PixelEntry entry, int i, int slot) {
            const std::int32_t next = pixels_[slot].next;
            const std::int32_t previous = previous_[slot];
            (previous >= 0 ? pixels_[previous].next : heads_[entry.level]) = next;
            if (next >= 0) {
                previous_[next] = previous;
            } else if (previous < 0) {
                filled_[entry.level >> 6] &= ~levelBit(entry.level);  // its last pixel left
            }
            count<-1>(entry, held_.data() + static_cast<std::size_t>(i) * valueLanes);
        });
    }

    // Forgets the pixels of a row of windows that are being emptied. Once
    // every pixel they hold is forgotten the group is empty again.
    void forgetPixels(const PixelEntry* entries) {
        for (int i = 0; i < width_; ++i) {
            const PixelEntry entry = entries[i];
            if (entry.level < 0) {
                continue;
            }
            const int block = entry.level >> blockShift_;
            heads_[entry.level] = -1;
            if (lists_ != nullptr) {
                levelPixels_[entry.level] = 0;
            }
            filled_[entry.level >> 6] &= ~levelBit(entry.level);
            cell(block, entry.index) = {};
            std::fill_n(presentWords(block, entry.index >> 6), valueLanes, 0);
            members_[block] = {};
            balance_[entry.index] = {};
            heldQuads_[entry.index >> 2] = 0;
        }
    }

    // The number of counted pixels in window lane.
    int counted(int lane) const { return counted_[lane]; }

    // The rows the windows hold, where they read their pixels from lists.
    void holdRows(int first, int last) {
        firstRow_ = first;
        lastRow_ = last;
    }

    // The bounded sums of the windows' balances at their splits for the
    // centre weights w[lane], formed together in four running sums per
    // window over the guide indices the group holds.
    void balanceEstimates(const float* const* w, BoundedSum* estimates) const {
        double sums[valueLanes][4] = {};
        double magnitudes[valueLanes][4] = {};
        int used = 0;
        const int quads = static_cast<int>(heldQuads_.size());
        for (int quad = 0; quad < quads; ++quad) {
            if (heldQuads_[quad] == 0) {
                continue;
            }
            ++used;
            const int f0 = quad * 4;
            const int n = std::min(4, nF_ - f0);
            for (int k = 0; k < n; ++k) {
                const LaneCounts& balance = balance_[f0 + k];
                for (int lane = 0; lane < valueLanes; ++lane) {
                    const double term = static_cast<double>(balance.lane[lane]) *
                                        static_cast<double>(w[lane][f0 + k]);
                    sums[lane][k] += term;
                    magnitudes[lane][k] += std::fabs(term);
                }
            }
        }
        for (int lane = 0; lane < valueLanes; ++lane) {
            const double* s = sums[lane];
            const double* m = magnitudes[lane];
            estimates[lane] = BoundedSum((s[0] + s[1]) + (s[2] + s[3]),
                                         (m[0] + m[1]) + (m[2] + m[3]), 4LL * used);
        }
    }

    // The value median of window lane, whose centre weights are w, from the
    // estimate of its balance: in bounded double sums, redone in exact sums
    // where a sign is in doubt. Moves the window's split to the level that
    // holds the median, or just below it.
    float median(int lane, const float* w, const CoarseLevels& levels, const BoundedSum& balance) {
        float value = 0.0f;
        if (findMedian(lane, w, levels, balance, value)) {
            return value;
        }
        ++exactPixels_;
        findMedian(lane, w, levels, exactBalance(lane, w), value);
        return value;
    }

    // Keeps the windows' splits as the next group's starting splits; called
    // after the first row.
    void keepFirstSplits() { std::copy(split_, split_ + valueLanes, firstSplit_); }

    // The number of medians redone in exact sums so far.
    std::int64_t exactPixels() const { return exactPixels_; }

private:
    // A guide index's blocks lie side by side: the pixels of a window's
    // region tend to share guide indices and neighbouring levels.
    LaneCounts& cell(int block, int f) {
        return cells_[static_cast<std::size_t>(f) * static_cast<std::size_t>(maxBlocks_) +
                      static_cast<std::size_t>(block)];
    }
    const LaneCounts& cell(int block, int f) const {
        return cells_[static_cast<std::size_t>(f) * static_cast<std::size_t>(maxBlocks_) +
                      static_cast<std::size_t>(block)];
    }
    // Word i of the bitmaps of the guide indices block holds, window by
    // window: bit f & 63 of word f >> 6 for guide index f.
    std::uint64_t* presentWords(int block, int i) {
        return present_.data() +
               (static_cast<std::size_t>(block) * static_cast<std::size_t>(words_) +
                static_cast<std::size_t>(i)) *
                   valueLanes;
    }
    const std::uint64_t* presentWords(int block, int i) const {
        return present_.data() +
               (static_cast<std::size_t>(block) * static_cast<std::size_t>(words_) +
                static_cast<std::size_t>(i)) *
                   valueLanes;
    }
    // True when window lane holds a pixel of block, or of level.
    bool holdsBlock(int block, int lane) const { return members_[block].lane[lane] != 0; }
    bool holdsLevel(int level, int lane) const {
        if (lists_ != nullptr) {
            // The walk stops at the first pixel the window holds.
            return !lists_->forPixels(level, spans_[lane], firstRow_, lastRow_,
                                      [](int, const float*) { return false; });
        }
        for (std::int32_t at = heads_[level]; at >= 0; at = pixels_[at].next) {
            if (pixels_[at].held(lane) != 0) {
                return true;
            }
        }
        return false;
    }
    int blockStart(int block) const { return block * blockLevels_; }

    // A level's bit in its word of filled_.
    static std::uint64_t levelBit(int level) { return std::uint64_t(1) << (level & 63); }
    // The first level from level from towards level last (step -1: down,
    // +1: up), both included, whose bag holds pixels; last + step where none
    // does. Inside a block the split passes empty levels 64 a word, without
    // reading their bags' heads.
    template <int step>
    int nextFilledLevel(int from, int last) const {
        constexpr std::uint64_t all = ~std::uint64_t(0);
        int word = from >> 6;
        std::uint64_t bits =
            filled_[word] & (step < 0 ? all >> (63 - (from & 63)) : all << (from & 63));
        while (bits == 0) {
            if (step < 0 ? word * 64 <= last : word * 64 + 63 >= last) {
                return last + step;
            }
            word += step;
            bits = filled_[word];
        }
        const int level =
            word * 64 + (step < 0 ? 63 - __builtin_clzll(bits) : __builtin_ctzll(bits));
        return (step < 0 ? level >= last : level <= last) ? level : last + step;
    }
    int blockEnd(int block) const {
        return std::min(highest_, blockStart(block) + blockLevels_ - 1);
    }

    // Calls visit(entry, i, slot) for every counted pixel of a row, i its
    // column from the group's first and slot its place in the ring.
    template <typename Visit>
    void forCountedPixels(const PixelEntry* entries, int ringRow, Visit visit) {
        for (int i = 0; i < width_; ++i) {
            prefetchAhead(entries, i);
            const PixelEntry entry = entries[i];
            if (entry.level >= 0) {
                visit(entry, i, ringRow * width_ + i);
            }
        }
    }

    // A pixel's bag and counts lie anywhere in tables larger than the first
    // cache levels: they are asked for a few pixels ahead of their use.
    void prefetchAhead(const PixelEntry* entries, int i) const {
        constexpr int ahead = 8;
        if (i + ahead < width_) {
            const PixelEntry entry = entries[i + ahead];
            if (entry.level >= 0) {
                __builtin_prefetch(&heads_[entry.level]);
                __builtin_prefetch(&cell(entry.level >> blockShift_, entry.index));
            }
        }
    }

    // Counts a pixel into (change 1) or out of (change -1) the windows whose
    // held entry is 1, without a branch on the windows.
    template <int change>
    void count(PixelEntry entry, const std::int32_t* held) {
        const int level = entry.level;
        const int f = entry.index;
        const int block = level >> blockShift_;
        LaneCounts& counts = cell(block, f);
        LaneCounts& members = members_[block];
        LaneCounts& balance = balance_[f];
        std::uint64_t* const words = presentWords(block, f >> 6);
        const std::uint64_t bit = std::uint64_t(1) << (f & 63);
        for (int lane = 0; lane < valueLanes; ++lane) {
            const int h = held[lane];
            const int before = counts.lane[lane];
            const int after = before + change * h;
            counts.lane[lane] = after;
            // The index joins the block's members as its count leaves 0, and
            // leaves them as it returns to 0: its bit flips either way.
            const int flips = h & ((change > 0 ? before : after) == 0 ? 1 : 0);
            members.lane[lane] += change * flips;
            words[lane] ^= bit * static_cast<std::uint64_t>(flips);
            // +1 on the lower side, -1 on the upper side; negated for a
            // removal.
            balance.lane[lane] += change * h * (level <= split_[lane] ? 1 : -1);
            counted_[lane] += change * h;
        }
        heldQuads_[f >> 2] += change;
    }

    // Calls visit(pixel, place) for every pixel of a level's bag.
    template <typename Visit>
    void forBag(int level, Visit visit) const {
        for (std::int32_t at = heads_[level]; at >= 0; at = pixels_[at].next) {
            visit(pixels_[at], at);
        }
    }

    // Calls visit(f, value) for every pixel of a level that window lane
    // holds, from the lists.
    template <typename Visit>
    void forListed(int level, int lane, Visit visit) const {
        lists_->forPixels(level, spans_[lane], firstRow_, lastRow_, [&](int f, const float* value) {
            visit(f, value);
            return true;
        });
    }

    // Calls visit(f) for every guide index f that block holds in window lane.
    template <typename Visit>
    void forPresent(int block, int lane, Visit visit) const {
        for (int i = 0; i < words_; ++i) {
            for (std::uint64_t bits = presentWords(block, i)[lane]; bits != 0; bits &= bits - 1) {
                visit(i * 64 + __builtin_ctzll(bits));
            }
        }
    }

    // The exact balance of window lane at its split.
    ExactSum exactBalance(int lane, const float* w) const {
        ExactSum sum;
        for (int f = 0; f < nF_; ++f) {
            if (heldQuads_[f >> 2] != 0) {
                sum.add(balance_[f].lane[lane], w[f]);
            }
        }
        return sum;
    }

    // Moves window lane's pixels of a level to the other side of its split
    // and adds sign times their weight to a balance: sign is +2 when they
    // join the lower side, -2 when they leave it. Weighing and moving are
    // one walk along the bag; a search that finds the median in the level
    // leaves the split just below it.
    void moveLevel(int level, int lane, const float* w, int sign, BoundedSum& balance) {
        double total = 0.0;
        std::int64_t n = 0;
        LaneCounts* const balances = balance_.data();
        if (lists_ != nullptr) {
            forListed(level, lane, [&](int f, const float*) {
                total += static_cast<double>(w[f]);
                balances[f].lane[lane] += sign;
                ++n;
            });
            balance.addSubtotal(sign, total, n);
            return;
        }
        forBag(level, [&](BagPixel pixel, int) {
            // 0 for a pixel the window does not hold.
            const std::uint32_t held = pixel.held(lane);
            const int f = pixel.index();
            total += static_cast<double>(w[f]) * static_cast<double>(held);
            balances[f].lane[lane] += sign * static_cast<int>(held);
            ++n;
        });
        balance.addSubtotal(sign, total, n);
    }
    void moveLevel(int level, int lane, const float* w, int sign, ExactSum& balance) {
        LaneCounts* const balances = balance_.data();
        if (lists_ != nullptr) {
            forListed(level, lane, [&](int f, const float*) {
                balance.add(sign, w[f]);
                balances[f].lane[lane] += sign;
            });
            return;
        }
        forBag(level, [&](BagPixel pixel, int) {
            if (pixel.held(lane) != 0) {
                balance.add(sign, w[pixel.index()]);
                balances[pixel.index()].lane[lane] += sign;
            }
        });
    }

    // Adds sign times the weight of window lane's pixels in a block to a
    // balance, as if they were moved: whether the median lies there is asked
    // before they are moved, so that a block that holds it moves nothing.
    void addBlock(int block, int lane, const float* w, int sign, BoundedSum& balance) const {
        double sums[2] = {};
        std::int64_t n = 0;
        forPresent(block, lane, [&](int f) {
            sums[n & 1] +=
                static_cast<double>(cell(block, f).lane[lane]) * static_cast<double>(w[f]);
            ++n;
        });
        balance.addSubtotal(sign, sums[0] + sums[1], n);
    }
    void addBlock(int block, int lane, const float* w, int sign, ExactSum& balance) const {
        forPresent(block, lane,
                   [&](int f) { balance.add(sign * cell(block, f).lane[lane], w[f]); });
    }

    // Moves window lane's pixels of a block to the other side of its split.
    void passBlock(int block, int lane, int sign) {
        forPresent(block, lane,
                   [&](int f) { balance_[f].lane[lane] += sign * cell(block, f).lane[lane]; });
    }

    // The lowest level from level up that holds a pixel of window lane.
    int firstHeldLevel(int lane, int level) const {
        while (level < highest_ && !holdsLevel(level, lane)) {
            const int block = level >> blockShift_;
            level = level == blockStart(block) && !holdsBlock(block, lane) ? blockEnd(block) + 1
                                                                           : level + 1;
        }
        return std::min(level, highest_);
    }

    // Moves window lane's split down (step -1) or up (step +1) from the
    // balance at the split to the level that holds the median: the lowest
    // level whose balance is not negative. Down, levels and blocks cross to
    // the upper side while the balance without them stays not negative; up,
    // they cross to the lower side while the balance with them stays
    // negative. A block the search stops in is not moved; a level it stops
    // at is, so the split ends just below it going down and at it going up.
    // Gives that level and the balance just below it; false when a sign was
    // in doubt (the split is then left wherever the search reached, with the
    // balances of every level it crossed).
    template <int step, typename Sum>
    bool walkSplit(int lane, const float* w, Sum balance, Sum& below, int& level) {
        static_assert(step == -1 || step == 1, "a split moves one level at a time");
        constexpr bool down = step < 0;
        // A level crossing down takes 2 w from the balance, up adds it.
        constexpr int sign = 2 * step;
        // The sign of a crossed balance that sends the search on.
        constexpr Sign onward = down ? Sign::notNegative : Sign::negative;
        int& split = split_[lane];
        // Going up the balance at the highest split is the window's weight,
        // never negative, so the search stops before it.
        while (down ? split >= 0 : split < highest_) {
            const int next = down ? split : split + 1;  // the level that crosses next
            const int block = next >> blockShift_;
            if (next == (down ? blockEnd(block) : blockStart(block))) {
                const int past = down ? blockStart(block) - 1 : blockEnd(block);
                if (!holdsBlock(block, lane)) {
                    split = past;
                    continue;
                }
                Sum crossed = balance;
                addBlock(block, lane, w, sign, crossed);
                const Sign side = signOf(crossed);
                if (side == Sign::unknown) {
                    return false;
                }
                if (side == onward) {
                    passBlock(block, lane, sign);
                    split = past;
                    balance = crossed;
                    continue;
                }
                if (blockLevels_ == 1) {
                    level = next;  // the block is the level
                    below = down ? crossed : balance;
                    return true;
                }
            }
            if ((filled_[next >> 6] & levelBit(next)) == 0) {
                // To the next level of the block that holds pixels, or past
                // the block.
                const int filled =
                    nextFilledLevel<step>(next, down ? blockStart(block) : blockEnd(block));
                split = down ? filled : filled - 1;
                continue;
            }
            Sum crossed = balance;
            moveLevel(next, lane, w, sign, crossed);
            split += step;
            const Sign side = signOf(crossed);
            if (side == Sign::unknown) {
                return false;
            }
            if (side != onward) {
                level = next;
                below = down ? crossed : balance;
                return true;
            }
            balance = crossed;
        }
        // Every level crossed: down only where the whole window weighs 0.
        level = down ? 0 : highest_;
        below = balance;
        return true;
    }

    // Finds the median of window lane with sums of type Sum, from the
    // balance at its split; false when a sign was in doubt (the split is
    // then left wherever the search reached).
    template <typename Sum>
    bool findMedian(int lane, const float* w, const CoarseLevels& levels, Sum balance,
                    float& value) {
        const Sign side = signOf(balance);
        if (side == Sign::unknown) {
            return false;
        }
        Sum below = balance;
        int level = 0;
        const bool decided = side == Sign::notNegative
                                 ? walkSplit<-1>(lane, w, balance, below, level)
                                 : walkSplit<1>(lane, w, balance, below, level);
        if (!decided) {
            return false;
        }
        // Only where the whole window weighs 0 can the search stop at a level
        // without pixels of the window; the lowest value is then that of the
        // next level that holds one, and empty levels change no balance.
        level = firstHeldLevel(lane, level);
        if (levels.single[level] != 0) {
            value = levels.starts[level];
            return true;
        }
        return rankLevel(level, lane, w, below, value);
    }

    // The lowest value of level whose balance, counting it and every lower
    // pixel to the lower side, is not negative, from the balance below the
    // level.
    template <typename Sum>
    bool rankLevel(int level, int lane, const float* w, Sum balance, float& value) {
        ranked_.clear();
        if (lists_ != nullptr) {
            forListed(level, lane, [&](int f, const float* value) {
                ranked_.push_back({valueOrderKey(*value), *value, w[f]});
            });
        } else {
            forBag(level, [&](BagPixel pixel, int at) {
                if (pixel.held(lane) != 0) {
                    const float value = values_[at];
                    ranked_.push_back({valueOrderKey(value), value, w[pixel.index()]});
                }
            });
        }
        std::sort(ranked_.begin(), ranked_.end(),
                  [](const RankedPixel& a, const RankedPixel& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < ranked_.size();) {
            const std::uint32_t key = ranked_[i].key;
            for (; i < ranked_.size() && ranked_[i].key == key; ++i) {
                balance.add(2, ranked_[i].weight);
            }
            const Sign side = signOf(balance);
            if (side == Sign::unknown) {
                return false;
            }
            if (side == Sign::notNegative) {
                value = ranked_[i - 1].value;
                return true;
            }
        }
        // Not reached in exact sums: the level's balance was not negative.
        value = ranked_.back().value;
        return false;
    }

    int nF_;
    int words_;
    int maxBlocks_;
    int blockShift_ = 0;
    int blockLevels_ = 1;
    int highest_ = 0;
    int first_ = 0;
    int width_ = 0;
    std::vector<std::int32_t> heads_;      // the first pixel of a level's bag, -1: none
    std::vector<std::uint64_t> filled_;    // bit level & 63 of word level >> 6: a bag not empty
    std::vector<LaneCounts> cells_;        // by (guide index, block)
    std::vector<std::uint64_t> present_;   // by (block, word, window)
    std::vector<LaneCounts> members_;      // guide indices held, by block
    std::vector<LaneCounts> balance_;      // by guide index
    std::vector<std::int32_t> heldQuads_;  // pixels of 4 adjacent guide indices
    std::vector<std::int32_t> held_;       // 1 where window lane holds column i
    std::vector<std::uint32_t> laneBits_;  // the windows holding column i, as bits
    std::vector<BagPixel> pixels_;         // by place in the ring of rows
    std::vector<std::int32_t> previous_;   // -1: the first of its bag
    std::vector<float> values_;
    std::vector<RankedPixel> ranked_;
    int split_[valueLanes] = {};
    int firstSplit_[valueLanes] = {};
    int counted_[valueLanes] = {};
    std::int64_t exactPixels_ = 0;
    const LevelLists* lists_ = nullptr;      // null: the windows keep bags
    ColumnSpan spans_[valueLanes] = {};      // the windows' columns
    std::vector<std::int32_t> levelPixels_;  // with lists: the group's pixels by level
    int firstRow_ = 0;
    int lastRow_ = 0;
};

// The images one sweep reads: the coarse level map, the channel's values,
// the guide index map and the mask (never empty here); and the channel's
// level lists where the windows are too large to keep bags (else null).
struct ValueImages {
    const CoarseLevels& levels;
    const cv::Mat& values;
    const cv::Mat& guide;
    const cv::Mat& mask;
    const LevelLists* lists;
};

// The entries of the rows a group holds, one row per ring entry: each row
// is read once when it enters the windows and again when it leaves them.
class EntryRing {
public:
    void reset(int rowCount, int first, int last) {
        rowCount_ = rowCount;
        first_ = first;
        width_ = last - first + 1;
        entries_.resize(static_cast<std::size_t>(rowCount_) * static_cast<std::size_t>(width_));
    }

    void read(const ValueImages& images, int row) {
        const std::int32_t* levels = images.levels.map.ptr<std::int32_t>(row) + first_;
        const std::int32_t* guide = images.guide.ptr<std::int32_t>(row) + first_;
        const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row) + first_;
        PixelEntry* entries = (*this)[row];
        for (int i = 0; i < width_; ++i) {
            entries[i] = {mask[i] != 0 ? levels[i] : -1, guide[i]};
        }
        if (row + 1 < images.levels.map.rows) {
            prefetchRow(images, row + 1);
        }
    }

    // The images' rows lie farther apart than a page, where the processor
    // does not guess the next access: the group's columns of the next row
    // are asked for while this one is filed.
    void prefetchRow(const ValueImages& images, int row) const {
        prefetchSpan(images.levels.map.ptr<std::int32_t>(row) + first_, width_);
        prefetchSpan(images.guide.ptr<std::int32_t>(row) + first_, width_);
        prefetchSpan(images.values.ptr<float>(row) + first_, width_);
        prefetchSpan(images.mask.ptr<std::uint8_t>(row) + first_, width_);
    }

    // The entries of a row, indexed from the group's first column.
    PixelEntry* operator[](int row) {
        return entries_.data() +
               static_cast<std::size_t>(row % rowCount_) * static_cast<std::size_t>(width_);
    }

    int place(int row) const { return row % rowCount_; }

private:
    int rowCount_ = 1;
    int first_ = 0;
    int width_ = 0;
    std::vector<PixelEntry> entries_;
};

// Sweeps the columns of a band in groups of adjacent columns, one window
// each; the windows of a group slide down together, row by row. Every
// column's result is that of a sweep of the column alone.
class ValueSweep {
public:
    explicit ValueSweep(int nF) : group_(nF) {}

    // Writes the value median of every window centred in columns first to
    // last - 1 into result (CV_32F), W given by its rows.
    void sweep(const ValueImages& images, const WeightTable& W, int radius, int first, int last,
               cv::Mat& result) {
        for (int x = first; x < last; x += valueLanes) {
            sweepGroup(images, W, radius, x, std::min(valueLanes, last - x), result);
        }
    }

    // The number of medians redone in exact sums so far.
    std::int64_t exactPixels() const { return group_.exactPixels(); }

private:
    void sweepGroup(const ValueImages& images, const WeightTable& W, int radius, int x0, int lanes,
                    cv::Mat& result) {
        const int rows = images.levels.map.rows;
        const int cols = images.levels.map.cols;
        ColumnSpan spans[valueLanes];
        for (int lane = 0; lane < lanes; ++lane) {
            spans[lane] = windowColumns(x0 + lane, radius, cols);
        }
        // The windows hold 2 radius + 1 rows, and the row that enters is
        // read before the row that leaves is read for the last time.
        const int ringRows = static_cast<int>(std::min<std::int64_t>(rows, 2LL * radius + 2));
        const CoarseLevels& levels = images.levels;
        // With lists the group keeps one row of entries, read again as it
        // leaves.
        const bool listed = images.lists != nullptr;
        group_.start(spans, lanes, static_cast<int>(levels.starts.size()), ringRows, images.lists);
        ring_.reset(listed ? 1 : ringRows, spans[0].c0, spans[lanes - 1].c1);
        const auto entries = [&](int row) {
            if (listed) {
                ring_.read(images, row);
            }
            return ring_[row];
        };

        const auto enter = [&](int row) {
            ring_.read(images, row);
            group_.addPixels(ring_[row], images.values.ptr<float>(row), ring_.place(row));
        };
        const auto median = [&](int y) {
            const std::int32_t* centres = images.guide.ptr<std::int32_t>(y) + x0;
            float* out = result.ptr<float>(y) + x0;
            // Windows beyond the group's columns read the first one's
            // weights; their result is not written.
            const float* w[valueLanes];
            for (int lane = 0; lane < valueLanes; ++lane) {
                w[lane] = W[centres[lane < lanes ? lane : 0]];
            }
            if (listed) {
                group_.holdRows(
                    static_cast<int>(std::max<std::int64_t>(0, y - radius)),
                    static_cast<int>(std::min<std::int64_t>(rows - 1, 1LL * y + radius)));
            }
            BoundedSum estimates[valueLanes];
            group_.balanceEstimates(w, estimates);
            for (int lane = 0; lane < lanes; ++lane) {
                out[lane] = group_.counted(lane) == 0
                                ? levels.lowest
                                : group_.median(lane, w[lane], levels, estimates[lane]);
            }
            if (y == 0) {
                group_.keepFirstSplits();
            }
        };
        const auto leave = [&](int row) { group_.removePixels(entries(row), ring_.place(row)); };
        slideDown(rows, radius, enter, median, leave);
        for (int row = std::max(0, rows - radius); row < rows; ++row) {
            group_.forgetPixels(entries(row));
        }
    }

    ValueGroup group_;
    EntryRing ring_;
};

// ---- The precision option and its checks.

inline bool precisionIsValues(const FilterOptions& options) {
    return options.precision == Precision::values;
}

// The value median compares exact sums of weights, which needs weights that
// are finite and not negative.
inline void checkValueWeights(const WeightTable& W, int nF) {
    for (int a = 0; a < nF; ++a) {
        if (!std::all_of(W[a], W[a] + nF, [](float w) { return std::isfinite(w) && w >= 0.0f; })) {
            CV_Error(cv::Error::StsBadArg,
                     "precision \"values\" needs finite weights of 0 or more; weight table row " +
                         std::to_string(a) + " holds another");
        }
    }
}

// The value median of every float channel of I (checked, CV_32F) with the
// guide index map, weight table and mask (empty: every pixel counts). Where
// exactPixels is given it receives the number of medians redone in exact
// sums. Windows of more than ringPlaces places read their pixels from level
// lists.
inline cv::Mat filterValues(const cv::Mat& I, const cv::Mat& indices, const WeightTable& W, int nF,
                            const cv::Mat& mask, const FilterOptions& options,
                            std::int64_t* exactPixels = nullptr,
                            std::int64_t ringPlaces = maxRingPlaces) {
    checkValueWeights(W, nF);
    std::vector<cv::Mat> channels;
    cv::split(I, channels);
    const int threads = threadCount(options);
    std::vector<CoarseLevels> levels(channels.size());
    std::vector<cv::Mat> results(channels.size());
    shareItems(
        static_cast<int>(channels.size()), threads, [] { return 0; },
        [&](int i, int&) {
            levels[i] = coarseLevels(channels[i]);
            results[i].create(I.rows, I.cols, CV_32FC1);
        });
    const cv::Mat counted = countedMask(mask, I.rows, I.cols);
    const int cols = I.cols;
    // Four bands per thread even out bands of unequal cost.
    const int bands =
        threads == 1 ? 1 : static_cast<int>(std::min<std::int64_t>(cols, 4LL * threads));
    std::atomic<std::int64_t> exact{0};
    const auto sweepBands = [&](int firstChannel, int channelCount, const LevelLists* lists) {
        shareItems(
            channelCount * bands, threads, [nF] { return ValueSweep(nF); },
            [&](int item, ValueSweep& sweep) {
                const int channel = firstChannel + item / bands;
                const int band = item % bands;
                const int first = static_cast<int>(static_cast<std::int64_t>(cols) * band / bands);
                const int last =
                    static_cast<int>(static_cast<std::int64_t>(cols) * (band + 1) / bands);
                const ValueImages images{levels[channel], channels[channel], indices, counted,
                                         lists};
                const std::int64_t before = sweep.exactPixels();
                sweep.sweep(images, W, options.radius, first, last, results[channel]);
                exact += sweep.exactPixels() - before;
            });
    };
    const std::int64_t radius = options.radius;
    const std::int64_t windowPlaces = std::min<std::int64_t>(I.rows, 2 * radius + 2) *
                                      std::min<std::int64_t>(cols, 2 * radius + valueLanes);
    if (windowPlaces <= ringPlaces) {
        sweepBands(0, static_cast<int>(channels.size()), nullptr);
    } else {
        // One channel's lists at a time, shared by every thread.
        for (int channel = 0; channel < static_cast<int>(channels.size()); ++channel) {
            const LevelLists lists(levels[channel], channels[channel], indices, counted, threads);
            sweepBands(channel, 1, &lists);
        }
    }
    if (exactPixels != nullptr) {
        *exactPixels = exact;
    }
    cv::Mat result;
    cv::merge(results, result);
    return result;
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_VALUE_MEDIAN_HPP_INCLUDED
