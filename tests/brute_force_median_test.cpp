// The brute-force median, which the benchmarks time as the filter's peer,
// must compute the filter's medians, or its timings compare different work.
// Where every weight is 0 or 1 all sums are exact integers, so the two must
// agree bit for bit, through the level maps and through the whole call.
#include "test_support.hpp"

#include <ostream>
#include <random>

namespace {

using velmane_test::loadPicture;
using velmane_test::makeTable;
using velmane_test::randomImage;
using velmane_test::randomMask;

struct LevelCase {
    const char* name;
    int rows;
    int cols;
    int radius;
    int nF;
    int levelSpan;        // levels drawn from 0 to levelSpan - 1; small spans make ties
    double weightOne;     // chance that a table entry is 1 rather than 0
    double countedShare;  // chance that a pixel's mask byte is set; 1 means no mask
};

std::ostream& operator<<(std::ostream& out, const LevelCase& c) {
    return out << c.name;
}

// Whether the window centred at (y, x) holds any weight for its centre.
bool windowHasWeight(const cv::Mat& F, const velmane::WeightTable& W, const cv::Mat& mask,
                     int radius, int y, int x) {
    const float* w = W[F.at<std::int32_t>(y, x)];
    for (int row = std::max(0, y - radius); row <= std::min(F.rows - 1, y + radius); ++row) {
        for (int col = std::max(0, x - radius); col <= std::min(F.cols - 1, x + radius); ++col) {
            const bool counted = mask.empty() || mask.at<std::uint8_t>(row, col) != 0;
            if (counted && w[F.at<std::int32_t>(row, col)] > 0.0f) {
                return true;
            }
        }
    }
    return false;
}

class BruteForcePeerLevels : public ::testing::TestWithParam<LevelCase> {};

// A window without weight in the first row of a column is the one place where
// the filter's level is its own choice; everywhere else the two must agree.
TEST_P(BruteForcePeerLevels, EqualsFilterLevelsForZeroOneWeights) {
    const LevelCase c = GetParam();
    std::mt19937 random(12345u + static_cast<unsigned>(c.rows * 131 + c.cols * 7 + c.radius));
    const cv::Mat I = randomImage(random, c.rows, c.cols, CV_32SC1, 0, c.levelSpan - 1);
    const cv::Mat F = randomImage(random, c.rows, c.cols, CV_32SC1, 0, c.nF - 1);
    std::bernoulli_distribution one(c.weightOne);
    const velmane::WeightTable W =
        makeTable(c.nF, [&](int, int) { return one(random) ? 1.0f : 0.0f; });
    const cv::Mat mask =
        c.countedShare >= 1.0 ? cv::Mat() : randomMask(random, c.rows, c.cols, c.countedShare);

    const cv::Mat peer = velmane_test::bruteForceLevels(I, F, W, c.nF, mask, c.radius);
    const cv::Mat filter = velmane::filterLevels(I, F, W, c.nF, mask, {c.radius, 1});

    ASSERT_EQ(peer.type(), CV_32SC1);
    ASSERT_EQ(peer.size(), I.size());
    int compared = 0;
    for (int y = 0; y < I.rows; ++y) {
        for (int x = 0; x < I.cols; ++x) {
            if (y == 0 && !windowHasWeight(F, W, mask, c.radius, y, x)) {
                continue;
            }
            ++compared;
            ASSERT_EQ(peer.at<std::int32_t>(y, x), filter.at<std::int32_t>(y, x))
                << "at row " << y << ", column " << x;
        }
    }
    EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ZeroOneTables, BruteForcePeerLevels,
    ::testing::Values(LevelCase{"OnePixel", 1, 1, 10, 3, 256, 1.0, 1.0},
                      LevelCase{"OneRowManyTies", 1, 40, 3, 4, 3, 0.6, 1.0},
                      LevelCase{"RadiusZero", 9, 11, 0, 5, 256, 0.5, 1.0},
                      LevelCase{"RadiusOneMasked", 23, 17, 1, 6, 16, 0.5, 0.7},
                      LevelCase{"RadiusTenFullLevels", 37, 51, 10, 16, 256, 0.5, 1.0},
                      LevelCase{"RadiusTenSparseMask", 37, 51, 10, 16, 256, 0.3, 0.1},
                      LevelCase{"TallNarrowTies", 64, 9, 4, 8, 5, 0.5, 0.8},
                      LevelCase{"RadiusBeyondImage", 12, 15, 25, 200, 256, 0.5, 0.9},
                      LevelCase{"AllOnesTable", 30, 30, 6, 1, 256, 1.0, 1.0}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// The peer's whole call (channels, float levels, guide indexing) against the
// filter with the "off" kind, whose weights are all 1, on a piece of the
// sample picture.
struct PictureCase {
    const char* name;
    bool floatInput;
    bool grayGuide;
    bool masked;
    int radius;
};

std::ostream& operator<<(std::ostream& out, const PictureCase& c) {
    return out << c.name;
}

class BruteForcePeerPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(BruteForcePeerPicture, EqualsGuidedMedianFilterWithOff) {
    const PictureCase c = GetParam();
    const cv::Mat picture = loadPicture("coffee.png");
    const cv::Mat colour = picture(cv::Rect(200, 120, 48, 40)).clone();

    cv::Mat I = colour;
    if (c.floatInput) {
        colour.convertTo(I, CV_32F);
        I /= 255.0;
    }
    cv::Mat F = colour;
    if (c.grayGuide) {
        std::vector<cv::Mat> planes;
        cv::split(colour, planes);
        F = planes[1];  // any one-channel guide will do
    }
    std::mt19937 random(777u);
    const cv::Mat mask = c.masked ? randomMask(random, I.rows, I.cols, 0.8) : cv::Mat();

    const cv::Mat peer = velmane_test::bruteForceFilter(I, F, 25.5f, "off", mask, c.radius);
    const cv::Mat filter = velmane::guidedMedianFilter(I, F, 25.5f, "off", mask, {c.radius, 1});

    ASSERT_EQ(peer.type(), filter.type());
    ASSERT_EQ(peer.size(), filter.size());
    EXPECT_EQ(cv::norm(peer, filter, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    OffKind, BruteForcePeerPicture,
    ::testing::Values(PictureCase{"ByteColourGuide", false, false, false, 5},
                      PictureCase{"ByteGrayGuideMasked", false, true, true, 3},
                      PictureCase{"FloatColourGuideMasked", true, false, true, 4},
                      PictureCase{"FloatGrayGuide", true, true, false, 10}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

}  // namespace
