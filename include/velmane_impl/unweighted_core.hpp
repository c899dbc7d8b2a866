// Median of windows whose pixels all weigh 1, at a cost per pixel that does
// not depend on the radius.
//
// With every weight 1 the weighted median is the lowest level L whose count
// at or below L is at least half the window's count (0 for an empty window):
// every sum is a whole number of pixels, so any exact way of counting gives
// the same level as the joint-histogram core.
//
// The window is counted from column histograms: every column keeps the
// histogram of the 2 radius + 1 rows around the current row, updated by one
// pixel in and one out as the row moves down, and the window's histogram
// moves one column right by adding one column histogram and removing
// another. Histograms come in two tiers, 16 coarse bins (level / 16) and 256
// fine bins: the coarse tier of the window is kept up to date at every
// pixel and finds the 16 levels that hold the median; only the fine bins of
// those 16 levels are then brought up to date, from the columns they last
// summed, so a pixel costs a few additions of 16 counts whatever the radius.
#ifndef VELMANE_IMPL_UNWEIGHTED_CORE_HPP_INCLUDED
#define VELMANE_IMPL_UNWEIGHTED_CORE_HPP_INCLUDED

#include "velmane_impl/sweep.hpp"
#include "velmane_impl/threads.hpp"
#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace velmane {
namespace detail {

// True when every weight is exactly 1 ("off", and "cos" with a gray guide).
inline bool allWeightsOne(const WeightTable& W, int nF) {
    for (int a = 0; a < nF; ++a) {
        if (!std::all_of(W[a], W[a] + nF, [](float w) { return w == 1.0f; })) {
            return false;
        }
    }
    return true;
}

// The pixel count of the largest window of a rows x cols picture.
inline std::int64_t largestWindow(int rows, int cols, int radius) {
    const std::int64_t side = 2 * static_cast<std::int64_t>(radius) + 1;
    return std::min<std::int64_t>(rows, side) * std::min<std::int64_t>(cols, side);
}

// The joint-histogram core sums counts in float: up to 2^24 such sums (twice
// a window's pixel count) are exact, and its result is then the plain median
// of the counts. Beyond, its rounded sums are what the result means, and the
// weighted core must give it.
inline bool countsStayExact(int rows, int cols, int radius) {
    return 2 * largestWindow(rows, cols, radius) <= (std::int64_t(1) << 24);
}

// The table of ones takes the counting path, which gives the same levels.
inline bool countingApplies(const WeightTable& W, int nF, int rows, int cols, int radius) {
    return allWeightsOne(W, nF) && countsStayExact(rows, cols, radius);
}

// ---- Images as the counting path sees them.

// One channel of an image: pixel (y, x) at origin[y * rowStep + x * pixelStep].
template <typename Level>
struct LevelPlane {
    Level* origin;
    std::size_t rowStep;
    int pixelStep;

    Level* row(int y) const { return origin + static_cast<std::size_t>(y) * rowStep; }
};

// Channel c of an image whose depth is Level's.
template <typename Level, typename Image>
LevelPlane<Level> channelPlane(Image& image, int channel) {
    return {image.template ptr<std::remove_const_t<Level>>(0) + channel, image.step1(),
            image.channels()};
}

// Which pixels count: a row of mask bytes (non-zero counts), or every pixel
// when there is no mask.
struct CountedPixels {
    const std::uint8_t* origin = nullptr;
    std::size_t rowStep = 0;

