// A small synthetic scene of known truth, as a depth camera with a colour
// camera beside it would see it: a wall, a table top, a ball and a box. It
// gives the colour picture (the guide), the true depth and a measured depth
// map with the faults of such sensors (noise, outliers, holes). `make run`
// draws the depth-map picture from it (velmane-depth-scene), and the map
// benchmark derives disparity, flow and probability maps from it.
#ifndef VELMANE_EXAMPLES_SYNTHETIC_SCENE_HPP_INCLUDED
#define VELMANE_EXAMPLES_SYNTHETIC_SCENE_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace scene {

enum Object : std::uint8_t { wall = 0, table = 1, ball = 2, box = 3 };

// The scene at a size of 320 x 240 times `scale`; every length below is
// given for scale 1.
struct Scene {
    int rows;
    int cols;
    double scale;
    cv::Mat objects;  // CV_8U, an Object per pixel
};

inline double ballReach(const Scene& s, int y, int x) {
    const double dx = x / s.scale - 110.0;
    const double dy = y / s.scale - 120.0;
    return 48.0 * 48.0 - dx * dx - dy * dy;
}

inline Scene makeScene(double scale) {
    Scene s{static_cast<int>(std::lround(240 * scale)), static_cast<int>(std::lround(320 * scale)),
            scale, cv::Mat()};
    s.objects.create(s.rows, s.cols, CV_8U);
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            const double u = x / scale;
            const double v = y / scale;
            Object object = v > 150 ? table : wall;
            if (ballReach(s, y, x) > 0) {
                object = ball;
            }
            if (u > 190 && u < 285 && v > 70 && v < 190) {
                object = box;
            }
            s.objects.at<std::uint8_t>(y, x) = object;
        }
    }
    return s;
}

// The colour picture (8-bit, blue-green-red): one colour per object, lit
// from above, with sensor noise of 4. A contrast below 1 draws the objects'
// colours towards their mean, as dim light or similar surfaces do.
inline cv::Mat colourPicture(const Scene& s, std::mt19937& rng, double contrast = 1.0) {
    static const double vivid[4][3] = {
        {200, 180, 170}, {60, 105, 150}, {40, 50, 200}, {80, 140, 60}};
    double colours[4][3];
    for (int c = 0; c < 3; ++c) {
        const double mean = (vivid[0][c] + vivid[1][c] + vivid[2][c] + vivid[3][c]) / 4.0;
        for (int object = 0; object < 4; ++object) {
            colours[object][c] = mean + contrast * (vivid[object][c] - mean);
        }
    }
    std::normal_distribution<double> noise(0.0, 4.0);
    cv::Mat picture(s.rows, s.cols, CV_8UC3);
    for (int y = 0; y < s.rows; ++y) {
        const double light = 0.85 + 0.15 * (1.0 - static_cast<double>(y) / s.rows);
        for (int x = 0; x < s.cols; ++x) {
            const double* colour = colours[s.objects.at<std::uint8_t>(y, x)];
            cv::Vec3b& pixel = picture.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                pixel[c] = cv::saturate_cast<std::uint8_t>(colour[c] * light + noise(rng));
            }
        }
    }
    return picture;
}

// The true depth in millimetres (CV_32F): a far wall, a table sloping towards
// the camera, a ball bulging out and a box standing in front of the wall.
inline cv::Mat trueDepth(const Scene& s) {
    cv::Mat depth(s.rows, s.cols, CV_32F);
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            const double v = y / s.scale;
            double value = 3000.0;
            switch (s.objects.at<std::uint8_t>(y, x)) {
                case table:
                    value = 3000.0 - (v - 150.0) * 12.0;
                    break;
                case ball:
                    value = 1900.0 - 6.0 * std::sqrt(std::max(0.0, ballReach(s, y, x)));
                    break;
                case box:
                    value = 1400.0 + (x / s.scale - 190.0) * 2.0;
                    break;
                default:
                    break;
            }
            depth.at<float>(y, x) = static_cast<float>(value);
        }
    }
    return depth;
}

// Where a depth sensor measures nothing (CV_8U, 255 = hole): small dropouts
// everywhere, some larger patches, and a band along the left side of every
// depth step, where the projector's light is shadowed.
inline cv::Mat holes(const Scene& s, const cv::Mat& depth, std::mt19937& rng) {
    std::bernoulli_distribution dropout(0.08);
    cv::Mat missing(s.rows, s.cols, CV_8U);
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            missing.at<std::uint8_t>(y, x) = dropout(rng) ? 255 : 0;
        }
    }
    std::uniform_int_distribution<int> row(0, s.rows - 1);
    std::uniform_int_distribution<int> col(0, s.cols - 1);
    std::uniform_int_distribution<int> size(1, 3);
    for (int patch = 0; patch < 60; ++patch) {
        const int cy = row(rng);
        const int cx = col(rng);
        const int r = static_cast<int>(std::lround(size(rng) * s.scale));
        const cv::Rect square(cx - r, cy - r, 2 * r, 2 * r);
        missing(square & cv::Rect(0, 0, s.cols, s.rows)).setTo(255);
    }
    const int shadow = static_cast<int>(std::lround(4 * s.scale));
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 1; x < s.cols; ++x) {
            if (std::fabs(depth.at<float>(y, x) - depth.at<float>(y, x - 1)) > 200.0f) {
                for (int left = std::max(0, x - shadow); left < x; ++left) {
                    missing.at<std::uint8_t>(y, left) = 255;
                }
            }
        }
    }
    return missing;
}

// The measured depth map (CV_16U, 0 = no measurement): the true depth with
// noise of 25 mm, 6 % outliers anywhere from 800 to 3500 mm, and holes.
inline cv::Mat measuredDepth(const Scene& s, const cv::Mat& depth, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 25.0);
    std::bernoulli_distribution outlier(0.06);
    std::uniform_real_distribution<double> anywhere(800.0, 3500.0);
    cv::Mat measured(s.rows, s.cols, CV_16U);
    for (int y = 0; y < s.rows; ++y) {
        for (int x = 0; x < s.cols; ++x) {
            const double value = outlier(rng) ? anywhere(rng) : depth.at<float>(y, x) + noise(rng);
            measured.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(value);
        }
    }
    measured.setTo(0, holes(s, depth, rng));
    return measured;
}

}  // namespace scene

#endif
