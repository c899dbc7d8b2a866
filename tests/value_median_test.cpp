// The precision "values": the weighted median of the actual values of float
// channels, against the brute-force median of each window's sorted pairs.
#include "brute_force_median.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <Velmane>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmane_test::bruteForceValueFilter;
using velmane_test::identical;
using velmane_test::makeTable;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::rejection;

velmane::FilterOptions valueOptions(int radius, int threads = 1) {
    velmane::FilterOptions options;
    options.radius = radius;
    options.threads = threads;
    options.precision = velmane::Precision::values;
    return options;
}

// The first position where two float images differ, or "" when they agree
// (-0 and +0 apart).
std::string firstDifference(const cv::Mat& got, const cv::Mat& want) {
    if (got.size() != want.size() || got.type() != want.type()) {
        return "size or type differs";
    }
    for (int y = 0; y < got.rows; ++y) {
        for (int x = 0; x < got.cols * got.channels(); ++x) {
            const float a = got.ptr<float>(y)[x];
            const float b = want.ptr<float>(y)[x];
            if (a != b || std::signbit(a) != std::signbit(b)) {
                return "row " + std::to_string(y) + " element " + std::to_string(x) + ": got " +
                       std::to_string(a) + ", want " + std::to_string(b);
            }
        }
    }
    return "";
}

// Float maps of three characters: few distinct values (many ties), values
// spread at random, and a smooth ramp with noise and outliers.
enum class Values { few, spread, smooth };

cv::Mat floatMap(std::mt19937& rng, int rows, int cols, int channels, Values kind) {
    cv::Mat map(rows, cols, CV_32FC(channels));
    std::uniform_int_distribution<int> few(0, 4);
    std::uniform_real_distribution<float> spread(-3.0f, 7.0f);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::bernoulli_distribution outlier(0.05);
    for (int y = 0; y < rows; ++y) {
        float* row = map.ptr<float>(y);
        for (int i = 0; i < cols * channels; ++i) {
            const int x = i / channels;
            switch (kind) {
                case Values::few:
                    row[i] = 0.1f * static_cast<float>(few(rng));
                    break;
                case Values::spread:
                    row[i] = spread(rng);
                    break;
                case Values::smooth:
                    row[i] = outlier(rng) ? spread(rng)
                                          : 0.0625f * static_cast<float>(x + 2 * y) + noise(rng);
                    break;
            }
        }
    }
    return map;
}

struct GuidedCase {
    const char* name;
    Values values;
    int channels;
    int guideChannels;
    const char* kind;
    float sigma;
    int radius;
    double counted;  // share of pixels the mask counts; 1: no mask
    int threads;
};

TEST(ValueMedian, GuidedCallsGiveTheMedianOfTheSortedWindow) {
    const GuidedCase cases[] = {
        {"few values, gray exp", Values::few, 1, 1, "exp", 20.0f, 3, 1.0, 1},
        {"spread, gray iv1, mask", Values::spread, 1, 1, "iv1", 4.0f, 2, 0.7, 2},
        {"smooth, colour exp", Values::smooth, 1, 3, "exp", 40.0f, 4, 1.0, 3},
        {"smooth, colour jac, mask", Values::smooth, 2, 3, "jac", 10.0f, 3, 0.5, 1},
        {"few values, off", Values::few, 1, 1, "off", 1.0f, 2, 0.8, 1},
        {"spread, gray iv2, radius 0", Values::spread, 1, 1, "iv2", 3.0f, 0, 0.6, 1},
        {"spread, colour cos, radius 7", Values::spread, 1, 3, "cos", 1.0f, 7, 1.0, 0},
        {"few values, sparse mask", Values::few, 3, 1, "exp", 8.0f, 1, 0.15, 2},
    };
    std::mt19937 rng(18);
    for (const GuidedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat I = floatMap(rng, 17, 23, c.channels, c.values);
        const cv::Mat guide = randomImage(rng, 17, 23, CV_8UC(c.guideChannels), 0, 255);
        const cv::Mat mask = c.counted < 1.0 ? randomMask(rng, 17, 23, c.counted) : cv::Mat();
        const velmane::PreparedGuide prepared = velmane::prepareGuide(guide, c.sigma, c.kind);
        const cv::Mat want =
            bruteForceValueFilter(I, prepared.indices, prepared.weights, mask, c.radius);
        const velmane::FilterOptions options = valueOptions(c.radius, c.threads);
        EXPECT_EQ(firstDifference(velmane::guidedMedianFilter(I, prepared, mask, options), want),
                  "");
        EXPECT_EQ(firstDifference(
                      velmane::guidedMedianFilter(I, guide, c.sigma, c.kind, mask, options), want),
                  "");
    }
}

