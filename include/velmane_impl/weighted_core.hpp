// Weighted median of the windows of a level map, from a joint histogram of
// (level, guide index) counts that slides down each column.
//
// Every decision of a row step is the sign of a float sum: the balance of
// weights across the split, formed anew at every row, and that balance after
// each level the split passes. The sums are defined as sequential float sums
// in walk order (guide index 0, then the members of a chain from the most
// recently linked), but the outcome of a row (the level written, the split
// and the balances carried on, which indices link and in which order)
// depends on their signs alone. So the fast path forms each sum in any order
// (dense SIMD in float for the balance, double over a bitmap for a level),
// with a bound on how far the defined sum can lie from it: for n rounded
// additions, gamma(n) times the sum of the terms' magnitudes, plus the error
// of the fast computation itself, carried along the walk. When a bound
// cannot tell the sign, the row is redone exactly: the defined walk orders
// are rebuilt from the stamps written whenever a count or a balance leaves
// 0, and every sum is formed in walk order with the defined roundings.
#ifndef VELMANE_IMPL_WEIGHTED_CORE_HPP_INCLUDED
#define VELMANE_IMPL_WEIGHTED_CORE_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/lane_vectors.hpp"
#include "velmane_impl/rounding.hpp"
#include "velmane_impl/sweep.hpp"
#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__) && !defined(VELMANE_PORTABLE_CORE)
#include <immintrin.h>
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VELMANE_MAPPED_TABLES 1
#else
#define VELMANE_MAPPED_TABLES 0
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmane {
namespace detail {

// ---- Instruction sets chosen at run time.
//
// The sweep is compiled once for the caller's flags and, on x86-64 with GCC
// or Clang, once more for AVX2 and once for AVX-512 (VEX and EVEX encodings,
// BMI bit operations), each chosen only where the processor has it. Every
// version gives the same levels: the fast path's sums may round
// differently, but each decision it takes is certified by its bound, and
// the exact path is the same code.

#if defined(__GNUC__) && defined(__x86_64__) && !defined(VELMANE_PORTABLE_CORE)
#define VELMANE_CORE_TARGETS 1
#else
#define VELMANE_CORE_TARGETS 0
#endif

// The versions of the sweep, narrowest first.
enum class CoreWidth { baseline = 0, avx2 = 1, avx512 = 2 };

// The widest version this processor can run.
inline CoreWidth widestCoreWidth() {
#if VELMANE_CORE_TARGETS
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl");
    return avx512 ? CoreWidth::avx512 : avx2 ? CoreWidth::avx2 : CoreWidth::baseline;
#else
    return CoreWidth::baseline;
#endif
}

// The version a name chooses ("baseline", "avx2" or "avx512"), never one
// wider than the processor runs; another name chooses the widest.
inline CoreWidth namedCoreWidth(const char* name) {
    const CoreWidth widest = widestCoreWidth();
    const std::string text = name != nullptr ? name : "";
    const CoreWidth named = text == "baseline" ? CoreWidth::baseline
                            : text == "avx2"   ? CoreWidth::avx2
                                               : widest;
    return static_cast<int>(named) < static_cast<int>(widest) ? named : widest;
}

// The version in use: the widest the processor runs, unless the environment
// variable VELMANE_CORE_WIDTH names a narrower one.
inline std::atomic<int>& coreWidthInUse() {
    static std::atomic<int> width{
        static_cast<int>(namedCoreWidth(std::getenv("VELMANE_CORE_WIDTH")))};
    return width;
}

inline CoreWidth coreWidth() {
    return static_cast<CoreWidth>(coreWidthInUse().load(std::memory_order_relaxed));
}

// Chooses the version for later calls (tests run each in turn), never one
// wider than the processor runs; returns the one chosen.
inline CoreWidth setCoreWidth(CoreWidth width) {
    const CoreWidth widest = widestCoreWidth();
    const CoreWidth chosen = static_cast<int>(width) < static_cast<int>(widest) ? width : widest;
    coreWidthInUse().store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

// ---- Rounding bounds (rounding.hpp).

// A computed sum and a bound on its distance to the defined float sum.
struct Estimate {
    double value;
    double bound;

    // True when the defined sum is certainly negative, or certainly not.
    bool decided() const { return (value + bound < 0) | (value - bound >= 0); }
    bool negative() const { return value + bound < 0; }
    bool nonNegative() const { return value - bound >= 0; }

    // The defined computation rounds the sum or difference with a level sum
    // to float once more; the computed one rounds it in double.
    Estimate then(double sign, const Estimate& level) const {
        const double next = value + sign * level.value;
        return {next,
                (bound + level.bound) * (1.0 + stepRoundoff) + carriedRoundoff * std::fabs(next)};
    }
};

// The bound of a level pass of n terms, relative to their sum of
// magnitudes: the defined float sum's roundings and those of the double sum
// that estimates it.
inline double passBound(int n) {
    return roundingGamma(n, stepRoundoff) + doubleSumRoundoff(n);
}

// Adds the term k * w to a running float sum as the defined computation
// does: the product and the addition each rounded in double, then the sum
// rounded to a float once. The product of a count up to 2^31 and a float
// can take 55 bits, so a compiler that fuses it with the addition (GCC by
// default wherever the target has a multiply-add, Clang with
// -ffp-contract=fast) would change the sum: the empty asm keeps it apart.
inline float addTerm(float sum, double k, float w) {
    double product = k * static_cast<double>(w);
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("" : "+x"(product));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(product));
#elif defined(__GNUC__)
    __asm__("" : "+m"(product));
#endif
    return static_cast<float>(static_cast<double>(sum) + product);
}

// Makes a value opaque to the optimizer, which then keeps it as one value
// in a register and cannot fold the arithmetic that made it into the
// arithmetic that uses it.
template <typename T>
VELMANE_CORE_INLINE void keepInRegister(T& value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#else
    (void)value;
#endif
}

// A condition that is rarely true.
VELMANE_CORE_INLINE bool unlikely(bool condition) {
#if defined(__GNUC__)
    return __builtin_expect(condition, 0) != 0;
#else
    return condition;
#endif
}

// ---- Weights.

// Balances and weight rows are padded to whole blocks of this many slots.
inline constexpr int slotBlock = 4;

inline int paddedSlots(int nF) {
    return (nF + slotBlock - 1) / slotBlock * slotBlock;
}

// Finite weights up to 2^92 in magnitude: no sum of the fast path or of the
// defined computation can then overflow. A window holds at most maxPixels
// (below 2^30) pixels, so the balances of one sum add up to at most 2^30 in
// magnitude and twice the counts of one level to at most 2^31: every term
// is at most 2^123, every exact partial sum at most 2^123 and every rounded
// one within a factor 1 + gamma of that; the walked balance, the window's
// weight on one side minus the other's plus the roundings of at most 256
// passes, stays below 2^125. The largest float is about 2^128. This covers
// the largest weight a built-in kind makes (1 / sigma^2 for "iv2", about
// 1.6e21, below 2^71, for the smallest sigma on a colour guide). Underflow
// costs nothing: every term is an integer times a float, a multiple of 2^-149,
// and so is every exact sum of such terms; a multiple of 2^-149 in the
// subnormal range is a float, so a rounding there is exact and every
// rounding keeps its relative bound.
inline constexpr float maxCertifiedWeight = 0x1p92f;
static_assert(maxPixels < (std::int64_t(1) << 30), "the weight bound assumes windows below 2^30");

inline bool boundedWeight(float w) {
    return std::fabs(w) <= maxCertifiedWeight;
}

// The weight table as the sweep reads it: row c holds the weights of guide
// indices 0 to nF - 1 for centre c, padded with zeros. Each row is preceded
// by one block of slots whose last holds the row's largest weight
// magnitude, so that the dense sums find it from the row's address, and
// the last row is followed by one more block: a block's weights may be
// read in one load with the block before or after it.
class SlotWeights {
public:
    SlotWeights(const WeightTable& W, int nF)
        : stride_(static_cast<std::size_t>(paddedSlots(nF) + slotBlock)),
          block_(static_cast<std::size_t>(nF) * stride_ + slotBlock, 0.0f) {
        for (int c = 0; c < nF; ++c) {
            float* const row = block_.data() + static_cast<std::size_t>(c) * stride_ + slotBlock;
            std::copy(W[c], W[c] + nF, row);
            row[-1] = std::accumulate(W[c], W[c] + nF, 0.0f,
                                      [](float m, float w) { return std::max(m, std::fabs(w)); });
            certified_ = certified_ && std::all_of(W[c], W[c] + nF, boundedWeight);
            signed_ = signed_ || std::any_of(W[c], W[c] + nF, [](float w) { return w < 0; });
        }
    }

    const float* row(int centreIndex) const {
        return block_.data() + static_cast<std::size_t>(centreIndex) * stride_ + slotBlock;
    }

    // The largest weight magnitude of a row.
    static float largestMagnitude(const float* row) { return row[-1]; }

    // False when some weight is not finite or out of bounds: then every row
    // takes the exact path.
    bool certified() const { return certified_; }

    // True when some weight is below 0 (only a hand-made table has one).
    bool hasNegativeWeights() const { return signed_; }

private:
    std::size_t stride_;
    std::vector<float> block_;
    bool certified_ = true;
    bool signed_ = false;
};

// ---- The working state of a group of windows.

// A pixel as the sweep sees it: its guide index and level packed into the
// index of its cell, index * 256 + level. Pixels the mask leaves out are
// skippedPixel.
using PixelCode = std::uint32_t;
inline constexpr PixelCode skippedPixel = ~PixelCode(0);
inline constexpr int levelBits = 8;

inline PixelCode pixelCode(int level, int guideIndex) {
    return static_cast<PixelCode>((guideIndex << levelBits) | level);
}
inline int codeLevel(PixelCode code) {
    return static_cast<int>(code & topLevel);
}
inline int codeIndex(PixelCode code) {
    return static_cast<int>(code >> levelBits);
}

// Where a pixel's update reads and writes in the tables of its window group,
// as byte offsets from each table's start: found for a row's pixels eight
// at a time in a vector before the row's updates, where groups of eight
// windows have vectors of eight lanes, in fewer instructions than each
// update takes to find them from the pixel's code. Guide indices are below
// 2^16, so every table of a group is smaller than 2^32 bytes. Pixels the
// mask leaves out have cell skippedCell.
struct PixelOffsets {
    std::uint64_t bit;  // the index's bit in its bitmap word
    // The level in both halves, so that a vector of it in every lane is one
    // broadcast from memory; the level's member counts are at level * Lanes.
    std::uint64_t levels;
    std::uint32_t cell;     // the pixel's (level, index) cell
    std::uint32_t word;     // the level's bitmap word of the index, lane 0
    std::uint32_t balance;  // the index's balances; its stamps are at twice it
    std::uint32_t block;    // the count of the index's block
};
inline constexpr std::uint32_t skippedCell = ~std::uint32_t(0);

// A pixel of a row the windows of a group hold, as coded when the row
// enters them: its code, and its cell's byte offset in the group's table of
// cells (skippedCell for pixels the mask leaves out), which depends on the
// band's layout of the cells and is looked up once per pixel instead of at
// each of its updates.
struct CodedPixel {
    PixelCode code;
    std::uint32_t cell;
};
inline constexpr CodedPixel skippedCodedPixel = {skippedPixel, skippedCell};

// Where the cells of a band lie in a group's table: the byte offset of the
// cell of each pixel code the band holds.
struct CellPlaces {
    const std::uint32_t* codeCells;

    std::uint32_t at(PixelCode code) const { return codeCells[code]; }
};

// The number of adjacent columns swept together, one window each, where
// the registers are 128 bits wide.
inline constexpr int groupLanes = 4;
// And where they are 256 bits wide (the AVX2 and AVX-512 versions of the
// sweep), when the compiler has the vector extensions of eight lanes.
inline constexpr int wideGroupLanes = VELMANE_WIDE_LANES ? 8 : groupLanes;

// The columns of one group of windows in the version of the sweep in use:
// bands of a whole number of them leave only their last group part-filled.
inline int sweepGroupColumns() {
#if VELMANE_CORE_TARGETS
    return coreWidth() == CoreWidth::baseline ? groupLanes : wideGroupLanes;
#else
    return groupLanes;
#endif
}

// One (level, guide index) entry of the windows of a group: the counts, and
// each window's stamp of when its count last left 0. A level's defined walk
// visits index 0, then the other indices present from the latest stamp to
// the earliest.
template <int Lanes>
struct GroupCell {
    typename LaneVectors<Lanes>::Count count[Lanes];
    std::uint32_t linked[Lanes];
};

// The stamps of one guide index's balances in the windows of a group: when
// each last left 0 and, within one pass, the order of the level's walk. The
// balances themselves are kept apart, index by index with the windows side
// by side, so that the dense sum reads a block of indices in whole
// registers.
template <int Lanes>
struct BalanceStamps {
    std::uint32_t linked[Lanes];
    std::uint32_t order[Lanes];
};

// Balance stamps are 32-bit: the clock restarts with every group, and should
// it ever pass clockLimit (about one tick per pixel update and per pass) the
// stamps of the balances not 0 are renumbered in order, which keeps every
// walk order. Between two checks it moves by at most twice the pixel limit
// plus a few thousand passes, so it never wraps.
inline constexpr std::uint32_t clockLimit = std::uint32_t(1) << 30;

// True when no window of a map of rows x cols at radius holds more pixels
// than the cells of a group of Lanes windows can count.
template <int Lanes>
inline bool countsFit(int rows, int cols, int radius) {
    const std::int64_t side = 2 * static_cast<std::int64_t>(radius) + 1;
    return std::min<std::int64_t>(rows, side) * std::min<std::int64_t>(cols, side) <=
           std::numeric_limits<typename LaneVectors<Lanes>::Count>::max();
}

// A table of count zeroed entries whose memory the system provides only
// where it is written: the cells of a window group are nF x 256 entries, of
// which a picture holds a few levels per guide index. Fresh pages of an
// anonymous mapping are zero and take no memory until first written; where
// there is none, calloc.
//
// Entries are claimed before their first use. A page whose first access is
// a read is mapped to the system's shared page of zeros, and the write that
// follows replaces it, which flushes that page from the TLB of every core
// the process's threads run on; with many threads, each faulting in its own
// table, those flushes cost a third of a call's time on a virtual machine.
// The first claim of each block of claimBytes writes a zero there, which
// it holds already, so that its page is mapped for writing from the start.
// Entries that are only read (a level's walk reads index 0's cell whether a
// pixel holds it or not) need no claim: reads leave a block zero, and their
// few pages take no memory unless a claim comes later.
template <typename T>
class ZeroedTable {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "the table's entries are zero bytes");

public:
    explicit ZeroedTable(std::size_t count)
        : bytes_(std::max<std::size_t>(count, 1) * sizeof(T)),
          blocks_((bytes_ + claimBytes - 1) / claimBytes),
          claimedBlocks_((blocks_ + 63) / 64) {
#if VELMANE_MAPPED_TABLES
        void* const memory =
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw std::bad_alloc();
        }
#else
        void* const memory = std::calloc(bytes_, 1);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
#endif
        entries_ = static_cast<T*>(memory);
    }
    ~ZeroedTable() {
#if VELMANE_MAPPED_TABLES
        munmap(entries_, bytes_);
#else
        std::free(entries_);
#endif
    }
    ZeroedTable(const ZeroedTable&) = delete;
    ZeroedTable& operator=(const ZeroedTable&) = delete;

    T* get() const {
        return entries_;
    }
    T& operator[](std::size_t i) const {
        return entries_[i];
    }

    // Makes entry i's memory writable before it is first read or written.
    void claim(std::size_t i) {
        claimRun(i, 1);
    }

    // The same for the count entries from first on.
    void claimRun(std::size_t first, std::size_t count) {
        if (count == 0) {
            return;
        }
        const std::size_t last = ((first + count) * sizeof(T) - 1) / claimBytes;
        for (std::size_t block = first * sizeof(T) / claimBytes; block <= last; ++block) {
            claimBlock(block);
        }
    }

    // True once every block is claimed.
    bool allClaimed() const {
        return blocksClaimed_ == blocks_;
    }

private:
    // The smallest page of the systems the library runs on; with larger
    // pages a page is written more than once, which does no harm.
    static constexpr std::size_t claimBytes = 4096;

    void claimBlock(std::size_t block) {
        std::uint64_t& word = claimedBlocks_[block / 64];
        const std::uint64_t bit = std::uint64_t(1) << (block % 64);
        if ((word & bit) == 0) {
            word |= bit;
            ++blocksClaimed_;
            // No entry of the block was used yet, so it is still 0.
            reinterpret_cast<volatile unsigned char*>(entries_)[block * claimBytes] = 0;
        }
    }

    std::size_t bytes_;
    std::size_t blocks_;
    // One bit per block, set once claimed.
    std::vector<std::uint64_t> claimedBlocks_;
    std::size_t blocksClaimed_ = 0;
    T* entries_ = nullptr;
};

