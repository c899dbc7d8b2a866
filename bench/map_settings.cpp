// How sigma, radius and kind act on the maps the filter is used for: depth,
// disparity, optical flow and probability maps of one synthetic scene of
// known truth (examples/synthetic_scene.hpp at 640 x 480), each damaged as
// its source damages it and filtered with the scene's colour picture as the
// guide. Prints, for the damaged map and for every setting, the mean error
// against the truth and the share of bad pixels (see each map's line), over
// every pixel, edges and filled holes included. The README's advice on
// settings quotes one run.
#include "synthetic_scene.hpp"

#include <Velmane>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Errors {
    double mean = 0.0;
    double bad = 0.0;  // % of the pixels
};

// The error at one pixel of a result against the truth, and whether it is
// bad, for one kind of map.
using PixelError =
    std::function<double(const cv::Mat& result, const cv::Mat& truth, int y, int x, bool& bad)>;

struct Map {
    std::string name;
    cv::Mat guide;
    std::string measure;
    cv::Mat damaged;  // CV_16U or CV_32F, one or two channels
    cv::Mat truth;    // CV_32F, the damaged map's channels
    cv::Mat mask;     // empty, or CV_8U: the pixels measured
    PixelError error;
};

Errors errorsOf(const Map& map, const cv::Mat& result) {
    Errors errors;
    for (int y = 0; y < result.rows; ++y) {
        for (int x = 0; x < result.cols; ++x) {
            bool bad = false;
            errors.mean += map.error(result, map.truth, y, x, bad);
            errors.bad += bad ? 1.0 : 0.0;
        }
    }
    const double pixels = static_cast<double>(result.total());
    errors.mean /= pixels;
    errors.bad *= 100.0 / pixels;
    return errors;
}

// A float channel's absolute error, bad above `limit`.
PixelError absoluteError(double limit) {
    return [limit](const cv::Mat& result, const cv::Mat& truth, int y, int x, bool& bad) {
        const double error = std::fabs(result.at<float>(y, x) - truth.at<float>(y, x));
        bad = error > limit;
        return error;
    };
}

Map depthMap(const scene::Scene& s, const cv::Mat& depth, std::mt19937& rng) {
    Map map{"depth",
            cv::Mat(),
            "mm, bad: off by more than 50 mm",
            scene::measuredDepth(s, depth, rng),
            depth,
            cv::Mat(),
            nullptr};
    map.mask = map.damaged != 0;
    map.error = [](const cv::Mat& result, const cv::Mat& truth, int y, int x, bool& bad) {
        const double error = std::fabs(result.at<std::uint16_t>(y, x) - truth.at<float>(y, x));
        bad = error > 50.0;
        return error;
    };
    return map;
}

// Disparity of a stereo pair whose focal length times baseline is 120,000
// pixel-millimetres: 40 to 90 pixels, in sub-pixel steps. Noise of 0.25
// pixels, 6 % mismatches anywhere from 0 to 100, holes where the depth map
// has them (occlusions and textureless spots alike give no match).
Map disparityMap(const cv::Mat& depth, const cv::Mat& holes, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 0.25f);
    std::bernoulli_distribution mismatch(0.06);
    std::uniform_real_distribution<float> anywhere(0.0f, 100.0f);
    cv::Mat truth(depth.size(), CV_32F);
    cv::Mat damaged(depth.size(), CV_32F);
    for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
            truth.at<float>(y, x) = 120000.0f / depth.at<float>(y, x);
            damaged.at<float>(y, x) =
                mismatch(rng) ? anywhere(rng) : truth.at<float>(y, x) + noise(rng);
        }
    }
    damaged.setTo(0, holes);
    Map map{"disparity", cv::Mat(), "pixels, bad: off by more than 1", damaged, truth,
            holes == 0,  nullptr};
    map.error = absoluteError(1.0);
    return map;
}

// Optical flow (x and y motion in pixels) between two frames: the wall
// still, the table gliding down more the nearer it is, the ball rolling
// right and up, the box moving left. Noise of 0.3 pixels, 6 % wrong matches
// anywhere within 8 pixels. Bad: the end point off by more than 1 pixel.
Map flowMap(const scene::Scene& s, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::bernoulli_distribution wrong(0.06);
    std::uniform_real_distribution<float> anywhere(-8.0f, 8.0f);
    cv::Mat truth(s.rows, s.cols, CV_32FC2);
    cv::Mat damaged(s.rows, s.cols, CV_32FC2);
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            cv::Vec2f motion(0.0f, 0.0f);
            switch (s.objects.at<std::uint8_t>(y, x)) {
                case scene::table:
                    motion = cv::Vec2f(0.0f, static_cast<float>(0.5 + (y / s.scale - 150) * 0.03));
                    break;
                case scene::ball:
                    motion = cv::Vec2f(3.0f, -1.5f);
                    break;
                case scene::box:
                    motion = cv::Vec2f(-2.5f, 1.0f);
                    break;
                default:
                    break;
            }
            truth.at<cv::Vec2f>(y, x) = motion;
            const bool isWrong = wrong(rng);
            for (int c = 0; c < 2; ++c) {
                damaged.at<cv::Vec2f>(y, x)[c] = isWrong ? anywhere(rng) : motion[c] + noise(rng);
            }
        }
    }
    Map map{"flow",    cv::Mat(), "end-point error in pixels, bad: more than 1", damaged, truth,
            cv::Mat(), nullptr};
    map.error = [](const cv::Mat& result, const cv::Mat& truth, int y, int x, bool& bad) {
        const cv::Vec2f d = result.at<cv::Vec2f>(y, x) - truth.at<cv::Vec2f>(y, x);
        const double error = std::hypot(d[0], d[1]);
        bad = error > 1.0;
        return error;
    };
    return map;
}

