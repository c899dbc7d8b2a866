// threads = 0 (the library's choice, the default of the tool and the
// binding) against one thread, from small pictures up: centre crops of the
// benchmark's mosaics of the sample picture, 64 x 64 to 512 x 512 and the
// 1 MP and 4 MP mosaics, as 8-bit colour guided by itself and as float
// colour (/ 255) guided by the 8-bit picture, "exp", radius 3 and 10. The
// two settings are called in turns (the first alternating), so that a
// change of the machine's load falls on both alike; prints the best and the
// median milliseconds of each and the ratio of the bests (threads 0 / one
// thread: above 1 means the library's choice lost), and the load average.
//
// Usage: velmane-small-pictures [picture] [seconds per case]; the picture
// defaults to coffee.png, looked for where velmane-bench looks.
#include "load_average.hpp"
#include "mosaic.hpp"
#include "pictures.hpp"

#include <Velmane>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using velmane_bench::loadAverage;
using velmane_bench::mirroredMosaic;

double wallNow() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Case {
    std::string name;
    cv::Mat input;
    cv::Mat guide;
};

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : velmane_bench::findPicture();
    const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 2.0;
    const cv::Mat picture = path.empty() ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.empty() ? "coffee.png" : path.c_str());
        return 1;
    }
    const cv::Mat two = mirroredMosaic(picture, 2, 2);
    std::vector<cv::Mat> colours;
    std::vector<std::string> sizes;
    for (const int side : {64, 128, 256, 512}) {
        colours.push_back(
            two(cv::Rect((two.cols - side) / 2, (two.rows - side) / 2, side, side)).clone());
        sizes.push_back(std::to_string(side) + " x " + std::to_string(side));
    }
    colours.push_back(two);
    sizes.push_back("1 MP");
    colours.push_back(mirroredMosaic(picture, 4, 4));
    sizes.push_back("4 MP");

    std::printf(
        "threads 0 against 1, calls in turns for about %.1f s per case (at least 2 "
        "each), ms; load average %s before\n\n",
        seconds, loadAverage().c_str());
    std::printf(
        "| picture | input | radius | 1 thread best | median | threads 0 best | median | "
        "0 / 1 |\n|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t s = 0; s < colours.size(); ++s) {
        cv::Mat floating;
        colours[s].convertTo(floating, CV_32F, 1.0 / 255.0);
        const Case cases[] = {{"8-bit colour", colours[s], colours[s]},
                              {"float colour", floating, colours[s]}};
        for (const Case& c : cases) {
            for (const int radius : {3, 10}) {
                std::vector<double> times[2];
                const double end = wallNow() + seconds * 1e3;
                for (int turn = 0; times[0].size() < 2 || wallNow() < end; ++turn) {
                    for (int k = 0; k < 2; ++k) {
                        const int setting = (turn + k) % 2;  // 0: one thread, 1: threads 0
                        const velmane::FilterOptions options{radius, setting == 0 ? 1 : 0};
                        const double start = wallNow();
                        const cv::Mat result = velmane::guidedMedianFilter(
                            c.input, c.guide, 25.5f, "exp", cv::Mat(), options);
                        times[setting].push_back(wallNow() - start);
                        if (result.empty()) {
                            return 1;
                        }
                    }
                }
                const double one = *std::min_element(times[0].begin(), times[0].end());
                const double chosen = *std::min_element(times[1].begin(), times[1].end());
                std::printf("| %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                            sizes[s].c_str(), c.name.c_str(), radius, one, median(times[0]), chosen,
                            median(times[1]), chosen / one);
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nload average %s after\n", loadAverage().c_str());
    return 0;
}
