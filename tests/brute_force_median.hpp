// The brute-force guided weighted median: the oracle of the tests and the
// peer the benchmarks measure the filter against. For every pixel it builds
// the weighted histogram of the whole clipped window anew, in double
// precision, and scans it for the lowest level whose lower weight is at least
// its upper weight, so its cost grows with the window's area. Where every sum
// is an exact integer (tables of 0 and 1, "off") it agrees with the filter
// bit for bit; with other weights the two can part at near ties, where the
// filter rounds its sums to float, and the margin of each decision tells
// where they may. For the precision "values" it gives the weighted median of
// the actual values, from each window's sorted pairs and exact sums.
//
// It is written to be fast, not a strawman, since the benchmarks time it:
// weights are looked up in a double table with an extra zero-weight column
// for the pixels the mask leaves out (no branch per pixel), level and guide
// index are packed into one code per pixel, two histograms take alternate
// columns so that runs of equal levels do not serialise on one memory cell,
// and only the levels the window actually holds are cleared and scanned.
#ifndef VELMANE_TEST_BRUTE_FORCE_MEDIAN_HPP_INCLUDED
#define VELMANE_TEST_BRUTE_FORCE_MEDIAN_HPP_INCLUDED

#include <Velmane>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmane_test {

inline constexpr int levelCount = 256;

// The weight table in double precision with one extra column of weight 0:
// the guide index that stands for every pixel the mask leaves out.
class WideWeights {
public:
    WideWeights(const velmane::WeightTable& W, int nF)
        : stride_(static_cast<std::size_t>(nF) + 1),
          block_(static_cast<std::size_t>(nF) * stride_) {
        for (int a = 0; a < nF; ++a) {
            double* wide = block_.data() + static_cast<std::size_t>(a) * stride_;
            for (int b = 0; b < nF; ++b) {
                wide[b] = W[a][b];
            }
            wide[nF] = 0.0;
        }
    }

    const double* row(int centre) const {
        return block_.data() + static_cast<std::size_t>(centre) * stride_;
    }
    int excludedIndex() const { return static_cast<int>(stride_) - 1; }

private:
    std::size_t stride_;
    std::vector<double> block_;
};

// One code per pixel: the level in the low byte, the guide index above it
// (the excluded index where the mask byte is 0).
inline cv::Mat packPixelCodes(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask,
                              int excludedIndex) {
    cv::Mat codes(I.rows, I.cols, CV_32SC1);
    for (int y = 0; y < I.rows; ++y) {
        const std::int32_t* levels = I.ptr<std::int32_t>(y);
        const std::int32_t* guide = F.ptr<std::int32_t>(y);
        const std::uint8_t* counted = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y);
        std::int32_t* code = codes.ptr<std::int32_t>(y);
        for (int x = 0; x < I.cols; ++x) {
            const bool isCounted = counted == nullptr || counted[x] != 0;
            code[x] = levels[x] | ((isCounted ? guide[x] : excludedIndex) << 8);
        }
    }
    return codes;
}

// The lowest and highest level of the counted pixels in one row's segment
// [x - radius, x + radius], for every x. An empty segment has lowest 255 and
// highest 0.
struct LevelRange {
    cv::Mat lowest;   // CV_8UC1
    cv::Mat highest;  // CV_8UC1
};

inline LevelRange rowLevelRanges(const cv::Mat& I, const cv::Mat& mask, int radius) {
    LevelRange range{cv::Mat(I.rows, I.cols, CV_8UC1), cv::Mat(I.rows, I.cols, CV_8UC1)};
    std::vector<int> low(static_cast<std::size_t>(I.cols));
    std::vector<int> high(static_cast<std::size_t>(I.cols));
    for (int y = 0; y < I.rows; ++y) {
        const std::int32_t* levels = I.ptr<std::int32_t>(y);
        const std::uint8_t* counted = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < I.cols; ++x) {
            const bool isCounted = counted == nullptr || counted[x] != 0;
            low[x] = isCounted ? levels[x] : levelCount - 1;
            high[x] = isCounted ? levels[x] : 0;
        }
        std::uint8_t* lowest = range.lowest.ptr<std::uint8_t>(y);
        std::uint8_t* highest = range.highest.ptr<std::uint8_t>(y);
        for (int x = 0; x < I.cols; ++x) {
            const int first = std::max(0, x - radius);
            const int last = std::min(I.cols - 1, x + radius);
            lowest[x] = static_cast<std::uint8_t>(
                *std::min_element(low.begin() + first, low.begin() + last + 1));
            highest[x] = static_cast<std::uint8_t>(
                *std::max_element(high.begin() + first, high.begin() + last + 1));
        }
    }
    return range;
}

