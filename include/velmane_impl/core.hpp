// Median core: the weighted median of every window of a level map, found by
// a joint histogram of (level, guide index) that slides down each column.
//
// The first build of this core is the definition of its output: the order in
// which terms enter every float sum (a chain is walked from guide index 0,
// then from the most recently linked member) and every rounding point are
// kept exactly, so the result is the same bit for bit for every input. What
// makes it faster changes only where things are stored and how much of the
// work runs at once: four adjacent columns slide down together so that their
// chains of dependent roundings overlap, each row's pixels are coded once,
// cells sit where the pixels of one window make them share cache lines, a
// column clears only what its window held, and a table of ones is counted
// by the constant-time path of unweighted_core.hpp, which gives the same
// levels.
#ifndef VELMANE_IMPL_CORE_HPP_INCLUDED
#define VELMANE_IMPL_CORE_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/threads.hpp"
#include "velmane_impl/types.hpp"
#include "velmane_impl/unweighted_core.hpp"

#include <opencv2/core.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmane {

namespace detail {

// ---- The working state of one window.
//
// Guide index f lives in slot f + 1 of every table the sweep uses. Slot 0 is
// the end of every chain: its count, balance and weight are 0 and its link
// points to itself, so it can be visited any number of times without changing
// a sum. Slot 1 (guide index 0) is never linked into a chain; it heads them
// all, so every walk visits it first. Every walk thus visits exactly the
// slots, in exactly the order, of a circular chain headed by guide index 0.
inline constexpr int chainEnd = 0;
inline constexpr int headSlot = 1;

// The head's counts and balance are stored plus headBias. Any count or
// balance of a window lies within +-(2^30 - 1) (the entry's pixel limit), so
// the head's stored values are never 0 and the tests that link and unlink
// slots need no exception for the head.
inline constexpr std::int32_t headBias = std::int32_t(1) << 30;

// A pixel as the sweep sees it: its slot and level packed into the index of
// its cell, slot * 256 + level. Pixels the mask leaves out are skippedPixel.
using PixelCode = std::uint32_t;
inline constexpr PixelCode skippedPixel = ~PixelCode(0);
inline constexpr int levelBits = 8;

inline PixelCode pixelCode(int level, int guideIndex) {
    return static_cast<PixelCode>(((guideIndex + headSlot) << levelBits) | level);
}
inline int codeLevel(PixelCode code) {
    return static_cast<int>(code & topLevel);
}
inline int codeSlot(PixelCode code) {
    return static_cast<int>(code >> levelBits);
}

// One entry of a chained table: a count or a balance together with the links
// of its chain, so that an update touches one cache line.
struct ChainCell {
    std::int32_t value;
    std::uint16_t next;
    std::uint16_t prev;
};

// The cells of one chain: slot s at cells[s * stride].
template <int stride>
struct ChainView {
    ChainCell* cells;
    ChainCell& operator[](int slot) const { return cells[slot * stride]; }
};

// Inserts slot at the head of the chain.
template <typename Chain>
void linkSlot(Chain chain, int slot) {
    const int first = chain[headSlot].next;
    chain[headSlot].next = static_cast<std::uint16_t>(slot);
    chain[slot].next = static_cast<std::uint16_t>(first);
    chain[first].prev = static_cast<std::uint16_t>(slot);  // chainEnd's prev is never read
    chain[slot].prev = headSlot;
}

// Takes slot out of its chain; its own links are left as they are.
template <typename Chain>
void unlinkSlot(Chain chain, int slot) {
    const int before = chain[slot].prev;
    const int after = chain[slot].next;
    chain[before].next = static_cast<std::uint16_t>(after);
    chain[after].prev = static_cast<std::uint16_t>(before);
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
            float* weights = block_.data() + static_cast<std::size_t>(c) * slots_;
            weights[chainEnd] = 0.0f;
            std::copy(W[c], W[c] + nF, weights + headSlot);
        }
    }

    const float* row(int centreIndex) const {
        return block_.data() + static_cast<std::size_t>(centreIndex) * slots_;
    }

private:
    std::size_t slots_;
    std::vector<float> block_;
};

// The number of adjacent columns swept together.
inline constexpr int groupLanes = 4;

// The balance chains of the windows of a group share one table, slot by
// slot: the cells of one slot for all the windows lie side by side. The
// windows of neighbouring columns hold almost the same pixels, so their
// walks then read the same cache lines, and one pointer reaches them all.
using BalanceChain = ChainView<groupLanes>;