    const std::uint8_t* row(int y) const {
        return origin == nullptr ? nullptr : origin + static_cast<std::size_t>(y) * rowStep;
    }
};

inline CountedPixels countedPixels(const cv::Mat& mask) {
    return mask.empty() ? CountedPixels{} : CountedPixels{mask.ptr<std::uint8_t>(0), mask.step1()};
}

// ---- Sixteen counts at once.

inline constexpr int binsPerTier = 16;

// Adds (Sign 1) or subtracts (Sign -1) 16 counts. Counts wrap around in
// their unsigned type; every true count fits it, so the wrapped sums and
// differences are the true ones.
template <int Sign, typename Count>
void moveBins(Count* to, const Count* from) {
#if defined(__SSE2__)
    constexpr int perRegister = 16 / sizeof(Count);
    for (int i = 0; i < binsPerTier; i += perRegister) {
        auto* target = reinterpret_cast<__m128i*>(to + i);
        const __m128i a = _mm_loadu_si128(target);
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        if constexpr (sizeof(Count) == 2) {
            _mm_storeu_si128(target, Sign > 0 ? _mm_add_epi16(a, b) : _mm_sub_epi16(a, b));
        } else {
            _mm_storeu_si128(target, Sign > 0 ? _mm_add_epi32(a, b) : _mm_sub_epi32(a, b));
        }
    }
#else
    for (int i = 0; i < binsPerTier; ++i) {
        to[i] = static_cast<Count>(Sign > 0 ? to[i] + from[i] : to[i] - from[i]);
    }
#endif
}

template <typename Count>
void addBins(Count* to, const Count* from) {
    moveBins<1>(to, from);
}

template <typename Count>
void subtractBins(Count* to, const Count* from) {
    moveBins<-1>(to, from);
}

// ---- One rectangle of output.

// Output rows [y0, y1) and columns [x0, x1).
struct Tile {
    int x0;
    int x1;
    int y0;
    int y1;
};

// The column histograms of a tile and the window that moves along its rows.
// Count holds any count of a window: 16 bits for windows of up to 65535
// pixels, 32 bits beyond.
template <typename Count>
class CountingSweep {
public:
    CountingSweep(int rows, int cols, int radius) : rows_(rows), cols_(cols), radius_(radius) {}

    // Writes the median of every window centred in the tile, from source to
    // result.
    template <typename Level>
    void filterTile(LevelPlane<const Level> source, CountedPixels counted, LevelPlane<Level> result,
                    const Tile& tile) {
        first_ = windowStart(tile.x0, radius_);
        const int last = windowEnd(tile.x1 - 1, radius_, cols_);
        clearColumns(last - first_ + 1);
        for (int y = windowStart(tile.y0, radius_); y <= windowEnd(tile.y0, radius_, rows_); ++y) {
            countRow(source, counted, y, 1);
        }
        for (int y = tile.y0; y < tile.y1; ++y) {
            if (y > tile.y0) {
                // The row that enters below, and the one that leaves above.
                if (rows_ - 1 - y >= radius_) {
                    countRow(source, counted, y + radius_, 1);
                }
                if (y > radius_) {
                    countRow(source, counted, y - radius_ - 1, -1);
                }
            }
            sweepRow(result.row(y), result.pixelStep, tile.x0, tile.x1);
        }
    }

private:
    void clearColumns(int columns) {
        columns_ = columns;
        const std::size_t size = static_cast<std::size_t>(columns) * binsPerTier;
        coarse_.assign(size, 0);
        fine_.assign(size * binsPerTier, 0);
        columnCounts_.assign(static_cast<std::size_t>(columns), 0);
    }

    // Column c of the tile (image column first_ + c): its coarse bins, the
    // fine bins of one coarse bin. The fine bins of one coarse bin lie
    // together for all columns, so that summing them over a window reads
    // one run of memory.
    Count* coarseBins(int c) { return coarse_.data() + static_cast<std::size_t>(c) * binsPerTier; }
    Count* fineBins(int coarseBin, int c) {
        return fine_.data() +
               (static_cast<std::size_t>(coarseBin) * static_cast<std::size_t>(columns_) +
                static_cast<std::size_t>(c)) *
                   binsPerTier;
    }

