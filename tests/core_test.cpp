// The median core against the brute-force oracle, and its edge cases.
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane::WeightTable;
using velmane_test::bruteForceLevels;
using velmane_test::identical;
using velmane_test::makeTable;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::rejection;

// One drawn input for the oracle tests. The mask stays an empty Mat when the draw hands out none,
// and the filter then counts every pixel.
struct RandomCase {
    int rows;
    int cols;
    int nF;
    int radius;
    int levelSpread;  // levels drawn from 0 to levelSpread
    cv::Mat mask;
};

// Draws everything from the caller's generator in a fixed sequence, so one more draw here changes
// every later case of the tests that use it. Sides can be as small as 1 while the radius reaches
// 12, so many windows are wider than the whole image and are clipped on opposite sides at once.
RandomCase randomCase(std::mt19937& rng) {
    std::uniform_int_distribution<int> side(1, 50);
    std::uniform_int_distribution<int> clusters(1, 256);
    std::uniform_int_distribution<int> radius(0, 12);
    std::uniform_int_distribution<int> spread(0, 3);
    RandomCase c;
    c.rows = side(rng);
    c.cols = side(rng);
    c.nF = clusters(rng);
    c.radius = radius(rng);
    // A spread of 0 gives a map of one level and 3 gives long runs of ties, while 255 uses the
    // full range the core accepts.
    const int spreads[] = {0, 3, 40, 255};
    c.levelSpread = spreads[spread(rng)];
    // Two draws in three take a mask. The last argument is drawn before randomMask runs, so it
    // comes out of the generator ahead of the mask's own draws.
    if (rng() % 3 != 0) {
        c.mask = randomMask(rng, c.rows, c.cols, std::uniform_real_distribution<>(0.1, 1.0)(rng));
    }
    return c;
}

// Sets only the radius, so the thread count keeps its default. Tests that vary the threads build
// their own options instead.
cv::Mat filter(const cv::Mat& levels, const cv::Mat& guide, const WeightTable& W, int nF,
               const cv::Mat& mask, int radius) {
    FilterOptions options;
    options.radius = radius;
    return velmane::filterLevels(levels, guide, W, nF, mask, options);
}

// Tables of whole-number weights make every sum exact, so the core must
// equal the oracle at every pixel.
TEST(CoreOracle, EqualsOracleExactlyForZeroOneTables) {
    // A fixed seed repeats the same 60 cases on each run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(17);
    for (int round = 0; round < 60; ++round) {
        const RandomCase c = randomCase(rng);
        const cv::Mat levels = randomImage(rng, c.rows, c.cols, CV_32SC1, 0, c.levelSpread);
        // Indices run up to nF - 1, the highest the core accepts. With nF at 1 the whole guide is
        // index 0.
        const cv::Mat guide = randomImage(rng, c.rows, c.cols, CV_32SC1, 0, c.nF - 1);
        // The kinds take turns by round, so each one gets 20 of the 60 cases. With the identity
        // table only pixels that share the centre's index have weight, which leaves some masked
        // centres with no weight in their window at all.
        const int kind = round % 3;  // all ones, random 0/1, identity
        std::bernoulli_distribution one(0.6);
        const WeightTable W = makeTable(c.nF, [&](int a, int b) {
            if (kind == 0) {
                return 1.0f;
            }
            if (kind == 1) {
                return one(rng) ? 1.0f : 0.0f;
            }
            return a == b ? 1.0f : 0.0f;
        });
        // The largest window has 25 x 25 = 625 pixels, so with weights of 0 and 1 a sum is a whole
        // number of at most 625, which a float holds without rounding. That is why no margin is
        // asked for here.
        const cv::Mat expected = bruteForceLevels(levels, guide, W, W.size(), c.mask, c.radius);
        EXPECT_TRUE(identical(filter(levels, guide, W, c.nF, c.mask, c.radius), expected))
            << "round " << round << ": " << c.rows << "x" << c.cols << " nF " << c.nF << " radius "
            << c.radius << " table kind " << kind;
    }
}