// log2 of the number of 64-bit words a level's bitmap of nF indices takes,
// rounded up, so that a word's place is found by shifts.
inline int wordShift(int nF) {
    int shift = 0;
    while ((64 << shift) < nF) {
        ++shift;
    }
    return shift;
}

// The joint histograms of the windows of adjacent columns, which slide down
// together: every table holds the windows' entries side by side, so
// that a pixel of a row updates all the windows that hold it at once. Each
// window has the count of every (level, guide index) pair and the balance of
// every guide index between its lower side (levels up to its split) and its
// upper side. Membership of a chain is "count or balance not 0", so leaving
// one needs nothing; joining one writes a stamp, without a branch.
template <int Lanes>
class WindowGroup {
public:
    // The entries of this group's width.
    using GroupCell = detail::GroupCell<Lanes>;
    using BalanceStamps = detail::BalanceStamps<Lanes>;
    // The lane-wise steps of the updates and the dense sums.
    using Vectors = LaneVectors<Lanes>;
    using Ints = typename Vectors::Ints;
    using Floats = typename Vectors::Floats;
    // A window's count of one (level, index) pair: 16 bits in groups of
    // eight windows (countsFit).
    using Count = typename Vectors::Count;

    explicit WindowGroup(int nF)
        : nF_(nF),
          slots_(paddedSlots(nF)),
          blocks_(slots_ / slotBlock),
          words_((nF + 63) / 64),
          wordShift_(wordShift(nF)),
          cells_(static_cast<std::size_t>(nF) * levelStride),
          indexCells_(std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(nF))),
          codeCells_(static_cast<std::size_t>(nF) * levelStride),
          lowest_(static_cast<std::size_t>(nF)),
          highest_(static_cast<std::size_t>(nF)),
          present_(std::make_unique<std::uint64_t[]>(
              (static_cast<std::size_t>(levelStride) << wordShift_) * Lanes)),
          balances_(std::make_unique<std::int32_t[]>(static_cast<std::size_t>(slots_) * Lanes)),
          balanceStamps_(std::make_unique<BalanceStamps[]>(static_cast<std::size_t>(slots_))),
          blockCounts_(
              std::make_unique<std::int32_t[]>((static_cast<std::size_t>(blocks_) + 63) / 64 * 64)),
          levelMembers_(
              std::make_unique<std::int32_t[]>(static_cast<std::size_t>(levelStride) * Lanes)),
          joins_(static_cast<std::size_t>(nF)),
          passBounds_(static_cast<std::size_t>(nF) + 1) {
        for (int terms = 0; terms <= nF; ++terms) {
            passBounds_[static_cast<std::size_t>(terms)] = passBound(terms);
        }
        walk_.reserve(static_cast<std::size_t>(nF));
        std::fill(split_, split_ + Lanes, -1);
        for (int lane = 0; lane < Lanes; ++lane) {
            laneWalks_[lane] = laneWalk(lane);
        }
    }

    // Starts the windows of a new group, empty, with everything on the upper
    // side: window lane < lanes holds the columns spans[lane], the others
    // none. signedWeights tells whether a weight can be below 0.
    void start(const ColumnSpan* spans, int lanes, bool signedWeights) {
        signedWeights_ = signedWeights;
        first_ = spans[0].c0;
        width_ = spans[lanes - 1].c1 - first_ + 1;
        laneMasks_.assign(static_cast<std::size_t>(width_) * Lanes, 0);
        if (Lanes == 8 && VELMANE_WIDE_LANES) {
            placed_.resize(static_cast<std::size_t>(width_ + 7) / 8 * 8);
        }
        for (int i = 0; i < width_; ++i) {
            for (int lane = 0; lane < lanes; ++lane) {
                const int column = first_ + i;
                const bool held = column >= spans[lane].c0 && column <= spans[lane].c1;
                laneMasks_[static_cast<std::size_t>(i) * Lanes + lane] = held ? -1 : 0;
            }
        }
        for (int lane = 0; lane < Lanes; ++lane) {
            widths_[lane] = lane < lanes ? spans[lane].c1 - spans[lane].c0 + 1 : 0;
        }
        heldRows_ = 0;
        std::fill(split_, split_ + Lanes, -1);
        levelClock_ = 0;
        clock_ = 0;
    }

    // The estimates of the windows' balances for the centre weights w[lane]
    // (rows of SlotWeights), with a bound from each window's pixel count
    // and its centre's largest weight: no sum of magnitudes.
    VELMANE_CORE_INLINE void balanceEstimates(const float* const* w, Estimate* estimates) const;

    // The same with the bound from the sums of the terms' magnitudes,
    // tighter and twice the work: for the rows the first cannot decide.
    VELMANE_CORE_INLINE void tightBalanceEstimates(const float* const* w,
                                                   Estimate* estimates) const;

    // Keeps the balance clock below its limit; called once per row.
    VELMANE_CORE_INLINE void keepClock() {
        if (clock_ >= clockLimit_) {
            renumberStamps();
            ++renumberings_;
        }
    }

    // Sets the clock's limit (clockLimit unless a test sets a small one, so
    // that the stamps are renumbered often) and counts the renumberings.
    void setClockLimit(std::uint32_t limit) { clockLimit_ = limit; }
    std::int64_t renumberings() const { return renumberings_; }

    // The levels written for windows 0 to lanes - 1 of a row whose weights
    // are certified, from the estimates of their balances; the walk's form
    // (signed weights, the level bitmaps' length) is chosen once per row.
    VELMANE_CORE_INLINE void medianLevels(const float* const* w, const Estimate* estimates,
                                          std::int32_t* out, int lanes) {
        if (signedWeights_) {
            laneLevels<true, 0>(w, estimates, out, lanes);
            return;
        }
        // The level bitmaps' length, known to the walk.
        switch (wordShift_) {
            case 0:
                laneLevels<false, 1>(w, estimates, out, lanes);
                break;
            case 1:
                laneLevels<false, 2>(w, estimates, out, lanes);
                break;
            case 2:
                laneLevels<false, 4>(w, estimates, out, lanes);
                break;
            default:
                laneLevels<false, 0>(w, estimates, out, lanes);
                break;
        }
    }

    // The level written for window lane of a row whose weights are not
    // certified: every row takes the exact path.
    int uncertifiedLevel(int lane, const float* w) {
        const int walked = exactMedianLevel(lane, w);
        return walked != 0 || levelEmpty(lane, 0) ? weightlessOr(lane, w, walked) : walked;
    }

    // Lays out the cells of the counted pixels of columns c0 to c1 (a band's
    // columns with the windows' margins, every row) before any window of
    // this group uses them: each guide index's cells cover the levels from
    // the lowest to the highest it holds there, index after index, so that
    // a thread's table takes the cells of its largest band, not those of
    // every band it sweeps. Index 0 keeps every level at the table's start
    // (a level's walk and the exact path read its cell whether a pixel
    // holds it or not). Every cell is 0 between groups, so a new layout
    // needs no clearing; the cells laid out are claimed (see ZeroedTable).
    void layOutCells(const SweepImages& images, int c0, int c1) {
        std::fill(lowest_.begin(), lowest_.end(), static_cast<std::uint8_t>(topLevel));
        std::fill(highest_.begin(), highest_.end(), 0);
        std::uint8_t* const lowest = lowest_.data();
        std::uint8_t* const highest = highest_.data();
        const int rows = images.levels.rows;
        for (int row = 0; row < rows; ++row) {
            const std::int32_t* levels = images.levels.ptr<std::int32_t>(row);
            const std::int32_t* guide = images.guide.ptr<std::int32_t>(row);
            const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row);
            // The rows are a page or more apart: each would wait for memory.
            prefetchBandRow(levels + c0, c1 - c0 + 1, images.levels.step[0], row, rows);
            prefetchBandRow(guide + c0, c1 - c0 + 1, images.guide.step[0], row, rows);
            prefetchBandRow(mask + c0, c1 - c0 + 1, images.mask.step[0], row, rows);
            for (int x = c0; x <= c1; ++x) {
                if (mask[x] != 0) {
                    const auto level = static_cast<std::uint8_t>(levels[x]);
                    std::uint8_t& low = lowest[guide[x]];
                    std::uint8_t& high = highest[guide[x]];
                    low = std::min(low, level);
                    high = std::max(high, level);
                }
            }
        }
        // Index 0 at the table's start, the others after it; an index no
        // pixel holds (its lowest level above its highest) has no cells.
        std::size_t next = levelStride;
        for (int f = 0; f < nF_; ++f) {
            const int low = lowest[f];
            const int levels = std::max(0, highest[f] - low + 1);
            placeIndex(f, f == 0 ? 0 : next - static_cast<std::size_t>(low), low, levels);
            next += f == 0 ? 0 : static_cast<std::size_t>(levels);
        }
    }

    // Places index f's cells of levels low to low + levels - 1 with its cell
    // of level 0 at cell base, and claims them.
    void placeIndex(int f, std::size_t base, int low, int levels) {
        const auto offset = static_cast<std::uint32_t>(base * sizeof(GroupCell));
        indexCells_[static_cast<std::size_t>(f)] = offset;
        for (int level = low; level < low + levels; ++level) {
            codeCells_[pixelCode(level, f)] =
                offset + static_cast<std::uint32_t>(level) * sizeof(GroupCell);
        }
        cells_.claimRun(base + static_cast<std::size_t>(low), static_cast<std::size_t>(levels));
    }

    // Where the cells of the band laid out lie.
    CellPlaces cellPlaces() const { return {codeCells_.get()}; }

    // Adds (change +1) or removes (-1) the pixels of a row. Groups of eight
    // windows find the pixels' offsets eight at a time first. Groups of four
    // (SSE2, NEON, windows too large for 16-bit counts) find them from the
    // code in each update: in SSE2 the vectors of eight offsets take more
    // instructions than the updates would save.
    template <int change>
    VELMANE_CORE_INLINE void changePixels(const CodedPixel* pixels) {
#if VELMANE_WIDE_LANES
        if constexpr (Lanes == 8) {
            placePixels(pixels + first_);
            updatePixels<change>(placed_.data());
            return;
        }
#endif
        updatePixels<change>(pixels + first_);
    }