// More distinct values than the window keeps coarse levels for: several
// values share a level and are ranked within it.
TEST(ValueMedian, ValuesSharingACoarseLevelAreRanked) {
    std::mt19937 rng(4097);
    for (const Values values : {Values::spread, Values::smooth}) {
        const cv::Mat I = floatMap(rng, 90, 110, 1, values);
        const cv::Mat guide = randomImage(rng, 90, 110, CV_8UC3, 0, 255);
        const cv::Mat mask = randomMask(rng, 90, 110, 0.9);
        const velmane::PreparedGuide prepared = velmane::prepareGuide(guide, 30.0f, "exp");
        EXPECT_EQ(
            firstDifference(velmane::guidedMedianFilter(I, prepared, mask, valueOptions(4, 2)),
                            bruteForceValueFilter(I, prepared.indices, prepared.weights, mask, 4)),
            "");
    }
}

// Weights whose float sums do not associate, few guide indices and masks
// that make windows of even count put many windows on exact or near ties.
TEST(ValueMedian, NearTiesAreDecidedOnExactSums) {
    const float weights[] = {0.1f, 0.2f, 0.3f, 1.0f / 3.0f, 2.0f / 3.0f, 0.25f, 0.5f, 0.75f};
    std::mt19937 rng(1819);
    for (int trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int nF = 1 + trial % 4;
        std::uniform_int_distribution<int> pick(0, 7);
        velmane::PreparedGuide guide;
        guide.nF = nF;
        guide.weights = makeTable(nF, [&](int, int) { return weights[pick(rng)]; });
        guide.indices = randomImage(rng, 13, 11, CV_32SC1, 0, nF - 1);
        const cv::Mat I = floatMap(rng, 13, 11, 1, trial % 2 == 0 ? Values::few : Values::spread);
        const cv::Mat mask = randomMask(rng, 13, 11, 0.5 + 0.05 * (trial % 8));
        const int radius = trial % 8;
        EXPECT_EQ(
            firstDifference(
                velmane::guidedMedianFilter(I, guide, mask, valueOptions(radius, 1 + trial % 3)),
                bruteForceValueFilter(I, guide.indices, guide.weights, mask, radius)),
            "");
    }
}

// The value median of a single channel on one thread, with the number of
// medians it redid in exact sums.
cv::Mat medianWithExactCount(const cv::Mat& I, const velmane::PreparedGuide& guide,
                             const cv::Mat& mask, int radius, std::int64_t& exact) {
    return velmane::detail::filterValues(I, guide.indices, guide.weights, guide.nF, mask,
                                         valueOptions(radius), &exact);
}

