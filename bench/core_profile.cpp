// One call of the weighted median core, for instruction counts by function
// under valgrind (see README.md): an 8-bit channel of a picture as its level
// map, the picture itself (or its gray version) as the guide, "exp" with
// sigma 25.5 unless told otherwise, radius 10, one thread. The guide is prepared before the core
// runs, so that a profiler's totals of the core's functions are the core's alone.
//
//   velmane-core-profile [picture] [channel] [colour|gray] [kind] [sigma]
//
// prints the picture's size, the cluster count and the rows taken exactly.
#include <Velmane>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
    const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty() || channel < 0 || channel > 2) {
        std::fprintf(stderr, "cannot read %s, or channel %d is not 0 to 2\n", path.c_str(),
                     channel);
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
    core.sweep(sweep, levels, guide.indices, counted, result, 10, 0, levels.cols);
    const char* widths[] = {"baseline", "avx2", "avx512"};
    std::printf("%d x %d, nF %d, %s, %lld rows exact, checksum %.0f\n", levels.cols, levels.rows,
                guide.nF, widths[static_cast<int>(velmane::detail::coreWidth())],
                static_cast<long long>(sweep.exactRows()), cv::sum(result)[0]);
    return 0;
}
