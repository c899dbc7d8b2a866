// The float quantizer written as plainly as it is defined: pixels sorted as
// (value, position) pairs, a bisection for the narrowest width that needs at
// most 256 groups, and each level standing for its group's middle member.
// The library's faster quantizer must give exactly the same levels and
// values.
#ifndef VELMANE_TEST_REFERENCE_QUANTIZER_HPP_INCLUDED
#define VELMANE_TEST_REFERENCE_QUANTIZER_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmane_test {

struct ReferenceLevels {
    cv::Mat levels;             // CV_32S, the channel's size
    std::vector<float> values;  // one per level
};

inline ReferenceLevels referenceQuantize(const cv::Mat& channel) {
    struct Pair {
        float value;
        std::int32_t index;
    };
    std::vector<Pair> pairs;
    for (int row = 0; row < channel.rows; ++row) {
        for (int col = 0; col < channel.cols; ++col) {
            pairs.push_back({channel.at<float>(row, col), row * channel.cols + col});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    double minimum = 0.0;
    double maximum = 0.0;
    cv::minMaxLoc(channel, &minimum, &maximum);
    const float low0 = static_cast<float>(minimum);
    auto begins = [](float reference, float width, float value) {
        return static_cast<double>(reference) + static_cast<double>(width) <
               static_cast<double>(value);
    };
    auto fits = [&](float width) {
        float reference = low0;
        int breaks = 0;
        for (const Pair& pair : pairs) {
            if (begins(reference, width, pair.value)) {
                reference = pair.value;
                if (++breaks == 256) {
                    return false;
                }
            }
        }
        return true;
    };
    const float range = static_cast<float>(maximum - minimum);
    const float initial = static_cast<float>(static_cast<double>(range) * 2.0 * 0.00390625);
    float width = initial;
    float low = 0.0f;
    float high = initial;
    while (static_cast<double>(high) - static_cast<double>(low) > static_cast<double>(1e-5f)) {
        const float mid = static_cast<float>((static_cast<double>(low) + high) * 0.5);
        if (mid == low || mid == high) {
            break;
        }
        if (fits(mid)) {
            high = width = mid;
        } else {
            low = mid;
        }
    }
    ReferenceLevels result;
    result.levels.create(channel.rows, channel.cols, CV_32S);
    std::int32_t* map = result.levels.ptr<std::int32_t>();
    float reference = low0;
    std::size_t first = 0;
    int level = 0;
    for (std::size_t j = 0; j <= pairs.size(); ++j) {
        if (j == pairs.size() || begins(reference, width, pairs[j].value)) {
            result.values.push_back(pairs[(first + j - 1) / 2].value);
            if (j == pairs.size()) {
                break;
            }
            reference = pairs[j].value;
            first = j;
            ++level;
        }
        map[pairs[j].index] = level;
    }
    return result;
}

}  // namespace velmane_test

#endif  // VELMANE_TEST_REFERENCE_QUANTIZER_HPP_INCLUDED