// The median of one window and how clearly it is decided: margin is the
// smaller relative gap of the two comparisons that decide the level (1 where
// only one applies or the window holds no weight).
struct WindowMedian {
    int level = 0;
    double margin = 1.0;
};

// The lowest level L of [low, high] whose weight up to L is at least the
// weight above L, from two histograms that are summed level by level. A
// window whose pixels all weigh 0 yields low, the lowest level it holds.
inline WindowMedian weightedMedianLevel(const double* even, const double* odd, int low, int high) {
    std::array<double, 4> partial{};
    int level = low;
    for (; level + 3 <= high; level += 4) {
        for (int k = 0; k < 4; ++k) {
            partial[k] += even[level + k] + odd[level + k];
        }
    }
    for (; level <= high; ++level) {
        partial[0] += even[level] + odd[level];
    }
    const double total = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    if (total == 0.0) {
        return {low, 1.0};
    }
    if (!(total > 0.0)) {
        return {};
    }
    double before = 0.0;
    for (level = low; level < high; ++level) {
        const double lower = before + even[level] + odd[level];
        if (lower >= total - lower) {
            break;
        }
        before = lower;
    }
    const double lower = level == high ? total : before + even[level] + odd[level];
    const double margin = std::min(2.0 * lower - total, total - 2.0 * before) / total;
    return {level, std::min(margin, 1.0)};
}

// The weighted median of every window of one level map (CV_32S, levels 0 to
// 255) with the guide index map F (CV_32S, indices 0 to nF - 1), the nF x nF
// table W (entry [centre][neighbour]) and a mask (empty: every pixel counts).
// Windows are (2 radius + 1) pixels square, clipped at the borders. margins
// receives the margin of every pixel's decision (CV_64F) when given.
inline cv::Mat bruteForceLevels(const cv::Mat& I, const cv::Mat& F, const velmane::WeightTable& W,
                                int nF, const cv::Mat& mask, long long radius,
                                cv::Mat* margins = nullptr) {
    // A window wider than the image is clipped to the image.
    const int r = static_cast<int>(std::min<long long>(radius, std::max(I.rows, I.cols)));
    const WideWeights weights(W, nF);
    const cv::Mat codes = packPixelCodes(I, F, mask, weights.excludedIndex());
    const LevelRange rowRange = rowLevelRanges(I, mask, r);
    cv::Mat result(I.rows, I.cols, CV_32SC1);
    if (margins != nullptr) {
        margins->create(I.rows, I.cols, CV_64F);
        margins->setTo(1.0);
    }
    std::array<double, levelCount> even{};
    std::array<double, levelCount> odd{};

    for (int y = 0; y < I.rows; ++y) {
        const int top = std::max(0, y - r);
        const int bottom = std::min(I.rows - 1, y + r);
        const std::int32_t* centres = F.ptr<std::int32_t>(y);
        std::int32_t* out = result.ptr<std::int32_t>(y);
        for (int x = 0; x < I.cols; ++x) {
            int low = levelCount - 1;
            int high = 0;
            for (int row = top; row <= bottom; ++row) {
                low = std::min<int>(low, rowRange.lowest.ptr<std::uint8_t>(row)[x]);
                high = std::max<int>(high, rowRange.highest.ptr<std::uint8_t>(row)[x]);
            }
            if (low > high) {
                out[x] = 0;  // no counted pixel in the window
                continue;
            }
            std::fill(even.begin() + low, even.begin() + high + 1, 0.0);
            std::fill(odd.begin() + low, odd.begin() + high + 1, 0.0);

            const double* w = weights.row(centres[x]);
            const int left = std::max(0, x - r);
            const int right = std::min(I.cols - 1, x + r);
            for (int row = top; row <= bottom; ++row) {
                const std::int32_t* code = codes.ptr<std::int32_t>(row);
                int column = left;
                for (; column + 1 <= right; column += 2) {
                    const std::int32_t a = code[column];
                    const std::int32_t b = code[column + 1];
                    even[a & 0xff] += w[a >> 8];
                    odd[b & 0xff] += w[b >> 8];
                }
                if (column == right) {
                    const std::int32_t a = code[column];
                    even[a & 0xff] += w[a >> 8];
                }
            }
            const WindowMedian median = weightedMedianLevel(even.data(), odd.data(), low, high);
            out[x] = median.level;
            if (margins != nullptr) {
                margins->at<double>(y, x) = median.margin;
            }
        }
    }
    return result;
}