    // Adds (change 1) or removes (change -1) the counted pixels of image row
    // y to the column histograms.
    template <typename Level>
    void countRow(LevelPlane<const Level> source, CountedPixels counted, int y, int change) {
        const Level* levels = source.row(y) + static_cast<std::size_t>(first_) * source.pixelStep;
        const std::uint8_t* mask = counted.row(y);
        const auto count = [&](int c) {
            const int level =
                static_cast<int>(levels[static_cast<std::size_t>(c) * source.pixelStep]);
            const int bin = level / binsPerTier;
            Count& fine = fineBins(bin, c)[level % binsPerTier];
            Count& coarse = coarseBins(c)[bin];
            fine = static_cast<Count>(fine + change);
            coarse = static_cast<Count>(coarse + change);
            columnCounts_[static_cast<std::size_t>(c)] += change;
        };
        if (mask == nullptr) {
            for (int c = 0; c < columns_; ++c) {
                count(c);
            }
        } else {
            mask += first_;
            for (int c = 0; c < columns_; ++c) {
                if (mask[c] != 0) {
                    count(c);
                }
            }
        }
    }

    // Writes the medians of the windows centred at columns x0 to x1 - 1 of
    // one row.
    template <typename Level>
    void sweepRow(Level* out, int pixelStep, int x0, int x1) {
        // Window columns, as columns of the tile.
        int c0 = windowStart(x0, radius_) - first_;
        int c1 = windowEnd(x0, radius_, cols_) - first_;
        std::fill(std::begin(windowCoarse_), std::end(windowCoarse_), Count(0));
        int total = 0;
        for (int c = c0; c <= c1; ++c) {
            addBins(windowCoarse_, coarseBins(c));
            total += columnCounts_[static_cast<std::size_t>(c)];
        }
        for (int bin = 0; bin < binsPerTier; ++bin) {
            fineSpan_[bin] = {0, -1};
        }
        for (int x = x0; x < x1; ++x) {
            if (x > x0) {
                if (cols_ - 1 - x >= radius_) {
                    ++c1;
                    addBins(windowCoarse_, coarseBins(c1));
                    total += columnCounts_[static_cast<std::size_t>(c1)];
                }
                if (x > radius_) {
                    subtractBins(windowCoarse_, coarseBins(c0));
                    total -= columnCounts_[static_cast<std::size_t>(c0)];
                    ++c0;
                }
            }
            out[static_cast<std::size_t>(x) * pixelStep] =
                static_cast<Level>(medianLevel(total, c0, c1));
        }
    }

    // The lowest level whose count at or below it reaches half the window's
    // total, rounded up; 0 for an empty window.
    int medianLevel(int total, int c0, int c1) {
        const int half = total - total / 2;
        int below = 0;
        int bin = 0;
        while (below + static_cast<int>(windowCoarse_[bin]) < half) {
            below += windowCoarse_[bin];
            ++bin;
        }
        const Count* fine = updatedFineBins(bin, c0, c1);
        int level = 0;
        while (below + static_cast<int>(fine[level]) < half) {
            below += fine[level];
            ++level;
        }
        return bin * binsPerTier + level;
    }

    // The window's fine bins of one coarse bin, brought to the columns c0 to
    // c1 from the columns they last summed: by the columns that left and
    // entered since, or anew when that is less work.
    const Count* updatedFineBins(int bin, int c0, int c1) {
        Count* fine = windowFine_[bin];
        ColumnSpan& span = fineSpan_[bin];
        const int moved = (c0 - span.c0) + (c1 - span.c1);
        if (span.c1 < c0 || moved > c1 - c0 + 1) {
            std::fill(fine, fine + binsPerTier, Count(0));
            for (int c = c0; c <= c1; ++c) {
                addBins(fine, fineBins(bin, c));
            }
        } else {
            for (int c = span.c0; c < c0; ++c) {
                subtractBins(fine, fineBins(bin, c));
            }
            for (int c = span.c1 + 1; c <= c1; ++c) {
                addBins(fine, fineBins(bin, c));
            }
        }
        span = {c0, c1};
        return fine;
    }

    int rows_;
    int cols_;
    int radius_;
    int first_ = 0;
    int columns_ = 0;
    std::vector<Count> coarse_;
    std::vector<Count> fine_;
    std::vector<int> columnCounts_;
    Count windowCoarse_[binsPerTier] = {};
    Count windowFine_[binsPerTier][binsPerTier] = {};
    ColumnSpan fineSpan_[binsPerTier] = {};
};

// ---- Tiles shared among threads.

// Columns of one tile: its column histograms (about 550 bytes a column)
// then stay within a core's cache, and the extra columns a tile counts on
// either side stay few.
inline constexpr int maxTileColumns = 1024;

struct TileGrid {
    int bands;
    int stripes;