// With float weights the core rounds its sums; wherever the oracle's
// decision is clear of rounding, both must agree.
TEST(CoreOracle, EqualsOracleWhereTheMarginIsClearForFloatTables) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    long checked = 0;
    for (int round = 0; round < 60; ++round) {
        const RandomCase c = randomCase(rng);
        const cv::Mat levels = randomImage(rng, c.rows, c.cols, CV_32SC1, 0, c.levelSpread);
        const cv::Mat guide = randomImage(rng, c.rows, c.cols, CV_32SC1, 0, c.nF - 1);
        // The draw ignores both indices, so the weights follow no pattern that the core could
        // profit from by accident.
        const WeightTable W = makeTable(c.nF, [&](int, int) { return weight(rng); });
        cv::Mat margins;
        const cv::Mat expected =
            bruteForceLevels(levels, guide, W, W.size(), c.mask, c.radius, &margins);
        const cv::Mat actual = filter(levels, guide, W, c.nF, c.mask, c.radius);
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                // The margin tells how clearly the oracle decided at this pixel. At 1e-4 or below,
                // rounding of the float sums could tip the choice to another level, so the pixel
                // is neither compared nor counted.
                if (margins.at<double>(y, x) > 1e-4) {
                    ++checked;
                    // The assertion ends the test at the first difference. One wrong sum could
                    // otherwise report thousands of pixels.
                    ASSERT_EQ(actual.at<std::int32_t>(y, x), expected.at<std::int32_t>(y, x))
                        << "round " << round << " at (" << y << ", " << x << ")";
                }
            }
        }
    }
    // Guards against a test that passes because it compared nothing. Sides average 25.5, so 60
    // rounds bring about 60 x 650 = 39000 pixels, and roughly a quarter of them must have a clear
    // margin.
    EXPECT_GT(checked, 10000);
}

// With every weight 1 the filter is the plain median of the window, which
// OpenCV computes for 8-bit images away from the border.
TEST(CoreOracle, AllOnesTableEqualsMedianBlurAwayFromTheBorder) {
    std::mt19937 rng(5);
    const cv::Mat noise = randomImage(rng, 90, 70, CV_8UC1, 0, 255);
    cv::Mat photo;
    cv::cvtColor(velmane_test::loadPicture("astronaut.png"), photo, cv::COLOR_BGR2GRAY);
    for (const cv::Mat& gray : {noise, photo}) {
        cv::Mat levels;
        gray.convertTo(levels, CV_32S);
        // A single guide index with a 1 x 1 table makes the guide irrelevant.
        const cv::Mat guide = cv::Mat::zeros(gray.size(), CV_32S);
        const WeightTable W = makeTable(1, [](int, int) { return 1.0f; });
        cv::Mat filtered;
        // No options are passed, so this relies on the default radius being 10: the kernel of 21
        // below is 2 x 10 + 1. The output levels lie in 0 to 255, so the conversion to 8 bits
        // loses nothing.
        velmane::filterLevels(levels, guide, W, 1, cv::Mat()).convertTo(filtered, CV_8U);
        cv::Mat blurred;
        cv::medianBlur(gray, blurred, 21);
        // medianBlur repeats the edge pixels where the core clips its window, so the two may
        // differ near the border. From 10 pixels inwards every window is full with 441 pixels, an
        // odd count, and the median is the 221st value without a tie.
        const cv::Rect inner(10, 10, gray.cols - 20, gray.rows - 20);
        EXPECT_TRUE(identical(filtered(inner), blurred(inner)));
    }
}

// Builds a 1 x n CV_32S map. The Mat must copy the values (the true argument), because the vector
// is a parameter that is gone once the function returns. A Mat made from a vector is a column, and
// the reshape turns it into a row.
cv::Mat row(std::vector<int> values) {
    return cv::Mat(values, true).reshape(1, 1);
}

// A map of one row with its expected output, one value for each level. With identityTable a pixel
// has weight only for centres of its own index; without it every weight is 1.
struct SmallCase {
    const char* name;
    cv::Mat levels;
    cv::Mat guide;
    int nF;
    bool identityTable;
    std::vector<int> expected;
};

