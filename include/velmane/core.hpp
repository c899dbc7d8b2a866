// Median core: the weighted median of every window of a level map, found by
// a joint histogram of (level, guide index) that slides down each column.
#ifndef VELMANE_CORE_HPP_INCLUDED
#define VELMANE_CORE_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmane {

inline LevelTable::LevelTable(int n)
    : n_(n),
      rows_(std::make_unique<std::int32_t*[]>(levels)),
      block_(std::make_unique<std::int32_t[]>(static_cast<std::size_t>(levels) *
                                              static_cast<std::size_t>(n))) {
    for (int level = 0; level < levels; ++level) {
        rows_[level] = block_.get() + static_cast<std::size_t>(level) * static_cast<std::size_t>(n);
    }
}

inline LevelTable allocLevelTable(int n) {
    return LevelTable(n);
}

namespace detail {

inline constexpr int topLevel = LevelTable::levels - 1;

// ---- The working state of one window.
//
// Guide index f lives in slot f + 1 of every table the sweep uses. Slot 0 is
// the end of every chain: its count, balance and weight are 0 and its link
// points to itself, so it can be visited any number of times without changing
// a sum. Slot 1 (guide index 0) is never linked into a chain; it heads them
// all, so every walk visits it first. A table of zeros is thus an empty
// window, and every walk visits exactly the slots, in exactly the order, of a
// circular chain headed by guide index 0.
inline constexpr int chainEnd = 0;
inline constexpr int headSlot = 1;

// One entry of a chained table: a count or a balance together with the links
// of its chain, so that an update touches one cache line.
struct ChainCell {
    std::int32_t value;
    std::uint16_t next;
    std::uint16_t prev;
};

// Inserts slot at the head of the chain threaded through cells.
inline void linkSlot(ChainCell* cells, int slot) {
    const int first = cells[headSlot].next;
    cells[headSlot].next = static_cast<std::uint16_t>(slot);
    cells[slot].next = static_cast<std::uint16_t>(first);
    cells[first].prev = static_cast<std::uint16_t>(slot);  // chainEnd's prev is never read
    cells[slot].prev = headSlot;
}

// Takes slot out of its chain; its own links are left as they are.
inline void unlinkSlot(ChainCell* cells, int slot) {
    const int before = cells[slot].prev;
    const int after = cells[slot].next;
    cells[before].next = static_cast<std::uint16_t>(after);
    cells[after].prev = static_cast<std::uint16_t>(before);
}

// Adds the term k * w to a running float sum: the product is exact in double
// precision and the sum is rounded to a float once, as every stored sum is.
inline float addTerm(float sum, double k, float w) {
    return static_cast<float>(static_cast<double>(sum) + k * static_cast<double>(w));
}

// The weight table in slot order: row c holds 0 for chainEnd, then the
// weights of guide indices 0 to nF - 1 for the centre index c.
class SlotWeights {
public:
    SlotWeights(const WeightTable& W, int nF)
        : slots_(static_cast<std::size_t>(nF) + 1), block_(static_cast<std::size_t>(nF) * slots_) {
        for (int c = 0; c < nF; ++c) {
            float* row = block_.data() + static_cast<std::size_t>(c) * slots_;
            row[chainEnd] = 0.0f;
            std::copy(W[c], W[c] + nF, row + headSlot);
        }
    }

    const float* row(int centreIndex) const {
        return block_.data() + static_cast<std::size_t>(centreIndex) * slots_;
    }

private:
    std::size_t slots_;
    std::vector<float> block_;
};

// The images one column sweep reads and writes. The mask is never empty here.
struct SweepImages {
    const cv::Mat& levels;
    const cv::Mat& guide;
    const cv::Mat& mask;
    cv::Mat& result;
};

// The joint histogram of one window: the count of every (level, guide index)
// pair with the chains of non-zero counts of each level, and the balance of
// every guide index between the lower side (levels up to splitLevel) and the
// upper side with the chain of non-zero balances.
class WindowHistogram {
public:
    explicit WindowHistogram(int nF)
        : slots_(nF + 1),
          levelCells_(std::make_unique<ChainCell[]>(static_cast<std::size_t>(LevelTable::levels) *
                                                    static_cast<std::size_t>(slots_))),
          balanceCells_(std::make_unique<ChainCell[]>(static_cast<std::size_t>(slots_))) {}

