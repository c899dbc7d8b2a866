// Guide indexing and weights: turns an 8-bit guide into a guide index map
// (gray levels for one channel, colour clusters for three) and fills the
// weight table of the selected kind.
#ifndef VELMANE_IMPL_GUIDE_HPP_INCLUDED
#define VELMANE_IMPL_GUIDE_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/clustering.hpp"
#include "velmane_impl/sweep.hpp"
#include "velmane_impl/threads.hpp"
#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmane {
namespace detail {

// The largest number of colour clusters a guide is reduced to.
inline constexpr int maxClusters = 256;

enum Kind { kindExp = 0, kindIv1 = 1, kindIv2 = 2, kindCos = 3, kindJac = 4, kindOff = 5 };

// The position of name in kindNames, compared byte for byte; any other name
// selects "exp".
inline int kindNumber(const std::string& name) {
    const int position = positionOfName(kindNames, name);
    return position < 0 ? kindExp : position;
}

// A weight kind as a call received it: its number (-1 for a WeightKind
// outside the enumeration) and whether it came as a name, which may have
// been an unknown one acting as "exp".
struct KindChoice {
    int kind = kindExp;
    bool named = false;
};

inline KindChoice kindOfName(const std::string& name) {
    return {kindNumber(name), true};
}

inline KindChoice kindOf(WeightKind kind) {
    return {nameOf(kind).empty() ? -1 : static_cast<int>(kind), false};
}

// True when the kind gives every pair of guide indices weight 1, whatever
// the guide's values: "off" always, "cos" for one channel, where every gray
// level points the same way.
inline bool kindWeighsAllOne(int kind, int guideChannels) {
    return kind == kindOff || (kind == kindCos && guideChannels == 1);
}

inline bool kindUsesSigma(int kind) {
    return kind == kindExp || kind == kindIv1 || kind == kindIv2;
}

// The sigma range of the kinds that use it. Within it every weight is a
// finite float, the largest one (1 / sigma^2 for "iv2") summed over the
// largest window stays far below the largest float, and the smallest
// diagonal weight stays above zero; beyond it the weights would overflow
// the sums or vanish.
inline constexpr float minSigma = 1e-10f;
inline constexpr float maxSigma = 1e10f;

// The Gaussian and inverse kinds divide by sigma: it must be a positive
// finite number for them, within the range their weights can be summed in.
// Unknown names act as "exp", which the message says where a name was given.
inline void checkSigma(float sigma, int kind, bool named = true) {
    if (!kindUsesSigma(kind)) {
        return;
    }
    const char* const kinds =
        named ? " for the weight kinds \"exp\", \"iv1\" and \"iv2\" (and for unknown kind names, "
                "which act as \"exp\"), got "
              : " for the weight kinds \"exp\", \"iv1\" and \"iv2\", got ";
    std::ostringstream text;
    if (!(std::isfinite(sigma) && sigma > 0.0f)) {
        text << "sigma must be a finite number above 0" << kinds << sigma;
        CV_Error(cv::Error::StsOutOfRange, text.str());
    }
    if (sigma < minSigma || sigma > maxSigma) {
        text << "sigma must lie between " << minSigma << " and " << maxSigma << kinds << sigma;
        CV_Error(cv::Error::StsOutOfRange, text.str());
    }
}

// Rejects a WeightKind outside the enumeration, then a sigma the kind
// cannot use.
inline void checkKindAndSigma(float sigma, KindChoice choice) {
    if (choice.kind < 0) {
        CV_Error(cv::Error::StsBadArg,
                 "weight kind must be one of WeightKind's six values: exp, iv1, iv2, cos, jac "
                 "or off");
    }
    checkSigma(sigma, choice.kind, choice.named);
}

inline float toFloat(double x) {
    return static_cast<float>(x);
}

// 1 / (2 s^2), evaluated as (s + s) * s and its reciprocal in double
// precision, stored as a float. The order is kept exactly: results at ties
// depend on it.
inline float gaussianFactor(float s) {
    double twoS = static_cast<double>(s) + static_cast<double>(s);
    return toFloat(1.0 / (twoS * static_cast<double>(s)));
}

// Fills both halves of a symmetric table, evaluating each unordered pair once.
template <typename PairWeight>
void fillSymmetric(WeightTable& table, PairWeight weight) {
    const int n = table.size();
    for (int a = 0; a < n; ++a) {
        for (int b = a; b < n; ++b) {
            float w = weight(a, b);
            table[a][b] = w;
            table[b][a] = w;
        }
    }
}

// ---- One-channel guides: every gray level is its own guide index.

inline float grayWeight(int kind, int a, int b, float sigma, float g) {
    // The difference rounded to float, kept exactly: results at ties depend on it.
    const double d = static_cast<double>(static_cast<float>(std::abs(a - b)));
    const double s = sigma;
    switch (kind) {
        case kindIv1:
            return toFloat(1.0 / (d + s));
        case kindIv2:
            return toFloat(1.0 / (d * d + s * s));
        case kindCos:
        case kindOff:
            return 1.0f;
        case kindJac: {
            const int low = std::min(a, b);
            const int high = std::max(a, b);
            // Two black pixels are identical: 0 / 0 is taken as full weight.
            return high == 0 ? 1.0f : toFloat(static_cast<double>(low) / high);
        }
        default: {
            const float x = toFloat(-(d * d * static_cast<double>(g)));
            return toFloat(std::exp(static_cast<double>(x)));
        }
    }
}

inline WeightTable grayWeights(float sigma, int kind) {
    WeightTable table(LevelTable::levels);
    const float g = gaussianFactor(sigma);
    fillSymmetric(table, [&](int a, int b) { return grayWeight(kind, a, b, sigma, g); });
    return table;
}

// ---- Three-channel guides: colours reduced to a 64 x 64 x 64 grid whose
// occupied cells are clustered.

inline constexpr int gridSide = 64;
inline constexpr int gridCells = gridSide * gridSide * gridSide;

// The grid cell of a pixel's three bytes, channel 0 varying slowest.
inline int gridCell(const std::uint8_t* pixel) {
    return (pixel[0] >> 2) * gridSide * gridSide + (pixel[1] >> 2) * gridSide + (pixel[2] >> 2);
}

// Marks in cells every cell that a pixel of rows y0 to y1 - 1 of the
// three-channel guide falls into.
inline void markCells(const cv::Mat& guide, int y0, int y1, OccupiedCells& cells) {
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* pixel = guide.ptr<std::uint8_t>(y);
        for (int x = 0; x < guide.cols; ++x, pixel += 3) {
            cells[gridCell(pixel)] = 1;
        }
    }
}