// The default radius reaches across these short rows, so each window holds the whole row. In the
// tie case level 10 gathers 1 of a total weight of 2, which is already half, so both pixels become
// 10. With three values 10 has only 1 of 3, and 20 brings it to 2. In the isolating cases plain
// weights would turn the 10 into 200; the second of them swaps the indices to show that 0 has no
// special meaning.
TEST(CoreEdges, SmallMapsFromTheirDefinition) {
    const SmallCase cases[] = {
        {"single pixel", row({77}), row({0}), 1, false, {77}},
        {"tie goes to the lower level", row({10, 20}), row({0, 0}), 1, false, {10, 10}},
        {"odd count takes the middle", row({10, 20, 30}), row({0, 0, 0}), 1, false, {20, 20, 20}},
        {"zero weights isolate", row({10, 200, 200}), row({0, 1, 1}), 2, true, {10, 200, 200}},
        {"index 0 is weighted like any other",
         row({10, 200, 200}),
         row({1, 0, 0}),
         2,
         true,
         {10, 200, 200}},
        {"all 255", row({255, 255, 255}), row({0, 1, 2}), 3, false, {255, 255, 255}},
        {"all 0", row({0, 0}), row({1, 1}), 2, false, {0, 0}},
    };
    for (const SmallCase& c : cases) {
        const WeightTable W = makeTable(
            c.nF, [&](int a, int b) { return c.identityTable ? (a == b ? 1.0f : 0.0f) : 1.0f; });
        const cv::Mat result = velmane::filterLevels(c.levels, c.guide, W, c.nF, cv::Mat());
        EXPECT_TRUE(identical(result, row(c.expected))) << c.name << ": " << result;
    }
}

// Windows are clipped at every border: a single bright pixel in a corner
// stays alone, and a column of bright pixels wins exactly where it holds the
// majority of the clipped window.
TEST(CoreEdges, WindowsAreClippedAtEveryBorder) {
    std::mt19937 rng(3);
    for (int radius : {0, 1, 2, 10}) {
        // Sizes are width by height. At radius 10 the window overshoots the first three on both
        // sides, while 23 x 25 has a block of 3 x 5 centres whose windows fit completely, so
        // clipped and full windows meet in one image.
        for (cv::Size size : {cv::Size(5, 4), cv::Size(1, 9), cv::Size(9, 1), cv::Size(23, 25)}) {
            const cv::Mat levels = randomImage(rng, size.height, size.width, CV_32SC1, 0, 255);
            const cv::Mat guide = cv::Mat::zeros(size, CV_32S);
            const WeightTable W = makeTable(1, [](int, int) { return 1.0f; });
            EXPECT_TRUE(identical(filter(levels, guide, W, 1, cv::Mat(), radius),
                                  bruteForceLevels(levels, guide, W, W.size(), cv::Mat(), radius)))
                << size << " radius " << radius;
        }
    }
}

TEST(CoreEdges, RadiusZeroReturnsTheCountedPixelsThemselves) {
    std::mt19937 rng(8);
    const cv::Mat levels = randomImage(rng, 13, 17, CV_32SC1, 0, 255);
    const cv::Mat guide = randomImage(rng, 13, 17, CV_32SC1, 0, 9);
    // At radius 0 a window holds only its centre, whose weight is the diagonal entry 1. The weight
    // of 0.5 between different indices must therefore have no influence.
    const WeightTable W = makeTable(10, [](int a, int b) { return a == b ? 1.0f : 0.5f; });
    EXPECT_TRUE(identical(filter(levels, guide, W, 10, cv::Mat(), 0), levels));
}

