// Guide indexing: kind names, the weights of gray and colour guides, and the
// colour clustering.
#include "test_support.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using velmane::WeightTable;
using velmane_test::identical;
using velmane_test::rejection;
using velmane_test::sameTable;

// Carries the arguments indexGuide works on in place: indices goes in as the guide picture and
// comes back as the map of table indices, nF goes in as a number and comes back as the size of the
// table, and weights receives the table. The index map and the table belong together, since a
// pixel's index picks its row and column in weights.
struct Indexed {
    cv::Mat indices;
    int nF = 256;
    WeightTable weights;
};

// The clone matters because cv::Mat copies share their pixels and indexGuide replaces its first
// argument; a plain assignment would let a write in place reach the test's own picture.
Indexed index(const cv::Mat& guide, float sigma, const std::string& kind) {
    Indexed result;
    result.indices = guide.clone();
    velmane::indexGuide(result.indices, result.nF, result.weights, sigma, kind);
    return result;
}

// One pixel for each gray level, with value v at column v, so one small guide covers the whole
// 8-bit range.
cv::Mat grayRamp() {
    cv::Mat ramp(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        ramp.at<std::uint8_t>(0, v) = static_cast<std::uint8_t>(v);
    }
    return ramp;
}

// An unknown name is not an error: it acts as "exp". Near misses must therefore give exactly the
// "exp" table, while a real name must give another one.
TEST(KindNames, OnlyExactNamesSelectTheirKind) {
    const cv::Mat ramp = grayRamp();
    const WeightTable exp = index(ramp, 25.5f, "exp").weights;
    // Wrong case, a blank before or after, an empty name and a trailing line break: a lookup that
    // folded case or trimmed the name would turn one of these into a listed kind and fail here.
    for (const char* name : {"EXP", "Off", "off ", " off", "", "gauss", "iv1\n"}) {
        EXPECT_TRUE(sameTable(index(ramp, 25.5f, name).weights, exp)) << '"' << name << '"';
    }
    // On a gray guide "cos" and "off" both weigh everything 1, so this can only show that they
    // differ from "exp". Telling them from each other takes the colour guide of the next test.
    for (const char* name : {"iv1", "iv2", "cos", "jac", "off"}) {
        EXPECT_FALSE(sameTable(index(ramp, 25.5f, name).weights, exp)) << name;
    }
}

// Every listed name selects a kind of its own: on a colour guide, whose
// clusters give "cos" and "jac" a meaning, the tables of the names differ
// pairwise.
TEST(KindNames, EveryListedNameSelectsAKindOfItsOwn) {
    std::mt19937 rng(6);
    const cv::Mat guide = velmane_test::randomImage(rng, 16, 16, CV_8UC3, 0, 255);
    std::vector<WeightTable> tables;
    // The tables are stored in the order of kindNames, so position a names the same kind in both
    // and the failure message below is right.
    for (const std::string_view name : velmane::kindNames) {
        tables.push_back(index(guide, 25.5f, std::string(name)).weights);
    }
    for (std::size_t a = 0; a < tables.size(); ++a) {
        // Starting at a + 1 compares each pair once and never a table with itself.
        for (std::size_t b = a + 1; b < tables.size(); ++b) {
            EXPECT_FALSE(sameTable(tables[a], tables[b]))
                << velmane::kindNames[a] << " and " << velmane::kindNames[b];
        }
    }
}

TEST(GrayGuide, IndicesAreGrayLevelsAndTheTableIsFull) {
    const cv::Mat guide = (cv::Mat_<std::uint8_t>(2, 3) << 0, 7, 7, 255, 3, 0);
    // The incoming nF must have no effect, so the test sets it by hand; index() would pass in 256
    // each time and hide a dependence on it.
    for (int incoming : {256, 1, 17}) {
        Indexed g;
        g.indices = guide.clone();
        g.nF = incoming;
        velmane::indexGuide(g.indices, g.nF, g.weights, 25.5f, "exp");
        EXPECT_EQ(g.nF, 256);
        EXPECT_EQ(g.weights.size(), 256);
        cv::Mat expected;
        // The index map holds 32-bit integers, so the 8-bit guide is widened before the
        // comparison; its values stay as they are.
        guide.convertTo(expected, CV_32S);
        EXPECT_TRUE(identical(g.indices, expected));
    }
}

