// Filter entry: checks the arguments, splits the input into channels, turns
// each channel into a level map, has the guide indexed, runs the median core
// on every channel and turns the channels back into pixel values.
#ifndef VELMANE_IMPL_ENTRY_HPP_INCLUDED
#define VELMANE_IMPL_ENTRY_HPP_INCLUDED

#include "velmane_impl/checks.hpp"
#include "velmane_impl/core.hpp"
#include "velmane_impl/guide.hpp"
#include "velmane_impl/levels.hpp"
#include "velmane_impl/sweep.hpp"
#include "velmane_impl/threads.hpp"
#include "velmane_impl/types.hpp"
#include "velmane_impl/unweighted_core.hpp"
#include "velmane_impl/value_median.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmane {
namespace detail {

// A prepared guide's parts are public, so they are checked like the maps a
// caller hands to the core: the core indexes its tables with them.
inline void checkPreparedGuide(const PreparedGuide& guide) {
    if (guide.indices.empty() || guide.nF < 1) {
        CV_Error(cv::Error::StsBadArg,
                 "prepared guide is empty: expected one made by prepareGuide");
    }
    checkIndexMapType(guide.indices);
    checkWeightTable(guide.weights, guide.nF);
    checkFiniteWeights(guide.weights, guide.nF);
    checkValueRange(guide.indices, 0, guide.nF - 1, "guide index map");
}

// The rows of a picture of rows rows cut into stripes stripes: stripe s.
inline cv::Range stripeRows(int rows, int stripe, int stripes) {
    return {static_cast<int>(static_cast<std::int64_t>(rows) * stripe / stripes),
            static_cast<int>(static_cast<std::int64_t>(rows) * (stripe + 1) / stripes)};
}

// Runs work(rows) for stripes of the rows of a picture of rows rows, two
// per thread, shared among up to threads threads.
template <typename Work>
void shareStripes(int rows, int threads, Work work) {
    const int stripes = threads == 1 ? 1 : std::min(rows, 2 * threads);
    shareItems(
        stripes, threads, [] { return 0; },
        [&](int stripe, int&) { work(stripeRows(rows, stripe, stripes)); });
}

// Checks everything about the input, mask and options that does not depend
// on the guide. The values of a float input are checked on the threads the
// call will use: on one thread that pass over a megapixel's colours costs
// one to three milliseconds before any other work can start.
inline void checkInput(const cv::Mat& I, const cv::Mat& mask, const FilterOptions& options) {
    checkNotEmpty(I, "input");
    checkPixelCount(I.rows, I.cols);
    checkMask(mask, I.size());
    checkOptions(options);
    if (I.depth() == CV_32F) {
        shareStripes(I.rows, boundedOptions(options, I.rows, I.cols).threads,
                     [&](const cv::Range& rows) { checkFinite(I.rowRange(rows)); });
    }
}

// The widest band of columns a channel is cut into: the levels and
// medians of one band, with the window's margins, stay small.
inline constexpr int maxLevelBandColumns = 512;

// The bands of every channel of a picture of cols columns, shared among
// threads threads.
inline std::vector<Band> levelBands(int cols, int channels, int threads) {
    return narrowingBands(channels, cols, threads, sweepGroupColumns(), maxLevelBandColumns);
}

// The columns of the widest band with the window's margin on either side.
inline int bandSpan(int widest, int radius, int cols) {
    return static_cast<int>(std::min<std::int64_t>(widest + 2 * std::int64_t(radius), cols));
}

// True when the bands' copies of their columns with the window's margins,
// one per thread, would together be wider than the picture: with radii near
// the picture's size each band's margins span most of it, and whole maps of
// a channel, shared by every band as views, then take less memory.
inline bool bandsShareWholeMaps(int cols, int widest, int threads, int radius) {
    return threads * std::int64_t(bandSpan(widest, radius, cols)) > cols;
}

// What one thread holds while it filters bands: the sweep state, the
// levels and guide indices of a band's columns with the window's margin
// (when they have to be made) and their medians (views of whole maps when
// bands share them). The levels, indices and medians are views of the first
// columns of buffers made once, as wide as the widest band with its margins.
struct LevelBand {
    BandSweep sweep;
    cv::Mat levels;
    cv::Mat indices;
    cv::Mat medians;
    int rows;
    int span;