// A classifier's probability that a pixel shows the ball: 0.85 on the ball
// and 0.15 elsewhere when clean, with noise of 0.2 (clipped to 0..1) and 6 %
// of the pixels anywhere from 0 to 1. Bad: on the other side of 0.5 than the
// clean map.
Map probabilityMap(const scene::Scene& s, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::bernoulli_distribution wrong(0.06);
    std::uniform_real_distribution<float> anywhere(0.0f, 1.0f);
    cv::Mat truth(s.rows, s.cols, CV_32F);
    cv::Mat damaged(s.rows, s.cols, CV_32F);
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            const float clean = s.objects.at<std::uint8_t>(y, x) == scene::ball ? 0.85f : 0.15f;
            truth.at<float>(y, x) = clean;
            damaged.at<float>(y, x) =
                wrong(rng) ? anywhere(rng) : std::min(1.0f, std::max(0.0f, clean + noise(rng)));
        }
    }
    Map map{"probability", cv::Mat(), "mean |error|, bad: other side of 0.5 than the clean map",
            damaged,       truth,     cv::Mat(),
            nullptr};
    map.error = [](const cv::Mat& result, const cv::Mat& truth, int y, int x, bool& bad) {
        const float value = result.at<float>(y, x);
        const float clean = truth.at<float>(y, x);
        bad = (value > 0.5f) != (clean > 0.5f);
        return std::fabs(value - clean);
    };
    return map;
}

struct Setting {
    const char* kind;
    float sigma;
    const char* precision;
};

}  // namespace

int main() {
    std::mt19937 rng(2026);
    const scene::Scene s = scene::makeScene(2.0);
    const cv::Mat guide = scene::colourPicture(s, rng);
    const cv::Mat depth = scene::trueDepth(s);
    std::vector<Map> maps;
    maps.push_back(depthMap(s, depth, rng));
    maps.push_back(disparityMap(depth, maps.front().damaged == 0, rng));
    maps.push_back(flowMap(s, rng));
    maps.push_back(probabilityMap(s, rng));
    for (Map& map : maps) {
        map.guide = guide;
    }
    // The depth map again, with a guide whose objects differ in colour by a
    // fifth as much (15 to 42 apart, against noise of 4 in each channel).
    Map dim = maps.front();
    dim.name = "depth, low-contrast guide";
    dim.guide = scene::colourPicture(s, rng, 0.2);
    maps.push_back(dim);

    const std::vector<Setting> settings = {
        {"exp", 5.0f, "levels"},  {"exp", 10.0f, "levels"}, {"exp", 25.5f, "levels"},
        {"exp", 50.0f, "levels"}, {"iv1", 10.0f, "levels"}, {"iv2", 10.0f, "levels"},
        {"jac", 0.0f, "levels"},  {"off", 0.0f, "levels"},  {"exp", 10.0f, "values"}};
    const std::vector<int> radii = {2, 4, 6, 10, 16};

    std::printf(
        "%d x %d maps of one scene, guided by its colour picture; each cell: mean error"
        " / %% bad pixels\n",
        s.cols, s.rows);
    for (const Map& map : maps) {
        const Errors input = errorsOf(map, map.damaged);
        std::printf("\n%s (%s); the damaged map: %.3g / %.1f %%\n", map.name.c_str(),
                    map.measure.c_str(), input.mean, input.bad);
        std::printf("%-20s", "kind, sigma");
        for (int radius : radii) {
            std::printf("     radius %-5d", radius);
        }
        std::printf("\n");
        for (const Setting& setting : settings) {
            char name[64];
            // jac and off ignore sigma.
            if (setting.sigma > 0.0f) {
                std::snprintf(name, sizeof name, "%s %g%s", setting.kind, setting.sigma,
                              std::string(setting.precision) == "values" ? ", values" : "");
            } else {
                std::snprintf(name, sizeof name, "%s", setting.kind);
            }
            std::printf("%-20s", name);
            for (int radius : radii) {
                velmane::FilterOptions options;
                options.radius = radius;
                options.threads = 0;
                options.precision = *velmane::precisionNamed(setting.precision);
                const float sigma = setting.sigma > 0.0f ? setting.sigma : 1.0f;
                const cv::Mat result = velmane::guidedMedianFilter(map.damaged, map.guide, sigma,
                                                                   setting.kind, map.mask, options);
                const Errors errors = errorsOf(map, result);
                std::printf("  %7.3g / %5.1f%%", errors.mean, errors.bad);
            }
            std::printf("\n");
        }
    }
    return 0;
}
