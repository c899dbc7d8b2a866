// One filter call decoded from a string of bytes, and the check of what every
// call must give: a cv::Exception, or an image of the input's size, depth and
// channel count whose every value comes from the same channel of the input
// (or is 0 for an 8-bit input). Shared by the libFuzzer target and the test
// that replays the inputs it found.
#ifndef VELMANE_FUZZ_CASE_HPP_INCLUDED
#define VELMANE_FUZZ_CASE_HPP_INCLUDED

#include <Velmane>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace velmane_fuzz {

// Reads the bytes front to back; once they are used up every read gives 0,
// so every string of bytes decodes to some call.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(byte()) << (8 * i);
        }
        return value;
    }

    float rawFloat() {
        const std::uint32_t bits = word();
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    template <typename T, std::size_t N>
    T pick(const std::array<T, N>& choices) {
        return choices[byte() % N];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A small linear congruential generator: fills large images from a few bytes.
class PixelSource {
public:
    explicit PixelSource(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }

private:
    std::uint32_t state_;
};

// Float values that are hard for the quantizer and the input checks.
inline float specialFloat(std::uint8_t code) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::array<float, 16> values = {nan,      inf,     -inf,   -0.0f,  0.0f,  FLT_MAX,
                                          -FLT_MAX, FLT_MIN, 1e-45f, 1e-30f, 1e30f, 0.5f,
                                          1.0f,     -1.0f,   255.0f, 1e-5f};
    return values[code % values.size()];
}

// How the pixels of an image are drawn.
struct FillPlan {
    int mode = 0;  // 0: bytes of the input; 1: a palette; 2: all distinct; 3: a ramp
    std::uint32_t seed = 0;
    std::vector<float> palette;  // 1 to 8 values, also for 8-bit images
};

inline FillPlan readFillPlan(ByteReader& bytes, bool floatValues) {
    FillPlan plan;
    plan.mode = bytes.byte() % 4;
    plan.seed = bytes.word();
    const int paletteSize = 1 + bytes.byte() % 8;
    for (int i = 0; i < paletteSize; ++i) {
        const std::uint8_t code = bytes.byte();
        if (!floatValues) {
            plan.palette.push_back(code);
        } else if (code < 24) {
            plan.palette.push_back(specialFloat(code));
        } else if (code < 40) {
            plan.palette.push_back(bytes.rawFloat());
        } else {
            plan.palette.push_back(static_cast<float>(code - 140) / 16.0f);
        }
    }
    return plan;
}

// The value of element i of an image filled by plan.
inline double planValue(const FillPlan& plan, PixelSource& source, ByteReader& bytes, int y, int x,
                        int c, bool floatValues) {
    const std::size_t n = plan.palette.size();
    switch (plan.mode) {
        case 0:
            return plan.palette[bytes.byte() % n];
        case 1:
            return plan.palette[source.next() % n];
        case 2:
            return floatValues ? static_cast<double>(source.next() % 200001) / 64.0 - 1500.0
                               : static_cast<double>(source.next() % 256);
        default:
            return plan.palette[static_cast<std::size_t>(x + 2 * y + c) % n];
    }
}

inline void fillImage(cv::Mat& image, const FillPlan& plan, ByteReader& bytes) {
    PixelSource source(plan.seed);
    const int channels = image.channels();
    const bool floatValues = image.depth() == CV_32F || image.depth() == CV_64F;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                const double v = planValue(plan, source, bytes, y, x, c, floatValues);
                const int i = x * channels + c;
                switch (image.depth()) {
                    case CV_8U:
                        image.ptr<std::uint8_t>(y)[i] = static_cast<std::uint8_t>(v);
                        break;
                    case CV_32F:
                        image.ptr<float>(y)[i] = static_cast<float>(v);
                        break;
                    case CV_16U:
                        // The byte values spread over the 16-bit range.
                        image.ptr<std::uint16_t>(y)[i] = static_cast<std::uint16_t>(v * 257.0);
                        break;
                    default:
                        // Other depths are only ever rejected; their contents stay zero.
                        break;
                }
            }
        }
    }
}