// Cells of the grid merged at a time: a run of memory that every thread's
// marks are read from in turn.
inline constexpr int cellsPerMerge = 1 << 14;

// Marks every cell that a pixel of the three-channel guide falls into, on
// up to threads threads. Each thread marks the stripes of rows it takes in
// cells of its own, and the marks are then merged run by run; a cell is
// marked when any pixel falls into it, so how the rows were shared does not
// matter.
inline OccupiedCells cellsOf(const cv::Mat& guide, int threads = 1) {
    OccupiedCells cells(gridCells, 0);
    const int stripes = threads == 1 ? 1 : std::min(guide.rows, 4 * threads);
    if (stripes <= 1) {
        markCells(guide, 0, guide.rows, cells);
        return cells;
    }
    const auto rowOf = [&](int stripe) {
        return static_cast<int>(static_cast<std::int64_t>(guide.rows) * stripe / stripes);
    };
    // The marks of the threads that join, each made when its thread joins.
    std::vector<OccupiedCells> marks(static_cast<std::size_t>(threads));
    std::atomic<int> joined{0};
    shareItems(
        stripes, threads,
        [&] {
            OccupiedCells* own = &marks[static_cast<std::size_t>(joined++)];
            own->assign(gridCells, 0);
            return own;
        },
        [&](int stripe, OccupiedCells* own) {
            markCells(guide, rowOf(stripe), rowOf(stripe + 1), *own);
        });
    const int used = joined.load();
    shareItems(
        gridCells / cellsPerMerge, threads, [] { return 0; },
        [&](int run, int&) {
            const std::size_t first = static_cast<std::size_t>(run) * cellsPerMerge;
            for (int t = 0; t < used; ++t) {
                const std::uint8_t* from = marks[static_cast<std::size_t>(t)].data() + first;
                std::uint8_t* to = cells.data() + first;
                for (int c = 0; c < cellsPerMerge; ++c) {
                    to[c] = static_cast<std::uint8_t>(to[c] | from[c]);
                }
            }
        });
    return cells;
}

