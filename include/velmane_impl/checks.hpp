// Checks of the arguments and the messages that reject them: sizes, types,
// masks, options, finite values, value ranges and weight tables. Every
// rejection throws cv::Exception whose `err` names the violated condition or
// says what was wrong and what was expected.
#ifndef VELMANE_IMPL_CHECKS_HPP_INCLUDED
#define VELMANE_IMPL_CHECKS_HPP_INCLUDED

#include "velmane_impl/types.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

namespace velmane {
namespace detail {

// The highest level of a level map.
inline constexpr int topLevel = LevelTable::levels - 1;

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

// True for the depths whose channels are filtered as their values, on
// levels that adapt to them: float, and 16-bit, every value of which a float
// holds exactly.
inline bool filteredAsValues(int depth) {
    return depth == CV_32F || depth == CV_16U;
}

inline void checkInputDepth(const cv::Mat& I) {
    if (!(I.depth() == CV_32F || I.depth() == CV_8U || I.depth() == CV_16U)) {
        CV_Error(cv::Error::StsAssert,
                 "I.depth() == CV_32F || I.depth() == CV_8U || I.depth() == CV_16U");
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

// The mask the column sweeps read, which is never empty: the caller's, or
// for an empty one (every pixel counts) a mask of ones of the given size.
inline cv::Mat countedMask(const cv::Mat& mask, int rows, int cols) {
    return mask.empty() ? cv::Mat(rows, cols, CV_8UC1, cv::Scalar(1)) : mask;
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
    if (nameOf(options.precision).empty()) {
        CV_Error(cv::Error::StsBadArg,
                 "precision must be Precision::levels or Precision::values, got the value " +
                     std::to_string(static_cast<int>(options.precision)));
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

// A prepared guide's weights are public and may have been set by hand: a
// weight that is NaN or an infinity leaves no median defined, so it is
// refused before any filtering.
inline void checkFiniteWeights(const WeightTable& W, int nF) {
    for (int a = 0; a < nF; ++a) {
        if (!std::all_of(W[a], W[a] + nF, [](float w) { return std::isfinite(w); })) {
            CV_Error(cv::Error::StsBadArg,
                     "prepared guide's weight table row " + std::to_string(a) +
                         " holds NaN or an infinity: expected finite weights");
        }
    }
}

inline void checkWeightTable(const WeightTable& W, int nF) {
    if (nF < 1 || W.size() != nF) {
        CV_Error(cv::Error::StsBadArg, "weight table has " + std::to_string(W.size()) +
                                           " rows for " + std::to_string(nF) +
                                           " guide indices: expected nF >= 1 rows");
    }
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_CHECKS_HPP_INCLUDED
