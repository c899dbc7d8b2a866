// 16-bit input: every call filters it as its values in float and gives a
// 16-bit result. The way such maps used to be filtered (converted to float,
// filtered, converted back) is the oracle, bit for bit, beside the literal
// quantizer and core.
#include "reference_core.hpp"
#include "reference_quantizer.hpp"
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane_test::identical;
using velmane_test::randomMask;
using velmane_test::rejection;

cv::Mat asFloat(const cv::Mat& image) {
    cv::Mat values;
    image.convertTo(values, CV_32F);
    return values;
}

cv::Mat asSixteenBit(const cv::Mat& image) {
    cv::Mat values;
    image.convertTo(values, CV_16U);
    return values;
}

// A depth map as a sensor gives it: a slanted surface with a step, noise,
// holes of 0 and a patch at the top of the range, so that a channel holds
// far more than 256 distinct values and its levels group them.
cv::Mat depthMap(std::mt19937& rng, int rows, int cols, int channels) {
    cv::Mat map(rows, cols, CV_16UC(channels));
    std::normal_distribution<double> noise(0.0, 40.0);
    std::bernoulli_distribution hole(0.05);
    for (int y = 0; y < rows; ++y) {
        auto* pixel = map.ptr<std::uint16_t>(y);
        for (int x = 0; x < cols * channels; ++x) {
            const int col = x / channels;
            const double surface =
                9000.0 + 90.0 * y + 40.0 * col + (col > cols / 2 ? 20000.0 : 0.0);
            const bool top = y < 4 && col < 6;
            const double value = top ? 65535.0 : hole(rng) ? 0.0 : surface + noise(rng);
            pixel[x] = cv::saturate_cast<std::uint16_t>(value);
        }
    }
    return map;
}

// A map of few values: every distinct value is a level of its own.
cv::Mat fewValues(std::mt19937& rng, int rows, int cols) {
    cv::Mat map(rows, cols, CV_16UC1);
    const std::uint16_t values[] = {0, 1, 300, 301, 40000, 65534, 65535};
    std::uniform_int_distribution<int> pick(0, 6);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            map.at<std::uint16_t>(y, x) = values[pick(rng)];
        }
    }
    return map;
}

FilterOptions optionsOf(int radius, int threads, const char* precision) {
    FilterOptions options;
    options.radius = radius;
    options.threads = threads;
    options.precision = *velmane::precisionNamed(precision);
    return options;
}

struct Images {
    cv::Mat depth;      // one channel, many values
    cv::Mat depth3;     // three channels
    cv::Mat few;        // one channel, seven values
    cv::Mat colour;     // guide
    cv::Mat grayGuide;  // guide
    cv::Mat mask;
};

Images makeImages() {
    std::mt19937 rng(23);
    Images im;
    im.depth = depthMap(rng, 37, 45, 1);
    im.depth3 = depthMap(rng, 37, 45, 3);
    im.few = fewValues(rng, 37, 45);
    im.colour = velmane_test::randomImage(rng, 37, 45, CV_8UC3, 0, 255);
    cv::GaussianBlur(im.colour, im.colour, cv::Size(5, 5), 0);
    cv::cvtColor(im.colour, im.grayGuide, cv::COLOR_BGR2GRAY);
    im.mask = asFloat(im.depth) != 0;
    return im;
}