    int count() const { return bands * stripes; }

    Tile tile(int item, int rows, int cols) const {
        const int band = item % bands;
        const int stripe = item / bands;
        const auto cut = [](int size, int part, int parts) {
            return static_cast<int>(static_cast<std::int64_t>(size) * part / parts);
        };
        return {cut(cols, band, bands), cut(cols, band + 1, bands), cut(rows, stripe, stripes),
                cut(rows, stripe + 1, stripes)};
    }
};

// Every tile costs the same, so two tiles per thread balance the load; a
// tile of fewer rows counts relatively more rows above and below it.
inline TileGrid tileGrid(int rows, int cols, int threads) {
    const int bands = (cols + maxTileColumns - 1) / maxTileColumns;
    const std::int64_t wanted = threads == 1 ? 1 : 2 * static_cast<std::int64_t>(threads);
    const std::int64_t stripes = std::min<std::int64_t>((wanted + bands - 1) / bands, rows);
    return {bands, static_cast<int>(std::max<std::int64_t>(stripes, 1))};
}

template <typename Count, typename Level>
void countingFilter(const std::vector<LevelPlane<const Level>>& sources, const cv::Mat& mask,
                    const std::vector<LevelPlane<Level>>& results, int rows, int cols, int radius,
                    int threads) {
    const TileGrid grid = tileGrid(rows, cols, threads);
    const CountedPixels counted = countedPixels(mask);
    shareItems(
        grid.count(), threads, [&] { return CountingSweep<Count>(rows, cols, radius); },
        [&](int item, CountingSweep<Count>& sweep) {
            const Tile tile = grid.tile(item, rows, cols);
            for (std::size_t plane = 0; plane < sources.size(); ++plane) {
                sweep.filterTile(sources[plane], counted, results[plane], tile);
            }
        });
}

// The median of every window of every plane, all weights 1; the planes
// share the size rows x cols and the mask.
template <typename Level>
void filterCounting(const std::vector<LevelPlane<const Level>>& sources, const cv::Mat& mask,
                    const std::vector<LevelPlane<Level>>& results, int rows, int cols, int radius,
                    int threads) {
    if (largestWindow(rows, cols, radius) <= 0xFFFF) {
        countingFilter<std::uint16_t>(sources, mask, results, rows, cols, radius, threads);
    } else {
        countingFilter<std::uint32_t>(sources, mask, results, rows, cols, radius, threads);
    }
}

// Level maps (CV_32S) filtered with all weights 1.
inline void filterCountingMaps(const std::vector<cv::Mat>& maps, const cv::Mat& mask,
                               std::vector<cv::Mat>& results, int radius, int threads) {
    std::vector<LevelPlane<const std::int32_t>> sources;
    std::vector<LevelPlane<std::int32_t>> targets;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        sources.push_back(channelPlane<const std::int32_t>(maps[i], 0));
        targets.push_back(channelPlane<std::int32_t>(results[i], 0));
    }
    filterCounting(sources, mask, targets, maps[0].rows, maps[0].cols, radius, threads);
}

// An 8-bit image of any channel count filtered with all weights 1, read and
// written in place of its channels: no level maps, no split, no merge.
inline cv::Mat filterCountingImage(const cv::Mat& I, const cv::Mat& mask, int radius, int threads) {
    cv::Mat result(I.rows, I.cols, I.type());
    std::vector<LevelPlane<const std::uint8_t>> sources;
    std::vector<LevelPlane<std::uint8_t>> targets;
    for (int channel = 0; channel < I.channels(); ++channel) {
        sources.push_back(channelPlane<const std::uint8_t>(I, channel));
        targets.push_back(channelPlane<std::uint8_t>(result, channel));
    }
    filterCounting(sources, mask, targets, I.rows, I.cols, radius, threads);
    return result;
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_UNWEIGHTED_CORE_HPP_INCLUDED