// Weights 1 beside weights of about 2^-47: a double sum that holds both
// loses the small weights' low bits, so balances that cancel the large
// weights lie within their rounding bound of 0, and only exact sums tell
// their sign. Rows of 59 pixels, windows that cover most of them, several
// guide indices of weight 1 so that their balances cancel in the sum.
TEST(ValueMedian, SumsWithinTheirBoundOfZeroAreDecidedExactly) {
    std::mt19937 rng(2047);
    std::uniform_int_distribution<int> mantissa(0, (1 << 23) - 1);
    std::int64_t exact = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        velmane::PreparedGuide guide;
        guide.nF = 12;
        std::vector<float> small(static_cast<std::size_t>(guide.nF));
        for (float& w : small) {
            w = std::ldexp(1.0f + std::ldexp(static_cast<float>(mantissa(rng)), -23), -47);
        }
        guide.weights = makeTable(guide.nF, [&](int, int f) { return f < 3 ? 1.0f : small[f]; });
        guide.indices = randomImage(rng, 1, 59, CV_32SC1, 0, guide.nF - 1);
        const cv::Mat I = floatMap(rng, 1, 59, 1, trial % 2 == 0 ? Values::few : Values::spread);
        const cv::Mat mask = trial % 4 < 2 ? cv::Mat() : randomMask(rng, 1, 59, 0.8);
        const int radius = 20 + trial % 4 * 10;
        std::int64_t trialExact = 0;
        EXPECT_EQ(
            firstDifference(medianWithExactCount(I, guide, mask, radius, trialExact),
                            bruteForceValueFilter(I, guide.indices, guide.weights, mask, radius)),
            "");
        exact += trialExact;
    }
    EXPECT_GT(exact, 0) << "no median took the exact sums";
}

// Two values, each level holding weight 20 from two guide indices of weight
// 1; the lower level also holds 30 pixels of guide indices of their own,
// weighing 1.2 to 1.45 times 2^-49 each, which a double sum beside the 20
// rounds down by a fifth of its last place or more, thirty times over; the
// upper level holds one pixel weighing a float step above or below their
// sum. The balance between the levels is that step, far inside the
// rounding of the sums: a bound that counted fewer terms than were added
// would take the computed sign.
TEST(ValueMedian, BalancesOfManyRoundedTermsAreDecidedExactly) {
    std::mt19937 rng(1249);
    std::uniform_real_distribution<float> fraction(0.2f, 0.45f);
    constexpr int small = 30;
    std::int64_t exact = 0;
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<float> w = {1.0f, 1.0f};
        double sum = 0.0;  // exact: 30 floats of one binade
        for (int k = 0; k < small; ++k) {
            w.push_back(std::ldexp(1.0f + fraction(rng), -49));
            sum += w.back();
        }
        w.push_back(std::nextafter(static_cast<float>(sum), trial % 2 == 0 ? 0.0f : 1.0f));
        velmane::PreparedGuide guide;
        guide.nF = static_cast<int>(w.size());
        guide.weights = makeTable(guide.nF, [&](int, int f) { return w[f]; });
        std::vector<std::pair<int, float>> pixels;  // guide index, value
        for (int k = 0; k < 10; ++k) {
            for (int f : {0, 1}) {
                pixels.emplace_back(f, 1.0f);
                pixels.emplace_back(f, 2.0f);
            }
        }
        for (int f = 2; f < 2 + small; ++f) {
            pixels.emplace_back(f, 1.0f);
        }
        pixels.emplace_back(guide.nF - 1, 2.0f);
        std::shuffle(pixels.begin(), pixels.end(), rng);
        const int cols = static_cast<int>(pixels.size());
        guide.indices.create(1, cols, CV_32SC1);
        cv::Mat I(1, cols, CV_32FC1);
        for (int x = 0; x < cols; ++x) {
            guide.indices.at<std::int32_t>(0, x) = pixels[x].first;
            I.at<float>(0, x) = pixels[x].second;
        }
        std::int64_t trialExact = 0;
        EXPECT_EQ(firstDifference(
                      medianWithExactCount(I, guide, cv::Mat(), cols, trialExact),
                      bruteForceValueFilter(I, guide.indices, guide.weights, cv::Mat(), cols)),
                  "");
        exact += trialExact;
    }
    EXPECT_GT(exact, 0) << "no median took the exact sums";
}

// A row of counted pixels, each a guide index and a value, whose weights
// depend on the guide index alone: w[f] for every centre. Where width is
// larger, weightless pixels of value 100 (guide index w.size() - 1) follow
// up to it: they only add to the channel's pixels, so that distinct values
// share a coarse level.
struct TermCase {
    const char* name;
    std::vector<float> w;
    std::vector<std::pair<int, float>> pixels;
    int radius;
    int width;
};