inline int occupiedCount(const OccupiedCells& cells) {
    return static_cast<int>(
        std::count_if(cells.begin(), cells.end(), [](std::uint8_t cell) { return cell != 0; }));
}

// One row (q0, q1, q2) per occupied cell, in grid order.
inline cv::Mat occupiedCellSamples(const OccupiedCells& cells, int count) {
    cv::Mat samples(count, 3, CV_32F);
    int r = 0;
    for (int cell = 0; cell < gridCells; ++cell) {
        if (cells[cell] != 0) {
            float* row = samples.ptr<float>(r++);
            const int q0 = cell / (gridSide * gridSide);
            const int q1 = (cell / gridSide) % gridSide;
            const int q2 = cell % gridSide;
            row[0] = static_cast<float>(q0);
            row[1] = static_cast<float>(q1);
            row[2] = static_cast<float>(q2);
        }
    }
    return samples;
}

// Every occupied cell's cluster label (its sample's, samples in grid order);
// empty cells get 0, which no lookup of a pixel of these cells reads.
inline std::vector<std::int32_t> cellLabels(const OccupiedCells& cells, const cv::Mat& labels) {
    std::vector<std::int32_t> grid(gridCells, 0);
    int r = 0;
    for (int cell = 0; cell < gridCells; ++cell) {
        if (cells[cell] != 0) {
            grid[cell] = labels.at<std::int32_t>(r++);
        }
    }
    return grid;
}

// The cluster indices of the pixels of rows rows and columns cols of a
// colour guide, each its cell's label in grid, written into out (rows.size()
// x cols.size(), CV_32SC1).
inline void lookUpClusters(const cv::Mat& guide, const std::int32_t* grid, const cv::Range& rows,
                           const cv::Range& cols, cv::Mat& out) {
    for (int y = rows.start; y < rows.end; ++y) {
        const std::uint8_t* pixel =
            guide.ptr<std::uint8_t>(y) + 3 * static_cast<std::size_t>(cols.start);
        prefetchBandRow(pixel, 3 * cols.size(), guide.step[0], y, rows.end);
        std::int32_t* index = out.ptr<std::int32_t>(y - rows.start);
        for (int x = 0; x < cols.size(); ++x, pixel += 3) {
            index[x] = grid[gridCell(pixel)];
        }
    }
}

inline cv::Mat clusterIndexMap(const cv::Mat& guide, const std::vector<std::int32_t>& grid,
                               int threads = 1) {
    cv::Mat indices(guide.rows, guide.cols, CV_32S);
    // Stripes of rows shared among the threads: each pixel's index is a
    // look-up of its own, so the stripes are independent.
    const int stripes = threads == 1 ? 1 : std::min(guide.rows, 4 * threads);
    shareItems(
        stripes, threads, [] { return 0; },
        [&](int stripe, int&) {
            const cv::Range rows(
                static_cast<int>(static_cast<std::int64_t>(guide.rows) * stripe / stripes),
                static_cast<int>(static_cast<std::int64_t>(guide.rows) * (stripe + 1) / stripes));
            cv::Mat out = indices.rowRange(rows);
            lookUpClusters(guide, grid.data(), rows, cv::Range(0, guide.cols), out);
        });
    return indices;
}

// A guide's index map as the bands of a call read it: a map made whole
// beforehand (a prepared guide's), or an 8-bit guide whose pixels are looked
// up as each band needs its columns, a gray level being its own index and a
// colour its cell's cluster. Looked up band by band, the map is never held
// whole, and its look-ups are shared among the threads with the bands
// instead of filling a map of the whole picture before any band can start.
class GuideIndices {
public:
    explicit GuideIndices(cv::Mat map) : map_(std::move(map)) {}
    GuideIndices(cv::Mat guide, std::vector<std::int32_t> cellLabels)
        : guide_(std::move(guide)), cellLabels_(std::move(cellLabels)) {}

