// The level maps the call makes of a picture's channels, for the tests and
// the benchmark programs that drive the median core directly. Needs OpenCV
// and the library only (no test framework).
#ifndef VELMANE_TEST_LEVEL_MAPS_HPP_INCLUDED
#define VELMANE_TEST_LEVEL_MAPS_HPP_INCLUDED

#include <Velmane>
#include <opencv2/core.hpp>

#include <vector>

namespace velmane_test {

// The demonstration's float version of an 8-bit picture: values / 255.
inline cv::Mat toUnitFloat(const cv::Mat& picture) {
    cv::Mat result;
    picture.convertTo(result, CV_32F, 1.0, 0.0);
    result = result / 255.0;
    return result;
}

// The level maps of a picture's channels as the call makes them: 8-bit
// values, or the picture / 255 quantized.
inline std::vector<cv::Mat> levelMaps(const cv::Mat& picture, bool asFloat) {
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    for (cv::Mat& channel : channels) {
        cv::Mat levels;
        if (asFloat) {
            float levelValues[velmane::LevelTable::levels];
            velmane::quantizeChannel(toUnitFloat(channel), levels, levelValues);
        } else {
            channel.convertTo(levels, CV_32S);
        }
        channel = levels;
    }
    return channels;
}

}  // namespace velmane_test

#endif  // VELMANE_TEST_LEVEL_MAPS_HPP_INCLUDED
