// The counting path taken when every weight is 1, against the literal core
// (reference_core.hpp) bit for bit, and against cv::medianBlur wherever the
// two define the same window. Its tiles, column histograms of 16- and 32-bit
// counts and lazily summed fine bins must never show in the result: not at
// the borders, not in windows the mask empties, not for radii larger than
// the picture, not for any thread count.
#include "reference_core.hpp"
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane_test::identical;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::referenceFilterLevels;

const int threadCounts[] = {1, 2, 3, 7, 16};

velmane::WeightTable ones(int nF) {
    return velmane_test::makeTable(nF, [](int, int) { return 1.0f; });
}

// The first pixel where two level maps differ, as text; "" when they agree.
std::string firstDifference(const cv::Mat& actual, const cv::Mat& expected) {
    if (actual.size() != expected.size() || actual.type() != expected.type()) {
        return "result of another size or type";
    }
    for (int y = 0; y < expected.rows; ++y) {
        for (int x = 0; x < expected.cols * expected.channels(); ++x) {
            const int want = expected.depth() == CV_8U ? expected.ptr<std::uint8_t>(y)[x]
                                                       : expected.ptr<std::int32_t>(y)[x];
            const int got = actual.depth() == CV_8U ? actual.ptr<std::uint8_t>(y)[x]
                                                    : actual.ptr<std::int32_t>(y)[x];
            if (want != got) {
                return "pixel (" + std::to_string(y) + ", " + std::to_string(x) + "): expected " +
                       std::to_string(want) + ", got " + std::to_string(got);
            }
        }
    }
    return "";
}

// The counting path on one level map for every thread count, against the
// literal core; "" when they agree.
std::string differenceFromLiteralCore(const cv::Mat& levels, const cv::Mat& mask, int radius) {
    const int nF = 3;
    const cv::Mat guide(levels.size(), CV_32SC1, cv::Scalar(1));
    const velmane::WeightTable W = ones(nF);
    const cv::Mat expected = referenceFilterLevels(levels, guide, W, nF, mask, radius);
    for (int threads : threadCounts) {
        const cv::Mat actual =
            velmane::filterLevels(levels, guide, W, nF, mask, FilterOptions{radius, threads});
        const std::string difference = firstDifference(actual, expected);
        if (!difference.empty()) {
            return "threads " + std::to_string(threads) + ", " + difference;
        }
    }
    return "";
}

struct MapCase {
    const char* name;
    int rows;
    int cols;
    int spread;      // levels 0 to spread
    double counted;  // share of counted pixels; 1 for no mask
    int radius;
};

const MapCase mapCases[] = {
    {"one pixel", 1, 1, 255, 1.0, 3},
    {"one row", 1, 90, 255, 1.0, 4},
    {"one column", 90, 1, 255, 0.7, 4},
    {"radius 0", 20, 30, 255, 0.5, 0},
    {"radius 1", 33, 41, 255, 1.0, 1},
    {"radius 1, masked", 33, 41, 255, 0.6, 1},
    {"few levels", 40, 50, 3, 1.0, 5},
    {"one coarse bin", 40, 50, 15, 0.8, 6},
    {"levels at the top", 40, 50, 255, 0.3, 7},
    {"radius larger than the picture", 23, 37, 255, 1.0, 100},
    {"radius larger than the picture, masked", 23, 37, 255, 0.4, 60},
    {"sparse mask", 60, 70, 255, 0.05, 9},
    {"wider than one tile", 6, 2100, 255, 0.9, 3},
    {"wider than one tile, wide window", 5, 1500, 255, 1.0, 700},
    // More than 65535 pixels in a window: 32-bit counts.
    {"32-bit counts", 300, 290, 3, 1.0, 200},
    {"32-bit counts, masked", 300, 290, 255, 0.5, 150},
};

TEST(UnweightedCore, LevelMapsMatchTheLiteralCore) {
    std::mt19937 rng(1212);
    for (const MapCase& c : mapCases) {
        cv::Mat levels = randomImage(rng, c.rows, c.cols, CV_32SC1, 0, c.spread);
        if (std::string(c.name) == "levels at the top") {
            levels = 255 - levels / 8;
        }
        const cv::Mat mask =
            c.counted < 1.0 ? randomMask(rng, c.rows, c.cols, c.counted) : cv::Mat();
        EXPECT_EQ(differenceFromLiteralCore(levels, mask, c.radius), "") << c.name;
    }
}

// Windows without a counted pixel give 0, at the first row of a column and
// after counted rows have left.
TEST(UnweightedCore, WindowsTheMaskEmptiesMatchTheLiteralCore) {
    std::mt19937 rng(77);
    const cv::Mat levels = randomImage(rng, 50, 60, CV_32SC1, 1, 255);
    cv::Mat mask = randomMask(rng, 50, 60, 0.7);
    mask.rowRange(0, 8).setTo(0);
    mask.rowRange(20, 40).setTo(0);
    mask.colRange(30, 45).setTo(0);
    for (int radius : {0, 2, 5}) {
        EXPECT_EQ(differenceFromLiteralCore(levels, mask, radius), "") << "radius " << radius;
        EXPECT_EQ(differenceFromLiteralCore(levels, cv::Mat::zeros(50, 60, CV_8UC1), radius), "")
            << "nothing counted, radius " << radius;
    }
}

