// The fast clustering in each of its two distance forms (every product and
// sum rounded, or each further square fused into the sum) against a
// k-means++ step written out plainly here: the seeding with every sum and
// search in sample order, one assignment, one centre update, its distances
// in the same form. Bit for bit, on ties of distances of both forms,
// fractional and mirrored samples (whose trial sums are redone in sample
// order) and a set whose passes are shared among threads, so that both
// forms are tested whichever one the installed cv::kmeans uses. The plain
// step of the form the check found is itself checked against cv::kmeans.
#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace d = velmane::detail;
using d::DistanceForm;

// The float squared distance of two samples in the given form. Every
// rounded step passes through a volatile float, so that no compiler fuses
// a product into a sum; the fused form calls std::fma.
float plainDistance(DistanceForm form, const float* a, const float* b) {
    const float d0 = a[0] - b[0];
    const float d1 = a[1] - b[1];
    const float d2 = a[2] - b[2];
    volatile float first = d0 * d0;
    if (form == DistanceForm::fused) {
        return std::fma(d2, d2, std::fma(d1, d1, first));
    }
    volatile float second = d1 * d1;
    volatile float third = d2 * d2;
    volatile float partial = first + second;
    volatile float sum = partial + third;
    return sum;
}

struct Clusters {
    cv::Mat labels;
    cv::Mat centres;
    bool complete = false;
};

// k-means++ seeding from OpenCV's random state 0xFFFFFFFF with three trials
// per centre, each sample then labelled with its nearest centre (the lower
// index on a tie) and each centre moved to the float mean of its samples.
Clusters plainKmeans(const cv::Mat& samples, int K, DistanceForm form) {
    const int n = samples.rows;
    const auto distance = [&](int i, int j) {
        return plainDistance(form, samples.ptr<float>(i), samples.ptr<float>(j));
    };
    cv::RNG rng(0xFFFFFFFF);
    std::vector<int> seeds{static_cast<int>(static_cast<unsigned>(rng) % static_cast<unsigned>(n))};
    std::vector<float> dist(static_cast<std::size_t>(n));
    std::vector<float> trial(dist.size());
    std::vector<float> kept(dist.size());
    double sum0 = 0.0;
    for (int i = 0; i < n; ++i) {
        dist[i] = distance(i, seeds[0]);
        sum0 += dist[i];
    }
    for (int k = 1; k < K; ++k) {
        double bestSum = std::numeric_limits<double>::max();
        int best = -1;
        for (int t = 0; t < 3; ++t) {
            double p = static_cast<double>(rng) * sum0;
            int candidate = 0;
            for (; candidate < n - 1; ++candidate) {
                p -= dist[candidate];
                if (p <= 0) {
                    break;
                }
            }
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
                trial[i] = std::min(distance(i, candidate), dist[i]);
                sum += trial[i];
            }
            if (sum < bestSum) {
                bestSum = sum;
                best = candidate;
                std::swap(trial, kept);
            }
        }
        seeds.push_back(best);
        sum0 = bestSum;
        std::swap(dist, kept);
    }

    Clusters clusters;
    clusters.labels.create(n, 1, CV_32S);
    clusters.centres = cv::Mat::zeros(K, 3, CV_32F);
    std::vector<int> members(static_cast<std::size_t>(K), 0);
    for (int i = 0; i < n; ++i) {
        float nearest = std::numeric_limits<float>::infinity();
        int label = 0;
        for (int k = 0; k < K; ++k) {
            const float d = distance(i, seeds[k]);
            if (d < nearest) {
                nearest = d;
                label = k;
            }
        }
        clusters.labels.at<int>(i) = label;
        ++members[label];
        for (int c = 0; c < 3; ++c) {
            clusters.centres.at<float>(label, c) += samples.at<float>(i, c);
        }
    }
    for (int k = 0; k < K; ++k) {
        if (members[k] == 0) {
            return clusters;
        }
        const float scale = 1.0f / static_cast<float>(members[k]);
        for (int c = 0; c < 3; ++c) {
            clusters.centres.at<float>(k, c) *= scale;
        }
    }
    clusters.complete = true;
    return clusters;
}

struct FormSet {
    std::string name;
    cv::Mat samples;
    int K = 0;
    int threads = 1;
};