// The joint histogram of one window: the count of every (level, guide index)
// pair with the chains of non-zero counts of each level, and the balance of
// every guide index between the lower side (levels up to splitLevel) and the
// upper side with the chain of non-zero balances. The cells of one slot lie
// together, level after level: the pixels of one guide index in a window
// tend to have close levels, so their cells share cache lines.
class WindowHistogram {
public:
    static constexpr int levelStride = LevelTable::levels;
    using LevelChain = ChainView<levelStride>;

    // An empty window; balances is its lane of the group's balance table,
    // whose cells are 0.
    WindowHistogram(int nF, BalanceChain balances)
        : levelCells_(std::make_unique<ChainCell[]>(static_cast<std::size_t>(nF + 1) *
                                                    static_cast<std::size_t>(levelStride))),
          balanceCells_(balances) {
        for (int level = 0; level <= topLevel; ++level) {
            levelChain(level)[headSlot].value = headBias;
        }
        balanceCells_[headSlot].value = headBias;
    }

    // The level written for a centre whose slot weights are w, given the
    // window's weighted balance for that centre; moves the split to the
    // level where the balance of weights changes sign.
    int medianLevel(float weighted, const float* w) {
        if (splitLevel_ < 0 && !(weighted < 0)) {
            // A window without weight below the split: start at level 0 so
            // that the split never passes below it.
            passLevel(0, w, 2);
            splitLevel_ = 0;
            weighted = weightedBalance(w);
        }
        // Passing a level that holds no pixel adds 0 * w[headSlot] to
        // nothing: the sums stay as they are as long as that weight is
        // finite, and the split simply moves on.
        const bool skipEmpty = std::isfinite(w[headSlot]);
        if (weighted >= 0) {
            while (splitLevel_ > 0) {
                if (skipEmpty && levelEmpty(splitLevel_)) {
                    --splitLevel_;
                    continue;
                }
                const float levelSum = passLevel(splitLevel_, w, -2);
                --splitLevel_;
                weighted = static_cast<float>(static_cast<double>(weighted) - levelSum);
                if (!(weighted >= 0)) {
                    break;
                }
            }
        } else if (weighted < 0) {
            while (splitLevel_ < topLevel) {
                if (skipEmpty && levelEmpty(splitLevel_ + 1)) {
                    ++splitLevel_;
                    continue;
                }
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

    // Adds the counted pixels among codes[c0 .. c1], left to right.
    void addPixels(const PixelCode* codes, int c0, int c1) {
        // Locals, because the stores to the cells could alias the members.
        ChainCell* const cells = levelCells_.get();
        const BalanceChain balances = balanceCells_;
        const int split = splitLevel_;
        for (int column = c0; column <= c1; ++column) {
            const PixelCode code = codes[column];
            if (code == skippedPixel) {
                continue;
            }
            const int v = codeLevel(code);
            const int slot = codeSlot(code);
            ChainCell& cell = cells[code];
            if (cell.value == 0) {
                linkSlot(LevelChain{cells + v}, slot);
            }
            ++cell.value;
            changeBalance(balances, slot, v <= split ? 1 : -1);
        }
    }

    // Removes the counted pixels among codes[c0 .. c1], left to right.
    void removePixels(const PixelCode* codes, int c0, int c1) {
        ChainCell* const cells = levelCells_.get();
        const BalanceChain balances = balanceCells_;
        const int split = splitLevel_;
        for (int column = c0; column <= c1; ++column) {
            const PixelCode code = codes[column];
            if (code == skippedPixel) {
                continue;
            }
            const int v = codeLevel(code);
            const int slot = codeSlot(code);
            ChainCell& cell = cells[code];
            --cell.value;
            if (cell.value == 0) {
                unlinkSlot(LevelChain{cells + v}, slot);
            }
            changeBalance(balances, slot, v <= split ? -1 : 1);
        }
    }

    // Forgets the pixels among codes[c0 .. c1] of a window that is being
    // emptied: their counts and balances become 0 and their chains empty,
    // links left stale. Once every pixel of the window is forgotten the
    // histogram is empty again.
    void forgetPixels(const PixelCode* codes, int c0, int c1) {
        for (int column = c0; column <= c1; ++column) {
            const PixelCode code = codes[column];
            if (code != skippedPixel) {
                const std::int32_t empty = codeSlot(code) == headSlot ? headBias : 0;
                levelCells_[code].value = empty;
                levelChain(codeLevel(code))[headSlot].next = chainEnd;
                balanceCells_[codeSlot(code)].value = empty;
            }
        }
        balanceCells_[headSlot].next = chainEnd;
    }

    // Starts a new column: everything on the upper side.
    void restart() { splitLevel_ = -1; }

private:
    LevelChain levelChain(int level) const { return LevelChain{levelCells_.get() + level}; }

    bool levelEmpty(int level) const {
        const ChainCell& head = levelChain(level)[headSlot];
        return head.value == headBias && head.next == chainEnd;
    }

    // The weight of the lower side minus that of the upper side.
    float weightedBalance(const float* w) const {
        const ChainCell& head = balanceCells_[headSlot];
        float sum = addTerm(0.0f, head.value - headBias, w[headSlot]);
        for (int slot = head.next; slot != chainEnd; slot = balanceCells_[slot].next) {
            sum = addTerm(sum, balanceCells_[slot].value, w[slot]);
        }
        return sum;
    }

    // Moves every pixel of a level to the other side; sign is +2 when the
    // level joins the lower side, -2 when it leaves it. Returns twice the
    // level's weight.
    float passLevel(int level, const float* w, int sign) {
        const LevelChain chain = levelChain(level);
        const int headCount = chain[headSlot].value - headBias;
        float levelSum = addTerm(0.0f, 2.0 * headCount, w[headSlot]);
        if (headCount != 0) {
            changeBalance(headSlot, sign * headCount);
        }
        // The members' counts are never 0.
        for (int slot = chain[headSlot].next; slot != chainEnd; slot = chain[slot].next) {
            const int k = chain[slot].value;
            levelSum = addTerm(levelSum, 2.0 * k, w[slot]);
            changeBalance(slot, sign * k);
        }
        return levelSum;
    }

    void changeBalance(int slot, int d) { changeBalance(balanceCells_, slot, d); }

    // d is never 0.
    static void changeBalance(BalanceChain balances, int slot, int d) {
        ChainCell& balance = balances[slot];
        if (balance.value == 0) {
            linkSlot(balances, slot);
        } else if (balance.value + d == 0) {
            unlinkSlot(balances, slot);
        }
        balance.value += d;
    }

    std::unique_ptr<ChainCell[]> levelCells_;
    BalanceChain balanceCells_;
    int splitLevel_ = -1;
};

// The weighted balances of the first Lanes windows of a group, each for its
// own centre's slot weights w[lane], from the group's balance table: their
// balance chains are walked in step, so that the dependent roundings of one
// sum overlap those of the others. A walk that has reached chainEnd stays
// there and adds +0, which changes no sum.
template <int Lanes>
void weightedBalances(const ChainCell* balances, const float* const* w, float* sums) {
    const auto cell = [balances](int slot, int lane) -> const ChainCell& {
        return balances[slot * groupLanes + lane];
    };
    int slot[Lanes] = {};
    float sum[Lanes] = {};
    bool walking = false;
    for (int lane = 0; lane < Lanes; ++lane) {
        const ChainCell& head = cell(headSlot, lane);
        sum[lane] = addTerm(0.0f, head.value - headBias, w[lane][headSlot]);
        slot[lane] = head.next;
        walking |= slot[lane] != chainEnd;
    }
    while (walking) {
        walking = false;
        for (int lane = 0; lane < Lanes; ++lane) {
            const ChainCell& member = cell(slot[lane], lane);
            sum[lane] = addTerm(sum[lane], member.value, w[lane][slot[lane]]);
            slot[lane] = member.next;
            walking |= slot[lane] != chainEnd;
        }
    }
    for (int lane = 0; lane < Lanes; ++lane) {
        sums[lane] = sum[lane];
    }
}

#if defined(__SSE2__)
// The walk of four windows with the sums of two windows in one register:
// each step forms two products of an exact integer and a float in double
// precision, adds them to the two sums and rounds both to float, exactly as
// addTerm does for one sum. (Left to itself the compiler packs and unpacks
// the four sums at every step.)
template <>
inline void weightedBalances<groupLanes>(const ChainCell* balances, const float* const* w,
                                         float* sums) {
    static_assert(groupLanes == 4, "the walk pairs four windows");
    const auto cell = [balances](int slot, int lane) -> const ChainCell& {
        return balances[slot * groupLanes + lane];
    };
    // Two lanes' terms: counts times weights, in double precision.
    const auto terms = [&](int slotA, int laneA, int slotB, int laneB, int biasA, int biasB) {
        const __m128i k = _mm_unpacklo_epi32(_mm_cvtsi32_si128(cell(slotA, laneA).value - biasA),
                                             _mm_cvtsi32_si128(cell(slotB, laneB).value - biasB));
        const __m128 weight =
            _mm_unpacklo_ps(_mm_load_ss(w[laneA] + slotA), _mm_load_ss(w[laneB] + slotB));
        return _mm_mul_pd(_mm_cvtepi32_pd(k), _mm_cvtps_pd(weight));
    };
    const auto addRounded = [](__m128d sum, __m128d term) {
        return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(sum, term)));
    };
    __m128d sum01 =
        addRounded(_mm_setzero_pd(), terms(headSlot, 0, headSlot, 1, headBias, headBias));
    __m128d sum23 =
        addRounded(_mm_setzero_pd(), terms(headSlot, 2, headSlot, 3, headBias, headBias));
    int s0 = cell(headSlot, 0).next;
    int s1 = cell(headSlot, 1).next;
    int s2 = cell(headSlot, 2).next;
    int s3 = cell(headSlot, 3).next;
    while ((s0 | s1 | s2 | s3) != chainEnd) {
        sum01 = addRounded(sum01, terms(s0, 0, s1, 1, 0, 0));
        sum23 = addRounded(sum23, terms(s2, 2, s3, 3, 0, 0));
        s0 = cell(s0, 0).next;
        s1 = cell(s1, 1).next;
        s2 = cell(s2, 2).next;
        s3 = cell(s3, 3).next;
    }
    _mm_storel_pi(reinterpret_cast<__m64*>(sums), _mm_cvtpd_ps(sum01));
    _mm_storel_pi(reinterpret_cast<__m64*>(sums + 2), _mm_cvtpd_ps(sum23));
}
#endif

// The images one sweep reads and writes. The mask is never empty here.
struct SweepImages {
    const cv::Mat& levels;
    const cv::Mat& guide;
    const cv::Mat& mask;
    cv::Mat& result;
};

// The pixel codes of the rows a group of windows holds, one row per ring
// entry: each row is coded once when it enters the windows and read again
// when it leaves them.
class CodeRing {
public:
    void reset(int rowCount, int first, int last) {
        rowCount_ = rowCount;
        first_ = first;
        width_ = last - first + 1;
        codes_.resize(static_cast<std::size_t>(rowCount_) * static_cast<std::size_t>(width_));
    }

