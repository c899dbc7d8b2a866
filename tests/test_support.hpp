// Shared pieces of the library tests: test pictures, random images, weight
// tables and rejection texts. The oracle is in brute_force_median.hpp.
#ifndef VELMANE_TEST_SUPPORT_HPP_INCLUDED
#define VELMANE_TEST_SUPPORT_HPP_INCLUDED

#include "brute_force_median.hpp"
#include "level_maps.hpp"

#include <gtest/gtest.h>
#include <Velmane>
#include <opencv2/core.hpp>
#ifndef VELMANE_TEST_PICTURES_PPM
#include <opencv2/imgcodecs.hpp>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmane_test {

// A colour test picture of tests/data by file name. A picture that cannot
// be read is an error: no other picture stands in for it.
#ifdef VELMANE_TEST_PICTURES_PPM
// A build whose OpenCV has no picture reader (the ARM cross build) has the
// test pictures as 8-bit binary PPM (P6) of the same name: read here into
// the BGR picture cv::imread gives, or empty where the file is not one.
inline cv::Mat readPpm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int maxValue = 0;
    file >> magic >> width >> height >> maxValue;
    if (!file || magic != "P6" || width <= 0 || height <= 0 || maxValue != 255 ||
        !std::isspace(file.get())) {
        return {};
    }
    cv::Mat rgb(height, width, CV_8UC3);
    file.read(reinterpret_cast<char*>(rgb.data), static_cast<std::streamsize>(rgb.total() * 3));
    if (!file) {
        return {};
    }
    cv::Mat bgr(height, width, CV_8UC3);
    const int toBgr[] = {0, 2, 1, 1, 2, 0};
    cv::mixChannels(&rgb, 1, &bgr, 1, toBgr, 3);
    return bgr;
}
#endif

inline cv::Mat loadPicture(const std::string& name) {
#ifdef VELMANE_TEST_PICTURES_PPM
    const std::string path =
        std::string(VELMANE_TEST_DATA) + "/" + name.substr(0, name.rfind('.')) + ".ppm";
    cv::Mat picture = readPpm(path);
#else
    const std::string path = std::string(VELMANE_TEST_DATA) + "/" + name;
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
#endif
    if (picture.empty()) {
        throw std::runtime_error("cannot read the test picture " + path);
    }
    return picture;
}

// Bit for bit the same: size, type and every byte of every row.
inline bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

inline cv::Mat randomImage(std::mt19937& rng, int rows, int cols, int type, int low, int high) {
    cv::Mat image(rows, cols, type);
    std::uniform_int_distribution<int> value(low, high);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols * image.channels(); ++x) {
            switch (image.depth()) {
                case CV_8U:
                    image.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(value(rng));
                    break;
                case CV_32S:
                    image.ptr<std::int32_t>(y)[x] = value(rng);
                    break;
                default:
                    image.ptr<float>(y)[x] = static_cast<float>(value(rng));
            }
        }
    }
    return image;
}

// A mask where each pixel is counted with the given probability.
inline cv::Mat randomMask(std::mt19937& rng, int rows, int cols, double counted) {
    cv::Mat mask(rows, cols, CV_8UC1);
    std::bernoulli_distribution keep(counted);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            mask.at<std::uint8_t>(y, x) = keep(rng) ? static_cast<std::uint8_t>(1 + y % 200) : 0;
        }
    }
    return mask;
}

// Bit for bit the same weight tables: size and every weight's bytes.
inline bool sameTable(const velmane::WeightTable& a, const velmane::WeightTable& b) {
    if (a.size() != b.size()) {
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(a.size());
    return n == 0 || std::memcmp(a[0], b[0], n * n * sizeof(float)) == 0;
}

// A weight table filled by weight(a, b).
template <typename Weight>
velmane::WeightTable makeTable(int n, Weight weight) {
    velmane::WeightTable table(n);
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            table[a][b] = weight(a, b);
        }
    }
    return table;
}

// The text a rejected call carries, or "" when it is not rejected.
template <typename Call>
std::string rejection(Call call) {
    try {
        call();
    } catch (const cv::Exception& e) {
        return e.err;
    }
    return "";
}

// What a sweep of the core counted: rows redone exactly, renumberings of
// its stamps, rows walked again with the tight bound of their balance.
struct SweepCounts {
    std::int64_t exactRows = 0;
    std::int64_t renumberings = 0;
    std::int64_t retriedRows = 0;
};

// The core's sweep of every column on this thread, with what it counted; the
// stamp clock restarts its numbering whenever it reaches clockLimit.
inline cv::Mat sweptWithCounts(const cv::Mat& levels, const cv::Mat& guide,
                               const velmane::WeightTable& W, int nF, const cv::Mat& mask,
                               int radius, SweepCounts& counts,
                               std::uint32_t clockLimit = velmane::detail::clockLimit) {
    const cv::Mat counted =
        mask.empty() ? cv::Mat(levels.rows, levels.cols, CV_8UC1, cv::Scalar(1)) : mask;
    cv::Mat result(levels.rows, levels.cols, CV_32SC1);
    const velmane::detail::SlotWeights weights(W, nF);
    velmane::detail::BandSweep sweep(nF);
    sweep.setClockLimit(clockLimit);
    const velmane::detail::SweepImages images{levels, guide, counted, result};
    sweep.sweep(images, &weights, radius, 0, levels.cols);
    counts = {sweep.exactRows(), sweep.renumberings(), sweep.retriedRows()};
    return result;
}

// The core's sweep of every column on this thread, with the number of rows
// it redid exactly.
inline cv::Mat sweptWithExactRows(const cv::Mat& levels, const cv::Mat& guide,
                                  const velmane::WeightTable& W, int nF, const cv::Mat& mask,
                                  int radius, std::int64_t& exactRows) {
    SweepCounts counts;
    cv::Mat result = sweptWithCounts(levels, guide, W, nF, mask, radius, counts);
    exactRows = counts.exactRows;
    return result;
}

}  // namespace velmane_test

#endif  // VELMANE_TEST_SUPPORT_HPP_INCLUDED
