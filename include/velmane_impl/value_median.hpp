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
// The window slides down each column with every counted pixel filed under a
// coarse level (one of at most 256 groups of about equal pixel counts over
// the whole channel) and the balance of every guide index between the levels
// up to a split and those above, as the level core keeps them. Each row
// moves the split to the level holding the median, then ranks only that
// level's pixels by value. Sums are formed in double precision with a
// rigorous bound on their distance to the exact sum; a sign the bound cannot
// tell sends the pixel to exact integer sums, so the result depends on
// nothing but the exact sums: not on the order of additions, the bands or
// the number of threads.
#ifndef VELMANE_IMPL_VALUE_MEDIAN_HPP_INCLUDED
#define VELMANE_IMPL_VALUE_MEDIAN_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/levels.hpp"
#include "velmane_impl/threads.hpp"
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

    // The sum of balances[f] * w[f] over the indices f.
    static ExactSum over(const std::vector<std::int32_t>& indices,
                         const std::vector<std::int32_t>& balances, const float* w) {
        ExactSum sum;
        for (int f : indices) {
            sum.add(balances[f], w[f]);
        }
        return sum;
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
// (recursive summation); the factor below bounds gamma and the rounding of
// the magnitude sum alike while n stays far below 2^40.
class BoundedSum {
public:
    void add(std::int64_t k, float w) {
        const double term = static_cast<double>(k) * static_cast<double>(w);
        sum_ += term;
        magnitude_ += std::fabs(term);
        ++terms_;
    }

    // The sum of balances[f] * w[f] over the indices f, in four running sums
    // so that their roundings overlap; a sum of n terms formed in any tree
    // of depth n + 2 keeps the bound of n + 2 terms.
    static BoundedSum over(const std::vector<std::int32_t>& indices,
                           const std::vector<std::int32_t>& balances, const float* w) {
        double sums[4] = {};
        double magnitudes[4] = {};
        const std::size_t n = indices.size();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const int f = indices[i + k];
                const double term = static_cast<double>(balances[f]) * static_cast<double>(w[f]);
                sums[k] += term;
                magnitudes[k] += std::fabs(term);
            }
        }
        for (; i < n; ++i) {
            const int f = indices[i];
            const double term = static_cast<double>(balances[f]) * static_cast<double>(w[f]);
            sums[0] += term;
            magnitudes[0] += std::fabs(term);
        }
        BoundedSum sum;
        sum.sum_ = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        sum.magnitude_ = (magnitudes[0] + magnitudes[1]) + (magnitudes[2] + magnitudes[3]);
        sum.terms_ = static_cast<std::int64_t>(n) + 2;
        return sum;
    }

    // Adds sign times the weights of the pixels, summed in four running sums
    // and added at once: the bound counts every pixel as a term.
    template <typename Pixels>
    void addWeights(const Pixels& pixels, const float* w, int sign) {
        double sums[4] = {};
        const std::size_t n = pixels.size();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) {
                sums[k] += static_cast<double>(w[pixels[i + k].index]);
            }
        }
        for (; i < n; ++i) {
            sums[0] += static_cast<double>(w[pixels[i].index]);
        }
        const double total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        sum_ += sign * total;
        magnitude_ += std::fabs(sign * total);  // the weights are not negative
        terms_ += static_cast<std::int64_t>(n) + 3;
    }

    Sign sign() const {
        const double bound = (static_cast<double>(terms_) + 2.0) * 0x1p-53 * 1.0625 * magnitude_;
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
    const std::vector<float>& starts = levels.starts;
    for (int row = 0; row < channel.rows; ++row) {
        const float* values = channel.ptr<float>(row);
        std::int32_t* out = levels.map.ptr<std::int32_t>(row);
        for (int col = 0; col < channel.cols; ++col) {
            // The greatest start not above the value; -0 falls with +0.
            out[col] = static_cast<std::int32_t>(
                std::upper_bound(starts.begin(), starts.end(), values[col]) - starts.begin() - 1);
        }
    }
    levels.lowest = keyValue(keys.front());
    return levels;
}

// ---- The sliding window.

// A counted pixel of the window: its value, guide index and place in the
// window's ring of rows.
struct WindowPixel {
    float value;
    std::int32_t index;
    std::int32_t slot;
};

// A pixel of the level being ranked: its order key and weight.
struct RankedPixel {
    std::uint32_t key;
    float value;
    float weight;
};

// The images one column sweep reads: the coarse level map, the channel's
// values, the guide index map and the mask (never empty here).
struct ValueImages {
    const CoarseLevels& levels;
    const cv::Mat& values;
    const cv::Mat& guide;
    const cv::Mat& mask;
};

// The window of one column: its counted pixels in one bag per level, the
// count of every guide index and its balance (pixels at levels up to the
// split minus those above), and the list of guide indices it holds.
class ValueWindow {
public:
    explicit ValueWindow(int nF)
        : bags_(coarseLevelCount),
          count_(static_cast<std::size_t>(nF)),
          balance_(static_cast<std::size_t>(nF)),
          presentAt_(static_cast<std::size_t>(nF)) {}

