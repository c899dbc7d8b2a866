// The value of every level after quantization, the levels no pixel holds
// included: a level map filtered with any weights restores as the call
// restores it, so the building blocks give the call's result.
#include "test_support.hpp"

#include <cstdint>
#include <vector>

namespace {

using velmane_test::identical;

// Weights of both signs and a huge one: the core then writes level 255 in
// some windows, a level no pixel of this three-valued map holds.
TEST(LevelValues, UnusedLevelsRestoreAsTheCallRestoresThem) {
    const cv::Mat values = (cv::Mat_<float>(3, 3) << 2, 2, 1, 1, 0, 1, 0, 2, 0);
    velmane::PreparedGuide guide;
    guide.indices = (cv::Mat_<std::int32_t>(3, 3) << 1, 2, 0, 2, 1, 1, 2, 2, 2);
    guide.nF = 3;
    guide.weights = velmane_test::makeTable(3, [](int a, int b) {
        const float table[3][3] = {{-1, -1, 1}, {-1, 3e38f, 3e38f}, {0, 0, -1}};
        return table[a][b];
    });

    std::vector<float> levelValues(256, -12345.0f);
    cv::Mat levels;
    velmane::quantizeChannel(values, levels, levelValues.data());
    EXPECT_EQ(std::vector<float>(levelValues.begin(), levelValues.begin() + 3),
              (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(std::vector<float>(levelValues.begin() + 3, levelValues.end()),
              std::vector<float>(253, 2.0f));

    const cv::Mat medians =
        velmane::filterLevels(levels, guide.indices, guide.weights, 3, cv::Mat());
    double highest = 0.0;
    cv::minMaxLoc(medians, nullptr, &highest);
    ASSERT_EQ(highest, 255.0) << "the fixture must reach a level no pixel holds";
    cv::Mat restored;
    velmane::restoreChannel(medians, levelValues.data(), restored);
    EXPECT_TRUE(identical(restored, velmane::guidedMedianFilter(values, guide, cv::Mat())));
}

}  // namespace