    void code(const SweepImages& images, int row) {
        const std::int32_t* levels = images.levels.ptr<std::int32_t>(row) + first_;
        const std::int32_t* guide = images.guide.ptr<std::int32_t>(row) + first_;
        const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row) + first_;
        PixelCode* codes = rowCodes(row);
        for (int i = 0; i < width_; ++i) {
            codes[i] = mask[i] != 0 ? pixelCode(levels[i], guide[i]) : skippedPixel;
        }
    }

    // The codes of a row, indexed from image column 0.
    const PixelCode* operator[](int row) const { return rowCodes(row) - first_; }

private:
    PixelCode* rowCodes(int row) const {
        return const_cast<PixelCode*>(codes_.data()) +
               static_cast<std::size_t>(row % rowCount_) * static_cast<std::size_t>(width_);
    }

    int rowCount_ = 1;
    int first_ = 0;
    int width_ = 0;
    std::vector<PixelCode> codes_;
};

// The columns of the window centred in column x, clipped at the borders.
struct ColumnSpan {
    int c0;
    int c1;
};

inline ColumnSpan windowColumns(int x, int radius, int cols) {
    return {x > radius ? x - radius : 0, radius >= cols - 1 - x ? cols - 1 : x + radius};
}

// Slides a window of 2 radius + 1 rows down a column of rows rows, clipped
// at the borders: the rows of the first window enter, then for every row y
// median(y) writes the window's median before the next row enters and the
// row above the next window leaves.
template <typename Enter, typename Median, typename Leave>
void slideDown(int rows, int radius, Enter enter, Median median, Leave leave) {
    const int firstRows = std::min(radius, rows - 1);
    for (int row = 0; row <= firstRows; ++row) {
        enter(row);
    }
    for (int y = 0; y < rows; ++y) {
        median(y);
        if (rows - 1 - y > radius) {
            enter(y + radius + 1);
        }
        if (y >= radius) {
            leave(y - radius);
        }
    }
}