// Level maps and masks that are views into larger images.
TEST(UnweightedCore, ViewsIntoLargerImagesMatchTheLiteralCore) {
    std::mt19937 rng(5);
    const cv::Mat levels = randomImage(rng, 80, 90, CV_32SC1, 0, 255);
    const cv::Mat mask = randomMask(rng, 80, 90, 0.8);
    const cv::Rect view(7, 11, 61, 47);
    EXPECT_EQ(differenceFromLiteralCore(levels(view), mask(view), 6), "");
}

// The whole call on 8-bit pictures, which counts the channels where they
// lie: each channel must be what the literal core makes of it.
TEST(UnweightedCore, EightBitCallsMatchTheLiteralCorePerChannel) {
    std::mt19937 rng(31);
    const cv::Mat picture = velmane_test::loadPicture("chelsea.png")(cv::Rect(60, 40, 83, 57));
    // Only OpenCV calls that start no threads of their own, so that the
    // test also runs under ThreadSanitizer.
    std::vector<cv::Mat> planes;
    cv::split(picture, planes);
    const cv::Mat gray = planes[1];
    cv::Mat ramp(picture.size(), CV_8UC1);
    for (int y = 0; y < ramp.rows; ++y) {
        for (int x = 0; x < ramp.cols; ++x) {
            ramp.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(y * 3 + x);
        }
    }
    planes.push_back(ramp);
    cv::Mat fourChannels;
    cv::merge(planes, fourChannels);
    const cv::Mat mask = randomMask(rng, picture.rows, picture.cols, 0.6);
    // "off" has weights of 1 with any guide, "cos" with a gray one.
    const std::pair<const char*, cv::Mat> kinds[] = {{"off", picture}, {"cos", gray}};
    for (const cv::Mat& input : {picture, fourChannels}) {
        for (const auto& [kind, guideImage] : kinds) {
            for (const cv::Mat& usedMask : {cv::Mat(), mask}) {
                for (int radius : {0, 2, 10, 200}) {
                    std::vector<cv::Mat> channels;
                    cv::split(input, channels);
                    for (cv::Mat& channel : channels) {
                        cv::Mat levels;
                        channel.convertTo(levels, CV_32S);
                        const cv::Mat guide(levels.size(), CV_32SC1, cv::Scalar(0));
                        referenceFilterLevels(levels, guide, ones(1), 1, usedMask, radius)
                            .convertTo(channel, CV_8U);
                    }
                    cv::Mat expected;
                    cv::merge(channels, expected);
                    for (int threads : threadCounts) {
                        const cv::Mat actual =
                            velmane::guidedMedianFilter(input, guideImage, 25.5f, kind, usedMask,
                                                        FilterOptions{radius, threads});
                        EXPECT_EQ(firstDifference(actual, expected), "")
                            << input.channels() << " channels, " << kind << ", "
                            << (usedMask.empty() ? "no mask" : "mask") << ", radius " << radius
                            << ", threads " << threads;
                    }
                }
            }
        }
    }
}

// Float input with all weights 1: quantized, counted, restored; the guide
// is never indexed, so a colour guide with "off" must still give what the
// literal core makes of each quantized channel.
TEST(UnweightedCore, FloatCallsMatchTheLiteralCorePerChannel) {
    std::mt19937 rng(13);
    const cv::Mat picture = velmane_test::loadPicture("astronaut.png")(cv::Rect(30, 20, 64, 45));
    const cv::Mat input = velmane_test::toUnitFloat(picture);
    const cv::Mat mask = randomMask(rng, picture.rows, picture.cols, 0.7);
    for (int radius : {1, 6}) {
        std::vector<cv::Mat> channels;
        cv::split(input, channels);
        for (cv::Mat& channel : channels) {
            float levelValues[256];
            cv::Mat levels;
            velmane::quantizeChannel(channel, levels, levelValues);
            const cv::Mat guide(levels.size(), CV_32SC1, cv::Scalar(0));
            const cv::Mat filtered = referenceFilterLevels(levels, guide, ones(1), 1, mask, radius);
            velmane::restoreChannel(filtered, levelValues, channel);
        }
        cv::Mat expected;
        cv::merge(channels, expected);
        for (int threads : {1, 3}) {
            const cv::Mat actual = velmane::guidedMedianFilter(input, picture, 25.5f, "off", mask,
                                                               FilterOptions{radius, threads});
            EXPECT_TRUE(identical(actual, expected))
                << "radius " << radius << ", threads " << threads;
        }
    }
}

// cv::medianBlur replicates the border pixels instead of clipping the
// window, so the two agree wherever the whole window lies in the picture.
TEST(UnweightedCore, InteriorEqualsMedianBlur) {
    const cv::Mat picture = velmane_test::loadPicture("coffee.png")(cv::Rect(0, 0, 260, 170));
    for (int radius : {1, 2, 4, 10, 25}) {
        cv::Mat blurred;
        cv::medianBlur(picture, blurred, 2 * radius + 1);
        for (int threads : {1, 4}) {
            const cv::Mat filtered = velmane::guidedMedianFilter(
                picture, picture, 25.5f, "off", cv::Mat(), FilterOptions{radius, threads});
            const cv::Rect interior(radius, radius, picture.cols - 2 * radius,
                                    picture.rows - 2 * radius);
            EXPECT_EQ(firstDifference(filtered(interior).clone(), blurred(interior).clone()), "")
                << "radius " << radius << ", threads " << threads;
        }
    }
}

}  // namespace