// u = 2^-53 is the unit roundoff of doubles. A term below half a unit in
// the last place of a running double sum (u for a sum just above 1, 2 u
// just above 2) is lost entirely, so a sum of many of them is off by nearly
// half a unit per term, and only a bound that counts each of them holds
// the exact balance: with one that left them out, the rounded sign in each
// case would be taken as certain and give the other value.
TermCase carriedBalanceCase() {
    // The second group of columns starts from the split the first one left
    // between 1.0 and 2.0, and reads the balance there over 41 groups of
    // four guide indices: +1 (index 0) and 40 terms of -0.45 u (indices 4,
    // 8, ..., 160) in one of the four running sums, lost; +12 u (index 1)
    // and -1 (index 5) in another. Formed: +12 u; exact: 12 u - 18 u < 0, so
    // the median is 2.0.
    TermCase c{
        "a carried balance over many guide indices", std::vector<float>(161, 0.0f), {}, 0, 0};
    c.w[0] = 1.0f;
    c.w[1] = 0x1.8p-50f;
    c.w[5] = 1.0f;
    c.pixels = {{0, 1.0f}, {1, 1.0f}, {5, 2.0f}};
    for (int f = 4; f <= 160; f += 4) {
        c.w[f] = 0.45f * 0x1p-53f;
        c.pixels.emplace_back(f, 2.0f);
    }
    c.radius = c.width = static_cast<int>(c.pixels.size());
    return c;
}

TermCase levelSubtotalCase() {
    // More than 256 distinct values (weightless ones above 2.0), so that
    // blocks hold two coarse levels and the search weighs level 1.0 pixel by
    // pixel: its weight-1 pixel first (the last filed), then 128 of 0.75 u,
    // lost. Formed balance at it: -(2 + 136 u) + 2 = -136 u; exact:
    // (1 + 96 u) - (1 + 40 u) = 56 u >= 0, so the median is 1.0.
    TermCase c{"a level weighed pixel by pixel",
               {1.0f, 0.75f * 0x1p-53f, 1.0f, 0x1.4p-48f, 0.0f},
               {},
               0,
               0};
    c.pixels.assign(128, {1, 1.0f});
    c.pixels.insert(c.pixels.end(), {{0, 1.0f}, {2, 2.0f}, {3, 2.0f}});
    for (int k = 0; k < 300; ++k) {
        c.pixels.emplace_back(4, 3.0f + static_cast<float>(k));
    }
    c.radius = c.width = static_cast<int>(c.pixels.size());
    return c;
}

TermCase rankedLevelCase() {
    // 32 pixels per coarse level, so that the window of column 15 (31 pixels)
    // lies in one level and is ranked: from the balance -(2 + 46.25 u), 28
    // pixels of 0.9375 u at 1.0, lost, then +2 at 2.0: formed about -46 u;
    // exact: (1 + 26.25 u) - (1 + 20 u) >= 0, so the median is 2.0.
    TermCase c{"values ranked inside a level",
               {0.9375f * 0x1p-53f, 1.0f, 1.0f, 0x1.4p-49f, 0.0f},
               std::vector<std::pair<int, float>>(28, {0, 1.0f}),
               15,
               32 * velmane::detail::coarseLevelCount};
    c.pixels.insert(c.pixels.end(), {{1, 2.0f}, {2, 3.0f}, {3, 3.0f}});
    return c;
}