// Sweeps the columns of a band in groups of adjacent columns, each column
// with its own window histogram; the windows of a group slide down
// together, row by row. Every column's result is that of a sweep of the
// column alone. At the end of a column only the pixels still in its window
// are cleared.
class BandSweep {
public:
    explicit BandSweep(int nF)
        : balances_(std::make_unique<ChainCell[]>(static_cast<std::size_t>(nF + 1) * groupLanes)) {
        windows_.reserve(groupLanes);
        for (int lane = 0; lane < groupLanes; ++lane) {
            windows_.emplace_back(nF, BalanceChain{balances_.get() + lane});
        }
    }

    // Writes the weighted median of every window centred in the columns
    // first to last - 1.
    void sweep(const SweepImages& images, const SlotWeights* weights, int radius, int first,
               int last) {
        int x = first;
        for (; x + groupLanes <= last; x += groupLanes) {
            sweepGroup<groupLanes>(images, *weights, radius, x);
        }
        for (; x < last; ++x) {
            sweepGroup<1>(images, *weights, radius, x);
        }
    }

private:
    template <int Lanes>
    void sweepGroup(const SweepImages& images, const SlotWeights& weights, int radius, int x0) {
        const int rows = images.levels.rows;
        const int cols = images.levels.cols;
        WindowHistogram* windows[Lanes];
        ColumnSpan spans[Lanes];
        for (int lane = 0; lane < Lanes; ++lane) {
            windows[lane] = &windows_[lane];
            spans[lane] = windowColumns(x0 + lane, radius, cols);
        }
        // The windows hold 2 radius + 1 rows, and the row that enters is
        // coded before the row that leaves is read for the last time.
        const int ringRows = static_cast<int>(std::min<std::int64_t>(rows, 2LL * radius + 2));
        ring_.reset(ringRows, spans[0].c0, spans[Lanes - 1].c1);
        const auto add = [](WindowHistogram* window, const PixelCode* codes, int c0, int c1) {
            window->addPixels(codes, c0, c1);
        };
        const auto remove = [](WindowHistogram* window, const PixelCode* codes, int c0, int c1) {
            window->removePixels(codes, c0, c1);
        };
        const auto forget = [](WindowHistogram* window, const PixelCode* codes, int c0, int c1) {
            window->forgetPixels(codes, c0, c1);
        };

        const auto enter = [&](int row) {
            ring_.code(images, row);
            updateRow<Lanes>(ring_[row], windows, spans, add);
        };
        const auto median = [&](int y) {
            const std::int32_t* centres = images.guide.ptr<std::int32_t>(y) + x0;
            std::int32_t* out = images.result.ptr<std::int32_t>(y) + x0;
            const float* w[Lanes];
            for (int lane = 0; lane < Lanes; ++lane) {
                w[lane] = weights.row(centres[lane]);
            }
            float weighted[Lanes];
            weightedBalances<Lanes>(balances_.get(), w, weighted);
            for (int lane = 0; lane < Lanes; ++lane) {
                out[lane] = windows[lane]->medianLevel(weighted[lane], w[lane]);
            }
        };
        const auto leave = [&](int row) { updateRow<Lanes>(ring_[row], windows, spans, remove); };
        slideDown(rows, radius, enter, median, leave);
        for (int row = std::max(0, rows - radius); row < rows; ++row) {
            updateRow<Lanes>(ring_[row], windows, spans, forget);
        }
        for (int lane = 0; lane < Lanes; ++lane) {
            windows[lane]->restart();
        }
    }