    // Writes the value median of every window centred in columns first to
    // last - 1 into result (CV_32F), W given by its rows.
    void sweep(const ValueImages& images, const WeightTable& W, int radius, int first, int last,
               cv::Mat& result) {
        for (int x = first; x < last; ++x) {
            sweepColumn(images, W, radius, x, result);
        }
    }

private:
    void sweepColumn(const ValueImages& images, const WeightTable& W, int radius, int x,
                     cv::Mat& result) {
        const int rows = images.levels.map.rows;
        const int cols = images.levels.map.cols;
        c0_ = x > radius ? x - radius : 0;
        const int c1 = radius >= cols - 1 - x ? cols - 1 : x + radius;
        width_ = c1 - c0_ + 1;
        ringRows_ = static_cast<int>(std::min<std::int64_t>(rows, 2LL * radius + 2));
        position_.resize(static_cast<std::size_t>(ringRows_) * static_cast<std::size_t>(width_));
        // Any split serves, the balances being taken against it as pixels
        // enter; the first row's median of the column before lies close to
        // this column's and spares a walk from the lowest level.
        split_ = firstSplit_;
        const int firstRows = std::min(radius, rows - 1);
        for (int row = 0; row <= firstRows; ++row) {
            addRow(images, row);
        }
        for (int y = 0; y < rows; ++y) {
            const float* w = W[images.guide.ptr<std::int32_t>(y)[x]];
            result.ptr<float>(y)[x] =
                counted_ == 0 ? images.levels.lowest : median(w, images.levels);
            if (y == 0) {
                firstSplit_ = split_;
            }
            if (rows - 1 - y > radius) {
                addRow(images, y + radius + 1);
            }
            if (y >= radius) {
                removeRow(images, y - radius);
            }
        }
        clear(images, std::max(0, rows - radius), rows);
    }