    // A view of the first columns of buffer, made on first use.
    cv::Mat columnsOf(cv::Mat& buffer, int columns) const {
        if (buffer.empty()) {
            buffer.create(rows, span, CV_32SC1);
        }
        return buffer.colRange(0, columns);
    }
};

// countedMask with the ones of a missing mask written on up to threads
// threads, stripe by stripe: a megapixel's ones on one thread cost about a
// millisecond, most of it in first touches of fresh pages, before any band
// could start.
inline cv::Mat sharedCountedMask(const cv::Mat& mask, int rows, int cols, int threads) {
    if (!mask.empty()) {
        return mask;
    }
    cv::Mat ones(rows, cols, CV_8UC1);
    shareStripes(rows, threads, [&](const cv::Range& stripe) { ones.rowRange(stripe).setTo(1); });
    return ones;
}

// Filters every channel of I with an indexed guide, one band of columns of
// one channel at a time, into a result of I's size and resultType. For each
// band, bandLevels(band, channel, a, b) gives the levels of columns a to b
// (the band's own with the window's margin on either side), the guide's
// indices of those columns are looked up unless the map is whole, and
// writeBand(medians, channel, a, x0, x1) writes the medians of the band's
// own columns x0 to x1 - 1 (medians' column 0 is column a). No channel's
// medians are ever held whole, nothing is split or merged, and the threads
// start once.
template <typename BandLevels, typename WriteBand>
void filterInBands(const cv::Mat& I, GuideIndices& indices, const WeightTable& W, int nF,
                   const cv::Mat& mask, const FilterOptions& options, BandLevels bandLevels,
                   WriteBand writeBand) {
    const WeightedColumns core(W, nF);
    const int threads = threadCount(options);
    const int radius = options.radius;
    const int cols = I.cols;
    const cv::Mat counted = sharedCountedMask(mask, I.rows, cols, threads);
    // Channel after channel, so that the threads running at one time write
    // neighbouring bands of one channel, not the interleaved values of one
    // band; the narrow bands at the end of one channel's are taken while
    // the next channel's begin.
    const std::vector<Band> bands = levelBands(cols, I.channels(), threads);
    const int widest = widestBand(bands);
    std::vector<cv::Mat> wholeMedians;
    if (bandsShareWholeMaps(cols, widest, threads, radius)) {
        indices.wholeMap(threads);
        wholeMedians.assign(static_cast<std::size_t>(I.channels()), cv::Mat());
        for (cv::Mat& medians : wholeMedians) {
            medians.create(I.rows, cols, CV_32SC1);
        }
    }
    shareItems(
        static_cast<int>(bands.size()), threads,
        [&] {
            return LevelBand{core.makeSweep(), {}, {}, {}, I.rows, bandSpan(widest, radius, cols)};
        },
        [&](int item, LevelBand& band) {
            const int channel = bands[item].map;
            const int x0 = bands[item].first;
            const int x1 = bands[item].last;
            const int a = windowStart(x0, radius);
            const int b = windowEnd(x1 - 1, radius, cols);
            const cv::Mat levels = bandLevels(band, channel, a, b);
            const cv::Range columns(a, b + 1);
            cv::Mat lookedUp =
                indices.whole() ? cv::Mat() : band.columnsOf(band.indices, b - a + 1);
            const cv::Mat guideColumns = indices.columns(columns, lookedUp);
            cv::Mat medians = wholeMedians.empty() ? band.columnsOf(band.medians, b - a + 1)
                                                   : wholeMedians[channel].colRange(columns);
            core.sweep(band.sweep, levels, guideColumns, counted.colRange(columns), medians, radius,
                       x0 - a, x1 - a);
            writeBand(medians, channel, a, x0, x1);
        });
}

// Writes medians[y][x - a] through value() into channel c of result at
// (y, x), for x from x0 to x1 - 1.
template <typename Value, typename ToValue>
void writeChannelColumns(const cv::Mat& medians, cv::Mat& result, int channel, int a, int x0,
                         int x1, ToValue toValue) {
    const int channels = result.channels();
    for (int y = 0; y < result.rows; ++y) {
        const std::int32_t* levels = medians.ptr<std::int32_t>(y);
        Value* values = result.ptr<Value>(y) + channel;
        prefetchBandRow(values + static_cast<std::size_t>(x0) * channels, (x1 - x0) * channels,
                        result.step[0], y, result.rows);
        for (int x = x0; x < x1; ++x) {
            values[static_cast<std::size_t>(x) * channels] = toValue(levels[x - a]);
        }
    }
}

// The levels of columns a to b of channel c of an 8-bit input, made in the
// thread's band buffer.
inline cv::Mat eightBitBandLevels(const cv::Mat& I, LevelBand& band, int channel, int a, int b) {
    const int channels = I.channels();
    cv::Mat levels = band.columnsOf(band.levels, b - a + 1);
    for (int y = 0; y < I.rows; ++y) {
        const std::uint8_t* pixels = I.ptr<std::uint8_t>(y) + channel;
        prefetchBandRow(pixels + static_cast<std::size_t>(a) * channels, (b - a + 1) * channels,
                        I.step[0], y, I.rows);
        std::int32_t* row = levels.ptr<std::int32_t>(y);
        for (int x = a; x <= b; ++x) {
            row[x - a] = pixels[static_cast<std::size_t>(x) * channels];
        }
    }
    return levels;
}

// An 8-bit input: each band's columns become levels where they lie in the
// input, and the medians are the result's values.
inline cv::Mat filterEightBitBands(const cv::Mat& I, GuideIndices& indices, const WeightTable& W,
                                   int nF, const cv::Mat& mask, const FilterOptions& options) {
    cv::Mat result(I.rows, I.cols, I.type());
    const int channels = I.channels();
    const int threads = threadCount(options);
    std::vector<cv::Mat> wholeLevels;
    if (bandsShareWholeMaps(I.cols, widestBand(levelBands(I.cols, channels, threads)), threads,
                            options.radius)) {
        wholeLevels.resize(static_cast<std::size_t>(channels));
        shareItems(
            channels, threads, [] { return 0; },
            [&](int channel, int&) {
                cv::extractChannel(I, wholeLevels[channel], channel);
                wholeLevels[channel].convertTo(wholeLevels[channel], CV_32S);
            });
    }
    filterInBands(
        I, indices, W, nF, mask, options,
        [&](LevelBand& band, int channel, int a, int b) {
            return wholeLevels.empty() ? eightBitBandLevels(I, band, channel, a, b)
                                       : wholeLevels[channel].colRange(a, b + 1);
        },
        [&](const cv::Mat& medians, int channel, int a, int x0, int x1) {
            writeChannelColumns<std::uint8_t>(medians, result, channel, a, x0, x1, [](int level) {
                return static_cast<std::uint8_t>(level);
            });
        });
    return result;
}

// Writes medians[y][x - a] as the value its level stands for in table into
// channel c of result at (y, x), for x from x0 to x1 - 1, as restoreChannel
// would: a float result takes the value, a 16-bit one that value rounded,
// which a 16-bit channel's own values pass unchanged.
inline void writeLevelValues(const cv::Mat& medians, cv::Mat& result, int channel, int a, int x0,
                             int x1, const float* table) {
    if (result.depth() == CV_16U) {
        writeChannelColumns<std::uint16_t>(medians, result, channel, a, x0, x1, [table](int level) {
            return cv::saturate_cast<std::uint16_t>(table[level]);
        });
    } else {
        writeChannelColumns<float>(medians, result, channel, a, x0, x1,
                                   [table](int level) { return table[level]; });
    }
}

// The sorted union of the distinct values of two pieces of a channel, with
// the counts of equal values summed.
inline DistinctValues mergedDistinctValues(const DistinctValues& a, const DistinctValues& b) {
    DistinctValues both;
    both.values.reserve(a.values.size() + b.values.size());
    both.counts.reserve(a.values.size() + b.values.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.values.size() || j < b.values.size()) {
        const bool fromA =
            j == b.values.size() || (i < a.values.size() && a.values[i] <= b.values[j]);
        const float value = fromA ? a.values[i] : b.values[j];
        const std::int64_t count = fromA ? a.counts[i++] : b.counts[j++];
        if (both.values.empty() || both.values.back() != value) {
            both.values.push_back(value);
            both.counts.push_back(0);
        }
        both.counts.back() += count;
    }
    both.negativeZeros = a.negativeZeros + b.negativeZeros;
    return both;
}

// The sorted union of the distinct values of several pieces of a channel
// (taken), with the counts of equal values summed: the distinct values of
// the whole. Pieces are merged in pairs, round after round, so that each
// value is copied about log2(pieces) times rather than once per piece.
inline DistinctValues mergedDistinctValues(std::vector<DistinctValues>& parts) {
    if (parts.empty()) {
        return {};
    }
    while (parts.size() > 1) {
        std::vector<DistinctValues> merged;
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            merged.push_back(mergedDistinctValues(parts[i], parts[i + 1]));
        }
        if (parts.size() % 2 != 0) {
            merged.push_back(std::move(parts.back()));
        }
        parts = std::move(merged);
    }
    return std::move(parts.front());
}