// Masked pixels count in no window but still get an output; a window with
// no counted pixel yields 0, also at the first row of a column.
TEST(CoreEdges, MaskedPixelsCountNowhereButAreWritten) {
    cv::Mat levels(30, 30, CV_32S, cv::Scalar(200));
    // The assignment writes through the view into levels itself. Rows 0 to 14 become 50 and rows
    // 15 to 29 stay 200.
    levels(cv::Rect(0, 0, 30, 15)) = cv::Scalar(50);
    const cv::Mat guide = cv::Mat::zeros(levels.size(), CV_32S);
    const WeightTable W = makeTable(1, [](int, int) { return 1.0f; });

    cv::Mat mask(levels.size(), CV_8U, cv::Scalar(255));
    mask(cv::Rect(0, 0, 30, 15)) = cv::Scalar(0);  // hide the 50s
    // A plain copy of the Mat would share its pixels with mask and could not show a change.
    const cv::Mat maskBefore = mask.clone();
    // Rows 0 to 4 see only hidden pixels, so their windows are empty.
    cv::Mat expected(levels.size(), CV_32S, cv::Scalar(200));
    // At radius 10 row y reaches down to row y + 10, and the first counted row is 15. Row 4 ends
    // at 14 and sees nothing, while row 5 reaches one counted row and gets 200, although its own
    // pixels are masked.
    expected(cv::Rect(0, 0, 30, 5)) = cv::Scalar(0);
    EXPECT_TRUE(identical(filter(levels, guide, W, 1, mask, 10), expected));
    EXPECT_TRUE(identical(mask, maskBefore));

    const cv::Mat nothing = cv::Mat::zeros(levels.size(), CV_8U);
    EXPECT_TRUE(
        identical(filter(levels, guide, W, 1, nothing, 3), cv::Mat::zeros(levels.size(), CV_32S)));

    // Only the bottom rows counted: the top windows are empty, first row of
    // every column included.
    cv::Mat bottom = cv::Mat::zeros(levels.size(), CV_8U);
    // The mask value is 1 here and 255 above: any nonzero value counts a pixel. At radius 3 the
    // first counted row, 25, comes into reach at row 22, so rows 0 to 21 have empty windows.
    bottom(cv::Rect(0, 25, 30, 5)) = cv::Scalar(1);
    EXPECT_TRUE(identical(filter(levels, guide, W, 1, bottom, 3),
                          bruteForceLevels(levels, guide, W, W.size(), bottom, 3)));
}

// A window whose weights for the centre are all zero also yields 0.
// A window whose counted pixels all weigh 0 for its centre writes the
// lowest level they hold; one without a counted pixel writes 0.
TEST(CoreEdges, WindowOfZeroWeightYieldsTheLowestLevelItHolds) {
    cv::Mat levels(3, 3, CV_32S, cv::Scalar(9));
    levels.at<std::int32_t>(0, 2) = 12;
    levels.at<std::int32_t>(2, 0) = 7;
    cv::Mat guide = cv::Mat::zeros(3, 3, CV_32S);
    guide.at<std::int32_t>(1, 1) = 1;
    const WeightTable W = makeTable(2, [](int a, int b) { return a == 1 && b == 1 ? 0.0f : 1.0f; });
    // At radius 0 the centre has only itself to weigh, and that weight is 0. Its own level 9 is
    // then the lowest one held. The corner has index 0 and weight 1, so it is an ordinary median.
    const cv::Mat alone = filter(levels, guide, W, 2, cv::Mat(), 0);
    EXPECT_EQ(alone.at<std::int32_t>(1, 1), 9);
    EXPECT_EQ(alone.at<std::int32_t>(0, 0), 9);
    // Centre index 1 weighs index 0 as 0 too: the lowest level held, 7.
    const WeightTable none = makeTable(2, [](int a, int) { return a == 1 ? 0.0f : 1.0f; });
    EXPECT_EQ(filter(levels, guide, none, 2, cv::Mat(), 1).at<std::int32_t>(1, 1), 7);
    cv::Mat mask(3, 3, CV_8U, cv::Scalar(0));
    mask.at<std::uint8_t>(0, 2) = 1;
    // The only counted pixel holds 12. The lowest level is taken among counted pixels, so the
    // masked 7 and 9 must not show up.
    EXPECT_EQ(filter(levels, guide, none, 2, mask, 1).at<std::int32_t>(1, 1), 12);
    // With the mask all zero the same centre gives 0, which keeps the two kinds of weightless
    // window apart.
    EXPECT_EQ(filter(levels, guide, none, 2, cv::Mat::zeros(3, 3, CV_8U), 1).at<std::int32_t>(1, 1),
              0);
}