// An image of the given shape; with asView, a view into the middle of a
// larger image whose outer pixels hold a value the view does not (NaN for
// float), so a read outside the view shows in the result.
inline cv::Mat makeImage(int rows, int cols, int type, bool asView) {
    if (!asView || rows == 0 || cols == 0) {
        cv::Mat image(rows, cols, type);
        image.reshape(1).setTo(0);
        return image;
    }
    const double outside =
        CV_MAT_DEPTH(type) == CV_32F ? std::numeric_limits<double>::quiet_NaN() : 77.0;
    cv::Mat outer(rows + 3, cols + 5, type);
    outer.reshape(1).setTo(outside);  // one channel at a time: images may have five
    return outer(cv::Rect(2, 1, cols, rows));
}

struct FilterCase {
    cv::Mat I;
    cv::Mat F;
    bool guideIsInput = false;  // F is the very object I
    float sigma = 0.0f;
    std::string kind;
    cv::Mat mask;
    velmane::FilterOptions options;
};

inline int readInputType(ByteReader& bytes) {
    const std::array<int, 12> depths = {CV_8U, CV_32F, CV_8U,  CV_32F, CV_8U,  CV_32F,
                                        CV_8U, CV_32F, CV_16U, CV_64F, CV_32S, CV_8S};
    const int depth = bytes.pick(depths);
    const int channels = 1 + bytes.byte() % 5;
    return CV_MAKETYPE(depth, channels);
}

inline int readGuideType(ByteReader& bytes, int mode) {
    switch (mode) {
        case 11:
            return CV_8UC2;
        case 12:
            return CV_8UC4;
        case 13: {
            const std::array<int, 4> others = {CV_16UC1, CV_32FC1, CV_32FC3, CV_8UC(5)};
            return bytes.pick(others);
        }
        default:
            return mode < 6 ? CV_8UC1 : CV_8UC3;
    }
}

inline cv::Size readGuideSize(ByteReader& bytes, int mode, cv::Size input) {
    if (mode != 14) {
        return input;
    }
    const std::array<cv::Size, 4> changes = {cv::Size(1, 0), cv::Size(0, 1), cv::Size(-1, 0),
                                             cv::Size(0, -1)};
    const cv::Size change = bytes.pick(changes);
    return cv::Size(std::max(0, input.width + change.width),
                    std::max(0, input.height + change.height));
}

inline cv::Mat readMask(ByteReader& bytes, cv::Size input) {
    const int mode = bytes.byte() % 8;
    if (mode < 4) {
        return cv::Mat();
    }
    const std::uint8_t density = bytes.byte();
    PixelSource source(bytes.word());
    if (mode == 6) {
        const std::array<int, 4> wrongTypes = {CV_8UC3, CV_16UC1, CV_32FC1, CV_8SC1};
        return cv::Mat(input, bytes.pick(wrongTypes), cv::Scalar::all(1));
    }
    const cv::Size size = mode == 7 ? cv::Size(input.width + 1, input.height) : input;
    cv::Mat mask(size, CV_8UC1);
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            const bool counted = source.next() % 256 < density;
            mask.at<std::uint8_t>(y, x) = counted ? static_cast<std::uint8_t>(1 + y % 255) : 0;
        }
    }
    return mask;
}

inline float readSigma(ByteReader& bytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::array<float, 20> sigmas = {0.0f,   -1.0f, nan,     inf,    -inf,  1e-45f, 1e-30f,
                                          1e-20f, 0.01f, 0.5f,    1.0f,   4.0f,  25.5f,  100.0f,
                                          1e10f,  1e30f, FLT_MAX, 1e-38f, 10.0f, 1e20f};
    const std::uint8_t code = bytes.byte();
    return code == 255 ? bytes.rawFloat() : sigmas[code % sigmas.size()];
}

inline std::string readKind(ByteReader& bytes) {
    const std::array<std::string, 10> kinds = {
        "exp", "iv1", "iv2", "cos", "jac", "off", "", "EXP", "median", std::string("off\0", 4)};
    return bytes.pick(kinds);
}