#if VELMANE_WIDE_LANES
    // The offsets of the pixels of a row of the group's columns (row[i] the
    // pixel of column first_ + i), in placed_, eight at a time.
    VELMANE_CORE_INLINE void placePixels(const CodedPixel* row) {
        PixelOffsets* const placed = placed_.data();
        // In a local: the stores of the offsets could alias the member.
        const int width = width_;
        int i = 0;
        for (; i + 8 <= width; i += 8) {
            placeEight(row + i, placed + i);
        }
        if (i < width) {
            // The last pixels, padded with skipped ones: placed_ has room
            // for whole groups of eight.
            CodedPixel last[8];
            std::fill(last, last + 8, skippedCodedPixel);
            std::copy(row + i, row + width, last);
            placeEight(last, placed + i);
        }
    }
#endif

    // Adds the counted pixels of a row (indexed from image column 0), left
    // to right, to the windows that hold them.
    VELMANE_CORE_INLINE void addPixels(const CodedPixel* pixels) {
        changePixels<1>(pixels);
        ++heldRows_;
    }

    // Removes the counted pixels of a row from the windows that hold them.
    VELMANE_CORE_INLINE void removePixels(const CodedPixel* pixels) {
        changePixels<-1>(pixels);
        --heldRows_;
    }

    // Forgets the pixels of a row of windows that are being emptied. Once
    // every pixel they hold is forgotten the histograms are empty again.
    void forgetPixels(const CodedPixel* pixels) {
        for (int column = first_; column < first_ + width_; ++column) {
            const PixelCode code = pixels[column].code;
            if (code != skippedPixel) {
                const int f = codeIndex(code);
                auto* const counts = UpdateView::atOffset(cells_.get(), pixels[column].cell)->count;
                std::fill(counts, counts + Lanes, 0);
                std::fill_n(presentWord(codeLevel(code), f >> 6, 0), Lanes, 0);
                std::fill_n(balances_.get() + static_cast<std::size_t>(f) * Lanes, Lanes, 0);
                blockCounts_[f / slotBlock] = 0;
                std::fill_n(levelMembers_.get() + codeLevel(code) * Lanes, Lanes, 0);
            }
        }
    }

    // The number of rows that took the exact path.
    std::int64_t exactRows() const {
        return exactRows_;
    }

    // The number of rows walked again with the tight bound of their balance.
    std::int64_t retriedRows() const {
        return retriedRows_;
    }

private:
    static constexpr int levelStride = LevelTable::levels;

    // A balance that left 0 during a row, with the stamps it had before,
    // so that the row can be taken back.
    struct Join {
        int f;
        std::uint32_t linked;
        std::uint32_t order;
    };

    // The cell of index f and level in the band's layout.
    const GroupCell& cell(int f, int level) const {
        return *UpdateView::atOffset(cells_.get(),
                                     indexCells_[static_cast<std::size_t>(f)] +
                                         static_cast<std::size_t>(level) * sizeof(GroupCell));
    }
    int count(int f, int level, int lane) const {
        return cell(f, level).count[lane];
    }
    std::uint32_t linked(int f, int level, int lane) const {
        return cell(f, level).linked[lane];
    }
    std::int32_t& balance(int f, int lane) const {
        return balances_[static_cast<std::size_t>(f) * Lanes + lane];
    }
    bool levelEmpty(int lane, int level) const {
        return levelMembers_[static_cast<std::size_t>(level) * Lanes + lane] == 0;
    }
    // Word i of the bitmap of the indices present at level, lane by lane.
    std::uint64_t* presentWord(int level, int i, int lane) const {
        return present_.get() + ((static_cast<std::size_t>(level) << wordShift_) + i) * Lanes +
               lane;
    }

    // Calls visit(f) for every guide index f present at level in window
    // lane, in index order (the exact path and the undoing of passes).
    template <typename Visit>
    void forPresent(int lane, int level, Visit visit) const {
        const auto visitIndex = [&](std::size_t f) { visit(static_cast<int>(f)); };
        LaneWalk::visitMembers(presentWord(level, 0, lane),
                               levelMembers_[static_cast<std::size_t>(level) * Lanes + lane],
                               visitIndex);
    }

    // The lowest level window lane holds when it holds counted pixels and
    // every one of them has weight 0 in w; -1 otherwise. Stops at the first
    // pixel of another weight.
    int zeroWeightFloor(int lane, const float* w) const {
        int lowest = -1;
        for (int level = 0; level <= topLevel; ++level) {
            if (levelEmpty(lane, level)) {
                continue;
            }
            const std::uint64_t* const words = presentWord(level, 0, lane);
            for (int i = 0; i < words_; ++i) {
                for (std::uint64_t bits = words[i * Lanes]; bits != 0; bits &= bits - 1) {
                    if (w[i * 64 + __builtin_ctzll(bits)] != 0.0f) {
                        return -1;
                    }
                }
            }
            lowest = lowest < 0 ? level : lowest;
        }
        return lowest;
    }

    // One bit per block of slotBlock guide indices from block chunk on:
    // set when some pixel of the group has an index of the block. Balances
    // outside these blocks are 0 in every window.
    std::uint64_t heldBlocks(int chunk) const;

    // The windows' dense balance sums over the blocks of indices held, and
    // with Magnitudes their sums of the terms' magnitudes; returns the
    // number of blocks summed.
    template <bool Magnitudes>
    VELMANE_CORE_INLINE int denseSums(const float* const* w, float* sums, float* magnitudes) const;