// Expected weights for levels a and b with d = |a - b|: "exp" is e^(-d² / (2 sigma²)), "iv1" is 1
// / (d + sigma), "iv2" is 1 / (d² + sigma²) and "jac" is the smaller level over the larger.
TEST(GrayGuide, WeightsOfEveryKind) {
    const cv::Mat ramp = grayRamp();
    const float sigma = 25.5f;
    const WeightTable exp = index(ramp, sigma, "exp").weights;
    const WeightTable iv1 = index(ramp, sigma, "iv1").weights;
    const WeightTable iv2 = index(ramp, sigma, "iv2").weights;
    const WeightTable cos = index(ramp, sigma, "cos").weights;
    const WeightTable jac = index(ramp, sigma, "jac").weights;
    const WeightTable off = index(ramp, sigma, "off").weights;

    EXPECT_FLOAT_EQ(exp[0][1], 0.99923134f);
    // For d = 10 and sigma 25.5 the exponent is -100 / 1300.5 = -0.0769, which gives 0.926. For d
    // = 255 it is -65025 / 1300.5 = -50, tiny but still above zero as a float.
    EXPECT_FLOAT_EQ(exp[20][10], 0.92598844f);
    EXPECT_FLOAT_EQ(exp[0][255], 1.9287499e-22f);
    EXPECT_EQ(iv1[9][9], static_cast<float>(1.0 / 25.5));
    EXPECT_EQ(iv2[9][9], static_cast<float>(1.0 / 650.25));
    // 10 + 25.5 = 35.5 for "iv1", and 100 + 650.25 = 750.25 for "iv2".
    EXPECT_EQ(iv1[0][10], static_cast<float>(1.0 / 35.5));
    EXPECT_EQ(iv2[0][10], static_cast<float>(1.0 / 750.25));
    // 3 / 6 is 0.5 and 0 / 200 is 0, while 0 / 0 for two black pixels counts as full likeness, 1.
    EXPECT_EQ(jac[3][6], 0.5f);
    EXPECT_EQ(jac[0][200], 0.0f);
    EXPECT_EQ(jac[0][0], 1.0f);
    EXPECT_EQ(jac[100][50], 0.5f);
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(exp[a][a], 1.0f);
        EXPECT_EQ(jac[a][a], 1.0f);
        for (int b = 0; b < 256; ++b) {
            // Gray levels have no direction to differ in, so "cos" is 1 throughout, level 0
            // included. In a colour guide the origin gets 0 against other centres instead.
            ASSERT_EQ(cos[a][b], 1.0f);
            ASSERT_EQ(off[a][b], 1.0f);
            // ASSERT rather than EXPECT ends the test at the first bad pair; a wrong formula could
            // otherwise report tens of thousands of failures.
            ASSERT_EQ(exp[a][b], exp[b][a]);
            ASSERT_EQ(iv1[a][b], iv1[b][a]);
            ASSERT_EQ(jac[a][b], jac[b][a]);
        }
    }
}

TEST(SigmaChecks, KindsThatUseSigmaNeedAPositiveFiniteOne) {
    const cv::Mat ramp = grayRamp();
    const std::string text =
        "sigma must be a finite number above 0 for the weight kinds \"exp\", \"iv1\" and \"iv2\" "
        "(and for unknown kind names, which act as \"exp\"), got ";
    // Each bad sigma is paired with the way the message prints it, because the tests compare the
    // complete text.
    const struct {
        float sigma;
        const char* shown;
    } bad[] = {{0.0f, "0"},
               {-1.5f, "-1.5"},
               {std::nanf(""), "nan"},
               {INFINITY, "inf"},
               {-INFINITY, "-inf"}};
    for (const auto& b : bad) {
        for (const char* kind : {"exp", "iv1", "iv2", "unknown"}) {
            EXPECT_EQ(rejection([&] { index(ramp, b.sigma, kind); }), text + b.shown) << kind;
        }
        // These kinds do not use sigma, so even NaN and the infinities must pass. An empty string
        // from rejection stands for a call that went through.
        for (const char* kind : {"cos", "jac", "off"}) {
            EXPECT_EQ(rejection([&] { index(ramp, b.sigma, kind); }), "") << kind;
        }
    }
    // Beyond this range the weights overflow the median's sums or vanish.
    const std::string range =
        "sigma must lie between 1e-10 and 1e+10 for the weight kinds \"exp\", \"iv1\" and \"iv2\" "
        "(and for unknown kind names, which act as \"exp\"), got ";
    // Both limits belong to the accepted range: 1e-10 and 1e10 pass, while 1e-11 and 2e10 are
    // refused. At the lower limit the largest "iv2" weight is 1 / 1e-20 = 1e20, which a float can
    // still hold.
    for (const char* kind : {"exp", "iv1", "iv2"}) {
        EXPECT_EQ(rejection([&] { index(ramp, 1e-11f, kind); }), range + "1e-11") << kind;
        EXPECT_EQ(rejection([&] { index(ramp, 2e10f, kind); }), range + "2e+10") << kind;
        EXPECT_EQ(rejection([&] { index(ramp, 1e-10f, kind); }), "") << kind;
        EXPECT_EQ(rejection([&] { index(ramp, 1e10f, kind); }), "") << kind;
    }
}