// Samples uniform in [0, 64)^3, as fractional colour cells.
cv::Mat fractionalSamples(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> coordinate(0.0f, 64.0f);
    cv::Mat samples(n, 3, CV_32F);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < 3; ++c) {
            samples.at<float>(r, c) = coordinate(rng);
        }
    }
    return samples;
}

// Ties of each form (that the other form breaks), fractional samples for
// several K, mirrored samples of magnitudes 2^-16 to 2^16, and fractional
// samples enough to share the passes among threads.
std::vector<FormSet> formSets() {
    std::vector<FormSet> sets;
    d::CheckNumbers numbers;
    for (const DistanceForm form : {DistanceForm::rounded, DistanceForm::fused}) {
        for (int s = 0; s < 40; ++s) {
            sets.push_back({form == DistanceForm::fused ? "fused tie" : "rounded tie",
                            d::roundingTieSamples(numbers, form), 2, 1});
        }
    }
    std::mt19937 rng(4181);
    const int threads[] = {1, 2, 3, 8};
    int t = 0;
    for (const int n : {7, 100, 1000, 6000}) {
        for (const int K : {2, 7, 64}) {
            if (K <= n) {
                sets.push_back(
                    {"fractional samples", fractionalSamples(rng, n), K, threads[t++ % 4]});
            }
        }
    }
    for (int s = 0; s < 60; ++s) {
        const int n = 5 + 2 * (s % 30) + (s % 7 == 0 ? 600 : 0);
        const cv::Mat samples = d::mirroredSamples(numbers, n);
        const int K = 2 + s % 9;
        if (K <= samples.rows) {
            sets.push_back({"mirrored samples", samples, K, threads[t++ % 4]});
        }
    }
    sets.push_back({"shared passes", fractionalSamples(rng, 70000), 16, 15});
    return sets;
}

std::string describe(const FormSet& set, DistanceForm form) {
    return set.name + " (" + std::to_string(set.samples.rows) + " samples, K " +
           std::to_string(set.K) + ", " + std::to_string(set.threads) + " threads, " +
           (form == DistanceForm::fused ? "fused" : "rounded") + " distances)";
}

TEST(ClusteringForms, EachFormMatchesAPlainKmeansOfThatForm) {
    const std::vector<FormSet> sets = formSets();
    for (const DistanceForm form : {DistanceForm::rounded, DistanceForm::fused}) {
        d::SampleOrderWork work;
        int differing = 0;
        for (const FormSet& set : sets) {
            const Clusters expected = plainKmeans(set.samples, set.K, form);
            ASSERT_TRUE(expected.complete) << describe(set, form);
            cv::Mat labels;
            cv::Mat centres;
            ASSERT_TRUE(
                d::reproducedKmeans(set.samples, set.K, set.threads, labels, centres, form, &work))
                << describe(set, form);
            EXPECT_TRUE(velmane_test::identical(labels, expected.labels)) << describe(set, form);
            EXPECT_TRUE(velmane_test::identical(centres, expected.centres)) << describe(set, form);
            const DistanceForm other =
                form == DistanceForm::fused ? DistanceForm::rounded : DistanceForm::fused;
            differing +=
                velmane_test::identical(plainKmeans(set.samples, set.K, other).labels, labels) ? 0
                                                                                               : 1;
        }
        // The sets tell the forms apart, and reach the sums redone in
        // sample order.
        EXPECT_GT(differing, 0);
        EXPECT_GT(work.sums, 0);
    }
}

// The plain step in the form the check found is cv::kmeans itself, so that
// the step of the other form stands for a cv::kmeans that forms its
// distances that way.
TEST(ClusteringForms, ThePlainKmeansOfTheFoundFormIsKmeans) {
    const auto form = d::reproducedDistanceForm();
    ASSERT_TRUE(form.has_value()) << "OpenCV " << CV_VERSION << ": no form agrees with cv::kmeans";
    for (const FormSet& set : formSets()) {
        if (set.samples.rows > 10000) {
            continue;
        }
        cv::Mat labels;
        cv::Mat centres;
        d::openCvKmeans(set.samples, set.K, labels, centres);
        const Clusters plain = plainKmeans(set.samples, set.K, *form);
        EXPECT_TRUE(velmane_test::identical(plain.labels, labels)) << describe(set, *form);
        EXPECT_TRUE(velmane_test::identical(plain.centres, centres)) << describe(set, *form);
    }
}

}  // namespace