#if VELMANE_WIDE_LANES
    // The offsets of eight pixels, a field of the eight pixels in each
    // vector, then turned by a transpose into the eight pixels' records of
    // eight 32-bit fields (with the vector extensions of WideLanes, so that
    // the wide sweeps take it in AVX2 or AVX-512). Unsigned lanes, so that
    // the products of left-out pixels wrap; their cell comes as skippedCell.
    VELMANE_CORE_INLINE void placeEight(const CodedPixel* coded, PixelOffsets* pixels) const {
        using Fields = WideLanes::UnsignedVector;
        static_assert(sizeof(PixelOffsets) == sizeof(Fields), "a pixel's offsets in one vector");
        static_assert(sizeof(CodedPixel) == 2 * sizeof(PixelCode), "a pixel's code, then its cell");
        Fields first;
        Fields second;
        __builtin_memcpy(&first, coded, sizeof first);
        __builtin_memcpy(&second, coded + 4, sizeof second);
        // The codes and the cells apart, each with one shuffle within the
        // 128-bit halves: lanes 0 to 7 hold pixels 0, 1, 4, 5, 2, 3, 6 and 7.
        const Fields code = __builtin_shufflevector(first, second, 0, 2, 8, 10, 4, 6, 12, 14);
        const Fields f4 = __builtin_shufflevector(first, second, 1, 3, 9, 11, 5, 7, 13, 15);
        const Fields v = code & topLevel;
        const Fields f = code >> levelBits;
        const Fields shift = f & 63;
        const Fields bit = (Fields{} + 1) << (shift & 31);
        const auto high = reinterpret_cast<Fields>((shift >> 5) != 0);
        const std::uint32_t wordBytes = Lanes * sizeof(std::uint64_t);
        // The fields in the order of PixelOffsets: the bit's low and high
        // words, the level twice, cell, word, balance, block.
        const Fields f0 = bit & ~high;
        const Fields f1 = bit & high;
        const Fields f5 = ((v << wordShift_) + (f >> 6)) * wordBytes;
        const Fields f6 = f * static_cast<std::uint32_t>(Lanes * sizeof(std::int32_t));
        const Fields f7 = f / slotBlock * static_cast<std::uint32_t>(sizeof(std::int32_t));
        // The 8 x 8 transpose: pairs of fields interleaved, then pairs of
        // pairs, then the 128-bit halves of pixels i and i + 4 joined.
        const Fields t0 = __builtin_shufflevector(f0, f1, 0, 8, 1, 9, 4, 12, 5, 13);
        const Fields t1 = __builtin_shufflevector(f0, f1, 2, 10, 3, 11, 6, 14, 7, 15);
        const Fields t2 = __builtin_shufflevector(v, v, 0, 0, 1, 1, 4, 4, 5, 5);
        const Fields t3 = __builtin_shufflevector(v, v, 2, 2, 3, 3, 6, 6, 7, 7);
        const Fields t4 = __builtin_shufflevector(f4, f5, 0, 8, 1, 9, 4, 12, 5, 13);
        const Fields t5 = __builtin_shufflevector(f4, f5, 2, 10, 3, 11, 6, 14, 7, 15);
        const Fields t6 = __builtin_shufflevector(f6, f7, 0, 8, 1, 9, 4, 12, 5, 13);
        const Fields t7 = __builtin_shufflevector(f6, f7, 2, 10, 3, 11, 6, 14, 7, 15);
        const Fields u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        const Fields u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        const Fields u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        const Fields u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
        const Fields u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
        const Fields u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
        const Fields u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
        const Fields u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
        // Lane i's record is the low halves of ui and u(i + 4), lane i + 4's
        // their high halves: stored half by half, no shuffle joins them, and
        // each field the updates read next comes from within one 16-byte
        // store. Lanes 0 to 7 hold pixels 0, 1, 4, 5, 2, 3, 6 and 7, so lane
        // i + 4's record is stored two records after lane i's.
        storeHalves(pixels, u0, u4);
        storeHalves(pixels + 1, u1, u5);
        storeHalves(pixels + 4, u2, u6);
        storeHalves(pixels + 5, u3, u7);
    }
    // The low halves of first and second as one pixel's record, their high
    // halves as the record two pixels on.
    static VELMANE_CORE_INLINE void storeHalves(PixelOffsets* pixel,
                                                const WideLanes::UnsignedVector& first,
                                                const WideLanes::UnsignedVector& second) {
        typedef std::uint32_t Half __attribute__((vector_size(16)));
        const Half halves[4] = {__builtin_shufflevector(first, first, 0, 1, 2, 3),
                                __builtin_shufflevector(second, second, 0, 1, 2, 3),
                                __builtin_shufflevector(first, first, 4, 5, 6, 7),
                                __builtin_shufflevector(second, second, 4, 5, 6, 7)};
        char* const at = reinterpret_cast<char*>(pixel);
        __builtin_memcpy(at, &halves[0], sizeof(Half));
        __builtin_memcpy(at + sizeof(Half), &halves[1], sizeof(Half));
        __builtin_memcpy(at + 2 * sizeof(PixelOffsets), &halves[2], sizeof(Half));
        __builtin_memcpy(at + 2 * sizeof(PixelOffsets) + sizeof(Half), &halves[3], sizeof(Half));
    }