inline FilterCase decodeCase(const std::uint8_t* data, std::size_t size) {
    ByteReader bytes(data, size);
    FilterCase c;
    const int rows = bytes.byte() % 65;
    const int cols = bytes.byte() % 65;
    const int inputType = readInputType(bytes);
    const bool inputView = bytes.byte() % 4 == 0;
    const FillPlan inputPlan = readFillPlan(bytes, CV_MAT_DEPTH(inputType) == CV_32F);

    const int guideMode = bytes.byte() % 16;
    const int guideType = readGuideType(bytes, guideMode);
    const cv::Size guideSize = readGuideSize(bytes, guideMode, cv::Size(cols, rows));
    const bool guideView = bytes.byte() % 4 == 0;
    const FillPlan guidePlan = readFillPlan(bytes, false);

    c.mask = readMask(bytes, cv::Size(cols, rows));
    c.sigma = readSigma(bytes);
    c.kind = readKind(bytes);
    c.options.radius = bytes.byte() % 41;
    c.options.threads = 1 + bytes.byte() % 3;

    c.I = makeImage(rows, cols, inputType, inputView);
    fillImage(c.I, inputPlan, bytes);
    c.guideIsInput = guideMode == 15;
    if (c.guideIsInput) {
        c.F = c.I;
    } else {
        c.F = makeImage(guideSize.height, guideSize.width, guideType, guideView);
        fillImage(c.F, guidePlan, bytes);
    }
    return c;
}

inline cv::Mat runCase(const FilterCase& c) {
    if (c.guideIsInput) {
        return velmane::guidedMedianFilter(c.I, c.I, c.sigma, c.kind, c.mask, c.options);
    }
    return velmane::guidedMedianFilter(c.I, c.F, c.sigma, c.kind, c.mask, c.options);
}

inline std::string describeCase(const FilterCase& c) {
    std::ostringstream text;
    text << "input " << c.I.rows << "x" << c.I.cols << " " << cv::typeToString(c.I.type())
         << (c.I.isContinuous() ? "" : " (view)") << ", guide "
         << (c.guideIsInput
                 ? std::string("the input itself")
                 : std::to_string(c.F.rows) + "x" + std::to_string(c.F.cols) + " " +
                       cv::typeToString(c.F.type()) + (c.F.isContinuous() ? "" : " (view)"))
         << ", mask "
         << (c.mask.empty() ? std::string("empty")
                            : std::to_string(c.mask.rows) + "x" + std::to_string(c.mask.cols) +
                                  " " + cv::typeToString(c.mask.type()))
         << ", sigma " << c.sigma << ", kind \"" << c.kind << "\" (" << c.kind.size()
         << " bytes), radius " << c.options.radius << ", threads " << c.options.threads;
    return text.str();
}

// Whether two images hold the same pixels; every empty image (a clone of one
// has no rows or columns) counts as equal to every other.
inline bool sameContents(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty()) {
        return a.empty() && b.empty();
    }
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    // Compared byte for byte, so NaN pixels compare equal to themselves.
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) {
            return false;
        }
    }
    return true;
}

// The bit patterns of the values one channel of a float image holds, sorted.
inline std::vector<std::uint32_t> channelFloatBits(const cv::Mat& image, int channel) {
    std::vector<std::uint32_t> bits;
    for (int y = 0; y < image.rows; ++y) {
        const float* row = image.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            std::uint32_t b = 0;
            std::memcpy(&b, &row[x * image.channels() + channel], sizeof b);
            bits.push_back(b);
        }
    }
    std::sort(bits.begin(), bits.end());
    return bits;
}

inline std::string pixelText(int y, int x, int channel) {
    return "row " + std::to_string(y) + ", column " + std::to_string(x) + ", channel " +
           std::to_string(channel);
}

