// Colour cell clustering against cv::kmeans itself: labels and centres bit
// for bit on hundreds of sample sets (the grids of the test pictures at
// several sizes, random cell sets of 2 to 262,144 cells, clustered and
// spread, K = cells and K = 256, fractional samples, ties of rounded
// distances, sums within their bounds), on several thread counts; the
// bound of the sums; the check that decides whether the fast clustering is
// used. A new OpenCV whose k-means differs fails here.
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmane::detail::clusterSamples;
using velmane::detail::DistanceForm;

// The distance form of the installed cv::kmeans as the check found it; the
// rounded one where it found none, so that every comparison below fails.
DistanceForm kmeansForm() {
    return velmane::detail::reproducedDistanceForm().value_or(DistanceForm::rounded);
}

constexpr int gridSide = 64;
constexpr int gridCells = gridSide * gridSide * gridSide;

// Coordinate j of a cell of the grid, channel 0 varying slowest.
int cellCoordinate(int cell, int j) {
    return (cell >> (6 * (2 - j))) % gridSide;
}

// One row (q0, q1, q2) per cell number, in increasing cell order, as the
// guide indexing builds its samples.
cv::Mat samplesOfCells(std::vector<int> cells) {
    std::sort(cells.begin(), cells.end());
    cv::Mat samples(static_cast<int>(cells.size()), 3, CV_32F);
    for (int r = 0; r < samples.rows; ++r) {
        float* row = samples.ptr<float>(r);
        for (int j = 0; j < 3; ++j) {
            row[j] = static_cast<float>(cellCoordinate(cells[r], j));
        }
    }
    return samples;
}

// The occupied cells of a colour picture's 64-level grid.
cv::Mat samplesOfPicture(const cv::Mat& picture) {
    std::vector<char> occupied(gridCells, 0);
    for (int y = 0; y < picture.rows; ++y) {
        const std::uint8_t* p = picture.ptr<std::uint8_t>(y);
        for (int x = 0; x < picture.cols; ++x, p += 3) {
            occupied[(p[0] >> 2) * gridSide * gridSide + (p[1] >> 2) * gridSide + (p[2] >> 2)] = 1;
        }
    }
    std::vector<int> cells;
    for (int c = 0; c < gridCells; ++c) {
        if (occupied[c] != 0) {
            cells.push_back(c);
        }
    }
    return samplesOfCells(cells);
}

// n distinct cells spread over the whole grid.
std::vector<int> spreadCells(std::mt19937& rng, int n) {
    std::vector<int> all(gridCells);
    std::iota(all.begin(), all.end(), 0);
    for (int i = 0; i < n; ++i) {
        std::uniform_int_distribution<int> pick(i, gridCells - 1);
        std::swap(all[i], all[pick(rng)]);
    }
    all.resize(static_cast<std::size_t>(n));
    return all;
}

// n distinct cells in a few blobs: the n cells nearest to one of up to
// eight random colours, with a little noise on the distances.
std::vector<int> clusteredCells(std::mt19937& rng, int n) {
    std::uniform_int_distribution<int> blobCount(1, 8);
    std::uniform_real_distribution<double> coordinate(0.0, 63.0);
    std::uniform_real_distribution<double> noise(0.0, 4.0);
    std::vector<std::array<double, 3>> blobs(static_cast<std::size_t>(blobCount(rng)));
    for (auto& blob : blobs) {
        blob = {coordinate(rng), coordinate(rng), coordinate(rng)};
    }
    std::vector<std::pair<double, int>> byDistance(gridCells);
    for (int c = 0; c < gridCells; ++c) {
        const double q[3] = {static_cast<double>(cellCoordinate(c, 0)),
                             static_cast<double>(cellCoordinate(c, 1)),
                             static_cast<double>(cellCoordinate(c, 2))};
        double nearest = 1e300;
        for (const auto& blob : blobs) {
            const double d0 = q[0] - blob[0];
            const double d1 = q[1] - blob[1];
            const double d2 = q[2] - blob[2];
            nearest = std::min(nearest, d0 * d0 + d1 * d1 + d2 * d2);
        }
        byDistance[c] = {std::sqrt(nearest) + noise(rng), c};
    }
    std::nth_element(byDistance.begin(), byDistance.begin() + (n - 1), byDistance.end());
    std::vector<int> cells(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        cells[i] = byDistance[i].second;
    }
    return cells;
}

