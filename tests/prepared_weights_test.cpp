// The weights of a prepared guide made or changed by hand: NaN and
// infinities are refused by every call that takes the guide; tables of
// zeros and negative weights give what the literal core gives.
#include "reference_core.hpp"
#include "test_support.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane::PreparedGuide;
using velmane_test::identical;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::rejection;

PreparedGuide withWeights(const PreparedGuide& prepared, float (*weight)(int, int)) {
    PreparedGuide changed;
    changed.indices = prepared.indices;
    changed.nF = prepared.nF;
    changed.weights = velmane_test::makeTable(prepared.nF, weight);
    return changed;
}

FilterOptions withPrecision(const char* precision) {
    FilterOptions options;
    options.radius = 3;
    options.threads = 2;
    options.precision = *velmane::precisionNamed(precision);
    return options;
}

// One weight of a table of ones replaced, on the last row so that every row
// before it is read first: no path of the call, the weighted core, the
// counting path a table of ones takes, or the value median, may filter with it.
TEST(PreparedWeights, NaNAndInfinitiesAreRefusedOnEveryPath) {
    std::mt19937 rng(22);
    const cv::Mat bytes = randomImage(rng, 19, 23, CV_8UC3, 0, 255);
    const cv::Mat floats = randomImage(rng, 19, 23, CV_32FC1, -500, 500) / 3.0;
    const cv::Mat deep = randomImage(rng, 19, 23, CV_32FC2, 0, 65535);
    cv::Mat sixteen;
    deep.convertTo(sixteen, CV_16U);
    const cv::Mat mask = randomMask(rng, 19, 23, 0.7);
    const PreparedGuide gray =
        velmane::prepareGuide(randomImage(rng, 19, 23, CV_8UC1, 0, 255), 25.5f, "exp");
    const PreparedGuide colour = velmane::prepareGuide(bytes, 25.5f, "iv1");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const PreparedGuide* made : {&gray, &colour}) {
        for (const float bad : {nan, inf, -inf}) {
            PreparedGuide changed = withWeights(*made, [](int, int) { return 1.0f; });
            const int last = changed.nF - 1;
            changed.weights[last][last / 2] = bad;
            const std::string text = "prepared guide's weight table row " + std::to_string(last) +
                                     " holds NaN or an infinity: expected finite weights";
            for (const cv::Mat& I : {bytes, floats, sixteen}) {
                for (const char* precision : {"levels", "values"}) {
                    SCOPED_TRACE(std::to_string(made->nF) + " indices, weight " +
                                 std::to_string(bad) + ", " + cv::typeToString(I.type()) + ", " +
                                 precision);
                    for (const cv::Mat& m : {cv::Mat(), mask}) {
                        EXPECT_EQ(rejection([&] {
                                      velmane::guidedMedianFilter(I, changed, m,
                                                                  withPrecision(precision));
                                  }),
                                  text);
                    }
                }
            }
        }
    }
}

// A table of zeros gives every window the lowest level its counted pixels
// hold; negative weights are taken as they are by the default precision, as
// the literal core takes them, and refused by precision "values".
TEST(PreparedWeights, ZeroAndNegativeWeightsFollowTheLiteralCore) {
    std::mt19937 rng(24);
    const cv::Mat levels = randomImage(rng, 21, 26, CV_32SC1, 0, 255);
    cv::Mat bytes;
    levels.convertTo(bytes, CV_8U);
    const cv::Mat mask = randomMask(rng, 21, 26, 0.6);
    const PreparedGuide made =
        velmane::prepareGuide(randomImage(rng, 21, 26, CV_8UC1, 0, 255), 25.5f, "exp");
    const struct {
        const char* name;
        float (*weight)(int, int);
    } tables[] = {
        {"zeros", [](int, int) { return 0.0f; }},
        {"negative and positive",
         [](int a, int b) {
             return (a + b) % 3 == 0 ? -0.75f : 0.25f * static_cast<float>(a % 5);
         }},
        {"all negative", [](int a, int b) { return -1.0f - static_cast<float>((a ^ b) % 4); }},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        const PreparedGuide changed = withWeights(made, table.weight);
        const FilterOptions options = withPrecision("levels");
        const cv::Mat expected = velmane_test::referenceFilterLevels(
            levels, changed.indices, changed.weights, changed.nF, mask, options.radius);
        cv::Mat expectedBytes;
        expected.convertTo(expectedBytes, CV_8U);
        EXPECT_TRUE(
            identical(velmane::guidedMedianFilter(bytes, changed, mask, options), expectedBytes));
    }
    const PreparedGuide negative = withWeights(made, tables[2].weight);
    EXPECT_EQ(rejection([&] {
                  velmane::guidedMedianFilter(cv::Mat(21, 26, CV_32FC1, cv::Scalar(1)), negative,
                                              cv::Mat(), withPrecision("values"));
              }),
              "precision \"values\" needs finite weights of 0 or more; weight table row 0 holds "
              "another");
}

}  // namespace