// A colour picture with the given cells occupied, several pixels per cell,
// whose bytes differ in their two lowest bits.
cv::Mat colourGuideOfCells(const std::vector<cv::Vec3b>& cells, int pixelsPerCell) {
    // The guide is a single row in which cell c fills the columns from c * pixelsPerCell onwards;
    // the tests find a cell's pixels again by that rule.
    cv::Mat guide(1, static_cast<int>(cells.size()) * pixelsPerCell, CV_8UC3);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        for (int p = 0; p < pixelsPerCell; ++p) {
            cv::Vec3b pixel;
            for (int k = 0; k < 3; ++k) {
                // A cell spans four byte values per channel, so cell coordinates must lie in 0 to
                // 63: 63 * 4 + 3 = 255 still fits a byte. Cell (10, 10, 10) with p = 1 gives the
                // bytes 41, 42 and 43.
                pixel[k] = static_cast<std::uint8_t>(cells[c][k] * 4 + (p + k) % 4);
            }
            guide.at<cv::Vec3b>(0, static_cast<int>(c) * pixelsPerCell + p) = pixel;
        }
    }
    return guide;
}

TEST(ColourGuide, SingleCellGivesOneClusterWithTheStatedWeights) {
    const cv::Mat guide(6, 7, CV_8UC3, cv::Scalar(101, 102, 103));  // all in cell (25, 25, 25)
    // Distances between colour clusters are measured in cells of four byte values, so sigma
    // shrinks by the same factor: 25.5 / 4 = 6.375.
    const float gridSigma = 6.375f;
    // With one cluster the only distance is 0, which leaves 1 for "exp", 1 / 6.375 for "iv1" and 1
    // / 40.640625 for "iv2". The square is taken in double so that the expected value is rounded
    // to float only once.
    const struct {
        const char* kind;
        float weight;
    } cases[] = {{"exp", 1.0f},
                 {"off", 1.0f},
                 {"iv1", static_cast<float>(1.0 / gridSigma)},
                 {"iv2", static_cast<float>(1.0 / (static_cast<double>(gridSigma) * gridSigma))},
                 {"cos", 1.0f},
                 {"jac", 1.0f}};
    for (const auto& c : cases) {
        const Indexed g = index(guide, 25.5f, c.kind);
        ASSERT_EQ(g.nF, 1) << c.kind;
        ASSERT_EQ(g.weights.size(), 1);
        EXPECT_EQ(g.weights[0][0], c.weight) << c.kind;
        EXPECT_EQ(cv::countNonZero(g.indices), 0);
    }
    // The cell at the origin: "cos" and "jac" are 0 / 0 there, taken as 1.
    const cv::Mat black(3, 3, CV_8UC3, cv::Scalar(3, 1, 0));
    // Bytes 3, 1 and 0 all fall into cell 0 of their channel, so the centre is the origin although
    // the picture is not purely black.
    EXPECT_EQ(index(black, 25.5f, "cos").weights[0][0], 1.0f);
    EXPECT_EQ(index(black, 25.5f, "jac").weights[0][0], 1.0f);
}