struct SampleSet {
    std::string name;
    cv::Mat samples;
    int K = 0;
    int threads = 1;
};

std::string describe(const SampleSet& set) {
    std::ostringstream text;
    text << set.name << " (" << set.samples.rows << " samples, K " << set.K << ", " << set.threads
         << " threads)";
    return text.str();
}

// The first difference of two label or centre matrices, or "".
std::string firstDifference(const cv::Mat& expected, const cv::Mat& actual, const char* what) {
    std::ostringstream text;
    if (expected.size() != actual.size() || expected.type() != actual.type()) {
        text << what << " are " << actual.rows << " x " << actual.cols << " of type "
             << actual.type() << ", cv::kmeans gives " << expected.rows << " x " << expected.cols
             << " of type " << expected.type();
        return text.str();
    }
    for (int r = 0; r < expected.rows; ++r) {
        if (std::memcmp(expected.ptr(r), actual.ptr(r), expected.cols * expected.elemSize()) != 0) {
            text << what << " differ from cv::kmeans at row " << r << ": ";
            for (int c = 0; c < expected.cols; ++c) {
                if (expected.type() == CV_32S) {
                    text << actual.at<int>(r, c) << " instead of " << expected.at<int>(r, c);
                } else {
                    text.precision(9);
                    text << actual.at<float>(r, c) << " instead of " << expected.at<float>(r, c)
                         << (c + 1 < expected.cols ? ", " : "");
                }
            }
            return text.str();
        }
    }
    return "";
}

void expectSameAsKmeans(const SampleSet& set) {
    cv::Mat expectedLabels;
    cv::Mat expectedCentres;
    velmane::detail::openCvKmeans(set.samples, set.K, expectedLabels, expectedCentres);
    cv::Mat labels;
    cv::Mat centres;
    if (!velmane::detail::reproducedKmeans(set.samples, set.K, set.threads, labels, centres,
                                           kmeansForm())) {
        ADD_FAILURE() << describe(set) << ": the reproduction left a cluster empty";
        return;
    }
    std::string difference = firstDifference(expectedLabels, labels, "labels");
    if (difference.empty()) {
        difference = firstDifference(expectedCentres, centres, "centres");
    }
    if (!difference.empty()) {
        ADD_FAILURE() << describe(set) << ": " << difference;
    }
}

const int threadCounts[] = {1, 2, 3, 8, 15};

// A cell count between low and high, spread evenly on a log scale.
int logUniform(std::mt19937& rng, int low, int high) {
    std::uniform_real_distribution<double> exponent(std::log(low), std::log(high));
    return std::clamp(static_cast<int>(std::lround(std::exp(exponent(rng)))), low, high);
}

TEST(ColourClustering, PictureGridsMatchKmeans) {
    const cv::Size sizes[] = {{12, 9}, {64, 48}, {320, 240}, {1920, 1080}};
    int t = 0;
    for (const char* name : {"astronaut.png", "chelsea.png", "coffee.png"}) {
        const cv::Mat picture = velmane_test::loadPicture(name);
        for (const cv::Size size : sizes) {
            cv::Mat scaled;
            cv::resize(picture, scaled, size, 0, 0,
                       size.width > picture.cols ? cv::INTER_CUBIC : cv::INTER_AREA);
            SampleSet set{std::string(name) + " at " + std::to_string(size.width) + " x " +
                              std::to_string(size.height),
                          samplesOfPicture(scaled), 0, threadCounts[t++ % 5]};
            set.K = std::min(set.samples.rows, 256);
            expectSameAsKmeans(set);
        }
    }
}