// The levels of every channel of a float or 16-bit image: how its pixels
// find their levels, and the value of every level.
struct QuantizedChannels {
    std::vector<LevelLookup> lookups;
    std::vector<std::array<float, LevelTable::levels>> levelValues;
};

// Quantizes every channel of a float or 16-bit image as quantizeChannel does
// channel by channel, reading the channels where they lie. A channel's
// levels depend on all of its values, so the work is shared in two steps:
// the distinct values of every channel in stripes of rows (each stripe's
// rows read once), then per channel their union, the levels and the lookup
// of a pixel's level. The input has passed checkInput, so the stripes are
// not checked again.
inline QuantizedChannels quantizedChannels(const cv::Mat& I, int threads) {
    const int channels = I.channels();
    const int stripes = threads == 1 ? 1 : std::min(I.rows, 2 * threads);
    std::vector<std::vector<DistinctValues>> parts(static_cast<std::size_t>(stripes));
    shareItems(
        stripes, threads, [] { return 0; },
        [&](int stripe, int&) {
            parts[stripe] = distinctValuesOfRows(I, stripeRows(I.rows, stripe, stripes));
        });
    QuantizedChannels quantized;
    quantized.lookups.resize(static_cast<std::size_t>(channels));
    quantized.levelValues.resize(static_cast<std::size_t>(channels));
    shareItems(
        channels, threads, [] { return 0; },
        [&](int channel, int&) {
            std::vector<DistinctValues> pieces(static_cast<std::size_t>(stripes));
            for (int stripe = 0; stripe < stripes; ++stripe) {
                pieces[stripe] = std::move(parts[stripe][channel]);
            }
            const DistinctValues distinct = mergedDistinctValues(pieces);
            ChannelLevels levels = levelsOfDistinct(distinct);
            settleZeroOfPixels(levels, I, channel);
            storeLevelValues(levels, quantized.levelValues[channel].data());
            quantized.lookups[channel] =
                LevelLookup(distinct, levels.starts, std::int64_t(I.total()));
        });
    return quantized;
}

