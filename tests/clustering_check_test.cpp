// The check that decides whether the fast clustering is used: it must
// refuse a deliberately altered copy (altered_clustering.hpp, made by the
// build from clustering.hpp with its distances formed by fused
// multiply-adds), whose clustering then falls back to cv::kmeans.
#include "altered_clustering.hpp"
#include "test_support.hpp"

#include <string>

namespace {

namespace altered = velmane_altered::detail;
namespace d = velmane::detail;

bool alteredClustering(const cv::Mat& samples, int K, int threads, cv::Mat& labels,
                       cv::Mat& centres) {
    return altered::reproducedKmeans(samples, K, threads, labels, centres);
}

TEST(KmeansCheck, RefusesAClusteringThatDiffersFromKmeans) {
    EXPECT_FALSE(d::agreesWithKmeans(alteredClustering, d::checkThreads));
    EXPECT_FALSE(velmane_altered::fastClusteringInUse());
}

// Where the check refuses the fast clustering, the clusters are those of
// cv::kmeans, also on the sets where the altered copy differs.
TEST(KmeansCheck, ARefusedClusteringFallsBackToKmeans) {
    int differing = 0;
    for (const d::CheckSet& set : d::kmeansCheckSets()) {
        cv::Mat expectedLabels;
        cv::Mat expectedCentres;
        d::openCvKmeans(set.samples, set.K, expectedLabels, expectedCentres);
        cv::Mat labels;
        cv::Mat centres;
        altered::clusterSamples(set.samples, set.K, labels, centres, 3);
        EXPECT_TRUE(velmane_test::identical(labels, expectedLabels)) << set.samples.rows;
        EXPECT_TRUE(velmane_test::identical(centres, expectedCentres)) << set.samples.rows;
        cv::Mat alteredLabels;
        cv::Mat alteredCentres;
        alteredClustering(set.samples, set.K, 3, alteredLabels, alteredCentres);
        differing += velmane_test::identical(alteredLabels, expectedLabels) ? 0 : 1;
    }
    EXPECT_GT(differing, 0) << "no check set shows the altered copy's fault";
}

}  // namespace