    // Applies update(window, codes, c0, c1) to each window with its columns.
    template <int Lanes, typename Update>
    static void updateRow(const PixelCode* codes, WindowHistogram* const* windows,
                          const ColumnSpan* spans, Update update) {
        for (int lane = 0; lane < Lanes; ++lane) {
            update(windows[lane], codes, spans[lane].c0, spans[lane].c1);
        }
    }

    std::unique_ptr<ChainCell[]> balances_;
    std::vector<WindowHistogram> windows_;
    CodeRing ring_;
};

// ---- Checks of a level map call.

// The chains link the slots 0 to nF in 16 bits.
inline constexpr int maxGuideIndices = 65535;

inline void checkGuideIndexCount(int nF) {
    if (nF > maxGuideIndices) {
        CV_Error(cv::Error::StsOutOfRange, "weight table has " + std::to_string(nF) +
                                               " rows: at most " + std::to_string(maxGuideIndices) +
                                               " guide indices are supported");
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

inline constexpr std::int64_t maxBandsPerMap = 4096;

// Runs work(item, sweep) for every item 0 to items - 1, spread over up to
// threads threads that each own one Sweep.
template <typename Sweep, typename Work>
void forEachItem(int items, int threads, int nF, Work work) {
    shareItems(
        items, threads, [nF] { return Sweep(nF); },
        [&](int item, Sweep& sweep) { work(item, sweep); });
}

// Sweeps the columns of every map, cut into bands that are shared among the
// threads, each thread with a Sweep of its own. Every column is swept on its
// own, so the result does not depend on how the columns are shared.
template <typename Sweep>
void sweepBands(const std::vector<cv::Mat>& maps, const cv::Mat& indices, const cv::Mat& counted,
                const SlotWeights* weights, int nF, const FilterOptions& options,
                std::vector<cv::Mat>& results) {
    const int cols = maps[0].cols;
    const int threads = threadCount(options);
    // Four bands per thread even out bands of unequal cost; a band is at
    // least one column, and their number stays small enough to count.
    const int bandsPerMap =
        threads == 1 ? 1
                     : static_cast<int>(std::min<std::int64_t>(
                           {cols, 4 * static_cast<std::int64_t>(threads), maxBandsPerMap}));
    const int items = static_cast<int>(maps.size()) * bandsPerMap;
    forEachItem<Sweep>(items, threads, nF, [&](int item, Sweep& sweep) {
        const int map = item / bandsPerMap;
        const int band = item % bandsPerMap;
        const int first = static_cast<int>(static_cast<std::int64_t>(cols) * band / bandsPerMap);
        const int last =
            static_cast<int>(static_cast<std::int64_t>(cols) * (band + 1) / bandsPerMap);
        const SweepImages images{maps[map], indices, counted, results[map]};
        sweep.sweep(images, weights, options.radius, first, last);
    });
}

// The weighted sweep of one call, for callers that hand out the columns
// themselves: the weight table in slot order, shared by every thread, and a
// sweep state per thread. Each column is swept on its own, from the level
// map, guide index map, mask and result given, so any cut of the columns
// into bands, and any view into a larger map, gives the same levels.
class WeightedColumns {
public:
    WeightedColumns(const WeightTable& W, int nF) : weights_(W, nF), nF_(nF) {
        checkGuideIndexCount(nF);
    }

    BandSweep makeSweep() const { return BandSweep(nF_); }

    // Writes the medians of the windows centred in the columns first to
    // last - 1 of result; the maps and the mask share result's size.
    void sweep(BandSweep& state, const cv::Mat& levels, const cv::Mat& indices,
               const cv::Mat& counted, cv::Mat& result, int radius, int first, int last) const {
        const SweepImages images{levels, indices, counted, result};
        state.sweep(images, &weights_, radius, first, last);
    }

private:
    SlotWeights weights_;
    int nF_;
};

// Filters several level maps of one size that share a guide index map. A
// table of ones is counted instead, which gives the same levels.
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
    checkGuideIndexCount(nF);
    for (std::size_t i = 0; i < maps.size(); ++i) {
        results[i].create(maps[i].rows, maps[i].cols, CV_32SC1);
    }
    if (countingApplies(W, nF, maps[0].rows, maps[0].cols, options.radius)) {
        filterCountingMaps(maps, mask, results, options.radius, threadCount(options));
    } else {
        const cv::Mat counted =
            mask.empty() ? cv::Mat(maps[0].rows, maps[0].cols, CV_8UC1, cv::Scalar(1)) : mask;
        const SlotWeights weights(W, nF);
        sweepBands<BandSweep>(maps, indices, counted, &weights, nF, options, results);
    }
    return results;
}

}  // namespace detail

// The mask is taken by value, as the declaration in <Velmane> has it.
// NOLINTBEGIN(performance-unnecessary-value-param)
inline cv::Mat filterLevels(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                            cv::Mat mask, const FilterOptions& options) {
    detail::checkLevelMaps(I, F, W, nF, mask, options);
    return detail::filterLevelMaps({I}, F, W, nF, mask, options).front();
}
// NOLINTEND(performance-unnecessary-value-param)

inline cv::Mat filterLevels(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                            cv::Mat mask) {
    return filterLevels(I, F, W, nF, std::move(mask), FilterOptions());
}

}  // namespace velmane

#endif  // VELMANE_IMPL_CORE_HPP_INCLUDED
