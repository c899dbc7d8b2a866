// The check that decides whether, and in which distance form, the fast
// clustering is used: it must refuse a deliberately altered copy
// (altered_clustering.hpp, made by the build from clustering.hpp with its
// distances formed, in both forms, by multiply-adds in the reverse order,
// as no cv::kmeans forms them), whose clustering then falls back to
// cv::kmeans.
#include "altered_clustering.hpp"
#include "test_support.hpp"

#include <string>

namespace {

namespace altered = velmane_altered::detail;
namespace d = velmane::detail;

// The altered copy's clustering, called as the library's check calls the
// library's own.
bool alteredClustering(const cv::Mat& samples, int K, int threads, cv::Mat& labels,
                       cv::Mat& centres, d::DistanceForm form) {
    return altered::reproducedKmeans(samples, K, threads, labels, centres,
                                     static_cast<altered::DistanceForm>(form));
}

TEST(KmeansCheck, RefusesAClusteringThatDiffersFromKmeans) {
    EXPECT_FALSE(d::agreeingDistanceForm(alteredClustering, d::checkThreads).has_value());
    EXPECT_FALSE(velmane_altered::fastClusteringInUse());
}

// The check finds the form of the installed cv::kmeans: the fast clustering
// in that form agrees with it, in the other it does not (the ties of
// distances of each form tell them apart).
TEST(KmeansCheck, FindsTheDistanceFormOfKmeans) {
    const auto form = d::reproducedDistanceForm();
    ASSERT_TRUE(form.has_value()) << "OpenCV " << CV_VERSION << ": no form agrees with cv::kmeans";
    const auto clustering = [](d::DistanceForm tried) {
        return
            [tried](const cv::Mat& samples, int K, int threads, cv::Mat& labels, cv::Mat& centres) {
                return d::reproducedKmeans(samples, K, threads, labels, centres, tried);
            };
    };
    const d::DistanceForm other =
        *form == d::DistanceForm::fused ? d::DistanceForm::rounded : d::DistanceForm::fused;
    EXPECT_TRUE(d::agreesWithKmeans(clustering(*form), d::checkThreads));
    EXPECT_FALSE(d::agreesWithKmeans(clustering(other), d::checkThreads));
    EXPECT_TRUE(velmane::fastClusteringInUse());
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
        for (const auto form : {d::DistanceForm::rounded, d::DistanceForm::fused}) {
            alteredClustering(set.samples, set.K, 3, alteredLabels, alteredCentres, form);
            differing += velmane_test::identical(alteredLabels, expectedLabels) ? 0 : 1;
        }
    }
    EXPECT_GT(differing, 0) << "no check set shows the altered copy's fault";
}

}  // namespace
