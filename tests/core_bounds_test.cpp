// The median core's rounding bounds, driven to their limits: columns whose
// walk passes many levels of small weights while the balance climbs from
// about -2 to within its bound of 0, and balances formed in SIMD that lie
// within their bound of 0, compared with the literal core bit for bit; and
// on the test pictures, how rarely a row needs the exact path.
#include "reference_core.hpp"
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace {

using velmane::WeightTable;
using velmane_test::identical;
using velmane_test::levelMaps;
using velmane_test::referenceFilterLevels;
using velmane_test::sweptWithExactRows;

// A column whose windows hold every pixel, with the guide indices and
// levels given per pixel and the weight of each index the same for every
// centre.
struct Column {
    cv::Mat levels;
    cv::Mat guide;
    WeightTable weights;
};

// One pixel of index 0 and weight 1 at level 0, L pixels of indices 1 and
// 2 with small weights (L of them sum to about 1) at levels 1 to L, and one
// of index 3 at level 255 whose weight is 1 plus their sum, give or take
// about L rounding units. From the first row's split the balance is about
// -2 after level 0 and climbs by the small weights to within its rounding
// errors of 0. Four indices keep the bound of the balance formed anew
// small, so that the walk's own bound decides.
Column climbingColumn(std::mt19937& rng, int L) {
    std::uniform_real_distribution<float> share(0.5f, 1.5f);
    const float small[2] = {share(rng) / static_cast<float>(L), share(rng) / static_cast<float>(L)};
    const int n = L + 2;
    Column column{cv::Mat(n, 1, CV_32S), cv::Mat(n, 1, CV_32S), WeightTable()};
    double sum = 0.0;
    for (int i = 1; i <= L; ++i) {
        const int index = 1 + static_cast<int>(rng() % 2);
        column.levels.at<std::int32_t>(i) = i;
        column.guide.at<std::int32_t>(i) = index;
        sum += small[index - 1];
    }
    column.levels.at<std::int32_t>(0) = 0;
    column.guide.at<std::int32_t>(0) = 0;
    column.levels.at<std::int32_t>(n - 1) = 255;
    column.guide.at<std::int32_t>(n - 1) = 3;
    const double offset = std::uniform_real_distribution<double>(-1.0, 1.0)(rng) * L * 0x1p-24;
    const float weights[4] = {1.0f, small[0], small[1], static_cast<float>(1.0 + sum + offset)};
    column.weights = velmane_test::makeTable(4, [&](int, int f) { return weights[f]; });
    return column;
}

// Walks climbing through 50 to 250 levels of small weights: the walk's
// bound grows with the rounding of every step to float, which here decides
// whether the median is the last small level or level 255.
TEST(CoreBounds, WalksEndingWithinTheirBoundOfZeroMatchTheLiteralCore) {
    std::mt19937 rng(2501);
    int differing = 0;
    int exact = 0;
    const int cases = 3000;
    for (int c = 0; c < cases; ++c) {
        const int L = 50 + static_cast<int>(rng() % 201);
        const Column column = climbingColumn(rng, L);
        const int nF = 4;
        const int radius = column.levels.rows;
        std::int64_t exactRows = 0;
        const cv::Mat swept = sweptWithExactRows(column.levels, column.guide, column.weights, nF,
                                                 cv::Mat(), radius, exactRows);
        const cv::Mat expected = referenceFilterLevels(column.levels, column.guide, column.weights,
                                                       nF, cv::Mat(), radius);
        if (!identical(swept, expected)) {
            if (++differing <= 3) {
                ADD_FAILURE() << "case " << c << " (" << L << " small levels): level "
                              << swept.at<std::int32_t>(0) << ", the literal core "
                              << expected.at<std::int32_t>(0);
            }
        }
        exact += exactRows > 0 ? 1 : 0;
    }
    EXPECT_EQ(differing, 0) << "of " << cases << " columns";
    EXPECT_GT(exact, cases / 10) << "the walks rarely came near enough to 0";
    std::printf("[ exact path ] %d of %d columns\n", exact, cases);
}

// ---- The balance formed anew at every row, in SIMD.

// A window holding count[f] pixels of index f, all on the upper side of the
// first row's split, added index by index in the given order; the balance
// of its centre weights w estimated densely, against the defined sum: index
// 0, then the others from the one added last.
struct DenseCase {
    std::vector<int> counts;
    std::vector<float> weights;
    std::vector<int> order;
};

struct DenseOutcome {
    velmane::detail::Estimate estimate;  // with the tight bound
    velmane::detail::Estimate loose;     // with the loose one
    float defined;
    double ownShare;  // of the bound, the share that the dense sum's own error takes
};

template <int Lanes>
DenseOutcome denseBalance(const DenseCase& c) {
    namespace d = velmane::detail;
    const int nF = static_cast<int>(c.counts.size());
    const d::SlotWeights slots(
        velmane_test::makeTable(nF, [&](int, int f) { return c.weights[f]; }), nF);
    d::WindowGroup<Lanes> group(nF);
    // The cells laid out for a band of one row that holds every index at
    // level 1.
    const cv::Mat levels(1, nF, CV_32SC1, cv::Scalar(1));
    cv::Mat guide(1, nF, CV_32SC1);
    for (int f = 0; f < nF; ++f) {
        guide.at<std::int32_t>(0, f) = f;
    }
    const cv::Mat counted(1, nF, CV_8UC1, cv::Scalar(1));
    cv::Mat result(1, nF, CV_32SC1);
    group.layOutCells(d::SweepImages{levels, guide, counted, result}, 0, nF - 1);
    const d::CellPlaces places = group.cellPlaces();
    const d::ColumnSpan span{0, 0};
    group.start(&span, 1, slots.hasNegativeWeights());
    int used = 0;
    std::vector<bool> held(static_cast<std::size_t>((nF + 3) / 4), false);
    for (const int f : c.order) {
        for (int k = 0; k < c.counts[f]; ++k) {
            // A row of one pixel; groups of eight read their pixels a vector
            // at a time, so the array holds eight (the compiler cannot tell
            // that only the first is read).
            d::CodedPixel row[8];
            std::fill(row, row + 8, d::skippedCodedPixel);
            row[0] = {d::pixelCode(1, f), places.at(d::pixelCode(1, f))};
            group.addPixels(row);
        }
        used += held[f / 4] ? 0 : 1;
        held[f / 4] = true;
    }
    const float* w[Lanes];
    std::fill(w, w + Lanes, slots.row(0));
    d::Estimate estimates[Lanes];
    group.tightBalanceEstimates(w, estimates);
    d::Estimate loose[Lanes];
    group.balanceEstimates(w, loose);
    float defined = d::addTerm(0.0f, -c.counts[0], c.weights[0]);
    for (auto f = c.order.rbegin(); f != c.order.rend(); ++f) {
        if (*f != 0) {
            defined = d::addTerm(defined, -c.counts[*f], c.weights[*f]);
        }
    }
    const double own = d::roundingGamma(d::denseRoundings(used), 0x1p-24);
    const double walk = d::roundingGamma(std::min(nF, used * 4), d::stepRoundoff);
    return {estimates[0], loose[0], defined, own / (own + walk)};
}

// One term of about 1 (three pixels of a weight whose triple is not a
// float) and terms of about half a unit in the last place of 1, whose
// roundings in the defined order and in the dense one differ most, among 2
// to 127 indices in every order, summed by groups of four windows and of
// eight (the sums of 256-bit vectors, here in whatever registers this test
// is compiled for: each lane rounds alike): the defined sum lies within the bound, and
// the largest distance seen is a real share of it (0.72), so that a bound
// made twice too small fails. Without the dense sum's own error the largest
// distance is 0.985 of the bound: these cases come close to needing it but
// do not.
TEST(CoreBounds, TheDenseBalanceLiesWithinItsBoundWhichIsReached) {
    std::mt19937 rng(919);
    double largest = 0.0;
    double largestWithoutOwn = 0.0;
    for (int s = 0; s < 8000; ++s) {
        const int nF =
            s % 2 == 0 ? 2 + static_cast<int>(rng() % 7) : 8 + static_cast<int>(rng() % 120);
        // Just above half a unit, where each rounding of the defined sum
        // is largest, or anywhere up to a whole unit.
        const float top = s % 4 < 2 ? 1.0f : 0.1f;
        DenseCase c{std::vector<int>(static_cast<std::size_t>(nF), 1),
                    std::vector<float>(static_cast<std::size_t>(nF)),
                    {}};
        const int big = static_cast<int>(rng() % nF);
        for (int f = 0; f < nF; ++f) {
            const float unit = std::uniform_real_distribution<float>(0.0f, top)(rng);
            c.weights[f] = std::ldexp(1.0f + unit, -24);  // half a unit of 1 up to a whole one
            c.order.push_back(f);
        }
        c.counts[big] = 3;
        c.weights[big] = std::uniform_real_distribution<float>(1.0f / 3, 1.01f / 3)(rng);
        std::shuffle(c.order.begin(), c.order.end(), rng);
        for (const auto& [lanes, outcome] :
             {std::make_pair(4, denseBalance<4>(c)), std::make_pair(8, denseBalance<8>(c))}) {
            const double distance = std::fabs(outcome.estimate.value - outcome.defined);
            ASSERT_LE(distance, outcome.estimate.bound) << "case " << s << ", lanes " << lanes;
            // The same sum, but without its magnitudes a compiler may fuse
            // its products and additions.
            ASSERT_LE(std::fabs(outcome.loose.value - outcome.defined), outcome.loose.bound)
                << "case " << s << ", lanes " << lanes;
            largest = std::max(largest, distance / outcome.estimate.bound);
            largestWithoutOwn = std::max(
                largestWithoutOwn, distance / (outcome.estimate.bound * (1.0 - outcome.ownShare)));
        }
    }
    std::printf(
        "[ dense bound ] largest distance %.3f of the bound, %.3f of it without the dense "
        "sum's own error\n",
        largest, largestWithoutOwn);
    EXPECT_GT(largest, 0.6) << "the bound is far looser than any distance seen";
}

// A column whose every window holds one pixel of index 1 and weight 1 at
// level 10, one of index 2 at level 20 and m of index 3 and a weight t of
// about 2^-10 at level 30, rows shuffled, where index 2's weight leaves
// the balance across level 10, 1 - w2 - m t, at delta (of either sign,
// 2^-30 to 2^-9 in magnitude, rounded to float in w2; m t is not exact,
// so that the sums in different orders round differently). The
// balance's loose bound, from the window's m + 2 pixels and its centre's
// largest weight, is about m / 2 times its tight bound, from the terms'
// magnitudes (about 2): a delta between the two is decided by the walk made
// again, one below the tight bound by the exact path. In every other
// column index 0, which no pixel has, weighs 2^20, so that even the first
// row's balance, about -2, lies within the loose bound.
TEST(CoreBounds, BalancesWithinTheLooseBoundAreWalkedAgainWithTheTightOne) {
    std::mt19937 rng(2707);
    const int m = 200;
    const int n = m + 2;
    const int cases = 300;
    int differing = 0;
    std::int64_t retried = 0;
    std::int64_t exact = 0;
    for (int c = 0; c < cases; ++c) {
        const double delta = std::ldexp(std::uniform_real_distribution<double>(-2.0, 2.0)(rng),
                                        -30 + static_cast<int>(rng() % 21));
        const float tiny = std::uniform_real_distribution<float>(0x1p-10f, 0x1p-9f)(rng);
        const float weights[4] = {c % 2 == 0 ? 0.5f : 0x1p20f, 1.0f,
                                  static_cast<float>(1.0 - m * static_cast<double>(tiny) - delta),
                                  tiny};
        std::vector<std::pair<int, int>> pixels = {{10, 1}, {20, 2}};
        pixels.resize(n, {30, 3});
        std::shuffle(pixels.begin(), pixels.end(), rng);
        Column column{cv::Mat(n, 1, CV_32S), cv::Mat(n, 1, CV_32S),
                      velmane_test::makeTable(4, [&](int, int f) { return weights[f]; })};
        for (int i = 0; i < n; ++i) {
            column.levels.at<std::int32_t>(i) = pixels[static_cast<std::size_t>(i)].first;
            column.guide.at<std::int32_t>(i) = pixels[static_cast<std::size_t>(i)].second;
        }
        velmane_test::SweepCounts counts;
        const cv::Mat swept = velmane_test::sweptWithCounts(
            column.levels, column.guide, column.weights, 4, cv::Mat(), n, counts);
        const cv::Mat expected =
            referenceFilterLevels(column.levels, column.guide, column.weights, 4, cv::Mat(), n);
        if (!identical(swept, expected) && ++differing <= 3) {
            ADD_FAILURE() << "case " << c << " (delta " << delta << ")";
        }
        retried += counts.retriedRows;
        exact += counts.exactRows;
    }
    EXPECT_EQ(differing, 0) << "of " << cases << " columns";
    const std::int64_t rows = static_cast<std::int64_t>(cases) * n;
    EXPECT_GT(retried - exact, rows / 5) << "rows the tight bound decided";
    EXPECT_GT(exact, rows / 10) << "rows neither bound decided";
    std::printf("[ walked again ] %lld of %lld rows, %lld of them exactly\n",
                static_cast<long long>(retried), static_cast<long long>(rows),
                static_cast<long long>(exact));
}

// Photographs rarely bring a balance within its bound of 0 (about 0.01 to
// 0.03 % of rows): a bound made needlessly loose, or rows sent to the exact
// path without need, show here as a larger share.
TEST(CoreBounds, FewRowsOfThePicturesTakeTheExactPath) {
    std::int64_t exact = 0;
    std::int64_t rows = 0;
    for (const char* name : {"astronaut.png", "chelsea.png", "coffee.png"}) {
        const cv::Mat colour = velmane_test::loadPicture(name);
        cv::Mat gray;
        cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
        const struct {
            const cv::Mat& guide;
            bool asFloat;
        } calls[] = {{colour, false}, {colour, true}, {gray, false}};
        for (const auto& call : calls) {
            const velmane::PreparedGuide guide = velmane::prepareGuide(call.guide, 25.5f, "exp");
            for (const cv::Mat& levels : levelMaps(colour, call.asFloat)) {
                std::int64_t exactRows = 0;
                sweptWithExactRows(levels, guide.indices, guide.weights, guide.nF, cv::Mat(), 10,
                                   exactRows);
                exact += exactRows;
                rows += static_cast<std::int64_t>(levels.total());
            }
        }
    }
    const double share = static_cast<double>(exact) / static_cast<double>(rows);
    std::printf("[ exact path ] %lld of %lld rows (%.4f %%)\n", static_cast<long long>(exact),
                static_cast<long long>(rows), 100.0 * share);
    EXPECT_LT(share, 0.001) << exact << " of " << rows << " rows took the exact path";
}

// The exact path's term rounds its product in double before the addition,
// also in builds that let the compiler fuse multiplies and adds. Twice a
// count of 2^30 - 1 times 1 + 2^-23 is 2^31 + 254 - 2^-22, which rounds to
// 2^31 + 254 in double; added to -(2^31 + 256) that gives -2, where a fused
// multiply-add keeps the 2^-22 and gives the next float below.
TEST(CoreBounds, TheExactTermRoundsItsProductApartFromTheSum) {
    volatile double twiceCount = 2.0 * ((1 << 30) - 1);
    volatile float weight = 0x1.000002p0f;
    volatile float sum = -0x1.000002p31f;
    EXPECT_EQ(velmane::detail::addTerm(sum, twiceCount, weight), -2.0f);
}

}  // namespace