TEST(ValueMedian, BoundsCountEveryRoundedTermOfABalance) {
    for (const TermCase& c : {carriedBalanceCase(), levelSubtotalCase(), rankedLevelCase()}) {
        SCOPED_TRACE(c.name);
        velmane::PreparedGuide guide;
        guide.nF = static_cast<int>(c.w.size());
        guide.weights = makeTable(guide.nF, [&](int, int f) { return c.w[f]; });
        guide.indices.create(1, c.width, CV_32SC1);
        guide.indices = guide.nF - 1;
        cv::Mat I(1, c.width, CV_32FC1, cv::Scalar(100.0f));
        const int cols = static_cast<int>(c.pixels.size());
        for (int x = 0; x < cols; ++x) {
            guide.indices.at<std::int32_t>(0, x) = c.pixels[x].first;
            I.at<float>(0, x) = c.pixels[x].second;
        }
        std::int64_t exact = 0;
        const cv::Mat got = medianWithExactCount(I, guide, cv::Mat(), c.radius, exact);
        // The medians of the pixels' columns depend on the columns up to
        // radius beyond them alone.
        const cv::Rect decided(0, 0, std::min(c.width, cols + c.radius), 1);
        EXPECT_EQ(
            firstDifference(got(cv::Rect(0, 0, cols, 1)),
                            bruteForceValueFilter(I(decided), guide.indices(decided), guide.weights,
                                                  cv::Mat(), c.radius)(cv::Rect(0, 0, cols, 1))),
            "");
        EXPECT_GT(exact, 0) << "no median took the exact sums";
    }
}

// Guides with more indices than the per-(level block, guide index) counts
// keep blocks for: fewer, larger blocks of coarse levels, passed level by
// level inside.
TEST(ValueMedian, GuidesOfManyIndicesGiveTheMedianOfTheSortedWindow) {
    std::mt19937 rng(600);
    for (const int nF : {300, 2000}) {
        SCOPED_TRACE("nF " + std::to_string(nF));
        velmane::PreparedGuide guide;
        guide.nF = nF;
        std::uniform_real_distribution<float> weight(0.0f, 1.0f);
        guide.weights = makeTable(nF, [&](int, int) { return weight(rng); });
        guide.indices = randomImage(rng, 60, 70, CV_32SC1, 0, nF - 1);
        const cv::Mat I = floatMap(rng, 60, 70, 1, Values::smooth);
        const cv::Mat mask = randomMask(rng, 60, 70, 0.9);
        EXPECT_EQ(firstDifference(velmane::guidedMedianFilter(I, guide, mask, valueOptions(5, 2)),
                                  bruteForceValueFilter(I, guide.indices, guide.weights, mask, 5)),
                  "");
    }
}

// Small maps whose result is known by hand: one guide index of weight 1
// unless the table says otherwise.
struct HandCase {
    const char* name;
    std::vector<float> values;  // one row
    std::vector<std::uint8_t> mask;
    std::vector<std::int32_t> indices;
    std::vector<float> table;  // row-major, size nF x nF
    int radius;
    std::vector<float> want;
};