TEST(ColourClustering, RandomCellSetsMatchKmeans) {
    std::mt19937 rng(13);
    // Mostly small and middle sets, a few large ones and two of the whole
    // grid: cv::kmeans takes over a second for the largest.
    struct Range {
        int low, high, sets;
    };
    const Range ranges[] = {{2, 300, 150},
                            {300, 5000, 120},
                            {5000, 70000, 30},
                            {150000, 262143, 3},
                            {262144, 262144, 2}};
    int t = 0;
    for (const Range& range : ranges) {
        for (int s = 0; s < range.sets; ++s) {
            const int n = logUniform(rng, range.low, range.high);
            const bool clustered = s % 2 == 1;
            SampleSet set{clustered ? "clustered cells" : "spread cells",
                          samplesOfCells(clustered ? clusteredCells(rng, n) : spreadCells(rng, n)),
                          std::min(n, 256), threadCounts[t++ % 5]};
            expectSameAsKmeans(set);
        }
    }
}

TEST(ColourClustering, AsManyClustersAsCellsMatchKmeans) {
    std::mt19937 rng(21);
    int t = 0;
    for (const int n : {2, 3, 5, 17, 255, 256, 257, 600, 1500}) {
        for (const bool clustered : {false, true}) {
            SampleSet set{clustered ? "clustered cells, K = cells" : "spread cells, K = cells",
                          samplesOfCells(clustered ? clusteredCells(rng, n) : spreadCells(rng, n)),
                          n, threadCounts[t++ % 5]};
            expectSameAsKmeans(set);
        }
    }
}

// Samples off the grid, whose sums are rounded: the bounds then decide
// most comparisons and the sums in sample order the rest. One or two
// clusters, and few samples, cover the smallest cases.
TEST(ColourClustering, FractionalSamplesAndSmallKMatchKmeans) {
    std::mt19937 rng(34);
    std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
    int t = 0;
    for (const int n : {2, 7, 100, 1000, 20000}) {
        for (const int K : {1, 2, 7, 256}) {
            if (K > n) {
                continue;
            }
            cv::Mat samples = samplesOfCells(spreadCells(rng, n));
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < 3; ++c) {
                    samples.at<float>(r, c) = samples.at<float>(r, c) * 0.37f + fraction(rng);
                }
            }
            expectSameAsKmeans(SampleSet{"fractional samples", samples, K, threadCounts[t++ % 5]});
            expectSameAsKmeans(
                SampleSet{"grid samples", samplesOfCells(spreadCells(rng, n)), K, 1});
        }
    }
}

// Sets large enough that the passes are shared among threads (from about
// 40,000 cells), with few clusters so that they stay quick.
TEST(ColourClustering, PassesSharedAmongThreadsMatchKmeans) {
    std::mt19937 rng(144);
    for (const int n : {70000, 120000}) {
        for (const int K : {2, 16}) {
            for (const bool clustered : {false, true}) {
                SampleSet set{
                    clustered ? "clustered cells" : "spread cells",
                    samplesOfCells(clustered ? clusteredCells(rng, n) : spreadCells(rng, n)), K,
                    K == 2 ? 4 : 15};
                expectSameAsKmeans(set);
            }
        }
    }
}

// Samples beyond 2^40, whose sums the reproduction does not bound, are
// left to cv::kmeans.
TEST(ColourClustering, HugeSamplesGiveTheClustersOfKmeans) {
    std::mt19937 rng(89);
    cv::Mat samples = samplesOfCells(spreadCells(rng, 500));
    samples.at<float>(17, 1) = 5e12f;
    samples.at<float>(200, 0) = -2e13f;
    cv::Mat expectedLabels;
    cv::Mat expectedCentres;
    velmane::detail::openCvKmeans(samples, 256, expectedLabels, expectedCentres);
    cv::Mat labels;
    cv::Mat centres;
    clusterSamples(samples, 256, labels, centres, 3);
    EXPECT_EQ(firstDifference(expectedLabels, labels, "labels"), "");
    EXPECT_EQ(firstDifference(expectedCentres, centres, "centres"), "");
}

TEST(ColourClustering, OneSampleIsItsOwnCluster) {
    const cv::Mat sample = (cv::Mat_<float>(1, 3) << 3.0f, 40.0f, 63.0f);
    cv::Mat labels;
    cv::Mat centres;
    clusterSamples(sample, 1, labels, centres);
    EXPECT_TRUE(velmane_test::identical(labels, cv::Mat::zeros(1, 1, CV_32S)));
    EXPECT_TRUE(velmane_test::identical(centres, sample));
}

