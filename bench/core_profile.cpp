// One call of the weighted median core, for instruction counts by function
// under valgrind (see README.md): an 8-bit channel of a picture as its level
// map, the picture itself (or its gray version) as the guide, "exp" with
// sigma 25.5 and radius 10 unless told otherwise, one thread. The guide is prepared before the core
// runs, so that a profiler's totals of the core's functions are the core's alone.
//
//   velmane-core-profile [picture] [channel] [colour|gray] [kind] [sigma] [radius] [runs]
//
// prints the picture's size, the cluster count and the rows taken exactly;
// with runs above 1 the core runs that many times and the median of its
// times is printed too (for A/B timings of two builds run in turn).
#include <Velmane>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : VELMANE_TEST_PICTURES "/coffee.png";
    const int channel = argc > 2 ? std::atoi(argv[2]) : 1;
    const bool gray = argc > 3 && std::string(argv[3]) == "gray";
    const std::string kind = argc > 4 ? argv[4] : "exp";
    const float sigma = argc > 5 ? std::strtof(argv[5], nullptr) : 25.5f;
    const int radius = argc > 6 ? std::atoi(argv[6]) : 10;
    const int runs = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1;
    const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty() || channel < 0 || channel > 2 || radius < 0) {
        std::fprintf(stderr,
                     "cannot read %s, or channel %d is not 0 to 2, or radius %d is below 0\n",
                     path.c_str(), channel, radius);
        return 2;
    }
    cv::Mat guideImage = picture;
    if (gray) {
        cv::cvtColor(picture, guideImage, cv::COLOR_BGR2GRAY);
    }
    const velmane::PreparedGuide guide = velmane::prepareGuide(guideImage, sigma, kind);
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    cv::Mat levels;
    channels[static_cast<std::size_t>(channel)].convertTo(levels, CV_32S);
    const cv::Mat counted(levels.size(), CV_8UC1, cv::Scalar(1));
    cv::Mat result(levels.size(), CV_32SC1);
    const velmane::detail::WeightedColumns core(guide.weights, guide.nF);
    velmane::detail::BandSweep sweep = core.makeSweep();
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        core.sweep(sweep, levels, guide.indices, counted, result, radius, 0, levels.cols);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    const char* widths[] = {"baseline", "avx2", "avx512"};
    std::printf("%d x %d, nF %d, %s, %lld rows exact, %lld retried, checksum %.0f\n", levels.cols,
                levels.rows, guide.nF, widths[static_cast<int>(velmane::detail::coreWidth())],
                static_cast<long long>(sweep.exactRows() / runs),
                static_cast<long long>(sweep.retriedRows() / runs), cv::sum(result)[0]);
    if (runs > 1) {
        std::printf("core median %.3f ms of %d runs\n", times[times.size() / 2], runs);
    }
    return 0;
}