    // Whether the whole map is made.
    bool whole() const { return !map_.empty(); }

    // The whole map, made on up to threads threads where it is not made yet.
    const cv::Mat& wholeMap(int threads) {
        if (map_.empty()) {
            if (guide_.channels() == 1) {
                guide_.convertTo(map_, CV_32S, 1.0, 0.0);
            } else {
                map_ = clusterIndexMap(guide_, cellLabels_, threads);
            }
        }
        return map_;
    }

    // Columns cols of every row: a view of the whole map where it is made,
    // else the guide's pixels looked up into out (rows x cols.size(),
    // CV_32SC1), which is returned.
    cv::Mat columns(const cv::Range& cols, cv::Mat& out) const {
        if (!map_.empty()) {
            return map_.colRange(cols);
        }
        if (guide_.channels() == 1) {
            guide_.colRange(cols).convertTo(out, CV_32S, 1.0, 0.0);
        } else {
            lookUpClusters(guide_, cellLabels_.data(), cv::Range(0, guide_.rows), cols, out);
        }
        return out;
    }

private:
    cv::Mat map_;
    cv::Mat guide_;
    std::vector<std::int32_t> cellLabels_;
};

// Weights of pairs of cluster centres, in grid units.
class CentreWeights {
public:
    CentreWeights(const cv::Mat& centres, int kind, float sigma)
        : centres_(centres),
          kind_(kind),
          // sigma times 1/256 times 64, kept exactly: results at ties depend on it.
          gridSigma_(toFloat(static_cast<double>(sigma) * (1.0 / 256.0) * 64.0)),
          gaussian_(gaussianFactor(gridSigma_)),
          norms_(static_cast<std::size_t>(centres.rows)) {
        for (int k = 0; k < centres.rows; ++k) {
            const float* m = centre(k);
            norms_[k] = toFloat(std::sqrt(
                static_cast<double>(toFloat(sum3(square(m[1]), square(m[0]), square(m[2]))))));
        }
    }

    float operator()(int i, int j) const {
        const float* a = centre(i);
        const float* b = centre(j);
        switch (kind_) {
            case kindIv1: {
                const double blocks =
                    sum3(std::fabs(difference(a[0], b[0])), std::fabs(difference(a[1], b[1])),
                         std::fabs(difference(a[2], b[2])));
                return toFloat(1.0 / (blocks + gridSigma_));
            }
            case kindIv2:
                return toFloat(
                    1.0 / (squaredDistance(a, b) + static_cast<double>(gridSigma_) * gridSigma_));
            case kindCos: {
                if (norms_[i] == 0.0f || norms_[j] == 0.0f) {
                    // A centre at the origin has no direction: alike only to itself.
                    return i == j ? 1.0f : 0.0f;
                }
                const double dot =
                    sum3(static_cast<double>(a[1]) * b[1], static_cast<double>(a[0]) * b[0],
                         static_cast<double>(a[2]) * b[2]);
                return toFloat(dot / (static_cast<double>(norms_[i]) * norms_[j]));
            }
            case kindJac: {
                const double minima =
                    sum3(std::min(a[1], b[1]), std::min(a[0], b[0]), std::min(a[2], b[2]));
                const double maxima =
                    sum3(std::max(a[1], b[1]), std::max(a[0], b[0]), std::max(a[2], b[2]));
                return maxima == 0.0 ? 1.0f : toFloat(minima / maxima);
            }
            case kindOff:
                return 1.0f;
            default: {
                const float x = toFloat(-squaredDistance(a, b) * static_cast<double>(gaussian_));
                return toFloat(std::exp(static_cast<double>(x)));
            }
        }
    }

private:
    const float* centre(int k) const { return centres_.ptr<float>(k); }
    static double square(float v) { return static_cast<double>(v) * v; }
    // Each use keeps its order of the three components (1, 0, 2; the block
    // distance 0, 1, 2) exactly: results at ties depend on it.
    static double sum3(double first, double second, double third) {
        return (first + second) + third;
    }
    // A component difference, stored as a float; that rounding is kept
    // exactly: results at ties depend on it.
    static float difference(float a, float b) {
        return toFloat(static_cast<double>(a) - static_cast<double>(b));
    }
    static double squaredDistance(const float* a, const float* b) {
        return sum3(square(difference(a[1], b[1])), square(difference(a[0], b[0])),
                    square(difference(a[2], b[2])));
    }