TEST(ColourClustering, LeavesEveryRandomStateAlone) {
    std::mt19937 rng(55);
    const cv::Mat samples = samplesOfCells(spreadCells(rng, 3000));
    cv::Mat expectedLabels;
    cv::Mat expectedCentres;
    velmane::detail::openCvKmeans(samples, 256, expectedLabels, expectedCentres);
    cv::theRNG().state = 987654321;
    cv::Mat labels;
    cv::Mat centres;
    clusterSamples(samples, 256, labels, centres, 4);
    EXPECT_EQ(cv::theRNG().state, 987654321u);
    EXPECT_TRUE(velmane_test::identical(labels, expectedLabels));
    EXPECT_TRUE(velmane_test::identical(centres, expectedCentres));
}

// The fast clustering matches cv::kmeans on the pictures' grids (above, on
// hundreds of sets): the check made before its first use must then accept
// it, or every call would pay for cv::kmeans.
TEST(ColourClustering, TheCheckAcceptsAFastClusteringThatMatchesKmeans) {
    bool matches = true;
    for (const char* name : {"astronaut.png", "coffee.png"}) {
        cv::Mat scaled;
        cv::resize(velmane_test::loadPicture(name), scaled, {320, 240}, 0, 0, cv::INTER_AREA);
        const cv::Mat samples = samplesOfPicture(scaled);
        cv::Mat expectedLabels;
        cv::Mat expectedCentres;
        velmane::detail::openCvKmeans(samples, 256, expectedLabels, expectedCentres);
        cv::Mat labels;
        cv::Mat centres;
        matches =
            matches &&
            velmane::detail::reproducedKmeans(samples, 256, 4, labels, centres, kmeansForm()) &&
            velmane_test::identical(labels, expectedLabels) &&
            velmane_test::identical(centres, expectedCentres);
    }
    if (matches) {
        EXPECT_TRUE(velmane::fastClusteringInUse())
            << "OpenCV " << CV_VERSION << ": the fast clustering is never used";
    }
}

// Three samples at which the rounding of two squared distances decides
// the assignment: equal in one form, different in the other, for ties of
// each form.
TEST(ColourClustering, RoundingTiesOfDistancesMatchKmeans) {
    velmane::detail::CheckNumbers numbers;
    for (const DistanceForm form : {DistanceForm::rounded, DistanceForm::fused}) {
        for (int s = 0; s < 200; ++s) {
            expectSameAsKmeans(SampleSet{
                form == DistanceForm::fused ? "fused rounding tie" : "rounded rounding tie",
                velmane::detail::roundingTieSamples(numbers, form), 2, 1});
        }
    }
}

// Mirrored samples of magnitudes 2^-16 to 2^16: the seeding's trial sums
// hold the same terms in other orders, so they lie within their bounds of
// each other and are redone in sample order; counted, so that the fallback
// is shown to run.
TEST(ColourClustering, SumsWithinTheirBoundsAreRedoneInSampleOrderAndMatchKmeans) {
    velmane::detail::CheckNumbers numbers;
    velmane::detail::SampleOrderWork work;
    int t = 0;
    for (int s = 0; s < 600; ++s) {
        const int n = 5 + 2 * (s % 40) + (s % 7 == 0 ? 600 : 0);
        const cv::Mat samples = velmane::detail::mirroredSamples(numbers, n);
        const int K = 2 + s % 9;
        if (K > samples.rows) {
            continue;
        }
        const SampleSet set{"mirrored samples", samples, K, threadCounts[t++ % 5]};
        cv::Mat expectedLabels;
        cv::Mat expectedCentres;
        velmane::detail::openCvKmeans(set.samples, set.K, expectedLabels, expectedCentres);
        cv::Mat labels;
        cv::Mat centres;
        ASSERT_TRUE(velmane::detail::reproducedKmeans(set.samples, set.K, set.threads, labels,
                                                      centres, kmeansForm(), &work));
        EXPECT_EQ(firstDifference(expectedLabels, labels, "labels"), "") << describe(set);
        EXPECT_EQ(firstDifference(expectedCentres, centres, "centres"), "") << describe(set);
    }
    EXPECT_GT(work.sums, 0) << "no sum was redone in sample order";
    std::printf("[ sample order ] %lld sums\n", static_cast<long long>(work.sums));
}