// The whole level map of every channel, made in stripes of rows on up to
// threads threads.
inline std::vector<cv::Mat> wholeLevelMaps(const cv::Mat& I, const QuantizedChannels& quantized,
                                           int threads) {
    const int channels = I.channels();
    const int stripes =
        threads == 1 ? 1 : std::min(I.rows, (2 * threads + channels - 1) / channels);
    std::vector<cv::Mat> maps(static_cast<std::size_t>(channels));
    for (cv::Mat& map : maps) {
        map.create(I.rows, I.cols, CV_32SC1);
    }
    shareItems(
        channels * stripes, threads, [] { return 0; },
        [&](int item, int&) {
            const int channel = item / stripes;
            const cv::Range rows = stripeRows(I.rows, item % stripes, stripes);
            cv::Mat stripe = maps[channel].rowRange(rows);
            quantized.lookups[channel].map(I, channel, rows, cv::Range(0, I.cols), stripe);
        });
    return maps;
}

// The levels of a band's columns of a float or 16-bit input: made in the
// thread's band buffer where they lie in the input, or views into whole
// level maps when the bands share them.
class FloatBandLevels {
public:
    FloatBandLevels(const cv::Mat& I, const QuantizedChannels& quantized, int threads, int radius)
        : I_(I), quantized_(quantized) {
        if (bandsShareWholeMaps(I.cols, widestBand(levelBands(I.cols, I.channels(), threads)),
                                threads, radius)) {
            whole_ = wholeLevelMaps(I, quantized, threads);
        }
    }

    // The levels of columns a to b of channel c.
    cv::Mat operator()(LevelBand& band, int channel, int a, int b) const {
        if (!whole_.empty()) {
            return whole_[channel].colRange(a, b + 1);
        }
        cv::Mat levels = band.columnsOf(band.levels, b - a + 1);
        quantized_.lookups[channel].map(I_, channel, cv::Range(0, I_.rows), cv::Range(a, b + 1),
                                        levels);
        return levels;
    }

private:
    const cv::Mat& I_;
    const QuantizedChannels& quantized_;
    std::vector<cv::Mat> whole_;
};