// "" when every value of channel c of an integer result (8- or 16-bit, as
// Value) is one of that channel of the input, or is 0 with zeroAllowed.
template <typename Value>
std::string checkIntegerValues(const cv::Mat& input, const cv::Mat& result, int c, bool zeroAllowed,
                               const char* what) {
    const int channels = input.channels();
    std::vector<bool> present(std::size_t(1) << (8 * sizeof(Value)), false);
    present[0] = zeroAllowed;
    for (int y = 0; y < input.rows; ++y) {
        for (int x = 0; x < input.cols; ++x) {
            present[input.ptr<Value>(y)[x * channels + c]] = true;
        }
    }
    for (int y = 0; y < result.rows; ++y) {
        for (int x = 0; x < result.cols; ++x) {
            const Value v = result.ptr<Value>(y)[x * channels + c];
            if (!present[v]) {
                return std::string(what) + " result holds " + std::to_string(v) + " at " +
                       pixelText(y, x, c) + ", a value its input channel lacks";
            }
        }
    }
    return "";
}

// "" when every value of the result comes from its channel of the input.
inline std::string checkValues(const cv::Mat& input, const cv::Mat& result) {
    const int channels = input.channels();
    for (int c = 0; c < channels; ++c) {
        if (input.depth() == CV_8U || input.depth() == CV_16U) {
            // A window without a counted pixel gives level 0, which is the
            // value 0 for 8-bit input and the lowest value for 16-bit input.
            const std::string fault =
                input.depth() == CV_8U
                    ? checkIntegerValues<std::uint8_t>(input, result, c, true, "8-bit")
                    : checkIntegerValues<std::uint16_t>(input, result, c, false, "16-bit");
            if (!fault.empty()) {
                return fault;
            }
        } else {
            const std::vector<std::uint32_t> bits = channelFloatBits(input, c);
            for (int y = 0; y < result.rows; ++y) {
                for (int x = 0; x < result.cols; ++x) {
                    const float v = result.ptr<float>(y)[x * channels + c];
                    std::uint32_t b = 0;
                    std::memcpy(&b, &v, sizeof b);
                    if (!std::binary_search(bits.begin(), bits.end(), b)) {
                        std::ostringstream text;
                        text << "float result holds " << v << " at " << pixelText(y, x, c)
                             << ", a value its input channel lacks";
                        return text.str();
                    }
                }
            }
        }
    }
    return "";
}

// Checked value by value: cv::checkRange takes FLT_MAX, a finite value, for
// out of range.
inline bool holdsNonFinite(const cv::Mat& image) {
    if (image.depth() != CV_32F) {
        return false;
    }
    const int width = image.cols * image.channels();
    for (int y = 0; y < image.rows; ++y) {
        const float* row = image.ptr<float>(y);
        for (int i = 0; i < width; ++i) {
            if (!std::isfinite(row[i])) {
                return true;
            }
        }
    }
    return false;
}

// "" when the call's outcome is one that every call may have, else what is
// wrong with it.
inline std::string checkOutcome(const FilterCase& c) {
    const cv::Mat inputBefore = c.I.clone();
    const cv::Mat guideBefore = c.F.clone();
    const cv::Mat maskBefore = c.mask.clone();
    cv::Mat result;
    bool rejected = false;
    try {
        result = runCase(c);
    } catch (const cv::Exception&) {
        rejected = true;
    } catch (const std::exception& e) {
        return std::string("exception other than cv::Exception: ") + e.what();
    } catch (...) {
        return "exception of an unknown type";
    }
    if (!sameContents(c.I, inputBefore) || !sameContents(c.F, guideBefore) ||
        !sameContents(c.mask, maskBefore)) {
        return "the call changed the caller's input, guide or mask";
    }
    if (rejected) {
        return "";
    }
    if (holdsNonFinite(c.I)) {
        return "an input holding NaN or an infinity was accepted";
    }
    if (result.size() != c.I.size() || result.type() != c.I.type()) {
        return "result is " + std::to_string(result.rows) + "x" + std::to_string(result.cols) +
               " " + cv::typeToString(result.type()) + ", expected the input's " +
               std::to_string(c.I.rows) + "x" + std::to_string(c.I.cols) + " " +
               cv::typeToString(c.I.type());
    }
    return checkValues(c.I, result);
}

}  // namespace velmane_fuzz

#endif  // VELMANE_FUZZ_CASE_HPP_INCLUDED