// A guide copied and indexed by the filter's own indexGuide.
struct IndexedGuide {
    cv::Mat indices;
    int nF = 256;
    velmane::WeightTable weights;
};

inline IndexedGuide indexedGuide(const cv::Mat& F, float sigma, const std::string& weightKind) {
    IndexedGuide guide;
    guide.indices = F.clone();
    velmane::indexGuide(guide.indices, guide.nF, guide.weights, sigma, weightKind);
    return guide;
}

// The whole filter call done by brute force: the input's channels become
// level maps (8-bit values directly, float values by the filter's own
// quantizeChannel), each is filtered by bruteForceLevels and turned back.
inline cv::Mat bruteForceFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                const std::string& weightKind, const cv::Mat& mask,
                                long long radius) {
    const IndexedGuide guide = indexedGuide(F, sigma, weightKind);
    std::vector<cv::Mat> channels;
    cv::split(I, channels);
    for (cv::Mat& channel : channels) {
        cv::Mat levels;
        if (I.depth() == CV_32F) {
            const auto levelValues = std::make_unique<float[]>(levelCount);
            velmane::quantizeChannel(channel, levels, levelValues.get());
            const cv::Mat filtered =
                bruteForceLevels(levels, guide.indices, guide.weights, guide.nF, mask, radius);
            cv::Mat restored;
            velmane::restoreChannel(filtered, levelValues.get(), restored);
            channel = restored;
        } else {
            channel.convertTo(levels, CV_32S);
            bruteForceLevels(levels, guide.indices, guide.weights, guide.nF, mask, radius)
                .convertTo(channel, CV_8U);
        }
    }
    cv::Mat result;
    cv::merge(channels, result);
    return result;
}

// The weighted median when every counted neighbour weighs the same: the lower
// middle of the sorted values of the window, per channel of an 8-bit or float
// image. A window without a counted pixel gives level 0: 0 for an 8-bit
// input, the channel's smallest value for float. A float channel is ranked
// by value first, so it may hold at most 256 distinct values.
inline cv::Mat equalWeightMedian(const cv::Mat& input, long long radius, const cv::Mat& mask) {
    const velmane::WeightTable ones = [] {
        velmane::WeightTable table(1);
        table[0][0] = 1.0f;
        return table;
    }();
    const cv::Mat guide = cv::Mat::zeros(input.size(), CV_32SC1);
    std::vector<cv::Mat> channels;
    cv::split(input, channels);
    for (cv::Mat& channel : channels) {
        if (input.depth() == CV_8U) {
            cv::Mat levels;
            channel.convertTo(levels, CV_32S);
            bruteForceLevels(levels, guide, ones, 1, mask, radius).convertTo(channel, CV_8U);
            continue;
        }
        std::vector<float> values(channel.begin<float>(), channel.end<float>());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        if (values.size() > static_cast<std::size_t>(levelCount)) {
            throw std::invalid_argument("equalWeightMedian ranks at most 256 distinct values");
        }
        cv::Mat levels(channel.size(), CV_32SC1);
        std::transform(channel.begin<float>(), channel.end<float>(), levels.begin<std::int32_t>(),
                       [&](float v) {
                           return static_cast<std::int32_t>(
                               std::lower_bound(values.begin(), values.end(), v) - values.begin());
                       });
        const cv::Mat ranks = bruteForceLevels(levels, guide, ones, 1, mask, radius);
        std::transform(ranks.begin<std::int32_t>(), ranks.end<std::int32_t>(),
                       channel.begin<float>(), [&](std::int32_t rank) { return values[rank]; });
    }
    cv::Mat result;
    cv::merge(channels, result);
    return result;
}