TEST(ColourGuide, FewCellsEachBecomeAClusterOfTheirOwn) {
    // The list mixes direct neighbours such as (0, 0, 0) and (0, 0, 1) with opposite corners of
    // the grid: with so few cells, even the closest ones must not be merged.
    const std::vector<cv::Vec3b> cells = {{0, 0, 0},    {0, 0, 1},   {0, 0, 11}, {5, 40, 63},
                                          {63, 63, 63}, {20, 0, 30}, {1, 2, 3}};
    const cv::Mat guide = colourGuideOfCells(cells, 5);
    for (const char* kind : {"exp", "iv1", "iv2", "cos", "jac", "off"}) {
        const Indexed g = index(guide, 25.5f, kind);
        ASSERT_EQ(g.nF, 7) << kind;
        // Cluster numbers may come in any order, so the test gathers them in a set and asks only
        // that the seven cells have seven different ones.
        std::set<int> labels;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const int first = g.indices.at<std::int32_t>(0, static_cast<int>(c) * 5);
            labels.insert(first);
            // Five pixels per cell run through all four remainders of the low bits and repeat the
            // first.
            for (int p = 1; p < 5; ++p) {
                // Bytes that differ only in their two lowest bits share an index.
                EXPECT_EQ(g.indices.at<std::int32_t>(0, static_cast<int>(c) * 5 + p), first);
            }
        }
        EXPECT_EQ(labels.size(), cells.size()) << kind;
    }
}

TEST(ColourGuide, WeightsBetweenClustersFollowTheirCentres) {
    // Three cells far apart: each its own cluster whose centre is the cell.
    const std::vector<cv::Vec3b> cells = {{10, 10, 10}, {11, 10, 10}, {20, 10, 10}, {0, 0, 0}};
    const cv::Mat guide = colourGuideOfCells(cells, 2);
    // Looks up the cluster a cell was given, because the numbering is not fixed and may differ
    // from one indexed result to the next. The factor 2 is the number of pixels per cell in this
    // guide.
    auto label = [&](const Indexed& g, int cell) {
        return g.indices.at<std::int32_t>(0, 2 * cell);
    };

    const Indexed exp = index(guide, 25.5f, "exp");
    // Cells 0 and 1 are one step apart: e^(-1 / 81.28125) = 0.9878. Cells 0 and 2 are ten steps
    // apart: e^(-100 / 81.28125) = 0.2922.
    EXPECT_FLOAT_EQ(exp.weights[label(exp, 0)][label(exp, 1)], 0.98777241f);
    EXPECT_FLOAT_EQ(exp.weights[label(exp, 0)][label(exp, 2)], 0.29220608f);
    const Indexed iv1 = index(guide, 25.5f, "iv1");
    EXPECT_FLOAT_EQ(iv1.weights[label(iv1, 2)][label(iv1, 2)], 0.15686275f);
    // Ten steps plus the grid sigma: 10 + 6.375 = 16.375.
    EXPECT_EQ(iv1.weights[label(iv1, 0)][label(iv1, 2)], static_cast<float>(1.0 / 16.375));
    const Indexed cos = index(guide, 25.5f, "cos");
    EXPECT_FLOAT_EQ(cos.weights[label(cos, 0)][label(cos, 0)], 1.0f);
    // The dot product of (10, 10, 10) and (20, 10, 10) is 200 + 100 + 100 = 400, and the squared
    // lengths are 300 and 600.
    EXPECT_FLOAT_EQ(cos.weights[label(cos, 0)][label(cos, 2)],
                    static_cast<float>(400.0 / (std::sqrt(300.0) * std::sqrt(600.0))));
    // A centre at the origin is alike only to itself.
    EXPECT_EQ(cos.weights[label(cos, 3)][label(cos, 3)], 1.0f);
    EXPECT_EQ(cos.weights[label(cos, 3)][label(cos, 0)], 0.0f);
    const Indexed jac = index(guide, 25.5f, "jac");
    // The smaller coordinates add up to 10 + 10 + 10 = 30 and the larger ones to 20 + 10 + 10 =
    // 40. Against the origin the upper sum is 0, hence the weight 0 below.
    EXPECT_EQ(jac.weights[label(jac, 0)][label(jac, 2)], static_cast<float>(30.0 / 40.0));
    EXPECT_EQ(jac.weights[label(jac, 3)][label(jac, 0)], 0.0f);
    EXPECT_EQ(jac.weights[label(jac, 3)][label(jac, 3)], 1.0f);
}

TEST(ColourGuide, PhotographGivesAtMost256RepeatableClusters) {
    const cv::Mat picture = velmane_test::loadPicture("chelsea.png");
    const Indexed first = index(picture, 25.5f, "exp");
    EXPECT_EQ(first.nF, 256);
    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(first.indices, &low, &high);
    EXPECT_EQ(low, 0.0);
    EXPECT_LE(high, 255.0);

    // The caller's random stream is left where it was, and a second call
    // (also on another thread) gives the same clusters.
    cv::theRNG().state = 12345;
    const Indexed second = index(picture, 25.5f, "exp");
    EXPECT_EQ(cv::theRNG().state, 12345u);
    EXPECT_TRUE(identical(first.indices, second.indices));
    EXPECT_TRUE(sameTable(first.weights, second.weights));
    Indexed third;
    // OpenCV keeps one random generator per thread, so the new thread starts from a state other
    // than the 12345 set above. Joining at once makes third ready to read.
    std::thread([&] { third = index(picture, 25.5f, "exp"); }).join();
    EXPECT_TRUE(identical(first.indices, third.indices));
}