    // The level written for a centre whose slot weights are w; moves the
    // split to the level where the balance of weights changes sign.
    int medianLevel(const float* w) {
        float weighted = weightedBalance(w);
        if (splitLevel_ < 0 && !(weighted < 0)) {
            // A window without weight below the split: start at level 0 so
            // that the split never passes below it.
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

    void addPixel(int v, int slot) {
        ChainCell* cells = levelCells(v);
        if (cells[slot].value == 0 && slot != headSlot) {
            linkSlot(cells, slot);
        }
        ++cells[slot].value;
        changeBalance(slot, v <= splitLevel_ ? 1 : -1);
    }

    void removePixel(int v, int slot) {
        ChainCell* cells = levelCells(v);
        --cells[slot].value;
        if (cells[slot].value == 0 && slot != headSlot) {
            unlinkSlot(cells, slot);
        }
        changeBalance(slot, v <= splitLevel_ ? -1 : 1);
    }

    // Forgets a pixel of a window that is being emptied: its count and
    // balance become 0 and its chains empty, links left stale. Once every
    // pixel of the window is forgotten the histogram is empty again.
    void forgetPixel(int v, int slot) {
        ChainCell* cells = levelCells(v);
        cells[slot].value = 0;
        cells[headSlot].next = chainEnd;
        balanceCells_[slot].value = 0;
        balanceCells_[headSlot].next = chainEnd;
    }

    // Starts a new column: everything on the upper side.
    void restart() { splitLevel_ = -1; }

private:
    ChainCell* levelCells(int level) {
        return levelCells_.get() +
               static_cast<std::size_t>(level) * static_cast<std::size_t>(slots_);
    }

    // The weight of the lower side minus that of the upper side.
    float weightedBalance(const float* w) const {
        float sum = 0.0f;
        for (int slot = headSlot; slot != chainEnd; slot = balanceCells_[slot].next) {
            sum = addTerm(sum, balanceCells_[slot].value, w[slot]);
        }
        return sum;
    }

    // Moves every pixel of a level to the other side; sign is +2 when the
    // level joins the lower side, -2 when it leaves it. Returns twice the
    // level's weight.
    float passLevel(int level, const float* w, int sign) {
        const ChainCell* cells = levelCells(level);
        float levelSum = 0.0f;
        for (int slot = headSlot; slot != chainEnd; slot = cells[slot].next) {
            const int k = cells[slot].value;
            levelSum = addTerm(levelSum, 2.0 * k, w[slot]);
            if (k != 0) {
                changeBalance(slot, sign * k);
            }
        }
        return levelSum;
    }

    void changeBalance(int slot, int d) {
        ChainCell& balance = balanceCells_[slot];
        if (slot != headSlot) {
            if (balance.value == 0) {
                linkSlot(balanceCells_.get(), slot);
            } else if (balance.value + d == 0) {
                unlinkSlot(balanceCells_.get(), slot);
            }
        }
        balance.value += d;
    }

    int slots_;
    std::unique_ptr<ChainCell[]> levelCells_;
    std::unique_ptr<ChainCell[]> balanceCells_;
    int splitLevel_ = -1;
};

// Sweeps the window down one column after another, reusing one histogram:
// at the end of a column only the pixels still in the window are cleared.
class ColumnSweep {
public:
    explicit ColumnSweep(int nF) : histogram_(nF) {}

    // Writes the weighted median of every window centred in column x.
    void sweep(const SweepImages& images, const SlotWeights& weights, int radius, int x) {
        const int rows = images.levels.rows;
        const int cols = images.levels.cols;
        c0_ = x > radius ? x - radius : 0;
        c1_ = radius >= cols - 1 - x ? cols - 1 : x + radius;
        const int firstRows = std::min(radius, rows - 1);
        for (int row = 0; row <= firstRows; ++row) {
            addRow(images, row);
        }
        for (int y = 0; y < rows; ++y) {
            const int centre = images.guide.ptr<std::int32_t>(y)[x];
            images.result.ptr<std::int32_t>(y)[x] = histogram_.medianLevel(weights.row(centre));
            if (rows - 1 - y > radius) {
                addRow(images, y + radius + 1);
            }
            if (y >= radius) {
                removeRow(images, y - radius);
            }
        }
        for (int row = std::max(0, rows - radius); row < rows; ++row) {
            forCountedPixels(images, row,
                             [this](int v, int slot) { histogram_.forgetPixel(v, slot); });
        }
        histogram_.restart();
    }

private:
    template <typename Update>
    void forCountedPixels(const SweepImages& images, int row, Update update) {
        const std::int32_t* levels = images.levels.ptr<std::int32_t>(row);
        const std::int32_t* guide = images.guide.ptr<std::int32_t>(row);
        const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row);
        for (int column = c0_; column <= c1_; ++column) {
            if (mask[column] != 0) {
                update(levels[column], guide[column] + headSlot);
            }
        }
    }

    void addRow(const SweepImages& images, int row) {
        forCountedPixels(images, row, [this](int v, int slot) { histogram_.addPixel(v, slot); });
    }

    void removeRow(const SweepImages& images, int row) {
        forCountedPixels(images, row, [this](int v, int slot) { histogram_.removePixel(v, slot); });
    }

    WindowHistogram histogram_;
    int c0_ = 0;
    int c1_ = 0;
};

// ---- Checks of a level map call.

inline void checkLevelMapType(const cv::Mat& I) {
    if (!(I.depth() == CV_32S && I.channels() == 1)) {
        CV_Error(cv::Error::StsAssert, "I.depth() == CV_32S && I.channels()==1");
    }
}

inline void checkIndexMapType(const cv::Mat& F) {
    if (!(F.depth() == CV_32S && F.channels() == 1)) {
        CV_Error(cv::Error::StsAssert, "F.depth() == CV_32S && F.channels()==1");
    }
}

// Values outside [low, high] would index past the core's tables.
inline void checkValueRange(const cv::Mat& image, int low, int high, const char* what) {
    double minimum = 0.0;
    double maximum = 0.0;
    cv::minMaxLoc(image, &minimum, &maximum);
    if (minimum < low || maximum > high) {
        CV_Error(cv::Error::StsOutOfRange,
                 std::string(what) + " holds values from " +
                     std::to_string(static_cast<long long>(minimum)) + " to " +
                     std::to_string(static_cast<long long>(maximum)) + ": expected " +
                     std::to_string(low) + " to " + std::to_string(high));
    }
}

inline void checkWeightTable(const WeightTable& W, int nF) {
    if (nF < 1 || W.size() != nF) {
        CV_Error(cv::Error::StsBadArg, "weight table has " + std::to_string(W.size()) +
                                           " rows for " + std::to_string(nF) +
                                           " guide indices: expected nF >= 1 rows");
    }
}

inline void checkLevelMaps(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                           const cv::Mat& mask, const FilterOptions& options) {
    checkLevelMapType(I);
    checkIndexMapType(F);
    checkGuideSize(F.size(), I.size());
    checkMask(mask, I.size());
    checkOptions(options);
    checkPixelCount(I.rows, I.cols);
    if (!I.empty()) {
        checkWeightTable(W, nF);
        checkValueRange(I, 0, topLevel, "level map");
        checkValueRange(F, 0, nF - 1, "guide index map");
    }
}

// ---- Columns shared among threads.

inline int threadCount(const FilterOptions& options) {
    if (options.threads > 0) {
        return options.threads;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Runs work(item, sweep) for every item 0 to items - 1, spread over up to
// threads threads that each own one ColumnSweep. The first exception thrown
// by any of them is passed on to the caller once all have stopped.
template <typename Work>
void forEachItem(int items, int threads, int nF, Work work) {
    std::atomic<int> nextItem{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&]() {
        try {
            ColumnSweep sweep(nF);
            for (int item = nextItem++; item < items; item = nextItem++) {
                work(item, sweep);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) {
                failure = std::current_exception();
            }
            nextItem = items;
        }
    };
    const int helpers = std::min(threads, items) - 1;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(std::max(helpers, 0)));
    for (int t = 0; t < helpers; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Filters several level maps of one size that share a guide index map: the
// columns of every map are cut into bands, and the bands are shared among
// the threads. Every column is swept on its own, so the result does not
// depend on how the columns are shared.
inline std::vector<cv::Mat> filterLevelMaps(const std::vector<cv::Mat>& maps,
                                            const cv::Mat& indices, const WeightTable& W, int nF,
                                            const cv::Mat& mask, const FilterOptions& options) {
    std::vector<cv::Mat> results(maps.size());
    if (maps.empty() || maps[0].empty()) {
        for (std::size_t i = 0; i < maps.size(); ++i) {
            results[i] = maps[i].clone();
        }
        return results;
    }
    const cv::Mat counted =
        mask.empty() ? cv::Mat(maps[0].rows, maps[0].cols, CV_8UC1, cv::Scalar(1)) : mask;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        results[i].create(maps[i].rows, maps[i].cols, CV_32SC1);
    }

    const SlotWeights weights(W, nF);
    const int cols = maps[0].cols;
    const int threads = threadCount(options);
    const int bandsPerMap = threads == 1 ? 1 : std::min(cols, 4 * threads);
    const int items = static_cast<int>(maps.size()) * bandsPerMap;
    forEachItem(items, threads, nF, [&](int item, ColumnSweep& sweep) {
        const int map = item / bandsPerMap;
        const int band = item % bandsPerMap;
        const int first = static_cast<int>(static_cast<std::int64_t>(cols) * band / bandsPerMap);
        const int last =
            static_cast<int>(static_cast<std::int64_t>(cols) * (band + 1) / bandsPerMap);
        const SweepImages images{maps[map], indices, counted, results[map]};
        for (int x = first; x < last; ++x) {
            sweep.sweep(images, weights, options.radius, x);
        }
    });
    return results;
}

}  // namespace detail

inline cv::Mat filterLevels(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                            cv::Mat mask, const FilterOptions& options) {
    detail::checkLevelMaps(I, F, W, nF, mask, options);
    return detail::filterLevelMaps({I}, F, W, nF, mask, options).front();
}

inline cv::Mat filterLevels(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                            cv::Mat mask) {
    return filterLevels(I, F, W, nF, std::move(mask), FilterOptions());
}

}  // namespace velmane

#endif  // VELMANE_CORE_HPP_INCLUDED