    cv::Mat centres_;
    int kind_;
    float gridSigma_;
    float gaussian_;
    std::vector<float> norms_;
};

inline void checkColourGuide(const cv::Mat& guide) {
    if (guide.type() != CV_8UC3) {
        CV_Error(cv::Error::StsUnsupportedFormat,
                 "colour guide must be an 8-bit image with three channels (CV_8UC3), got type " +
                     cv::typeToString(guide.type()));
    }
}

// The palette of a colour guide whose occupied cells are these: k-means on
// the cells (each counted once) into at most maxCount clusters, and the
// weights of the cluster centres. The clustering runs on up to threads
// threads.
inline GuidePalette clusteredPalette(const OccupiedCells& cells, int maxCount, float sigma,
                                     int kind, int threads = 1) {
    if (cells.size() != static_cast<std::size_t>(gridCells)) {
        CV_Error(cv::Error::StsBadSize, "occupied cells must have " + std::to_string(gridCells) +
                                            " entries, got " + std::to_string(cells.size()));
    }
    const int count = occupiedCount(cells);
    if (count == 0) {
        CV_Error(cv::Error::StsBadArg,
                 "no occupied cells: expected the cells of a guide with at least one pixel");
    }
    GuidePalette palette;
    palette.channels = 3;
    palette.nF = std::min(count, maxCount);
    cv::Mat labels;
    cv::Mat centres;
    clusterSamples(occupiedCellSamples(cells, count), palette.nF, labels, centres, threads);
    palette.cellLabels = cellLabels(cells, labels);
    palette.weights = WeightTable(palette.nF);
    fillSymmetric(palette.weights, CentreWeights(centres, kind, sigma));
    return palette;
}

// Indexes a colour guide (its weights, its cluster count in nF, at most
// nF on entry, and its cells' clusters); the clustering runs on up to
// threads threads.
inline GuideIndices indexedColourGuide(const cv::Mat& guide, int& nF, WeightTable& weights,
                                       float sigma, int kind, int threads = 1) {
    if (guide.empty()) {
        CV_Error(cv::Error::StsBadSize,
                 "guide is empty: expected an image with at least one pixel");
    }
    if (nF < 1) {
        CV_Error(cv::Error::StsOutOfRange,
                 "cluster count must be 1 or more on entry, got " + std::to_string(nF));
    }
    GuidePalette palette = clusteredPalette(cellsOf(guide, threads), nF, sigma, kind, threads);
    nF = palette.nF;
    weights = std::move(palette.weights);
    return GuideIndices(guide, std::move(palette.cellLabels));
}

inline WeightTable copyOf(const WeightTable& table) {
    WeightTable copy(table.size());
    if (table.size() > 0) {
        std::copy(table[0], table[0] + static_cast<std::size_t>(table.size()) * table.size(),
                  copy[0]);
    }
    return copy;
}

// A palette's parts are public, so they are checked before they index a
// guide: the median core reads its tables at the indices they give.
inline void checkPalette(const GuidePalette& palette) {
    const bool gray =
        palette.channels == 1 && palette.nF == LevelTable::levels && palette.cellLabels.empty();
    const bool colour =
        palette.channels == 3 && palette.nF >= 1 && palette.nF <= maxClusters &&
        palette.cellLabels.size() == static_cast<std::size_t>(gridCells) &&
        std::all_of(palette.cellLabels.begin(), palette.cellLabels.end(),
                    [&](std::int32_t label) { return label >= 0 && label < palette.nF; });
    if (!(gray || colour) || palette.weights.size() != palette.nF) {
        CV_Error(cv::Error::StsBadArg,
                 "guide palette is not valid: expected one made by colourPalette or grayPalette");
    }
}