#endif

    // What one pixel's update writes: its cell, the level's bitmap words and
    // member counts (each with the windows side by side), the pixel's bit
    // in the words, the index's balances, their stamps and its block's count.
    struct PixelPlaces {
        GroupCell* cell;
        std::uint64_t* words;
        std::uint64_t bit;
        std::int32_t* members;
        // The level in the low half, and in the high half too where read
        // from PixelOffsets.
        std::uint64_t levels;
        std::int32_t* balance;
        std::uint32_t* stamps;
        std::int32_t* block;
    };

    // The tables that pixel updates write, held in locals: the compiler
    // cannot tell that stores to them leave the members unchanged.
    struct UpdateView {
        GroupCell* cells;
        std::uint64_t* present;
        std::int32_t* balances;
        BalanceStamps* balanceStamps;
        std::int32_t* blockCounts;
        std::int32_t* levelMembers;
        int wordShift;

        template <typename T>
        static VELMANE_CORE_INLINE T* atOffset(T* table, std::size_t offset) {
            return reinterpret_cast<T*>(reinterpret_cast<char*>(table) + offset);
        }

        VELMANE_CORE_INLINE PixelPlaces places(const PixelOffsets& pixel) const {
            // A window's stamps take twice the bytes of its balance.
            static_assert(sizeof(BalanceStamps) == 2 * Lanes * sizeof(std::int32_t),
                          "stamps at twice the balance's offset");
            return {atOffset(cells, pixel.cell),
                    atOffset(present, pixel.word),
                    pixel.bit,
                    levelMembers + static_cast<std::uint32_t>(pixel.levels) * Lanes,
                    pixel.levels,
                    atOffset(balances, pixel.balance),
                    atOffset(balanceStamps, std::size_t{pixel.balance} * 2)->linked,
                    atOffset(blockCounts, pixel.block)};
        }

        // The same found from the pixel's code and cell.
        VELMANE_CORE_INLINE PixelPlaces places(const CodedPixel& pixel) const {
            const PixelCode code = pixel.code;
            const std::uint64_t v = codeLevel(code);
            // Unsigned, so that its divisions are shifts and its products
            // need no sign extension.
            const std::size_t f = code >> levelBits;
            const std::size_t word = (static_cast<std::size_t>(v) << wordShift) + (f >> 6);
            return {atOffset(cells, pixel.cell),
                    present + word * Lanes,
                    std::uint64_t(1) << (f & 63),
                    levelMembers + v * Lanes,
                    v,
                    balances + f * Lanes,
                    balanceStamps[f].linked,
                    blockCounts + f / slotBlock};
        }

        // The counts of an update of the windows held (all ones in their
        // lanes), and the level's member counts; returns the lanes whose
        // count left 0 (an addition) or reached it (a removal).
        template <int change>
        VELMANE_CORE_INLINE Ints changeCounts(const PixelPlaces& at, const Ints& held) const {
            auto* const counts = at.cell->count;
            const Ints count = Vectors::loadCounts(counts);
            if (change > 0) {
                const Ints joins = Vectors::bitAnd(held, Vectors::isZero(count));
                Vectors::storeCounts(counts, Vectors::subtract(count, held));
                Vectors::store(at.members, Vectors::subtract(Vectors::load(at.members), joins));
                return joins;
            }
            const Ints left = Vectors::add(count, held);
            const Ints empties = Vectors::bitAnd(held, Vectors::isZero(left));
            Vectors::storeCounts(counts, left);
            Vectors::store(at.members, Vectors::add(Vectors::load(at.members), empties));
            return empties;
        }

        // The balances of an update of the windows held, and the block's
        // count; returns the lanes whose balance left 0, which take a new
        // stamp. sides holds the windows' splits for an addition, their
        // splits + 1 for a removal.
        template <int change>
        VELMANE_CORE_INLINE Ints changeBalances(const PixelPlaces& at, const Ints& held,
                                                const Ints& sides) const {
            *at.block += change;
            std::int32_t* const balance = at.balance;
            const Ints b = Vectors::load(balance);
            // +1 for a window whose lower side holds the level, -1 for one
            // whose upper side does; negated for a removal, whose -1 lanes
            // are those where the level is below split + 1.
            const Ints level = Vectors::broadcastPair(at.levels);
            const Ints minus =
                change > 0 ? Vectors::greater(level, sides) : Vectors::greater(sides, level);
            const Ints d = Vectors::bitAnd(held, Vectors::bitOr(minus, Vectors::broadcast(1)));
            Vectors::store(balance, Vectors::add(b, d));
            return Vectors::bitAnd(held, Vectors::isZero(b));
        }
    };

    // The stamp (in every lane of stamp) in the lanes of joins, the former
    // stamps in the others.
    static VELMANE_CORE_INLINE void blendStamps(std::uint32_t* stamps, const Ints& joins,
                                                const Ints& stamp) {
        // The stamps as signed lanes, the same bits.
        auto* const at = reinterpret_cast<std::int32_t*>(stamps);
        const Ints fresh = Vectors::bitAnd(joins, stamp);
        Vectors::store(at, Vectors::bitOr(Vectors::andNot(joins, Vectors::load(at)), fresh));
    }

    UpdateView updateView() const {
        return {cells_.get(),       present_.get(),      balances_.get(), balanceStamps_.get(),
                blockCounts_.get(), levelMembers_.get(), wordShift_};
    }

    // Adds (change +1) or removes (-1) the pixels of a row of the group's
    // columns, row[i] at column first_ + i: their codes, or their offsets.
    template <int change, typename Pixel>
    VELMANE_CORE_INLINE void updatePixels(const Pixel* row);

    static VELMANE_CORE_INLINE bool skipped(const CodedPixel& pixel) {
        return pixel.code == skippedPixel;
    }
    static VELMANE_CORE_INLINE bool skipped(const PixelOffsets& pixel) {
        return pixel.cell == skippedCell;
    }

    // One window's tables as the walk of its split reads them, made once
    // per group and copied into locals at each walk: a store to a balance
    // could alias the members, which would then be read again at every
    // pass. The clock, the join log and the stamps, which only a pass's
    // rare join uses besides, stay in the group.
    struct LaneWalk {
        // The window's count of index f at a level at level * sizeof(GroupCell)
        // + indexCells[f] bytes from here (index 0's at level * sizeof(GroupCell)).
        const char* counts;
        // The byte offsets of the indices' cells of level 0, read at the
        // index's place in a row of weights: one load instead of a product.
        const char* indexCells;
        std::int32_t* balances;        // the window's balance of index f at f * Lanes
        const std::uint64_t* present;  // word i of level at ((level << wordShift) + i) * Lanes
        const std::int32_t* members;   // the window's members of level at level * Lanes
        int wordShift;

        // The number of indices present at level.
        VELMANE_CORE_INLINE int terms(int level) const {
            return members[static_cast<std::size_t>(level) * Lanes];
        }

        // The bitmap words of the level whose member count is at place.
        template <int Words>
        VELMANE_CORE_INLINE const std::uint64_t* levelWords(std::size_t place) const {
            return present + (Words > 0 ? place * Words : (place / Lanes << wordShift) * Lanes);
        }

        // Calls visit(f) for every index f of a level's bitmap words, in
        // index order.
        template <typename Visit, std::size_t... Word>
        VELMANE_CORE_INLINE static void visitWords(const std::uint64_t* words, Visit& visit,
                                                   std::index_sequence<Word...>) {
            (visitWord(words[Word * Lanes], Word * 64, visit), ...);
        }

        template <typename Visit>
        VELMANE_CORE_INLINE static void visitWord(std::uint64_t bits, std::size_t base,
                                                  Visit& visit) {
            for (; bits != 0; bits &= bits - 1) {
                visit(base + static_cast<std::size_t>(__builtin_ctzll(bits)));
            }
        }

        // visitWords for bitmaps of any length: word by word until all the
        // level's terms members are seen.
        template <typename Visit>
        VELMANE_CORE_INLINE static void visitMembers(const std::uint64_t* words, int terms,
                                                     Visit& visit) {
            int left = terms;
            for (std::size_t base = 0; left > 0; base += 64) {
                for (std::uint64_t bits = *words; bits != 0; bits &= bits - 1) {
                    visit(base + static_cast<std::size_t>(__builtin_ctzll(bits)));
                    --left;
                }
                words += Lanes;
            }
        }
    };

    LaneWalk laneWalk(int lane) const {
        return {reinterpret_cast<const char*>(cells_.get()) +
                    static_cast<std::size_t>(lane) * sizeof(Count),
                reinterpret_cast<const char*>(indexCells_.get()),
                balances_.get() + lane,
                present_.get() + lane,
                levelMembers_.get() + lane,
                wordShift_};
    }

    // Moves the pixels of a level of terms indices of a window's walk to
    // the other side (Sign +2 when it joins the lower side, -2 when it
    // leaves it) and estimates twice its weight, summed in double, with the
    // bound of the defined float sum and of the double sum. With Signed
    // false every weight is 0 or more, and counts are positive, so the
    // terms' sum of magnitudes is their sum itself. A balance that leaves 0
    // shares the pass's stamp, ordered by its level stamp, the order in
    // which the level's walk links it; its former stamps are logged in
    // joins until the row is certain.
    template <bool Signed, int Sign, int Words>
    VELMANE_CORE_INLINE Estimate pass(const LaneWalk& walk, const char* levelCounts,
                                      const std::uint64_t* words, int terms, const float* w) {
        ++clock_;
        std::int32_t* laneBalances = walk.balances;
        // Read before the walk of the bitmap, so that the term count
        // does not live through it, and from the group, so that the
        // table's place does not live through the walk.
        const double bound = passBounds_[static_cast<std::size_t>(terms)];
        double sum = 0.0;
        double magnitude = 0.0;
        const char* const weightBytes = reinterpret_cast<const char*>(w);
        const char* const cellBytes = walk.indexCells;
        char* const balanceBytes = reinterpret_cast<char*>(laneBalances);
        const auto visit = [&](std::size_t f) VELMANE_CORE_LAMBDA {
            // The index's place in a row of weights, in bytes, kept whole:
            // the balance's place, Lanes times further, is then a scaled
            // index of its address instead of a shift and an add.
            std::size_t at = f * sizeof(float);
            keepInRegister(at);
            std::uint32_t cell;
            static_assert(sizeof cell == sizeof(float), "cell offsets indexed as weights");
            std::memcpy(&cell, cellBytes + at, sizeof cell);
            Count count;
            std::memcpy(&count, levelCounts + cell, sizeof count);
            const std::int32_t k = count;
            float weight;
            std::memcpy(&weight, weightBytes + at, sizeof weight);
            std::int32_t& value = *reinterpret_cast<std::int32_t*>(balanceBytes + at * Lanes);
            const std::int32_t b = value;
            // Half the term, k w: every term and partial sum lies far inside
            // the range of normal doubles, where doubling is exact, so twice
            // this sum is the sum of the terms 2 k w bit for bit, and the
            // count needs no doubling of its own.
            const double t = static_cast<double>(k) * static_cast<double>(weight);
            sum += t;
            if (Signed) {
                magnitude += std::fabs(t);
            }
            // -2 k added rather than 2 k subtracted: one address
            // computation then forms the new balance, and b stays as it was
            // for the test below without a copy.
            value = Sign > 0 ? b + 2 * k : b + -2 * k;
            // A join is rare (one visit in 20): logged only when it
            // happens, and said to be rare so that the registers go to
            // the rest of the pass.
            if (unlikely(b == 0)) {
                join(balanceBytes, at, levelCounts);
            }
        };
        // Bitmaps of Words words, 1, 2 or 4, are read whole, each word at
        // a fixed place: no counter of members seen nor of words. Words
        // 0 takes bitmaps of any length.
        if constexpr (Words > 0) {
            LaneWalk::visitWords(words, visit, std::make_index_sequence<Words>());
        } else {
            LaneWalk::visitMembers(words, terms, visit);
        }
        sum += sum;
        magnitude += magnitude;
        return {sum, bound * (Signed ? magnitude : sum)};
    }

    // The balance at at * Lanes bytes from laneBalances left 0 in the pass
    // of the level whose counts are at levelCounts. Its index and window are
    // found from its place, so that the pass need not keep them, nor the
    // balance's address apart from the loads and stores that use it.
    void join(const char* laneBalances, std::size_t at, const char* levelCounts) {
        const auto* const balance =
            reinterpret_cast<const std::int32_t*>(laneBalances + at * Lanes);
        const auto place = static_cast<std::size_t>(balance - balances_.get());
        const std::size_t f = place / Lanes;
        const std::size_t lane = place % Lanes;
        // From the window's count in a cell to its stamp.
        const std::size_t linkedOffset =
            offsetof(GroupCell, linked) + lane * (sizeof(std::uint32_t) - sizeof(Count));
        std::uint32_t linked;
        std::memcpy(&linked, levelCounts + indexCells_[f] + linkedOffset, sizeof linked);
        BalanceStamps& stamps = balanceStamps_[f];
        joins_[joinCount_++] = {static_cast<int>(f), stamps.linked[lane], stamps.order[lane]};
        stamps.linked[lane] = clock_;
        stamps.order[lane] = ~linked;
    }

    // The row's passes are final.
    void keepPasses() {
        joinCount_ = 0;
    }

    // Takes back the passes of the levels low to high, made with sign, and
    // the stamps they wrote.
    void undoPasses(int lane, int low, int high, int sign) {
        for (int level = low; level <= high; ++level) {
            forPresent(lane, level,
                       [&](int f) { balance(f, lane) -= sign * count(f, level, lane); });
        }
        while (joinCount_ > 0) {
            const Join& join = joins_[--joinCount_];
            balanceStamps_[join.f].linked[lane] = join.linked;
            balanceStamps_[join.f].order[lane] = join.order;
        }
    }

    // The levels of windows 0 to lanes - 1 of a certified row; Signed and
    // Words as in pass.
    template <bool Signed, int Words>
    VELMANE_CORE_INLINE void laneLevels(const float* const* w, const Estimate* estimates,
                                        std::int32_t* out, int lanes) {
        for (int lane = 0; lane < lanes; ++lane) {
            out[lane] = medianLevel<Signed, Words>(lane, w, estimates[lane]);
        }
    }

    // The level written for window lane, whose centre weights are w[lane],
    // given the estimate of its balance; moves its split to where the
    // balance of weights changes sign. A window whose counted pixels all
    // have weight 0 writes the lowest level they hold, where the walk would
    // end at level 0 (a level no pixel of it need hold); its split stays
    // where the walk left it. With finite weights every sum of such a
    // window is 0 and the walk ends at level 0; a window that holds level 0
    // writes it anyway.
    template <bool Signed, int Words>
    VELMANE_CORE_INLINE int medianLevel(int lane, const float* const* w, Estimate balance) {
        const int walked = walkedLevel<Signed, Words>(lane, w, balance);
        return walked == 0 && levelEmpty(lane, 0) ? weightlessOr(lane, w[lane], walked) : walked;
    }

    // The lowest level window lane holds if every pixel it counts has
    // weight 0 in w, walked otherwise.
    int weightlessOr(int lane, const float* w, int walked) const {
        const int floor = zeroWeightFloor(lane, w);
        return floor >= 0 ? floor : walked;
    }

    // The level the walk of the split writes for window lane. The walk
    // starts from the balance's loose estimate; where that leaves a sign
    // undecided the walk is taken back and made again from the tight
    // estimate, and where that does not decide either the row is redone
    // exactly.
    template <bool Signed, int Words>
    VELMANE_CORE_INLINE int walkedLevel(int lane, const float* const* w, Estimate balance) {
        if (unlikely(split_[lane] < 0)) {
            // The first row of a column: a window without weight below the
            // split starts at level 0, whose pass does not depend on sums.
            if (!balance.decided()) {
                return retriedLevel<Signed, Words>(lane, w);
            }
            if (!balance.negative()) {
                const float* laneWeights = w[lane];
                const LaneWalk& walk = laneWalks_[lane];
                pass<Signed, 2, Words>(walk, walk.counts, walk.present, walk.terms(0), laneWeights);
                keepPasses();
                split_[lane] = 0;
                Estimate estimates[Lanes];
                balanceEstimates(w, estimates);
                balance = estimates[lane];
            }
        }
        const int walked = walkFrom<Signed, Words>(lane, w[lane], balance);
        return walked != undecidedWalk ? walked : retriedLevel<Signed, Words>(lane, w);
    }

    // What a walk returns when a bound leaves a sign undecided; the walk's
    // passes are then taken back.
    static constexpr int undecidedWalk = -1;

    // Up while the balance is certainly negative, down while it is
    // certainly not: the level written, or undecidedWalk.
    template <bool Signed, int Words>
    VELMANE_CORE_INLINE int walkFrom(int lane, const float* w, const Estimate& balance) {
        if (balance.negative()) {
            return moveUp<Signed, Words>(lane, w, balance);
        }
        if (balance.nonNegative()) {
            return moveDown<Signed, Words>(lane, w, balance);
        }
        return undecidedWalk;
    }

    // The walk made again from the tight estimate of the balance, or the
    // exact path where that does not decide. Rare, so kept apart from the
    // walk that calls it.
    template <bool Signed, int Words>
    int retriedLevel(int lane, const float* const* w) {
        ++retriedRows_;
        Estimate estimates[Lanes];
        tightBalanceEstimates(w, estimates);
        const Estimate balance = estimates[lane];
        if (split_[lane] < 0) {
            if (!balance.decided()) {
                return exactMedianLevel(lane, w[lane]);
            }
            if (!balance.negative()) {
                // As in walkedLevel: level 0 joins the lower side, and the
                // walk starts from the balance after it.
                return walkedLevel<Signed, Words>(lane, w, balance);
            }
        }
        const int walked = walkFrom<Signed, Words>(lane, w[lane], balance);
        return walked != undecidedWalk ? walked : exactMedianLevel(lane, w[lane]);
    }

    // Moves the split up while the balance is certainly negative; Signed
    // and Words as in pass. The level written is the split's. The walk
    // steps through the levels by their place in the member counts, Lanes
    // per level; a level's bitmap words lie Words times as far into the
    // bitmaps, so that one index serves both.
    template <bool Signed, int Words>
    VELMANE_CORE_INLINE int moveUp(int lane, const float* w, Estimate balance) {
        const LaneWalk walk = laneWalks_[lane];
        const int from = split_[lane] + 1;
        constexpr std::size_t end = static_cast<std::size_t>(topLevel + 1) * Lanes;
        std::size_t place = static_cast<std::size_t>(from) * Lanes;
        const char* levelCounts = walk.counts + static_cast<std::size_t>(from) * sizeof(GroupCell);
        for (; place < end; place += Lanes, levelCounts += sizeof(GroupCell)) {
            const int terms = walk.members[place];
            if (terms == 0) {
                continue;  // adds an exact 0: the balance stays as it is
            }
            balance = balance.then(
                1.0, pass<Signed, 2, Words>(walk, levelCounts,
                                            walk.template levelWords<Words>(place), terms, w));
            if (balance.negative()) {
                continue;
            }
            if (!balance.nonNegative()) {
                // The split where the walk began is read again, so that it
                // does not live through the walk.
                undoPasses(lane, split_[lane] + 1, static_cast<int>(place / Lanes), 2);
                return undecidedWalk;
            }
            break;
        }
        const int level = static_cast<int>(std::min(place, end - Lanes) / Lanes);
        keepPasses();
        split_[lane] = level;
        return level;
    }

    // Moves the split down while the balance is certainly not negative.
    // The level written is the one above the split where the balance
    // turns negative, and level 0 where it never does.
    template <bool Signed, int Words>
    VELMANE_CORE_INLINE int moveDown(int lane, const float* w, Estimate balance) {
        const LaneWalk walk = laneWalks_[lane];
        const int from = split_[lane];
        std::size_t place = static_cast<std::size_t>(from) * Lanes;
        const char* levelCounts = walk.counts + static_cast<std::size_t>(from) * sizeof(GroupCell);
        for (; place > 0; place -= Lanes, levelCounts -= sizeof(GroupCell)) {
            const int terms = walk.members[place];
            if (terms == 0) {
                continue;
            }
            balance = balance.then(
                -1.0, pass<Signed, -2, Words>(walk, levelCounts,
                                              walk.template levelWords<Words>(place), terms, w));
            if (balance.nonNegative()) {
                continue;
            }
            const int level = static_cast<int>(place / Lanes);
            if (!balance.negative()) {
                undoPasses(lane, level, split_[lane], -2);
                return undecidedWalk;
            }
            keepPasses();
            split_[lane] = level - 1;
            return level;
        }
        keepPasses();
        split_[lane] = 0;
        return 0;
    }

    void changeBalance(int lane, int f, int d, std::uint32_t levelStamp) {
        std::int32_t& b = balance(f, lane);
        if (b == 0) {
            balanceStamps_[f].linked[lane] = clock_;
            balanceStamps_[f].order[lane] = ~levelStamp;
        }
        b += d;
    }

    // Renumbers the stamps of the balances not 0 from 1, equal stamps
    // alike, in their order.
    void renumberStamps() {
        std::vector<std::pair<std::uint32_t, std::uint32_t*>> stamps;
        for (int f = 0; f < nF_; ++f) {
            for (int lane = 0; lane < Lanes; ++lane) {
                if (balance(f, lane) != 0) {
                    stamps.emplace_back(balanceStamps_[f].linked[lane],
                                        &balanceStamps_[f].linked[lane]);
                }
            }
        }
        std::sort(stamps.begin(), stamps.end());
        std::uint32_t next = 0;
        for (std::size_t j = 0; j < stamps.size(); ++j) {
            next += j == 0 || stamps[j].first != stamps[j - 1].first ? 1 : 0;
            *stamps[j].second = next;
        }
        clock_ = next;
    }

    // ---- The exact path: the defined row step, sum by sum.

    // The defined balance walk: index 0, then the indices whose balance is
    // not 0 by decreasing stamp.
    float exactBalance(int lane, const float* w) {
        walk_.clear();
        for (int f = 1; f < nF_; ++f) {
            if (balance(f, lane) != 0) {
                walk_.push_back(f);
            }
        }
        const auto stamp = [this, lane](int f) {
            return std::make_pair(balanceStamps_[f].linked[lane], balanceStamps_[f].order[lane]);
        };
        std::sort(walk_.begin(), walk_.end(), [&](int a, int b) { return stamp(a) > stamp(b); });
        float sum = addTerm(0.0f, balance(0, lane), w[0]);
        for (int f : walk_) {
            sum = addTerm(sum, balance(f, lane), w[f]);
        }
        return sum;
    }

    // The defined pass of a level: its walk is index 0, then the indices
    // present by decreasing stamp.
    float exactPass(int lane, int level, const float* w, int sign) {
        walk_.clear();
        forPresent(lane, level, [this](int f) {
            if (f != 0) {
                walk_.push_back(f);
            }
        });
        std::sort(walk_.begin(), walk_.end(),
                  [&](int a, int b) { return linked(a, level, lane) > linked(b, level, lane); });
        ++clock_;
        const int headCount = count(0, level, lane);
        float levelSum = addTerm(0.0f, 2.0 * headCount, w[0]);
        if (headCount != 0) {
            changeBalance(lane, 0, sign * headCount, linked(0, level, lane));
        }
        for (int f : walk_) {
            const int k = count(f, level, lane);
            levelSum = addTerm(levelSum, 2.0 * k, w[f]);
            changeBalance(lane, f, sign * k, linked(f, level, lane));
        }
        return levelSum;
    }

    int exactMedianLevel(int lane, const float* w) {
        ++exactRows_;
        int& split = split_[lane];
        float weighted = exactBalance(lane, w);
        if (split < 0 && !(weighted < 0)) {
            exactPass(lane, 0, w, 2);
            split = 0;
            weighted = exactBalance(lane, w);
        }
        if (weighted >= 0) {
            while (split > 0) {
                const float levelSum = exactPass(lane, split, w, -2);
                --split;
                weighted = static_cast<float>(static_cast<double>(weighted) - levelSum);
                if (!(weighted >= 0)) {
                    break;
                }
            }
        } else if (weighted < 0) {
            while (split < topLevel) {
                const float levelSum = exactPass(lane, split + 1, w, 2);
                ++split;
                weighted = static_cast<float>(static_cast<double>(weighted) + levelSum);
                if (!(weighted < 0)) {
                    break;
                }
            }
        }
        return weighted < 0 ? std::min(split + 1, topLevel) : split;
    }

    int nF_;
    int slots_;
    int blocks_;
    int words_;
    int wordShift_;
    // Only the cells of (level, index) pairs the pixels hold are ever
    // written, and those are cleared again when a group ends. Laid out band
    // by band (layOutCells): index f's cell of level v at indexCells_[f] +
    // v * sizeof(GroupCell) bytes.
    ZeroedTable<GroupCell> cells_;
    std::unique_ptr<std::uint32_t[]> indexCells_;
    // The byte offset of the cell of every pixel code of the band, so that
    // a pixel's cell is one look-up when its row enters the windows. Only
    // the codes of the band's level ranges are written, so the table takes
    // memory for those alone, each entry a twelfth of a cell.
    ZeroedTable<std::uint32_t> codeCells_;
    // Each index's lowest and highest level in the band being laid out.
    std::vector<std::uint8_t> lowest_;
    std::vector<std::uint8_t> highest_;
    // One bit per (level, index, window) whose count is not 0.
    std::unique_ptr<std::uint64_t[]> present_;
    // The balance of index f in window lane at f * Lanes + lane.
    std::unique_ptr<std::int32_t[]> balances_;
    std::unique_ptr<BalanceStamps[]> balanceStamps_;
    // The group's pixel count of every block of guide indices.
    std::unique_ptr<std::int32_t[]> blockCounts_;
    // Every window's number of indices present at every level: empty levels
    // are passed without a look at their bitmaps, and a walk of a level
    // knows its length.
    std::unique_ptr<std::int32_t[]> levelMembers_;
    // The passes of one row's walk all move the split one way, so a balance
    // they change moves away from 0 once it has left it: an index joins at
    // most once per walk, and nF entries hold the log.
    std::vector<Join> joins_;
    std::size_t joinCount_ = 0;
    // passBound(terms) for 0 to nF terms, so that a pass reads its bound.
    std::vector<double> passBounds_;
    // Which windows hold each column of the group, -1 for those that do.
    std::vector<std::int32_t> laneMasks_;
    // The offsets of the pixels of the row being added or removed: found
    // anew for each, in fewer instructions than the updates would take to
    // find them, and without the memory a ring of them would take.
    std::vector<PixelOffsets> placed_;
    int first_ = 0;
    int width_ = 0;
    // Each window's number of columns, and the number of rows the windows
    // hold: their product bounds the window's pixel count.
    double widths_[Lanes] = {};
    int heldRows_ = 0;
    std::vector<int> walk_;
    // Each window's walk of its split, fixed for the group's life.
    LaneWalk laneWalks_[Lanes];
    std::int32_t split_[Lanes];
    // Stamps only need to grow within a window, so each clock ticks for
    // every pixel of the group. The level clock ticks once per pixel added,
    // fewer than 2^32 in one group.
    std::uint32_t levelClock_ = 0;
    std::uint32_t clock_ = 0;
    std::int64_t exactRows_ = 0;
    std::int64_t retriedRows_ = 0;
    std::uint32_t clockLimit_ = clockLimit;
    std::int64_t renumberings_ = 0;
    // Whether the weights in use can be below 0.
    bool signedWeights_ = true;
};

