// The median core as first built: a literal transcription of the algorithm,
// one column at a time, with a full reset of the joint histogram per column.
// It defines the output bit for bit (walk order of the chains, rounding of
// every float sum), so the optimized core is tested against it.
//
// One change since it was first frozen: a window that holds counted pixels,
// every one of whose weights for the centre is 0, writes the lowest level its
// counted pixels hold instead of the level the walk ends at (0: every sum is
// 0). The split and the balances carried to the next row are those of the
// walk; a window without a counted pixel keeps its rule.
#ifndef VELMANE_TEST_REFERENCE_CORE_HPP_INCLUDED
#define VELMANE_TEST_REFERENCE_CORE_HPP_INCLUDED

#include <Velmane>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmane_test {

namespace reference {

inline constexpr int topLevel = velmane::LevelTable::levels - 1;

struct SweepImages {
    const cv::Mat& levels;
    const cv::Mat& guide;
    const cv::Mat& mask;
    cv::Mat& result;
};

// A circular doubly linked list threaded through two link arrays, with slot 0
// as its head: next[0] is the first member, prev[0] the last.
struct ChainLinks {
    std::int32_t* next;
    std::int32_t* prev;

    void clear() const { next[0] = prev[0] = 0; }
    void link(int f) const {
        const int head = next[0];
        next[0] = f;
        next[f] = head;
        prev[head] = f;
        prev[f] = 0;
    }
    void unlink(int f) const {
        const int p = prev[f];
        const int s = next[f];
        next[p] = s;
        prev[s] = p;
    }
};

inline float addTerm(float sum, double k, float w) {
    return static_cast<float>(static_cast<double>(sum) + k * static_cast<double>(w));
}

class ColumnSweep {
public:
    explicit ColumnSweep(int nF)
        : nF_(nF),
          levelCounts_(velmane::allocLevelTable(nF)),
          levelNext_(velmane::allocLevelTable(nF)),
          levelPrev_(velmane::allocLevelTable(nF)),
          balance_(static_cast<std::size_t>(nF)),
          balanceNext_(static_cast<std::size_t>(nF)),
          balancePrev_(static_cast<std::size_t>(nF)) {}

    void sweep(const SweepImages& images, const velmane::WeightTable& W, int radius, int x) {
        const int rows = images.levels.rows;
        const int cols = images.levels.cols;
        reset();
        c0_ = x > radius ? x - radius : 0;
        c1_ = radius >= cols - 1 - x ? cols - 1 : x + radius;
        const int firstRows = std::min(radius, rows - 1);
        for (int row = 0; row <= firstRows; ++row) {
            addRow(images, row);
        }
        for (int y = 0; y < rows; ++y) {
            const int centre = images.guide.ptr<std::int32_t>(y)[x];
            const int walked = medianLevel(W[centre]);
            const int floor = zeroWeightFloor(W[centre]);
            images.result.ptr<std::int32_t>(y)[x] = floor >= 0 ? floor : walked;
            if (rows - 1 - y > radius) {
                addRow(images, y + radius + 1);
            }
            if (y >= radius) {
                removeRow(images, y - radius);
            }
        }
    }

private:
    ChainLinks levelChain(int level) { return {levelNext_[level], levelPrev_[level]}; }
    ChainLinks balanceChain() { return {balanceNext_.data(), balancePrev_.data()}; }

    void reset() {
        std::fill(balance_.begin(), balance_.end(), 0);
        for (int level = 0; level <= topLevel; ++level) {
            std::fill(levelCounts_[level], levelCounts_[level] + nF_, 0);
            levelChain(level).clear();
        }
        balanceChain().clear();
        splitLevel_ = -1;
    }

    int medianLevel(const float* w) {
        float weighted = weightedBalance(w);
        if (splitLevel_ < 0 && !(weighted < 0)) {
            passLevel(0, w, 2);
            splitLevel_ = 0;
            weighted = weightedBalance(w);
        }
        if (weighted >= 0) {
            while (splitLevel_ > 0) {
                const float levelSum = passLevel(splitLevel_, w, -2);
                --splitLevel_;
                weighted = static_cast<float>(static_cast<double>(weighted) - levelSum);
                if (!(weighted >= 0)) {
                    break;
                }
            }
        } else if (weighted < 0) {
            while (splitLevel_ < topLevel) {
                const float levelSum = passLevel(splitLevel_ + 1, w, 2);
                ++splitLevel_;
                weighted = static_cast<float>(static_cast<double>(weighted) + levelSum);
                if (!(weighted < 0)) {
                    break;
                }
            }
        }
        return weighted < 0 ? std::min(splitLevel_ + 1, topLevel) : splitLevel_;
    }