TEST(ValueMedian, HandMadeWindows) {
    const HandCase cases[] = {
        {"a tie goes to the lower value", {10.5f, 20.25f}, {}, {0, 0}, {1.0f}, 1, {10.5f, 10.5f}},
        {"three values give the middle one",
         {10.5f, 30.75f, 20.25f},
         {},
         {0, 0, 0},
         {1.0f},
         2,
         {20.25f, 20.25f, 20.25f}},
        {"zero weights isolate",
         {10.0f, 200.5f, 200.5f},
         {},
         {0, 1, 1},
         {1.0f, 0.0f, 0.0f, 1.0f},
         1,
         {10.0f, 200.5f, 200.5f}},
        {"a window without counted pixels gives the lowest value",
         {5.5f, -2.25f, 9.0f, 7.0f},
         {1, 1, 0, 0},
         {0, 0, 0, 0},
         {1.0f},
         1,
         {-2.25f, -2.25f, -2.25f, -2.25f}},
        {"radius 0 gives every pixel itself",
         {3.0f, -1.0f, 1e-30f, 1e30f},
         {},
         {0, 0, 0, 0},
         {1.0f},
         0,
         {3.0f, -1.0f, 1e-30f, 1e30f}},
        {"counted pixels of weight 0 give their lowest value",
         {4.0f, 3.0f, 8.0f},
         {0, 1, 1},
         {0, 1, 1},
         {0.0f, 0.0f, 0.0f, 1.0f},
         2,
         {3.0f, 3.0f, 3.0f}},
        {"a weight of 2^-60 beside weight 1 tips the balance",
         {1.0f, 2.0f, 3.0f},
         {},
         {0, 1, 0},
         {1.0f, 0x1p-60f, 1.0f, 0x1p-60f},
         1,
         {1.0f, 2.0f, 3.0f}},
        {"-0 lies below +0", {-0.0f, 0.0f, 0.0f}, {}, {0, 0, 0}, {1.0f}, 2, {0.0f, 0.0f, 0.0f}},
        {"-0 is the median of two -0 and one +0",
         {0.0f, -0.0f, -0.0f},
         {},
         {0, 0, 0},
         {1.0f},
         2,
         {-0.0f, -0.0f, -0.0f}},
        {"weights 0.25 and 0.5 against 0.75 tie exactly",
         {1.0f, 2.0f, 3.0f},
         {},
         {0, 1, 2},
         {0.25f, 0.5f, 0.75f, 0.25f, 0.5f, 0.75f, 0.25f, 0.5f, 0.75f},
         2,
         {2.0f, 2.0f, 2.0f}},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int cols = static_cast<int>(c.values.size());
        velmane::PreparedGuide guide;
        guide.nF = 1;
        while (guide.nF * guide.nF < static_cast<int>(c.table.size())) {
            ++guide.nF;
        }
        guide.weights =
            makeTable(guide.nF, [&](int a, int b) { return c.table[a * guide.nF + b]; });
        guide.indices = cv::Mat(1, cols, CV_32SC1, const_cast<std::int32_t*>(c.indices.data()));
        const cv::Mat I(1, cols, CV_32FC1, const_cast<float*>(c.values.data()));
        const cv::Mat mask =
            c.mask.empty() ? cv::Mat()
                           : cv::Mat(1, cols, CV_8UC1, const_cast<std::uint8_t*>(c.mask.data()));
        const cv::Mat want(1, cols, CV_32FC1, const_cast<float*>(c.want.data()));
        EXPECT_EQ(firstDifference(
                      velmane::guidedMedianFilter(I, guide, mask, valueOptions(c.radius)), want),
                  "");
    }
}

TEST(ValueMedian, EightBitInputGivesTheDefaultResult) {
    std::mt19937 rng(81);
    const cv::Mat image = randomImage(rng, 31, 37, CV_8UC3, 0, 255);
    const cv::Mat mask = randomMask(rng, 31, 37, 0.8);
    for (const char* kind : {"exp", "iv1", "off"}) {
        SCOPED_TRACE(kind);
        velmane::FilterOptions levels;
        levels.radius = 4;
        EXPECT_TRUE(
            identical(velmane::guidedMedianFilter(image, image, 25.5f, kind, mask, valueOptions(4)),
                      velmane::guidedMedianFilter(image, image, 25.5f, kind, mask, levels)));
    }
}

// The value median with windows of more than ringPlaces places reading
// their pixels from the channel's level lists instead of bags of their own.
cv::Mat medianWithRingPlaces(const cv::Mat& I, const velmane::PreparedGuide& guide,
                             const cv::Mat& mask, const velmane::FilterOptions& options,
                             std::int64_t ringPlaces) {
    return velmane::detail::filterValues(I, guide.indices, guide.weights, guide.nF, mask, options,
                                         nullptr, ringPlaces);
}