// A float or 16-bit input: every channel is quantized (that needs the whole
// channel), the bands' columns become levels (FloatBandLevels), and each
// median is written as the value its level stands for, as restoreChannel
// would.
inline cv::Mat filterFloatBands(const cv::Mat& I, GuideIndices& indices, const WeightTable& W,
                                int nF, const cv::Mat& mask, const FilterOptions& options) {
    const int threads = threadCount(options);
    const QuantizedChannels quantized = quantizedChannels(I, threads);
    const FloatBandLevels bandLevels(I, quantized, threads, options.radius);
    cv::Mat result(I.rows, I.cols, I.type());
    filterInBands(
        I, indices, W, nF, mask, options,
        [&](LevelBand& band, int channel, int a, int b) { return bandLevels(band, channel, a, b); },
        [&](const cv::Mat& medians, int channel, int a, int x0, int x1) {
            writeLevelValues(medians, result, channel, a, x0, x1,
                             quantized.levelValues[channel].data());
        });
    return result;
}

// Under precision "values" a float or 16-bit input is filtered by the value
// median; 8-bit input has nothing between its levels and takes the default
// path.
inline bool filtersValues(const cv::Mat& I, const FilterOptions& options) {
    return filteredAsValues(I.depth()) && precisionIsValues(options);
}

// The value median of a float or 16-bit input; a 16-bit one is filtered as
// its float values, and its result, made of those values, converted back
// exactly.
inline cv::Mat filterValuesOf(const cv::Mat& I, const cv::Mat& indices, const WeightTable& W,
                              int nF, const cv::Mat& mask, const FilterOptions& options) {
    if (I.depth() == CV_32F) {
        return filterValues(I, indices, W, nF, mask, options);
    }
    cv::Mat values;
    I.convertTo(values, CV_32F);
    cv::Mat result;
    filterValues(values, indices, W, nF, mask, options).convertTo(result, CV_16U);
    return result;
}

// The value median with all weights 1, where the guide plays no part.
inline cv::Mat filterValuesUnweighted(const cv::Mat& I, const cv::Mat& mask,
                                      const FilterOptions& options) {
    WeightTable ones(1);
    ones[0][0] = 1.0f;
    return filterValuesOf(I, cv::Mat::zeros(I.size(), CV_32SC1), ones, 1, mask, options);
}

// Filters an input that has passed the checks with all weights 1, where the
// guide plays no part; 8-bit channels are counted where they lie, float and
// 16-bit channels from their level maps.
inline cv::Mat filterCountingInput(const cv::Mat& I, const cv::Mat& mask,
                                   const FilterOptions& options) {
    const int threads = threadCount(options);
    if (I.depth() == CV_8U) {
        return filterCountingImage(I, mask, options.radius, threads);
    }
    const int channels = I.channels();
    const QuantizedChannels quantized = quantizedChannels(I, threads);
    const std::vector<cv::Mat> maps = wholeLevelMaps(I, quantized, threads);
    std::vector<cv::Mat> medians(maps.size());
    for (cv::Mat& map : medians) {
        map.create(I.rows, I.cols, CV_32SC1);
    }
    filterCountingMaps(maps, mask, medians, options.radius, threads);
    cv::Mat result(I.rows, I.cols, I.type());
    shareItems(
        channels, threads, [] { return 0; },
        [&](int channel, int&) {
            writeLevelValues(medians[channel], result, channel, 0, 0, I.cols,
                             quantized.levelValues[channel].data());
        });
    return result;
}

// Filters an input that has passed the checks with an indexed guide; the
// value median reads the whole index map, the bands only their columns of
// it, and counting none.
inline cv::Mat filterInput(const cv::Mat& I, GuideIndices& indices, const WeightTable& W, int nF,
                           const cv::Mat& mask, const FilterOptions& options) {
    if (filtersValues(I, options)) {
        return filterValuesOf(I, indices.wholeMap(options.threads), W, nF, mask, options);
    }
    if (countingApplies(W, nF, I.rows, I.cols, options.radius)) {
        return filterCountingInput(I, mask, options);
    }
    return I.depth() == CV_8U ? filterEightBitBands(I, indices, W, nF, mask, options)
                              : filterFloatBands(I, indices, W, nF, mask, options);
}

