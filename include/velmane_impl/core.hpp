// Median core: the weighted median of every window of a level map, found by
// a joint histogram of (level, guide index) that slides down each column.
//
// The first build of this core defines its output bit for bit: every float
// sum is formed in walk order (a chain from guide index 0, then from the most
// recently linked member) with fixed rounding points. Two paths give that
// output (weighted_core.hpp):
//
//   fast path   each sum is formed in any order (dense SIMD in float, double
//               over bitmaps of the indices present) with a rigorous bound
//               on its distance to the defined float sum: gamma(n) times the
//               sum of the terms' magnitudes, plus the fast sum's own error,
//               carried along the walk of the split.
//   exact path  a row whose sign of some sum lies within its bound is taken
//               back and redone as defined: the walk orders are rebuilt from
//               the stamps written whenever a count or balance leaves 0.
//
// The output cannot change: a row's outcome (the level written, the split
// and balances carried on, which indices link and in which order) follows
// from the signs of its sums alone, and the fast path acts only on signs the
// bound proves equal to the defined ones. About one row in 5,000 of a
// photograph takes the exact path; a table with non-finite weights or
// weights above 2^92 takes it for every row. A table of ones is counted by
// the constant-time path of unweighted_core.hpp, which gives the same levels.
#ifndef VELMANE_IMPL_CORE_HPP_INCLUDED
#define VELMANE_IMPL_CORE_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/sweep.hpp"
#include "velmane_impl/threads.hpp"
#include "velmane_impl/types.hpp"
#include "velmane_impl/unweighted_core.hpp"
#include "velmane_impl/weighted_core.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmane {

namespace detail {

// ---- Checks of a level map call.

// The pixel codes hold a guide index in 24 bits; the working tables of so
// many indices would not fit in memory long before.
inline constexpr int maxGuideIndices = 65535;
// The rounding bounds of the weighted core count at most one term per guide
// index, and four more for the tree of the dense sum.
static_assert(gammaBoundHolds(maxGuideIndices + 4, stepRoundoff),
              "the weighted core's rounding bounds must hold for every guide index count");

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

// Sweeps the columns of every map, cut into bands that are shared among the
// threads, each thread with a sweep state of its own. Every column is swept
// on its own, so the result does not depend on how the columns are shared.
inline void sweepBands(const WeightedColumns& core, const std::vector<cv::Mat>& maps,
                       const cv::Mat& indices, const cv::Mat& counted, const FilterOptions& options,
                       std::vector<cv::Mat>& results) {
    const int cols = maps[0].cols;
    const int threads = threadCount(options);
    const std::vector<Band> bands =
        narrowingBands(static_cast<int>(maps.size()), cols, threads, sweepGroupColumns(), cols);
    shareItems(
        static_cast<int>(bands.size()), threads, [&core] { return core.makeSweep(); },
        [&](int item, BandSweep& sweep) {
            const Band& band = bands[item];
            core.sweep(sweep, maps[band.map], indices, counted, results[band.map], options.radius,
                       band.first, band.last);
        });
}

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
        sweepBands(WeightedColumns(W, nF), maps, indices,
                   countedMask(mask, maps[0].rows, maps[0].cols), options, results);
    }
    return results;
}

}  // namespace detail

// The mask is taken by value, as the declaration in <Velmane> has it.
// NOLINTBEGIN(performance-unnecessary-value-param)
inline cv::Mat filterLevels(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                            cv::Mat mask, const FilterOptions& options) {
    detail::checkLevelMaps(I, F, W, nF, mask, options);
    return detail::filterLevelMaps({I}, F, W, nF, mask,
                                   detail::boundedOptions(options, I.rows, I.cols))
        .front();
}
// NOLINTEND(performance-unnecessary-value-param)

inline cv::Mat filterLevels(const cv::Mat& I, const cv::Mat& F, const WeightTable& W, int nF,
                            cv::Mat mask) {
    return filterLevels(I, F, W, nF, std::move(mask), FilterOptions());
}

}  // namespace velmane

#endif  // VELMANE_IMPL_CORE_HPP_INCLUDED
