// Shared pieces of the library tests: sample pictures, random images and a
// brute-force weighted median that serves as the oracle.
#ifndef VELMANE_TEST_SUPPORT_HPP_INCLUDED
#define VELMANE_TEST_SUPPORT_HPP_INCLUDED

#include <gtest/gtest.h>
#include <Velmane>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmane_test {

// A colour test picture of tests/data by file name. A picture that cannot
// be read is an error: no other picture stands in for it.
inline cv::Mat loadPicture(const std::string& name) {
    const std::string path = std::string(VELMANE_TEST_DATA) + "/" + name;
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        throw std::runtime_error("cannot read the test picture " + path);
    }
    return picture;
}

// The demonstration's float version of an 8-bit picture: values / 255.
inline cv::Mat toUnitFloat(const cv::Mat& picture) {
    cv::Mat result;
    picture.convertTo(result, CV_32F, 1.0, 0.0);
    result = result / 255.0;
    return result;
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

// The weighted median of one window, computed plainly: the weight of every
// level in double precision, then the lowest level whose weight at or below
// it is at least the weight above it. margin is the smaller relative gap of
// the two comparisons that decide the level (1 where only one applies).
struct OracleMedian {
    int level = 0;
    double margin = 1.0;
};

inline OracleMedian oracleAt(const cv::Mat& levels, const cv::Mat& guide,
                             const velmane::WeightTable& W, const cv::Mat& mask, int radius, int y,
                             int x) {
    std::vector<double> weight(256, 0.0);
    const float* w = W[guide.at<std::int32_t>(y, x)];
    for (int row = std::max(0, y - radius); row <= std::min(levels.rows - 1, y + radius); ++row) {
        for (int col = std::max(0, x - radius); col <= std::min(levels.cols - 1, x + radius);
             ++col) {
            if (mask.empty() || mask.at<std::uint8_t>(row, col) != 0) {
                weight[levels.at<std::int32_t>(row, col)] += w[guide.at<std::int32_t>(row, col)];
            }
        }
    }
    const double total = std::accumulate(weight.begin(), weight.end(), 0.0);
    OracleMedian median;
    double below = 0.0;
    for (int level = 0; level < 256; ++level) {
        const double before = below;
        below += weight[level];
        if (below >= total - below) {
            median.level = level;
            if (total > 0.0) {
                median.margin = (2.0 * below - total) / total;
                if (level > 0) {
                    median.margin = std::min(median.margin, (total - 2.0 * before) / total);
                }
            }
            break;
        }
    }
    return median;
}

// The oracle for every pixel; margins receives the margin map when given.
inline cv::Mat oracleFilter(const cv::Mat& levels, const cv::Mat& guide,
                            const velmane::WeightTable& W, const cv::Mat& mask, int radius,
                            cv::Mat* margins = nullptr) {
    cv::Mat result(levels.size(), CV_32S);
    if (margins != nullptr) {
        margins->create(levels.size(), CV_64F);
    }
    for (int y = 0; y < levels.rows; ++y) {
        for (int x = 0; x < levels.cols; ++x) {
            const OracleMedian median = oracleAt(levels, guide, W, mask, radius, y, x);
            result.at<std::int32_t>(y, x) = median.level;
            if (margins != nullptr) {
                margins->at<double>(y, x) = median.margin;
            }
        }
    }
    return result;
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

}  // namespace velmane_test

#endif  // VELMANE_TEST_SUPPORT_HPP_INCLUDED