    // The lowest level the window holds when it holds counted pixels and
    // every one of them has weight 0 for the centre; -1 otherwise.
    int zeroWeightFloor(const float* w) const {
        int lowest = -1;
        for (int level = 0; level <= topLevel; ++level) {
            const std::int32_t* counts = levelCounts_[level];
            const std::int32_t* next = levelNext_[level];
            int f = 0;
            do {
                if (counts[f] != 0) {
                    if (w[f] != 0.0f) {
                        return -1;
                    }
                    lowest = lowest < 0 ? level : lowest;
                }
                f = next[f];
            } while (f != 0);
        }
        return lowest;
    }

    float weightedBalance(const float* w) const {
        float sum = 0.0f;
        int f = 0;
        do {
            sum = addTerm(sum, balance_[f], w[f]);
            f = balanceNext_[f];
        } while (f != 0);
        return sum;
    }

    float passLevel(int level, const float* w, int sign) {
        const std::int32_t* counts = levelCounts_[level];
        const std::int32_t* next = levelNext_[level];
        float levelSum = 0.0f;
        int f = 0;
        do {
            const int k = counts[f];
            levelSum = addTerm(levelSum, 2.0 * k, w[f]);
            if (k != 0) {
                changeBalance(f, sign * k);
            }
            f = next[f];
        } while (f != 0);
        return levelSum;
    }

    void changeBalance(int f, int d) {
        if (f != 0) {
            if (balance_[f] == 0) {
                balanceChain().link(f);
            } else if (balance_[f] + d == 0) {
                balanceChain().unlink(f);
            }
        }
        balance_[f] += d;
    }

    void addPixel(int v, int f) {
        std::int32_t& count = levelCounts_[v][f];
        if (count == 0 && f != 0) {
            levelChain(v).link(f);
        }
        ++count;
        changeBalance(f, v <= splitLevel_ ? 1 : -1);
    }

    void removePixel(int v, int f) {
        std::int32_t& count = levelCounts_[v][f];
        --count;
        if (count == 0 && f != 0) {
            levelChain(v).unlink(f);
        }
        changeBalance(f, v <= splitLevel_ ? -1 : 1);
    }

    template <typename Update>
    void forCountedPixels(const SweepImages& images, int row, Update update) {
        const std::int32_t* levels = images.levels.ptr<std::int32_t>(row);
        const std::int32_t* guide = images.guide.ptr<std::int32_t>(row);
        const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row);
        for (int column = c0_; column <= c1_; ++column) {
            if (mask[column] != 0) {
                update(levels[column], guide[column]);
            }
        }
    }

    void addRow(const SweepImages& images, int row) {
        forCountedPixels(images, row, [this](int v, int f) { addPixel(v, f); });
    }

    void removeRow(const SweepImages& images, int row) {
        forCountedPixels(images, row, [this](int v, int f) { removePixel(v, f); });
    }

    int nF_;
    velmane::LevelTable levelCounts_;
    velmane::LevelTable levelNext_;
    velmane::LevelTable levelPrev_;
    std::vector<std::int32_t> balance_;
    std::vector<std::int32_t> balanceNext_;
    std::vector<std::int32_t> balancePrev_;
    int splitLevel_ = -1;
    int c0_ = 0;
    int c1_ = 0;
};

}  // namespace reference

// The literal core on one level map, on the caller's thread: I (CV_32S,
// levels 0 to 255), F (CV_32S, guide indices 0 to nF - 1, I's size), W with
// nF rows, mask empty or CV_8U of I's size, any radius of 0 and above.
inline cv::Mat referenceFilterLevels(const cv::Mat& I, const cv::Mat& F,
                                     const velmane::WeightTable& W, int nF, const cv::Mat& mask,
                                     int radius) {
    if (I.empty()) {
        return I.clone();
    }
    const cv::Mat counted = mask.empty() ? cv::Mat(I.rows, I.cols, CV_8UC1, cv::Scalar(1)) : mask;
    cv::Mat result(I.rows, I.cols, CV_32SC1);
    reference::ColumnSweep sweep(nF);
    const reference::SweepImages images{I, F, counted, result};
    for (int x = 0; x < I.cols; ++x) {
        sweep.sweep(images, W, radius, x);
    }
    return result;
}

}  // namespace velmane_test

#endif  // VELMANE_TEST_REFERENCE_CORE_HPP_INCLUDED