// Windows too large to keep bags: every window reads its levels from lists
// by column strip, so windows that start and end inside strips, span several
// and span the whole picture are all compared, with masks and threads.
TEST(ValueMedian, ListedWindowsGiveTheMedianOfTheSortedWindow) {
    struct ListedCase {
        const char* name;
        int rows, cols, channels;
        Values values;
        const char* kind;
        int radius;
        double counted;
        int threads;
    };
    const ListedCase cases[] = {
        {"few values, inside a strip", 9, 300, 1, Values::few, "exp", 2, 1.0, 1},
        {"spread, across strips, mask", 11, 290, 2, Values::spread, "iv1", 70, 0.6, 3},
        {"smooth, the whole picture", 13, 270, 1, Values::smooth, "exp", 269, 1.0, 2},
        {"spread, sparse mask, radius 0", 7, 140, 1, Values::spread, "cos", 0, 0.2, 1},
        {"smooth, sliding rows across strips", 40, 260, 1, Values::smooth, "jac", 9, 0.8, 2},
    };
    std::mt19937 rng(2222);
    for (const ListedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat I = floatMap(rng, c.rows, c.cols, c.channels, c.values);
        const cv::Mat guide = randomImage(rng, c.rows, c.cols, CV_8UC3, 0, 255);
        const cv::Mat mask =
            c.counted < 1.0 ? randomMask(rng, c.rows, c.cols, c.counted) : cv::Mat();
        const velmane::PreparedGuide prepared = velmane::prepareGuide(guide, 30.0f, c.kind);
        EXPECT_EQ(firstDifference(
                      medianWithRingPlaces(I, prepared, mask, valueOptions(c.radius, c.threads), 0),
                      bruteForceValueFilter(I, prepared.indices, prepared.weights, mask, c.radius)),
                  "");
    }
}

// A picture whose windows pass the bound on their own takes the lists, and
// gives what bags of every row give, bit for bit.
TEST(ValueMedian, WindowsPastTheirBoundGiveWhatBagsGive) {
    std::mt19937 rng(2323);
    const int rows = 370;
    const int cols = 370;
    ASSERT_GT(std::int64_t(rows) * cols, velmane::detail::maxRingPlaces);
    const cv::Mat I = floatMap(rng, rows, cols, 2, Values::smooth);
    const cv::Mat guide = randomImage(rng, rows, cols, CV_8UC3, 0, 255);
    const cv::Mat mask = randomMask(rng, rows, cols, 0.9);
    const velmane::PreparedGuide prepared = velmane::prepareGuide(guide, 20.0f, "exp");
    for (const int radius : {190, 369}) {
        SCOPED_TRACE("radius " + std::to_string(radius));
        const velmane::FilterOptions options = valueOptions(radius, 4);
        EXPECT_EQ(firstDifference(
                      velmane::guidedMedianFilter(I, prepared, mask, options),
                      medianWithRingPlaces(I, prepared, mask, options, std::int64_t(rows) * cols)),
                  "");
    }
}

TEST(ValueMedian, ResultIsTheSameForEveryThreadCount) {
    std::mt19937 rng(1818);
    const cv::Mat I = floatMap(rng, 70, 90, 2, Values::smooth);
    const cv::Mat guide = randomImage(rng, 70, 90, CV_8UC3, 0, 255);
    const cv::Mat one =
        velmane::guidedMedianFilter(I, guide, 30.0f, "exp", cv::Mat(), valueOptions(6, 1));
    for (int threads : {2, 5, 0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_TRUE(identical(velmane::guidedMedianFilter(I, guide, 30.0f, "exp", cv::Mat(),
                                                          valueOptions(6, threads)),
                              one));
    }
}

TEST(ValueMedian, RejectionsSayWhatIsExpected) {
    const cv::Mat I(4, 4, CV_32FC1, cv::Scalar(1.0f));
    const cv::Mat guide(4, 4, CV_8UC1, cv::Scalar(7));
    velmane::FilterOptions unknown;
    unknown.precision = static_cast<velmane::Precision>(7);
    EXPECT_EQ(
        rejection([&] { velmane::guidedMedianFilter(I, guide, 10.0f, "exp", cv::Mat(), unknown); }),
        "precision must be Precision::levels or Precision::values, got the value 7");
    velmane::PreparedGuide negative = velmane::prepareGuide(guide, 10.0f, "exp");
    negative.weights[7][3] = -1.0f;
    EXPECT_EQ(
        rejection([&] { velmane::guidedMedianFilter(I, negative, cv::Mat(), valueOptions(1)); }),
        "precision \"values\" needs finite weights of 0 or more; weight table row 7 holds "
        "another");
}

}  // namespace