// ---- The weighted median of the actual values.

// An exact sum of doubles held as a nonoverlapping expansion: every addition
// splits into a rounded sum and its exact rounding error, so no bit is lost,
// and the sign of the sum is that of its largest component.
class ExpansionSum {
public:
    void add(double x) {
        std::vector<double> grown;
        grown.reserve(parts_.size() + 1);
        double carry = x;
        for (double part : parts_) {
            const double sum = carry + part;
            const double virtualPart = sum - carry;
            const double error = (carry - (sum - virtualPart)) + (part - virtualPart);
            if (error != 0.0) {
                grown.push_back(error);
            }
            carry = sum;
        }
        grown.push_back(carry);
        parts_ = std::move(grown);
    }

    // True when the sum is 0 or more.
    bool notNegative() const {
        for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) {
            if (*part != 0.0) {
                return *part > 0.0;
            }
        }
        return true;
    }

private:
    std::vector<double> parts_;
};

// Finite floats as numbers, -0 just below +0.
inline bool valueBefore(float a, float b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

// The weighted median of the actual values of one float channel (CV_32FC1):
// for every window, its counted (value, weight) pairs sorted by value, and
// the lowest value whose weight of values up to it is at least the weight of
// the values above it, decided on exact sums. A window without a counted
// pixel gives the channel's lowest value.
inline cv::Mat bruteForceValues(const cv::Mat& values, const cv::Mat& F,
                                const velmane::WeightTable& W, const cv::Mat& mask, int radius) {
    const float lowest = *std::min_element(values.begin<float>(), values.end<float>(), valueBefore);
    cv::Mat result(values.size(), CV_32FC1);
    std::vector<std::pair<float, float>> pairs;
    for (int y = 0; y < values.rows; ++y) {
        for (int x = 0; x < values.cols; ++x) {
            const float* w = W[F.at<std::int32_t>(y, x)];
            pairs.clear();
            for (int row = std::max(0, y - radius); row <= std::min(values.rows - 1, y + radius);
                 ++row) {
                for (int col = std::max(0, x - radius);
                     col <= std::min(values.cols - 1, x + radius); ++col) {
                    if (mask.empty() || mask.at<std::uint8_t>(row, col) != 0) {
                        pairs.emplace_back(values.at<float>(row, col),
                                           w[F.at<std::int32_t>(row, col)]);
                    }
                }
            }
            std::sort(pairs.begin(), pairs.end(),
                      [](const auto& a, const auto& b) { return valueBefore(a.first, b.first); });
            ExpansionSum balance;  // weight up to the value minus weight above it
            for (const auto& pair : pairs) {
                balance.add(-static_cast<double>(pair.second));
            }
            float median = lowest;
            for (std::size_t i = 0; i < pairs.size();) {
                const float value = pairs[i].first;
                for (; i < pairs.size() && !valueBefore(value, pairs[i].first); ++i) {
                    balance.add(2.0 * pairs[i].second);
                }
                if (balance.notNegative()) {
                    median = value;
                    break;
                }
            }
            result.at<float>(y, x) = median;
        }
    }
    return result;
}

// bruteForceValues on every channel of a float image.
inline cv::Mat bruteForceValueFilter(const cv::Mat& I, const cv::Mat& F,
                                     const velmane::WeightTable& W, const cv::Mat& mask,
                                     int radius) {
    std::vector<cv::Mat> channels;
    cv::split(I, channels);
    for (cv::Mat& channel : channels) {
        channel = bruteForceValues(channel, F, W, mask, radius);
    }
    cv::Mat result;
    cv::merge(channels, result);
    return result;
}

}  // namespace velmane_test

#endif  // VELMANE_TEST_BRUTE_FORCE_MEDIAN_HPP_INCLUDED
