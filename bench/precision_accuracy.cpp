// The accuracy of the two precisions against a known truth: a disparity-like
// float map made here (two slanted surfaces with a curved edge between them,
// values on a 1/16 grid spanning several hundred), with noise and outliers
// added, filtered with a colour guide that shows the two regions. Prints, for
// the noisy input and for both precisions, the mean and largest absolute
// error against the truth away from the edge, the share of pixels off by
// more than 0.5, and the number of distinct values.
#include <Velmane>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <set>

namespace {

constexpr int rows = 720;
constexpr int cols = 960;

// Which of the two surfaces a pixel belongs to.
bool leftRegion(int y, int x) {
    return x < 420 + 120.0 * std::sin(y / 110.0);
}

float truthAt(int y, int x) {
    const double value =
        leftRegion(y, x) ? 40.0 + 0.21 * x + 0.047 * y : 180.0 + 0.33 * x - 0.09 * y;
    return static_cast<float>(std::round(value * 16.0) / 16.0);
}

struct Errors {
    double mean = 0.0;
    double largest = 0.0;
    double offByHalf = 0.0;
    std::size_t distinct = 0;
};

// Errors against the truth over the pixels farther than the radius from the
// edge, where the truth is what a median can recover.
Errors errorsOf(const cv::Mat& result, const cv::Mat& truth, int radius) {
    Errors errors;
    std::set<float> values;
    std::size_t counted = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            values.insert(result.at<float>(y, x));
            bool nearEdge = false;
            for (int dx = -radius; dx <= radius && !nearEdge; dx += radius) {
                const int cx = std::min(cols - 1, std::max(0, x + dx));
                for (int dy = -radius; dy <= radius && !nearEdge; dy += radius) {
                    const int cy = std::min(rows - 1, std::max(0, y + dy));
                    nearEdge = leftRegion(cy, cx) != leftRegion(y, x);
                }
            }
            if (nearEdge) {
                continue;
            }
            const double error = std::fabs(result.at<float>(y, x) - truth.at<float>(y, x));
            errors.mean += error;
            errors.largest = std::max(errors.largest, error);
            errors.offByHalf += error > 0.5 ? 1.0 : 0.0;
            ++counted;
        }
    }
    errors.mean /= static_cast<double>(counted);
    errors.offByHalf *= 100.0 / static_cast<double>(counted);
    errors.distinct = values.size();
    return errors;
}

void print(const char* what, const Errors& errors) {
    std::printf("%-22s %10.4f %10.4f %12.2f %10zu\n", what, errors.mean, errors.largest,
                errors.offByHalf, errors.distinct);
}

}  // namespace

int main() {
    std::mt19937 rng(2026);
    std::normal_distribution<float> noise(0.0f, 0.35f);
    std::bernoulli_distribution outlier(0.06);
    std::uniform_real_distribution<float> anywhere(0.0f, 500.0f);
    std::normal_distribution<float> shade(0.0f, 12.0f);
    cv::Mat truth(rows, cols, CV_32FC1);
    cv::Mat noisy(rows, cols, CV_32FC1);
    cv::Mat guide(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            truth.at<float>(y, x) = truthAt(y, x);
            noisy.at<float>(y, x) = outlier(rng) ? anywhere(rng) : truthAt(y, x) + noise(rng);
            const bool left = leftRegion(y, x);
            const auto channel = [&](double base) {
                return cv::saturate_cast<std::uint8_t>(base + shade(rng));
            };
            guide.at<cv::Vec3b>(y, x) = left ? cv::Vec3b(channel(60), channel(140), channel(200))
                                             : cv::Vec3b(channel(190), channel(90), channel(50));
        }
    }
    std::printf("%d x %d float map, values %s; colour guide, exp, sigma 25.5, one thread\n", cols,
                rows, "on a 1/16 grid from about 40 to 490, noise 0.35, 6 % outliers");
    for (int radius : {5, 10}) {
        std::printf("\nradius %d (pixels within the radius of the edge left out)\n", radius);
        std::printf("%-22s %10s %10s %12s %10s\n", "", "mean |err|", "max |err|", "% off > 0.5",
                    "distinct");
        print("noisy input", errorsOf(noisy, truth, radius));
        for (const char* precision : {"levels", "values"}) {
            velmane::FilterOptions options;
            options.radius = radius;
            options.precision = *velmane::precisionNamed(precision);
            const cv::Mat result =
                velmane::guidedMedianFilter(noisy, guide, 25.5f, "exp", cv::Mat(), options);
            print(precision, errorsOf(result, truth, radius));
        }
    }
    return 0;
}