// Indexes a guide whose type and sigma have passed the checks: its weights,
// its index count in nF and its indices, to be looked up band by band; a
// colour guide's clustering runs on up to threads threads.
inline GuideIndices indexedGuide(const cv::Mat& guide, int& nF, WeightTable& weights, float sigma,
                                 int kind, int threads = 1) {
    if (guide.channels() == 1) {
        nF = LevelTable::levels;
        weights = grayWeights(sigma, kind);
        return GuideIndices(guide, {});
    }
    return indexedColourGuide(guide, nF, weights, sigma, kind, threads);
}

// The same, with guide replaced by its whole index map.
inline void indexCheckedGuide(cv::Mat& guide, int& nF, WeightTable& weights, float sigma, int kind,
                              int threads = 1) {
    GuideIndices indices = indexedGuide(guide, nF, weights, sigma, kind, threads);
    guide = indices.wholeMap(threads);
}

}  // namespace detail

inline OccupiedCells occupiedCells(const cv::Mat& guide) {
    detail::checkColourGuide(guide);
    return detail::cellsOf(guide);
}

namespace detail {

inline GuidePalette colourPaletteOf(const OccupiedCells& cells, float sigma, KindChoice choice) {
    checkKindAndSigma(sigma, choice);
    return clusteredPalette(cells, maxClusters, sigma, choice.kind);
}

inline GuidePalette grayPaletteOf(float sigma, KindChoice choice) {
    checkKindAndSigma(sigma, choice);
    GuidePalette palette;
    palette.channels = 1;
    palette.nF = LevelTable::levels;
    palette.weights = grayWeights(sigma, choice.kind);
    return palette;
}

inline void indexGuideOf(cv::Mat& guide, int& nF, WeightTable& weights, float sigma,
                         KindChoice choice) {
    checkGuideType(guide);
    checkKindAndSigma(sigma, choice);
    indexCheckedGuide(guide, nF, weights, sigma, choice.kind);
}

}  // namespace detail

// The kind names are taken by value, as the declarations in <Velmane> have them.
// NOLINTBEGIN(performance-unnecessary-value-param)
inline GuidePalette colourPalette(const OccupiedCells& cells, float sigma, std::string weightKind) {
    return detail::colourPaletteOf(cells, sigma, detail::kindOfName(weightKind));
}

inline GuidePalette colourPalette(const OccupiedCells& cells, float sigma, WeightKind weightKind) {
    return detail::colourPaletteOf(cells, sigma, detail::kindOf(weightKind));
}

inline GuidePalette grayPalette(float sigma, std::string weightKind) {
    return detail::grayPaletteOf(sigma, detail::kindOfName(weightKind));
}

inline GuidePalette grayPalette(float sigma, WeightKind weightKind) {
    return detail::grayPaletteOf(sigma, detail::kindOf(weightKind));
}

inline PreparedGuide indexGuide(const cv::Mat& guide, const GuidePalette& palette) {
    detail::checkPalette(palette);
    detail::checkGuideType(guide);
    detail::checkNotEmpty(guide, "guide");
    detail::checkPixelCount(guide.rows, guide.cols);
    if (guide.channels() != palette.channels) {
        CV_Error(cv::Error::StsBadArg, "guide has " + std::to_string(guide.channels()) +
                                           " channels but the palette was made for " +
                                           std::to_string(palette.channels));
    }
    PreparedGuide prepared;
    prepared.nF = palette.nF;
    if (palette.channels == 1) {
        guide.convertTo(prepared.indices, CV_32S, 1.0, 0.0);
    } else {
        prepared.indices = detail::clusterIndexMap(guide, palette.cellLabels);
    }
    prepared.weights = detail::copyOf(palette.weights);
    return prepared;
}

inline void indexGuide(cv::Mat& guide, int& nF, WeightTable& weights, float sigma,
                       std::string weightKind) {
    detail::indexGuideOf(guide, nF, weights, sigma, detail::kindOfName(weightKind));
}

inline void indexGuide(cv::Mat& guide, int& nF, WeightTable& weights, float sigma,
                       WeightKind weightKind) {
    detail::indexGuideOf(guide, nF, weights, sigma, detail::kindOf(weightKind));
}
// NOLINTEND(performance-unnecessary-value-param)

}  // namespace velmane

#endif  // VELMANE_IMPL_GUIDE_HPP_INCLUDED