// A guide that is a view into a larger picture, its rows apart in memory, is
// indexed as its own copy, and the picture is left as it was.
TEST(GuideViews, AViewIsIndexedAsItsCopy) {
    const cv::Mat colour = velmane_test::loadPicture("astronaut.png");
    cv::Mat gray;
    // One colour plane serves as the gray guide, so the loop below covers both the gray and the
    // colour path with real picture content.
    cv::extractChannel(colour, gray, 1);
    for (const cv::Mat& picture : {gray, colour}) {
        const cv::Mat before = picture.clone();
        cv::Mat view = picture(cv::Rect(13, 21, 150, 120));
        // Guards the fixture: if the view were continuous, the test would no longer cover rows
        // that lie apart in memory.
        ASSERT_FALSE(view.isContinuous());
        const Indexed copy = index(view.clone(), 25.5f, "exp");
        Indexed fromView;
        // Assigned without a clone, and index() is bypassed, so the argument shares its pixels
        // with picture. A write through it would show up in the comparison with before.
        fromView.indices = view;
        velmane::indexGuide(fromView.indices, fromView.nF, fromView.weights, 25.5f, "exp");
        EXPECT_EQ(fromView.nF, copy.nF) << picture.channels();
        EXPECT_TRUE(identical(fromView.indices, copy.indices)) << picture.channels();
        EXPECT_TRUE(sameTable(fromView.weights, copy.weights)) << picture.channels();
        EXPECT_TRUE(identical(picture, before)) << picture.channels();
    }
}

TEST(ColourGuide, SameOccupiedCellsGiveTheSameClusters) {
    std::mt19937 rng(4);
    std::vector<cv::Vec3b> cells;
    std::uniform_int_distribution<int> q(0, 63);
    for (int c = 0; c < 400; ++c) {
        cells.push_back(cv::Vec3b(static_cast<std::uint8_t>(q(rng)),
                                  static_cast<std::uint8_t>(q(rng)),
                                  static_cast<std::uint8_t>(q(rng))));
    }
    // Both guides occupy the same cells but with one and three pixels in each. Equal results show
    // that clustering depends on which cells are occupied, not on how many pixels they hold.
    const Indexed sparse = index(colourGuideOfCells(cells, 1), 25.5f, "exp");
    const Indexed dense = index(colourGuideOfCells(cells, 3), 25.5f, "exp");
    // Reaching the limit of 256 shows that cells really had to be merged; with fewer cells each
    // would be its own cluster and the test would prove little.
    ASSERT_EQ(sparse.nF, 256);
    EXPECT_TRUE(sameTable(sparse.weights, dense.weights));
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // Cell c is column c of the sparse guide and begins at column 3c of the dense one.
        EXPECT_EQ(sparse.indices.at<std::int32_t>(0, static_cast<int>(c)),
                  dense.indices.at<std::int32_t>(0, static_cast<int>(c) * 3));
    }
}

TEST(ColourGuide, ConcurrentCallsDoNotShareState) {
    const cv::Mat a = velmane_test::loadPicture("coffee.png");
    const cv::Mat b = velmane_test::loadPicture("astronaut.png");
    // Results of calls made one at a time serve as the reference for the overlapping ones.
    const Indexed aAlone = index(a, 25.5f, "exp");
    const Indexed bAlone = index(b, 25.5f, "exp");
    // Threads may happen not to overlap in a single round, so the pair runs three times.
    for (int round = 0; round < 3; ++round) {
        Indexed aTogether;
        Indexed bTogether;
        std::thread other([&] { bTogether = index(b, 25.5f, "exp"); });
        aTogether = index(a, 25.5f, "exp");
        // The join must come before bTogether is read, since the other thread writes it.
        other.join();
        EXPECT_TRUE(identical(aTogether.indices, aAlone.indices));
        EXPECT_TRUE(identical(bTogether.indices, bAlone.indices));
    }
}

}  // namespace