TEST(CoreEdges, EmptyLevelMapGivesAnEmptyCopy) {
    const WeightTable W = makeTable(1, [](int, int) { return 1.0f; });
    const cv::Mat empty(0, 5, CV_32S);
    const cv::Mat result = velmane::filterLevels(empty, empty, W, 1, cv::Mat());
    EXPECT_TRUE(result.empty());
}

TEST(CoreEdges, ViewsGiveTheResultOfTheirCopies) {
    std::mt19937 rng(11);
    const cv::Mat bigLevels = randomImage(rng, 40, 50, CV_32SC1, 0, 255);
    const cv::Mat bigGuide = randomImage(rng, 40, 50, CV_32SC1, 0, 4);
    const cv::Mat bigMask = randomMask(rng, 40, 50, 0.7);
    // The view starts inside the parent and ends before its edges, so its rows do not follow one
    // another in memory. Code that ignored the row step would read pixels outside the view.
    const cv::Rect view(7, 5, 31, 27);
    const WeightTable W = makeTable(5, [](int a, int b) { return 1.0f / (1 + std::abs(a - b)); });
    EXPECT_TRUE(
        identical(velmane::filterLevels(bigLevels(view), bigGuide(view), W, 5, bigMask(view)),
                  velmane::filterLevels(bigLevels(view).clone(), bigGuide(view).clone(), W, 5,
                                        bigMask(view).clone())));
}

TEST(CoreEdges, ThreadCountsGiveIdenticalResults) {
    std::mt19937 rng(23);
    const cv::Mat levels = randomImage(rng, 37, 91, CV_32SC1, 0, 255);
    const cv::Mat guide = randomImage(rng, 37, 91, CV_32SC1, 0, 63);
    const cv::Mat mask = randomMask(rng, 37, 91, 0.8);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    const WeightTable W = makeTable(64, [&](int, int) { return weight(rng); });
    // The weights are arbitrary floats, whose sums depend on the order of addition. Equal bits for
    // every thread count therefore require that the split into threads does not change what is
    // added up for a pixel or in which order.
    const cv::Mat single = filter(levels, guide, W, 64, mask, 6);
    // The 0 stands for one thread per core, so this last run depends on the machine.
    for (int threads : {2, 3, 8, 0}) {
        FilterOptions options;
        options.radius = 6;
        options.threads = threads;
        EXPECT_TRUE(identical(velmane::filterLevels(levels, guide, W, 64, mask, options), single))
            << threads << " threads";
    }
}

// A claim makes an entry's memory writable by writing a zero into each of
// its blocks that no entry used yet: entries claimed, written and then
// neighboured by later claims in the same blocks keep their values, and
// entries never written stay 0. The entries (48 bytes) straddle blocks.
TEST(CoreEdges, ClaimedTableEntriesKeepTheirValues) {
    struct Entry {
        std::uint8_t bytes[48];
    };
    constexpr std::size_t count = 1000;
    velmane::detail::ZeroedTable<Entry> table(count);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    // The shuffle scatters the claims, so that neighbours in the table are claimed at distant
    // times and a late claim meets blocks that already hold written entries.
    std::shuffle(order.begin(), order.end(), std::mt19937(29));
    // Yields 1 to 250 and so no 0, which keeps a written byte apart from an untouched one. Entry
    // 249 has 1 + 249 = 250 at byte 0 and wraps to 1 at byte 1.
    const auto byte = [](std::size_t i, int k) {
        return static_cast<std::uint8_t>(1 + (i + k) % 250);
    };
    for (std::size_t i : order) {
        table.claim(i);
        // Entries divisible by 3 are claimed but left unwritten, and must read as 0 at the end.
        if (i % 3 != 0) {
            for (int k = 0; k < 48; ++k) {
                table[i].bytes[k] = byte(i, k);
            }
        }
        // Claiming an entry again after writing it must not clear it.
        table.claim(i);
    }
    EXPECT_TRUE(table.allClaimed());
    // The values are read only after the last claim, because any later claim could still have
    // damaged an entry checked earlier.
    for (std::size_t i = 0; i < count; ++i) {
        for (int k = 0; k < 48; ++k) {
            ASSERT_EQ(table[i].bytes[k], i % 3 != 0 ? byte(i, k) : 0)
                << "entry " << i << ", byte " << k;
        }
    }
}