// A search for a centre is redone in sample order where its draw lies
// within the bound of a boundary between samples: where every distance is
// 0, once each distinct sample is a centre. The cluster left empty sends
// the call to cv::kmeans.
TEST(ColourClustering, SearchesAmongZeroDistancesAreRedoneAndLeaveTheClustersToKmeans) {
    std::mt19937 rng(610);
    for (const int distinct : {1, 2, 5, 40}) {
        std::vector<int> cells = spreadCells(rng, distinct);
        const std::vector<int> once = cells;
        for (int copy = 0; copy < 3; ++copy) {
            cells.insert(cells.end(), once.begin(), once.end());
        }
        cv::Mat samples = samplesOfCells(cells);
        const int K = distinct + 1 + distinct / 4;
        velmane::detail::SampleOrderWork work;
        cv::Mat labels;
        cv::Mat centres;
        EXPECT_FALSE(
            velmane::detail::reproducedKmeans(samples, K, 2, labels, centres, kmeansForm(), &work));
        EXPECT_GT(work.searches, 0) << distinct << " distinct samples";
        cv::Mat expectedLabels;
        cv::Mat expectedCentres;
        velmane::detail::openCvKmeans(samples, K, expectedLabels, expectedCentres);
        clusterSamples(samples, K, labels, centres, 2);
        EXPECT_EQ(firstDifference(expectedLabels, labels, "labels"), "") << distinct;
        EXPECT_EQ(firstDifference(expectedCentres, centres, "centres"), "") << distinct;
    }
}

// The bound of a sum formed from block sums, against the sum in sample
// order, on sequences whose sample order rounds every addition down (a
// large first term and terms of just below half its unit in the last
// place), or up (just above), among random terms: the sequential sum always
// lies within the bound, and the largest error seen is a real share of it.
TEST(ColourClustering, TheBoundOfABlockOrderSumHoldsAndIsReached) {
    std::mt19937 rng(377);
    double largestShare = 0.0;
    for (int s = 0; s < 300; ++s) {
        const int n = 64 + static_cast<int>(rng() % 5000);
        const float lead = std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
        const int pattern = s % 3;
        std::vector<float> terms(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const float half = std::ldexp(lead, -53);
            const float small = pattern == 0   ? std::nextafter(half, 0.0f)
                                : pattern == 1 ? std::nextafter(half, lead)
                                               : std::ldexp(static_cast<float>(rng() % 1000 + 1),
                                                            -static_cast<int>(rng() % 70));
            terms[i] = i == 0 ? lead : small * (pattern == 2 ? lead : 1.0f);
        }
        double sequential = 0.0;
        for (const float term : terms) {
            sequential += term;
        }
        std::vector<double> blockSums;
        for (int b = 0; b < n; b += velmane::detail::clusterBlock) {
            // Within a block from the last term back: another order.
            double sum = 0.0;
            for (int i = std::min(n, b + velmane::detail::clusterBlock) - 1; i >= b; --i) {
                sum += terms[i];
            }
            blockSums.push_back(sum);
        }
        const velmane::detail::SumInfo info = velmane::detail::blockSumInfo(blockSums, n);
        EXPECT_LE(info.low, sequential) << "sequence " << s << " of " << n << " terms";
        EXPECT_GE(info.high, sequential) << "sequence " << s << " of " << n << " terms";
        const double bound = info.high - info.value;
        if (bound > 0) {
            largestShare = std::max(largestShare, std::fabs(sequential - info.value) / bound);
        }
    }
    std::printf("[ bound share ] largest error %.3f of the bound\n", largestShare);
    EXPECT_GT(largestShare, 0.2) << "the bound is far looser than any error seen";
}

}  // namespace