// Every term of the dense balance sum passes through at most this many float
// roundings: conversion, product, one addition per block summed into its
// accumulator and two to join the four accumulators.
inline int denseRoundings(int blocks) {
    return blocks + 4;
}

// The share of a sum of the terms' magnitudes that bounds the distance of
// the dense sum over used blocks of nF indices to the defined sum: the
// defined sum's roundings and the dense sum's own.
inline double denseShare(int used, int nF) {
    return roundingGamma(std::min(nF, used * slotBlock), stepRoundoff) +
           roundingGamma(denseRoundings(used), floatRoundoff);
}

#if defined(__SSE2__) && !defined(VELMANE_PORTABLE_CORE)

// Sixteen counts at a time, narrowed to bytes: counts are never below 0, and
// signed saturation keeps every count that is not 0 above 0.
template <int Lanes>
inline std::uint64_t WindowGroup<Lanes>::heldBlocks(int chunk) const {
    std::uint64_t held = 0;
    const __m128i* const counts = reinterpret_cast<const __m128i*>(blockCounts_.get() + chunk);
    for (int j = 0; j < 4; ++j) {
        const __m128i* const at = counts + 4 * j;
        const __m128i low = _mm_packs_epi32(_mm_loadu_si128(at), _mm_loadu_si128(at + 1));
        const __m128i high = _mm_packs_epi32(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3));
        const int empty =
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(low, high), _mm_setzero_si128()));
        held |= static_cast<std::uint64_t>(~empty & 0xFFFF) << (16 * j);
    }
    return held;
}