// The plain call, the call with options and the prepared guide, under both
// precisions, with gray and colour guides, every kind, masks and threads:
// each gives the 16-bit image of what the same call gives the float values.
TEST(SixteenBit, EveryCallFiltersTheFloatValuesAndReturnsSixteenBits) {
    const Images im = makeImages();
    std::mt19937 rng(5);
    const cv::Mat sparse = randomMask(rng, im.depth.rows, im.depth.cols, 0.4);
    const struct {
        const char* name;
        cv::Mat I;
        cv::Mat F;
        const char* kind;
        cv::Mat mask;
        FilterOptions options;
    } cases[] = {
        {"depth, colour guide, holes masked", im.depth, im.colour, "exp", im.mask, FilterOptions()},
        {"depth, gray guide, 3 threads", im.depth, im.grayGuide, "iv1", cv::Mat(),
         optionsOf(10, 3, "levels")},
        {"three channels, colour guide, radius 3", im.depth3, im.colour, "jac", sparse,
         optionsOf(3, 2, "levels")},
        {"few values, gray guide", im.few, im.grayGuide, "iv2", cv::Mat(), FilterOptions()},
        {"unweighted, gray guide", im.depth, im.grayGuide, "off", im.mask,
         optionsOf(4, 3, "levels")},
        {"unweighted three channels, values", im.depth3, im.colour, "off", cv::Mat(),
         optionsOf(2, 1, "values")},
        {"depth, colour guide, values", im.depth, im.colour, "cos", im.mask,
         optionsOf(5, 3, "values")},
        {"three channels, gray guide, values", im.depth3, im.grayGuide, "exp", sparse,
         optionsOf(10, 1, "values")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat expected = asSixteenBit(
            velmane::guidedMedianFilter(asFloat(c.I), c.F, 25.5f, c.kind, c.mask, c.options));
        const cv::Mat plain =
            velmane::guidedMedianFilter(c.I, c.F, 25.5f, c.kind, c.mask, c.options);
        EXPECT_EQ(plain.type(), c.I.type());
        EXPECT_TRUE(identical(plain, expected)) << "plain call";
        const velmane::PreparedGuide prepared = velmane::prepareGuide(c.F, 25.5f, c.kind);
        EXPECT_TRUE(
            identical(velmane::guidedMedianFilter(c.I, prepared, c.mask, c.options), expected))
            << "prepared guide";
    }
    EXPECT_TRUE(identical(velmane::guidedMedianFilter(im.depth, im.colour, 25.5f, "exp", im.mask),
                          asSixteenBit(velmane::guidedMedianFilter(asFloat(im.depth), im.colour,
                                                                   25.5f, "exp", im.mask))))
        << "five-argument call";
}

// quantizeChannel, filterLevels and restoreChannel into CV_16U, run in
// order, give the call's result; the pieces' distinct values and level maps
// of a 16-bit channel are those of its float values.
TEST(SixteenBit, BuildingBlocksAndPiecesTakeSixteenBitChannels) {
    const Images im = makeImages();
    for (const cv::Mat& guide : {im.grayGuide, im.colour}) {
        cv::Mat indices = guide.clone();
        int nF = 256;
        velmane::WeightTable W;
        velmane::indexGuide(indices, nF, W, 25.5f, "exp");
        std::vector<cv::Mat> channels;
        cv::split(im.depth3, channels);
        for (cv::Mat& channel : channels) {
            float levelValues[256];
            cv::Mat levels;
            velmane::quantizeChannel(channel, levels, levelValues);
            float floatValues[256];
            cv::Mat floatLevels;
            velmane::quantizeChannel(asFloat(channel), floatLevels, floatValues);
            EXPECT_TRUE(identical(levels, floatLevels));

            const velmane::DistinctValues distinct = velmane::distinctValues(channel);
            EXPECT_EQ(distinct.values, velmane::distinctValues(asFloat(channel)).values);
            EXPECT_TRUE(identical(
                velmane::levelsOfChannel(channel, velmane::channelLevels(distinct)), levels));

            velmane::restoreChannel(velmane::filterLevels(levels, indices, W, nF, im.mask),
                                    levelValues, channel, CV_16U);
        }
        cv::Mat blocks;
        cv::merge(channels, blocks);
        EXPECT_TRUE(identical(
            blocks, velmane::guidedMedianFilter(im.depth3, guide, 25.5f, "exp", im.mask)));
    }
    const cv::Mat levels(2, 3, CV_32SC1, cv::Scalar(1));
    const float values[256] = {0.0f, 70000.5f, -3.0f};
    cv::Mat restored;
    velmane::restoreChannel(levels, values, restored, CV_16U);
    EXPECT_TRUE(identical(restored, cv::Mat(2, 3, CV_16UC1, cv::Scalar(65535))))
        << "saturated as convertTo saturates";
    EXPECT_EQ(rejection([&] { velmane::restoreChannel(levels, values, restored, CV_8U); }),
              "depth must be CV_32F or CV_16U, got CV_8U");
    EXPECT_EQ(rejection([&] {
                  cv::Mat out;
                  velmane::quantizeChannel(cv::Mat(2, 2, CV_16UC3), out, restored.ptr<float>());
              }),
              "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
              "got type CV_16UC3");
}

// Against the literal quantizer and core on the float values: the levels,
// each window's median level and the value it stands for.
TEST(SixteenBit, MatchesTheLiteralQuantizerAndCore) {
    const Images im = makeImages();
    const int radius = 4;
    FilterOptions options;
    options.radius = radius;
    cv::Mat indices = im.grayGuide.clone();
    int nF = 256;
    velmane::WeightTable W;
    velmane::indexGuide(indices, nF, W, 25.5f, "iv1");
    const velmane_test::ReferenceLevels quantized =
        velmane_test::referenceQuantize(asFloat(im.depth));
    ASSERT_GT(velmane::distinctValues(im.depth).values.size(), quantized.values.size())
        << "levels that group several values";
    const cv::Mat medians =
        velmane_test::referenceFilterLevels(quantized.levels, indices, W, nF, im.mask, radius);
    cv::Mat expected(im.depth.size(), CV_16UC1);
    for (int y = 0; y < expected.rows; ++y) {
        for (int x = 0; x < expected.cols; ++x) {
            expected.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(
                quantized.values[static_cast<std::size_t>(medians.at<std::int32_t>(y, x))]);
        }
    }
    EXPECT_TRUE(identical(
        velmane::guidedMedianFilter(im.depth, im.grayGuide, 25.5f, "iv1", im.mask, options),
        expected));
}

}  // namespace