    // Calls visit(level, guide index, column, slot) for every counted pixel
    // of a row in the window's columns, left to right.
    template <typename Visit>
    void forCountedPixels(const ValueImages& images, int row, Visit visit) const {
        const std::int32_t* levels = images.levels.map.ptr<std::int32_t>(row);
        const std::int32_t* guide = images.guide.ptr<std::int32_t>(row);
        const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row);
        const int slots = (row % ringRows_) * width_ - c0_;
        for (int column = c0_; column < c0_ + width_; ++column) {
            if (mask[column] != 0) {
                visit(levels[column], guide[column], column, slots + column);
            }
        }
    }

    void addRow(const ValueImages& images, int row) {
        const float* values = images.values.ptr<float>(row);
        forCountedPixels(images, row, [&](int level, int f, int column, int slot) {
            std::vector<WindowPixel>& bag = bags_[level];
            position_[slot] = static_cast<std::int32_t>(bag.size());
            bag.push_back({values[column], f, slot});
            if (count_[f]++ == 0) {
                presentAt_[f] = static_cast<std::int32_t>(present_.size());
                present_.push_back(f);
            }
            balance_[f] += level <= split_ ? 1 : -1;
            ++counted_;
        });
    }

    void removeRow(const ValueImages& images, int row) {
        forCountedPixels(images, row, [&](int level, int f, int, int slot) {
            std::vector<WindowPixel>& bag = bags_[level];
            // The last pixel of the bag takes the leaving pixel's place.
            const std::int32_t at = position_[slot];
            bag[at] = bag.back();
            position_[bag[at].slot] = at;
            bag.pop_back();
            if (--count_[f] == 0) {
                const int moved = present_.back();
                present_[presentAt_[f]] = moved;
                presentAt_[moved] = presentAt_[f];
                present_.pop_back();
            }
            balance_[f] -= level <= split_ ? 1 : -1;
            --counted_;
        });
    }

    // Empties the window, which holds the rows first to last - 1, for the
    // next column: only the bags of its pixels can hold any.
    void clear(const ValueImages& images, int first, int last) {
        for (int row = first; row < last; ++row) {
            forCountedPixels(images, row, [&](int level, int, int, int) { bags_[level].clear(); });
        }
        for (int f : present_) {
            count_[f] = 0;
            balance_[f] = 0;
        }
        present_.clear();
        counted_ = 0;
    }

    // The value median for the centre weights w: in bounded double sums,
    // redone in exact sums where a sign is in doubt.
    float median(const float* w, const CoarseLevels& levels) {
        float value = 0.0f;
        if (findMedian<BoundedSum>(w, levels, value)) {
            return value;
        }
        findMedian<ExactSum>(w, levels, value);
        return value;
    }

    // Moves every pixel of a level to the other side of the split: sign is
    // +2 when the level joins the lower side, -2 when it leaves it.
    void moveLevel(int level, int sign) {
        for (const WindowPixel& pixel : bags_[level]) {
            balance_[pixel.index] += sign;
        }
    }

    // Adds sign times the weight of a level's pixels to a balance, as if the
    // level were moved: whether the median lies there is asked before the
    // level is moved, so that a median that stays in its level moves none.
    void addLevel(int level, const float* w, int sign, ExactSum& balance) const {
        for (const WindowPixel& pixel : bags_[level]) {
            balance.add(sign, w[pixel.index]);
        }
    }
    void addLevel(int level, const float* w, int sign, BoundedSum& balance) const {
        balance.addWeights(bags_[level], w, sign);
    }

    // Finds the median with sums of type Sum; false when a sign was in doubt
    // (the split is then left wherever the search reached).
    template <typename Sum>
    bool findMedian(const float* w, const CoarseLevels& levels, float& value) {
        const int highest = static_cast<int>(levels.starts.size()) - 1;
        // The weighted balance at the split: weight up to the split minus
        // weight above it, -(the window's weight) at split -1.
        Sum balance = Sum::over(present_, balance_, w);
        Sign side = signOf(balance);
        if (side == Sign::unknown) {
            return false;
        }
        // The lowest level whose balance is not negative, and the balance
        // just below it. The split ends at that level or just below it.
        Sum below = balance;
        int level = 0;
        if (side == Sign::notNegative) {
            while (split_ >= 0) {
                below = balance;
                addLevel(split_, w, -2, below);
                side = signOf(below);
                if (side == Sign::unknown) {
                    return false;
                }
                if (side == Sign::negative) {
                    break;
                }
                moveLevel(split_--, -2);
                balance = below;
            }
            level = std::max(split_, 0);
        } else {
            // The balance at the highest split is the window's weight, never
            // negative, so the search stops before it.
            while (split_ < highest) {
                Sum above = balance;
                addLevel(split_ + 1, w, 2, above);
                side = signOf(above);
                if (side == Sign::unknown) {
                    return false;
                }
                if (side == Sign::notNegative) {
                    break;
                }
                moveLevel(++split_, 2);
                balance = above;
            }
            below = balance;
            level = split_ + 1;
        }
        // Only where the whole window weighs 0 can the search stop at a level
        // without pixels; the lowest value is then that of the next level
        // that holds one, and empty levels change no balance.
        while (level < highest && bags_[level].empty()) {
            ++level;
        }
        if (levels.single[level] != 0) {
            value = levels.starts[level];
            return true;
        }
        return rankLevel(level, w, below, value);
    }

    // The lowest value of level whose balance, counting it and every lower
    // pixel to the lower side, is not negative, from the balance below the
    // level.
    template <typename Sum>
    bool rankLevel(int level, const float* w, Sum balance, float& value) {
        ranked_.clear();
        for (const WindowPixel& pixel : bags_[level]) {
            ranked_.push_back({valueOrderKey(pixel.value), pixel.value, w[pixel.index]});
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

    std::vector<std::vector<WindowPixel>> bags_;
    std::vector<std::int32_t> position_;  // a pixel's place in its bag, by slot
    std::vector<std::int32_t> count_;
    std::vector<std::int32_t> balance_;
    std::vector<std::int32_t> present_;
    std::vector<std::int32_t> presentAt_;
    std::vector<RankedPixel> ranked_;
    int split_ = -1;
    int firstSplit_ = -1;
    int counted_ = 0;
    int c0_ = 0;
    int width_ = 0;
    int ringRows_ = 1;
};

// ---- The precision option and its checks.

inline bool precisionIsValues(const FilterOptions& options) {
    return options.precision == "values";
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
// guide index map, weight table and mask (empty: every pixel counts).
inline cv::Mat filterValues(const cv::Mat& I, const cv::Mat& indices, const WeightTable& W, int nF,
                            const cv::Mat& mask, const FilterOptions& options) {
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
    const cv::Mat counted = mask.empty() ? cv::Mat(I.rows, I.cols, CV_8UC1, cv::Scalar(1)) : mask;
    const int cols = I.cols;
    // Four bands per thread even out bands of unequal cost.
    const int bands =
        threads == 1 ? 1 : static_cast<int>(std::min<std::int64_t>(cols, 4LL * threads));
    shareItems(
        static_cast<int>(channels.size()) * bands, threads, [nF] { return ValueWindow(nF); },
        [&](int item, ValueWindow& window) {
            const int channel = item / bands;
            const int band = item % bands;
            const int first = static_cast<int>(static_cast<std::int64_t>(cols) * band / bands);
            const int last = static_cast<int>(static_cast<std::int64_t>(cols) * (band + 1) / bands);
            const ValueImages images{levels[channel], channels[channel], indices, counted};
            window.sweep(images, W, options.radius, first, last, results[channel]);
        });
    cv::Mat result;
    cv::merge(results, result);
    return result;
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_VALUE_MEDIAN_HPP_INCLUDED