#else

template <int Lanes>
inline std::uint64_t WindowGroup<Lanes>::heldBlocks(int chunk) const {
    std::uint64_t held = 0;
    for (int j = 0; j < 64; ++j) {
        held |= static_cast<std::uint64_t>(blockCounts_[chunk + j] != 0 ? 1 : 0) << j;
    }
    return held;
}

#endif

// The windows' balance sums in one vector per guide index, over the blocks
// of indices the group holds; each window's weights come from its own
// centre's row, turned by a transpose of four slots of the rows. Each of
// the four slots of a block has its own accumulators, named rather than in
// arrays so that they stay in registers.
template <int Lanes>
template <bool Magnitudes>
inline int WindowGroup<Lanes>::denseSums(const float* const* w, float* sums,
                                         float* magnitudes) const {
    Floats sum0 = Vectors::zeroFloats();
    Floats sum1 = Vectors::zeroFloats();
    Floats sum2 = Vectors::zeroFloats();
    Floats sum3 = Vectors::zeroFloats();
    Floats size0 = Vectors::zeroFloats();
    Floats size1 = Vectors::zeroFloats();
    Floats size2 = Vectors::zeroFloats();
    Floats size3 = Vectors::zeroFloats();
    int used = 0;
    for (int chunk = 0; chunk < blocks_; chunk += 64) {
        const float* rows[Lanes];
        for (int lane = 0; lane < Lanes; ++lane) {
            rows[lane] = w[lane] + chunk * slotBlock;
        }
        // In one register, where the compiler would add the chunk's place
        // to the table's at every block.
        const char* chunkBalances = reinterpret_cast<const char*>(
            balances_.get() + static_cast<std::size_t>(chunk) * slotBlock * Lanes);
        keepInRegister(chunkBalances);
        for (std::uint64_t held = heldBlocks(chunk); held != 0; held &= held - 1) {
            // The block's place in a row of weights, in bytes, kept whole:
            // its balances lie Lanes times as far, a scaled index.
            std::size_t offset =
                static_cast<std::size_t>(__builtin_ctzll(held)) * (slotBlock * sizeof(float));
            keepInRegister(offset);
            Floats r0;
            Floats r1;
            Floats r2;
            Floats r3;
            Vectors::slotWeights(rows, offset, r0, r1, r2, r3);
            const auto* const b =
                reinterpret_cast<const std::int32_t*>(chunkBalances + offset * Lanes);
            const Floats t0 = Vectors::multiply(Vectors::toFloats(Vectors::load(b)), r0);
            const Floats t1 = Vectors::multiply(Vectors::toFloats(Vectors::load(b + Lanes)), r1);
            const Floats t2 =
                Vectors::multiply(Vectors::toFloats(Vectors::load(b + 2 * Lanes)), r2);
            const Floats t3 =
                Vectors::multiply(Vectors::toFloats(Vectors::load(b + 3 * Lanes)), r3);
            sum0 = Vectors::add(sum0, t0);
            sum1 = Vectors::add(sum1, t1);
            sum2 = Vectors::add(sum2, t2);
            sum3 = Vectors::add(sum3, t3);
            if (Magnitudes) {
                size0 = Vectors::add(size0, Vectors::magnitude(t0));
                size1 = Vectors::add(size1, Vectors::magnitude(t1));
                size2 = Vectors::add(size2, Vectors::magnitude(t2));
                size3 = Vectors::add(size3, Vectors::magnitude(t3));
            }
            ++used;
        }
    }
    Vectors::store(sums, Vectors::add(Vectors::add(sum0, sum1), Vectors::add(sum2, sum3)));
    if (Magnitudes) {
        Vectors::store(magnitudes,
                       Vectors::add(Vectors::add(size0, size1), Vectors::add(size2, size3)));
    }
    return used;
}

// A window's balance is the sum of b w over its indices, b the index's
// pixels on the lower side less those on the upper, so the sum of the
// terms' magnitudes is at most the window's pixel count times its centre's
// largest weight magnitude: a bound without a sum of its own, and exact
// but for the roundings of its two products in double, which the slack of
// roundingGamma covers.
template <int Lanes>
inline void WindowGroup<Lanes>::balanceEstimates(const float* const* w, Estimate* estimates) const {
    float sums[Lanes];
    const int used = denseSums<false>(w, sums, nullptr);
    const double share = denseShare(used, nF_) * heldRows_;
    // Unrolled: a loop of eight takes half as many instructions again.
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
    for (int lane = 0; lane < Lanes; ++lane) {
        const double magnitude = widths_[lane] * SlotWeights::largestMagnitude(w[lane]);
        estimates[lane] = {sums[lane], share * magnitude};
    }
}

// The sum of magnitudes formed in float lies within own times itself of
// the exact one, which it then bounds once divided by 1 - own.
template <int Lanes>
inline void WindowGroup<Lanes>::tightBalanceEstimates(const float* const* w,
                                                      Estimate* estimates) const {
    float sums[Lanes];
    float magnitudes[Lanes];
    const int used = denseSums<true>(w, sums, magnitudes);
    const double own = roundingGamma(denseRoundings(used), floatRoundoff);
    const double share = denseShare(used, nF_) / (1.0 - own);
    for (int lane = 0; lane < Lanes; ++lane) {
        estimates[lane] = {sums[lane], share * magnitudes[lane]};
    }
}

// A pixel updates the windows of the group at once: each lane of a vector is
// one window, and the lanes of the windows that do not hold the pixel's
// column change by 0. Stamps are blended in, so no branch depends on the
// pixels.
template <int Lanes>
template <int change, typename Pixel>
void WindowGroup<Lanes>::updatePixels(const Pixel* row) {
    const UpdateView view = updateView();
    const std::int32_t* const masks = laneMasks_.data();
    // The clocks in every lane, so that a stamp needs no broadcast; they
    // wrap as the unsigned clocks would.
    const Ints tick = Vectors::broadcast(1);
    const Ints splits = Vectors::load(split_);
    const Ints sides = change > 0 ? splits : Vectors::add(splits, tick);
    Ints levelClock = Vectors::broadcast(static_cast<std::int32_t>(levelClock_));
    Ints clock = Vectors::broadcast(static_cast<std::int32_t>(clock_));
    const Pixel* const end = row + width_;
    const std::int32_t* columnMask = masks;
    for (const Pixel* pixel = row; pixel != end; ++pixel, columnMask += Lanes) {
        if (skipped(*pixel)) {
            continue;
        }
        const PixelPlaces at = view.places(*pixel);
        const Ints held = Vectors::load(columnMask);
        const Ints changed = view.template changeCounts<change>(at, held);
        if (change > 0) {
            levelClock = Vectors::add(levelClock, tick);
            blendStamps(at.cell->linked, changed, levelClock);
            Vectors::setBits(at.words, changed, at.bit);
        } else {
            Vectors::clearBits(at.words, changed, at.bit);
        }
        clock = Vectors::add(clock, tick);
        blendStamps(at.stamps, view.template changeBalances<change>(at, held, sides), clock);
    }
    std::int32_t lanes[Lanes];
    Vectors::store(lanes, levelClock);
    levelClock_ = static_cast<std::uint32_t>(lanes[0]);
    Vectors::store(lanes, clock);
    clock_ = static_cast<std::uint32_t>(lanes[0]);
}

