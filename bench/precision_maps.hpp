// The float maps the two precisions are compared on, made from the colour
// picture of the 1 MP mosaic, and a mask of small holes for them.
#ifndef VELMANE_BENCH_PRECISION_MAPS_HPP_INCLUDED
#define VELMANE_BENCH_PRECISION_MAPS_HPP_INCLUDED

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace velmane_bench {

// demonstration: the green channel of the demonstration's float picture
// (the colour picture divided by 255), 256 distinct values.
// smooth16: a slanted surface with waves in whole steps up to about 60,000,
// some 20,000 distinct values on the 1 MP picture.
// depth: depth-like values on a 1/16 grid: a slanted surface, plus the
// picture's structure (its gray levels), plus sensor noise; some 42,000
// distinct values on the 1 MP picture.
enum class PrecisionMap { demonstration, smooth16, depth };

inline const char* precisionMapName(PrecisionMap map) {
    switch (map) {
        case PrecisionMap::demonstration:
            return "demo-float";
        case PrecisionMap::smooth16:
            return "smooth-16bit";
        case PrecisionMap::depth:
            return "depth";
    }
    return "?";
}

inline cv::Mat precisionMap(PrecisionMap map, const cv::Mat& colour) {
    if (map == PrecisionMap::demonstration) {
        cv::Mat floating;
        colour.convertTo(floating, CV_32F);
        floating = floating / 255.0;
        cv::Mat channel;
        cv::extractChannel(floating, channel, 1);
        return channel;
    }
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    std::mt19937 rng(2026);
    std::normal_distribution<double> noise(0.0, 1.5);
    cv::Mat surface(colour.size(), CV_32FC1);
    for (int y = 0; y < surface.rows; ++y) {
        for (int x = 0; x < surface.cols; ++x) {
            double value = 0.0;
            if (map == PrecisionMap::smooth16) {
                const double wave = 2500.0 * std::sin(x / 97.0) * std::cos(y / 131.0);
                value = std::round(20000.0 + 12.0 * x + 9.0 * y + wave);
            } else {
                const double depth =
                    1500.0 + 0.9 * x + 0.6 * y + 6.0 * gray.at<std::uint8_t>(y, x) + noise(rng);
                value = std::round(depth * 16.0) / 16.0;
            }
            surface.at<float>(y, x) = static_cast<float>(value);
        }
    }
    return surface;
}

// A mask that leaves out small holes (discs of radius 1 to 4) at random
// places, about 5 % of the pixels, as a depth sensor leaves them.
inline cv::Mat holesMask(cv::Size size) {
    cv::Mat mask(size, CV_8UC1, cv::Scalar(1));
    std::mt19937 rng(511);
    std::uniform_int_distribution<int> column(0, size.width - 1);
    std::uniform_int_distribution<int> row(0, size.height - 1);
    std::uniform_int_distribution<int> radius(1, 4);
    const int holes = static_cast<int>(static_cast<double>(size.area()) / 400.0);
    for (int i = 0; i < holes; ++i) {
        cv::circle(mask, cv::Point(column(rng), row(rng)), radius(rng), cv::Scalar(0), cv::FILLED);
    }
    return mask;
}

}  // namespace velmane_bench

#endif  // VELMANE_BENCH_PRECISION_MAPS_HPP_INCLUDED
