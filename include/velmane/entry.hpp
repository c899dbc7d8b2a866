// Filter entry: checks the arguments, splits the input into channels, turns
// each channel into a level map, has the guide indexed, runs the median core
// on every channel and turns the channels back into pixel values.
#ifndef VELMANE_ENTRY_HPP_INCLUDED
#define VELMANE_ENTRY_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmane {
namespace detail {

// Pieces the entry calls, defined in the headers that follow it.
inline int kindNumber(const std::string& name);
inline void checkSigma(float sigma, int kind);
inline int quantizeLevels(const cv::Mat& channel, cv::Mat& levels, float* levelValues);
inline void fillUnusedLevels(float* levelValues, int levelCount);
inline void checkIndexMapType(const cv::Mat& F);
inline void checkWeightTable(const WeightTable& W, int nF);
inline void checkValueRange(const cv::Mat& image, int low, int high, const char* what);
inline std::vector<cv::Mat> filterLevelMaps(const std::vector<cv::Mat>& maps,
                                            const cv::Mat& indices, const WeightTable& W, int nF,
                                            const cv::Mat& mask, const FilterOptions& options);

// The largest number of colour clusters a guide is reduced to.
inline constexpr int maxClusters = 256;

// The largest pixel count an image may have. Pixel indices are 32-bit, and a
// guide index's balance in the median core moves by twice a count, which must
// stay within 32 bits as well.
inline constexpr std::int64_t maxPixels = std::numeric_limits<std::int32_t>::max() / 2;

inline std::string sizeText(cv::Size size) {
    std::ostringstream text;
    text << size.height << " rows x " << size.width << " columns";
    return text.str();
}

// Rejects sizes whose pixel count the index arithmetic cannot hold. Works on
// the size alone, before any image of that size exists.
inline void checkPixelCount(int rows, int cols) {
    if (static_cast<std::int64_t>(rows) * cols > maxPixels) {
        std::ostringstream text;
        text << "image of " << rows << " rows x " << cols << " columns is too large: at most "
             << maxPixels << " pixels are supported";
        CV_Error(cv::Error::StsOutOfRange, text.str());
    }
}

inline void checkInputDepth(const cv::Mat& I) {
    if (!(I.depth() == CV_32F || I.depth() == CV_8U)) {
        CV_Error(cv::Error::StsAssert, "I.depth() == CV_32F || I.depth() == CV_8U");
    }
}

// The guide's type as its copy would have it: a copy of an empty image is a
// plain empty image, whatever type the original was made with, and is
// reported by the size checks instead.
inline void checkGuideType(const cv::Mat& F) {
    if (!F.empty() && !(F.depth() == CV_8U && (F.channels() == 1 || F.channels() == 3))) {
        CV_Error(cv::Error::StsAssert,
                 "F.depth() == CV_8U && (F.channels()==1 || F.channels()==3)");
    }
}

inline void checkNotEmpty(const cv::Mat& image, const char* what) {
    if (image.empty()) {
        CV_Error(cv::Error::StsBadSize,
                 std::string(what) + " is empty: expected an image with at least one pixel");
    }
}

inline void checkGuideSize(cv::Size guide, cv::Size input) {
    if (guide != input) {
        CV_Error(cv::Error::StsUnmatchedSizes, "guide has " + sizeText(guide) +
                                                   " but the input has " + sizeText(input) +
                                                   ": expected the same size");
    }
}

// An empty mask counts every pixel; any other must be one 8-bit channel of
// the input's size, since the core reads it at the input's pixel positions.
inline void checkMask(const cv::Mat& mask, cv::Size input) {
    if (mask.empty()) {
        return;
    }
    if (mask.type() != CV_8UC1) {
        CV_Error(cv::Error::StsUnsupportedFormat,
                 "mask must be empty or a single-channel 8-bit image (CV_8UC1), got type " +
                     cv::typeToString(mask.type()));
    }
    if (mask.size() != input) {
        CV_Error(cv::Error::StsUnmatchedSizes, "mask has " + sizeText(mask.size()) +
                                                   " but the input has " + sizeText(input) +
                                                   ": expected the same size");
    }
}

inline void checkOptions(const FilterOptions& options) {
    if (options.radius < 0) {
        CV_Error(cv::Error::StsOutOfRange,
                 "radius must be 0 or more, got " + std::to_string(options.radius));
    }
    if (options.threads < 0) {
        CV_Error(cv::Error::StsOutOfRange, "threads must be 0 (one per core) or more, got " +
                                               std::to_string(options.threads));
    }
}

// True when no float of the image is NaN or an infinity.
inline bool allFinite(const cv::Mat& image) {
    const int width = image.cols * image.channels();
    for (int row = 0; row < image.rows; ++row) {
        const float* values = image.ptr<float>(row);
        for (int i = 0; i < width; ++i) {
            if (!std::isfinite(values[i])) {
                return false;
            }
        }
    }
    return true;
}

// Float channels are ordered by value, which needs finite values.
inline void checkFinite(const cv::Mat& I) {
    if (I.depth() == CV_32F && !allFinite(I)) {
        CV_Error(cv::Error::StsOutOfRange,
                 "input holds NaN or an infinity: expected finite float values");
    }
}

// A prepared guide's parts are public, so they are checked like the maps a
// caller hands to the core: the core indexes its tables with them.
inline void checkPreparedGuide(const PreparedGuide& guide) {
    if (guide.indices.empty() || guide.nF < 1) {
        CV_Error(cv::Error::StsBadArg,
                 "prepared guide is empty: expected one made by prepareGuide");
    }
    checkIndexMapType(guide.indices);
    checkWeightTable(guide.weights, guide.nF);
    checkValueRange(guide.indices, 0, guide.nF - 1, "guide index map");
}

// Checks everything about the input, mask and options that does not depend
// on the guide.
inline void checkInput(const cv::Mat& I, const cv::Mat& mask, const FilterOptions& options) {
    checkNotEmpty(I, "input");
    checkPixelCount(I.rows, I.cols);
    checkMask(mask, I.size());
    checkOptions(options);
    checkFinite(I);
}

// ---- Work shared among threads.

inline int threadCount(const FilterOptions& options) {
    if (options.threads > 0) {
        return options.threads;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Runs work(item, state) for every item 0 to items - 1, spread over up to
// threads threads (the caller's among them), each with a state of its own
// made by makeState. The first exception thrown by any of them is passed on
// to the caller once all have stopped.
template <typename MakeState, typename Work>
void shareItems(int items, int threads, MakeState makeState, Work work) {
    std::atomic<int> nextItem{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&]() {
        try {
            auto state = makeState();
            for (int item = nextItem++; item < items; item = nextItem++) {
                work(item, state);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) {
                failure = std::current_exception();
            }
            nextItem = items;
        }
    };
    // A thread that cannot be started ends the starting: the work is then
    // shared among the threads already running and this one.
    const int helpers = std::min(threads, items) - 1;
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<std::size_t>(std::max(helpers, 0)));
        for (int t = 0; t < helpers; ++t) {
            pool.emplace_back(worker);
        }
    } catch (const std::system_error&) {
        // No more threads: go on with those running.
    } catch (const std::bad_alloc&) {
        // No room for another thread: go on with those running.
    }
    worker();
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The channels of an input as level maps, with the values their levels stand
// for when the input is float. Each value table spans the whole level range,
// so a level that holds no pixel still reads a defined value.
struct LevelChannels {
    std::vector<cv::Mat> maps;
    std::vector<std::unique_ptr<float[]>> levelValues;
};

// Every channel becomes a level map, the channels shared among the threads.
inline LevelChannels toLevelChannels(const cv::Mat& I, int threads) {
    LevelChannels channels;
    cv::split(I, channels.maps);
    const int count = static_cast<int>(channels.maps.size());
    if (I.depth() == CV_32F) {
        for (int i = 0; i < count; ++i) {
            channels.levelValues.push_back(std::make_unique<float[]>(LevelTable::levels));
        }
    }
    shareItems(
        count, threads, [] { return 0; },
        [&](int i, int&) {
            cv::Mat& map = channels.maps[i];
            if (I.depth() == CV_32F) {
                float* values = channels.levelValues[i].get();
                fillUnusedLevels(values, quantizeLevels(map, map, values));
            } else {
                map.convertTo(map, CV_32S, 1.0, 0.0);
            }
        });
    return channels;
}

// Turns filtered level maps back into channels of the input's depth, each
// float table released as soon as its channel is restored, and merges them.
inline cv::Mat fromLevelChannels(LevelChannels& channels, int depth, int threads) {
    shareItems(
        static_cast<int>(channels.maps.size()), threads, [] { return 0; },
        [&](int i, int&) {
            if (depth == CV_32F) {
                restoreChannel(channels.maps[i], channels.levelValues[i].get(), channels.maps[i]);
                channels.levelValues[i].reset();
            } else {
                channels.maps[i].convertTo(channels.maps[i], CV_8U, 1.0, 0.0);
            }
        });
    cv::Mat result;
    cv::merge(channels.maps, result);
    return result;
}

// Filters an input that has passed the checks with an indexed guide.
inline cv::Mat filterInput(const cv::Mat& I, const cv::Mat& indices, const WeightTable& W, int nF,
                           const cv::Mat& mask, const FilterOptions& options) {
    const int threads = threadCount(options);
    LevelChannels channels = toLevelChannels(I, threads);
    channels.maps = filterLevelMaps(channels.maps, indices, W, nF, mask, options);
    return fromLevelChannels(channels, I.depth(), threads);
}

}  // namespace detail

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                  std::string weightKind, cv::Mat mask,
                                  const FilterOptions& options) {
    // Everything is checked before the guide is copied, so that a rejected
    // call allocates nothing.
    detail::checkInputDepth(I);
    detail::checkGuideType(F);
    detail::checkInput(I, mask, options);
    detail::checkGuideSize(F.size(), I.size());
    detail::checkSigma(sigma, detail::kindNumber(weightKind));

    int nF = detail::maxClusters;
    cv::Mat guide = F.clone();
    WeightTable weights;
    indexGuide(guide, nF, weights, sigma, std::move(weightKind));
    return detail::filterInput(I, guide, weights, nF, mask, options);
}

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const cv::Mat& F, float sigma,
                                  std::string weightKind, cv::Mat mask) {
    return guidedMedianFilter(I, F, sigma, std::move(weightKind), std::move(mask), FilterOptions());
}

inline PreparedGuide prepareGuide(const cv::Mat& F, float sigma, std::string weightKind) {
    detail::checkGuideType(F);
    detail::checkNotEmpty(F, "guide");
    detail::checkPixelCount(F.rows, F.cols);
    detail::checkSigma(sigma, detail::kindNumber(weightKind));
    PreparedGuide prepared;
    prepared.nF = detail::maxClusters;
    prepared.indices = F.clone();
    indexGuide(prepared.indices, prepared.nF, prepared.weights, sigma, std::move(weightKind));
    return prepared;
}

inline cv::Mat guidedMedianFilter(const cv::Mat& I, const PreparedGuide& guide, cv::Mat mask,
                                  const FilterOptions& options) {
    detail::checkInputDepth(I);
    detail::checkPreparedGuide(guide);
    detail::checkInput(I, mask, options);
    detail::checkGuideSize(guide.size(), I.size());
    return detail::filterInput(I, guide.indices, guide.weights, guide.nF, mask, options);
}

}  // namespace velmane

#endif  // VELMANE_ENTRY_HPP_INCLUDED