// The coded pixels of the rows a group of windows holds, one row per ring
// entry: each row is coded once when it enters the windows and read again
// when it leaves them.
class CodeRing {
public:
    void reset(int rowCount, int first, int last) {
        rowCount_ = rowCount;
        first_ = first;
        width_ = last - first + 1;
        pixels_.resize(static_cast<std::size_t>(rowCount_) * static_cast<std::size_t>(width_));
    }

    // Codes a row, its cells where places puts them.
    void code(const SweepImages& images, int row, const CellPlaces& places) {
        const std::int32_t* levels = images.levels.ptr<std::int32_t>(row) + first_;
        const std::int32_t* guide = images.guide.ptr<std::int32_t>(row) + first_;
        const std::uint8_t* mask = images.mask.ptr<std::uint8_t>(row) + first_;
        CodedPixel* pixels = rowPixels(row);
        // A local bound: the stores through pixels could alias width_.
        const int width = width_;
        for (int i = 0; i < width; ++i) {
            if (mask[i] != 0) {
                const PixelCode code = pixelCode(levels[i], guide[i]);
                pixels[i] = {code, places.at(code)};
            } else {
                pixels[i] = skippedCodedPixel;
            }
        }
    }

    // Asks for the group's columns of the maps' row that is coded a few rows
    // after row, where the picture has one.
    VELMANE_CORE_INLINE void prefetchAhead(const SweepImages& images, int row) const {
        // Two rows: a window's step down takes thousands of cycles, the first
        // rows enter one after another.
        const int ahead = row + 2;
        if (ahead < images.levels.rows) {
            prefetchSpan(images.levels.ptr<std::int32_t>(ahead) + first_, width_);
            prefetchSpan(images.guide.ptr<std::int32_t>(ahead) + first_, width_);
            prefetchSpan(images.mask.ptr<std::uint8_t>(ahead) + first_, width_);
        }
    }

    // The pixels of a row, indexed from image column 0.
    const CodedPixel* operator[](int row) const { return rowPixels(row) - first_; }

private:
    CodedPixel* rowPixels(int row) const {
        return const_cast<CodedPixel*>(pixels_.data()) +
               static_cast<std::size_t>(row % rowCount_) * static_cast<std::size_t>(width_);
    }

    int rowCount_ = 1;
    int first_ = 0;
    int width_ = 0;
    std::vector<CodedPixel> pixels_;
};

// The most coded pixels a group's ring keeps (4 MiB).
inline constexpr std::int64_t maxRingCodes = (std::int64_t(1) << 22) / sizeof(CodedPixel);

// Sweeps the columns of a band in groups of adjacent columns, one window
// each; the windows of a group slide down together, row by row. Every
// column's result is that of a sweep of the column alone. At the end of a
// group only the pixels still in its windows are cleared.
class BandSweep {
public:
    explicit BandSweep(int nF) : nF_(nF) {}

    // Writes the weighted median of every window centred in the columns
    // first to last - 1.
    void sweep(const SweepImages& images, const SlotWeights* weights, int radius, int first,
               int last) {
#if VELMANE_CORE_TARGETS
        const CoreWidth width = coreWidth();
        if (width != CoreWidth::baseline) {
            if (countsFit<wideGroupLanes>(images.levels.rows, images.levels.cols, radius)) {
                sweepWide(laidOutGroup(wide_, images, radius, first, last), width, images, *weights,
                          radius, first, last);
            } else {
                sweepWide(laidOutGroup(narrow_, images, radius, first, last), width, images,
                          *weights, radius, first, last);
            }
            return;
        }
#endif
        WindowGroup<groupLanes>& group = laidOutGroup(narrow_, images, radius, first, last);
        for (int x = first; x < last; x += groupLanes) {
            sweepGroup(group, images, *weights, radius, x, std::min(groupLanes, last - x));
        }
    }

    // The number of rows that took the exact path so far.
    std::int64_t exactRows() const {
        return (narrow_ ? narrow_->exactRows() : 0) + (wide_ ? wide_->exactRows() : 0);
    }

    // The number of rows walked again with the tight bound of their balance.
    std::int64_t retriedRows() const {
        return (narrow_ ? narrow_->retriedRows() : 0) + (wide_ ? wide_->retriedRows() : 0);
    }

    // The stamp clock's limit, and how often the stamps were renumbered.
    void setClockLimit(std::uint32_t limit) {
        clockLimit_ = limit;
        if (narrow_) {
            narrow_->setClockLimit(limit);
        }
        if (wide_) {
            wide_->setClockLimit(limit);
        }
    }
    std::int64_t renumberings() const {
        return (narrow_ ? narrow_->renumberings() : 0) + (wide_ ? wide_->renumberings() : 0);
    }

private:
    // The group of Lanes windows, made when a sweep first needs it: a
    // thread sweeps with one width, and the tables are large.
    template <int Lanes>
    WindowGroup<Lanes>& groupOf(std::unique_ptr<WindowGroup<Lanes>>& group) {
        if (!group) {
            group = std::make_unique<WindowGroup<Lanes>>(nF_);
            group->setClockLimit(clockLimit_);
        }
        return *group;
    }

    // The group, with the cells of every pixel the windows centred in the
    // columns first to last - 1 hold laid out and claimed.
    template <int Lanes>
    WindowGroup<Lanes>& laidOutGroup(std::unique_ptr<WindowGroup<Lanes>>& group,
                                     const SweepImages& images, int radius, int first, int last) {
        WindowGroup<Lanes>& laidOut = groupOf(group);
        const int cols = images.levels.cols;
        laidOut.layOutCells(images, windowColumns(first, radius, cols).c0,
                            windowColumns(last - 1, radius, cols).c1);
        return laidOut;
    }

#if VELMANE_CORE_TARGETS
    // The groups of a band in the AVX2 or AVX-512 version.
    template <int Lanes>
    void sweepWide(WindowGroup<Lanes>& group, CoreWidth width, const SweepImages& images,
                   const SlotWeights& weights, int radius, int first, int last) {
        for (int x = first; x < last; x += Lanes) {
            const int lanes = std::min(Lanes, last - x);
            if (width == CoreWidth::avx512) {
                sweepGroupAvx512(group, images, weights, radius, x, lanes);
            } else {
                sweepGroupAvx2(group, images, weights, radius, x, lanes);
            }
        }
    }

    // sweepGroup with everything it calls compiled for the wider sets.
    template <int Lanes>
    __attribute__((target("avx2,bmi,bmi2,popcnt"))) void sweepGroupAvx2(WindowGroup<Lanes>& group,
                                                                        const SweepImages& images,
                                                                        const SlotWeights& weights,
                                                                        int radius, int x0,
                                                                        int lanes) {
        sweepGroup(group, images, weights, radius, x0, lanes);
    }
    template <int Lanes>
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,bmi,bmi2,popcnt"))) void
    sweepGroupAvx512(WindowGroup<Lanes>& group, const SweepImages& images,
                     const SlotWeights& weights, int radius, int x0, int lanes) {
        sweepGroup(group, images, weights, radius, x0, lanes);
    }
#endif

    template <int Lanes>
    VELMANE_CORE_INLINE void sweepGroup(WindowGroup<Lanes>& group, const SweepImages& images,
                                        const SlotWeights& weights, int radius, int x0, int lanes) {
        const int rows = images.levels.rows;
        const int cols = images.levels.cols;
        ColumnSpan spans[Lanes];
        for (int lane = 0; lane < lanes; ++lane) {
            spans[lane] = windowColumns(x0 + lane, radius, cols);
        }
        group.start(spans, lanes, weights.hasNegativeWeights());
        // The windows hold 2 radius + 1 rows, and the row that enters is
        // coded before the row that leaves is read for the last time.
        const int ringRows = static_cast<int>(std::min<std::int64_t>(rows, 2LL * radius + 2));
        // Windows near the picture's size would keep codes of most of the
        // picture per thread: their rows are coded again when they leave.
        const int width = spans[lanes - 1].c1 - spans[0].c0 + 1;
        const bool recode = static_cast<std::int64_t>(ringRows) * width > maxRingCodes;
        ring_.reset(recode ? 1 : ringRows, spans[0].c0, spans[lanes - 1].c1);
        const bool certified = weights.certified();
        const CellPlaces places = group.cellPlaces();

        // The maps' rows lie a page or more apart, where the processor's own
        // prefetchers stop: each row coded is asked for before it is needed.
        const auto enter = [&](int row) VELMANE_CORE_LAMBDA {
            ring_.prefetchAhead(images, row);
            ring_.code(images, row, places);
            group.addPixels(ring_[row]);
        };
        const auto median = [&](int y) VELMANE_CORE_LAMBDA {
            const std::int32_t* centres = images.guide.ptr<std::int32_t>(y) + x0;
            std::int32_t* out = images.result.ptr<std::int32_t>(y) + x0;
            // Windows beyond the group's columns read the first one's
            // weights; their result is not written.
            const float* w[Lanes];
            for (int lane = 0; lane < lanes; ++lane) {
                w[lane] = weights.row(centres[lane]);
            }
            std::fill(w + lanes, w + Lanes, w[0]);
            group.keepClock();
            if (!certified) {
                for (int lane = 0; lane < lanes; ++lane) {
                    out[lane] = group.uncertifiedLevel(lane, w[lane]);
                }
                return;
            }
            Estimate estimates[Lanes];
            group.balanceEstimates(w, estimates);
            group.medianLevels(w, estimates, out, lanes);
        };
        const auto codes = [&](int row) VELMANE_CORE_LAMBDA {
            if (recode) {
                ring_.prefetchAhead(images, row);
                ring_.code(images, row, places);
            }
            return ring_[row];
        };
        const auto leave = [&](int row) VELMANE_CORE_LAMBDA { group.removePixels(codes(row)); };
        slideDown(rows, radius, enter, median, leave);
        for (int row = std::max(0, rows - radius); row < rows; ++row) {
            group.forgetPixels(codes(row));
        }
    }

    int nF_;
    std::uint32_t clockLimit_ = clockLimit;
    std::unique_ptr<WindowGroup<groupLanes>> narrow_;
    std::unique_ptr<WindowGroup<wideGroupLanes>> wide_;
    CodeRing ring_;
};

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_WEIGHTED_CORE_HPP_INCLUDED