// The shared levels, guide and table are valid together, so a case fails for the part it replaces.
// The case with two faults fixes the order: the level map's type is reported before the guide's.
// The value cases sit just outside the range, such as level 256 and index 2 with nF 2.
TEST(CoreChecks, RejectionsNameTheViolatedCondition) {
    const cv::Mat levels(4, 4, CV_32S, cv::Scalar(3));
    const cv::Mat guide = cv::Mat::zeros(4, 4, CV_32S);
    const WeightTable W = makeTable(2, [](int, int) { return 1.0f; });
    const struct {
        const char* name;
        cv::Mat levels;
        cv::Mat guide;
        int nF;
        cv::Mat mask;
        const char* text;
    } cases[] = {
        {"8-bit level map", cv::Mat(4, 4, CV_8U, cv::Scalar(3)), guide, 2, cv::Mat(),
         "I.depth() == CV_32S && I.channels()==1"},
        {"two-channel level map, bad guide too", cv::Mat(4, 4, CV_32SC2), cv::Mat(4, 4, CV_8U), 2,
         cv::Mat(), "I.depth() == CV_32S && I.channels()==1"},
        {"float guide map", levels, cv::Mat(4, 4, CV_32F, cv::Scalar(0)), 2, cv::Mat(),
         "F.depth() == CV_32S && F.channels()==1"},
        {"guide map of another size", levels, cv::Mat::zeros(4, 5, CV_32S), 2, cv::Mat(),
         "guide has 4 rows x 5 columns but the input has 4 rows x 4 columns: expected the same "
         "size"},
        {"mask of another size", levels, guide, 2, cv::Mat::ones(3, 4, CV_8U),
         "mask has 3 rows x 4 columns but the input has 4 rows x 4 columns: expected the same "
         "size"},
        {"16-bit mask", levels, guide, 2, cv::Mat::ones(4, 4, CV_16U),
         "mask must be empty or a single-channel 8-bit image (CV_8UC1), got type CV_16UC1"},
        {"table of another size", levels, guide, 3, cv::Mat(),
         "weight table has 2 rows for 3 guide indices: expected nF >= 1 rows"},
        {"level above 255", cv::Mat(4, 4, CV_32S, cv::Scalar(256)), guide, 2, cv::Mat(),
         "level map holds values from 256 to 256: expected 0 to 255"},
        {"negative guide index", levels, cv::Mat(4, 4, CV_32S, cv::Scalar(-1)), 2, cv::Mat(),
         "guide index map holds values from -1 to -1: expected 0 to 1"},
        {"guide index beyond nF", levels, cv::Mat(4, 4, CV_32S, cv::Scalar(2)), 2, cv::Mat(),
         "guide index map holds values from 2 to 2: expected 0 to 1"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, so a change of wording in the library has to be made here
        // too.
        EXPECT_EQ(rejection([&] { velmane::filterLevels(c.levels, c.guide, W, c.nF, c.mask); }),
                  c.text)
            << c.name;
    }
    // All other arguments are valid, so only the radius can cause the rejection.
    FilterOptions negative;
    negative.radius = -1;
    EXPECT_EQ(rejection([&] { velmane::filterLevels(levels, guide, W, 2, cv::Mat(), negative); }),
              "radius must be 0 or more, got -1");
}

}  // namespace