// The call with a guide, for a kind given by name or by value.
inline cv::Mat filterWithGuide(const cv::Mat& I, const cv::Mat& F, float sigma, KindChoice choice,
                               const cv::Mat& mask, const FilterOptions& options) {
    // Everything is checked before the guide is indexed, so that a rejected
    // call allocates nothing.
    checkInputDepth(I);
    checkGuideType(F);
    checkInput(I, mask, options);
    checkGuideSize(F.size(), I.size());
    checkKindAndSigma(sigma, choice);
    const int kind = choice.kind;
    const FilterOptions bounded = boundedOptions(options, I.rows, I.cols);
    // Weights that are all 1 need no guide: it is not indexed at all, and
    // the median is counted exactly, in constant time per pixel, for windows
    // of every size (beyond 2^23 pixels float sums of counts would round,
    // and their result would depend on the guide the kind ignores).
    if (kindWeighsAllOne(kind, F.channels())) {
        return filtersValues(I, bounded) ? filterValuesUnweighted(I, mask, bounded)
                                         : filterCountingInput(I, mask, bounded);
    }

    int nF = maxClusters;
    // Indexing reads the guide's pixels and leaves them as they are.
    WeightTable weights;
    GuideIndices indices = indexedGuide(F, nF, weights, sigma, kind, bounded.threads);
    return filterInput(I, indices, weights, nF, mask, bounded);
}

inline PreparedGuide prepareWithKind(const cv::Mat& F, float sigma, KindChoice choice,
                                     const FilterOptions& options) {
    checkGuideType(F);
    checkNotEmpty(F, "guide");
    checkPixelCount(F.rows, F.cols);
    checkOptions(options);
    checkKindAndSigma(sigma, choice);
    PreparedGuide prepared;
    prepared.nF = maxClusters;
    prepared.indices = F;  // replaced by its index map
    indexCheckedGuide(prepared.indices, prepared.nF, prepared.weights, sigma, choice.kind,
                      boundedOptions(options, F.rows, F.cols).threads);
    return prepared;
}

}  // namespace detail

// The public calls take the kind name and the mask by value, as their
// declarations in <Velmane> do.
// NOLINTBEGIN(performance-unnecessary-value-param)

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                  std::string weightKind, cv::Mat mask,
                                  const FilterOptions& options) {
    return detail::filterWithGuide(I, F, sigma, detail::kindOfName(weightKind), mask, options);
}

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                  WeightKind weightKind, cv::Mat mask,
                                  const FilterOptions& options) {
    return detail::filterWithGuide(I, F, sigma, detail::kindOf(weightKind), mask, options);
}

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                  std::string weightKind, cv::Mat mask) {
    return detail::filterWithGuide(I, F, sigma, detail::kindOfName(weightKind), mask,
                                   FilterOptions());
}

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                  WeightKind weightKind, cv::Mat mask) {
    return detail::filterWithGuide(I, F, sigma, detail::kindOf(weightKind), mask, FilterOptions());
}

inline PreparedGuide prepareGuide(const cv::Mat& F, float sigma, std::string weightKind,
                                  const FilterOptions& options) {
    return detail::prepareWithKind(F, sigma, detail::kindOfName(weightKind), options);
}

inline PreparedGuide prepareGuide(const cv::Mat& F, float sigma, WeightKind weightKind,
                                  const FilterOptions& options) {
    return detail::prepareWithKind(F, sigma, detail::kindOf(weightKind), options);
}

inline PreparedGuide prepareGuide(const cv::Mat& F, float sigma, std::string weightKind) {
    return detail::prepareWithKind(F, sigma, detail::kindOfName(weightKind), FilterOptions());
}

inline PreparedGuide prepareGuide(const cv::Mat& F, float sigma, WeightKind weightKind) {
    return detail::prepareWithKind(F, sigma, detail::kindOf(weightKind), FilterOptions());
}

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const PreparedGuide& guide, cv::Mat mask,
                                  const FilterOptions& options) {
    detail::checkInputDepth(I);
    detail::checkPreparedGuide(guide);
    detail::checkInput(I, mask, options);
    detail::checkGuideSize(guide.size(), I.size());
    detail::GuideIndices indices(guide.indices);
    return detail::filterInput(I, indices, guide.weights, guide.nF, mask,
                               detail::boundedOptions(options, I.rows, I.cols));
}

// NOLINTEND(performance-unnecessary-value-param)

inline void checkSigma(float sigma, const std::string& weightKind) {
    detail::checkKindAndSigma(sigma, detail::kindOfName(weightKind));
}

inline void checkSigma(float sigma, WeightKind weightKind) {
    detail::checkKindAndSigma(sigma, detail::kindOf(weightKind));
}

inline void checkPixelCount(int rows, int cols) {
    detail::checkPixelCount(rows, cols);
}

}  // namespace velmane

#endif  // VELMANE_IMPL_ENTRY_HPP_INCLUDED
