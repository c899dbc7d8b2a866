// Stage-by-stage profile of one filter call: a 1920 x 1080 8-bit map (the
// gray version of a mirrored mosaic of the sample picture) guided by its
// colour picture, "exp", sigma 25.5, radius 10, on one thread and on all.
// The stages are those of guidedMedianFilter, called one by one through the
// library's own functions. The call itself makes the level maps, sweeps the
// core and writes the result band by band; that fused stage and the whole
// call are timed as well. Prints a Markdown table of the best of several
// runs.
//
// Usage: velmane-stage-profile [picture] [runs]; the picture defaults to
// coffee.png, looked for where velmane-bench looks (pictures.hpp).
#include "mosaic.hpp"
#include "pictures.hpp"

#include <Velmane>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using velmane_bench::mirroredMosaic;

const char* const stageNames[] = {
    "checks and copies", "colour grid", "k-means",     "cluster index map",
    "weights",           "level maps",  "median core", "conversion back and merge"};
constexpr int stageCount = 8;

struct Times {
    double stage[stageCount] = {};
    double bands = 0.0;
    double whole = 0.0;
};

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One call, stage by stage, in the order of guidedMedianFilter.
Times profileCall(const cv::Mat& I, const cv::Mat& F, const velmane::FilterOptions& options) {
    namespace d = velmane::detail;
    Times times;
    auto start = Clock::now();
    d::checkInputDepth(I);
    d::checkGuideType(F);
    d::checkInput(I, cv::Mat(), options);
    d::checkGuideSize(F.size(), I.size());
    const int kind = d::kindNumber("exp");
    d::checkSigma(25.5f, kind);
    cv::Mat guide = F.clone();
    times.stage[0] = since(start);

    const int threads = d::threadCount(options);
    start = Clock::now();
    const velmane::OccupiedCells cells = d::cellsOf(guide);
    const int count = d::occupiedCount(cells);
    const int nF = std::min(count, d::maxClusters);
    const cv::Mat samples = d::occupiedCellSamples(cells, count);
    times.stage[1] = since(start);

    start = Clock::now();
    cv::Mat labels;
    cv::Mat centres;
    d::clusterSamples(samples, nF, labels, centres, threads);
    times.stage[2] = since(start);

    start = Clock::now();
    const cv::Mat indices = d::clusterIndexMap(guide, d::cellLabels(cells, labels));
    times.stage[3] = since(start);

    start = Clock::now();
    velmane::WeightTable weights(nF);
    d::fillSymmetric(weights, d::CentreWeights(centres, kind, 25.5f));
    times.stage[4] = since(start);

    // The 8-bit map's channels as whole level maps, swept, and converted
    // back: the staged pipeline the call's band filter replaces.
    start = Clock::now();
    std::vector<cv::Mat> maps;
    cv::split(I, maps);
    for (cv::Mat& map : maps) {
        map.convertTo(map, CV_32S);
    }
    times.stage[5] = since(start);

    start = Clock::now();
    maps = d::filterLevelMaps(maps, indices, weights, nF, cv::Mat(), options);
    times.stage[6] = since(start);

    start = Clock::now();
    for (cv::Mat& map : maps) {
        map.convertTo(map, CV_8U);
    }
    cv::Mat result;
    cv::merge(maps, result);
    times.stage[7] = since(start);

    start = Clock::now();
    const cv::Mat banded = d::filterInput(I, indices, weights, nF, cv::Mat(), options);
    times.bands = since(start);

    start = Clock::now();
    const cv::Mat whole = velmane::guidedMedianFilter(I, F, 25.5f, "exp", cv::Mat(), options);
    times.whole = since(start);
    if (cv::norm(whole, result, cv::NORM_INF) != 0 || cv::norm(banded, result, cv::NORM_INF) != 0) {
        std::fprintf(stderr, "the stages gave another result than the whole call\n");
        std::exit(1);
    }
    return times;
}

// The best time of every stage over runs calls.
Times bestOf(int runs, const cv::Mat& I, const cv::Mat& F, int threads) {
    cv::setNumThreads(threads == 0 ? -1 : (threads == 1 ? 0 : threads));
    Times best;
    for (int run = 0; run < runs; ++run) {
        const Times times = profileCall(I, F, velmane::FilterOptions{10, threads});
        for (int s = 0; s < stageCount; ++s) {
            best.stage[s] = run == 0 ? times.stage[s] : std::min(best.stage[s], times.stage[s]);
        }
        best.bands = run == 0 ? times.bands : std::min(best.bands, times.bands);
        best.whole = run == 0 ? times.whole : std::min(best.whole, times.whole);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : velmane_bench::findPicture();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const cv::Mat picture = path.empty() ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.empty() ? "coffee.png" : path.c_str());
        return 1;
    }
    const int across = (1920 + picture.cols - 1) / picture.cols;
    const int down = (1080 + picture.rows - 1) / picture.rows;
    const cv::Mat colour =
        mirroredMosaic(picture, across, down)(cv::Rect(0, 0, 1920, 1080)).clone();
    cv::Mat map;
    cv::cvtColor(colour, map, cv::COLOR_BGR2GRAY);

    const Times one = bestOf(runs, map, colour, 1);
    const Times all = bestOf(runs, map, colour, 0);
    std::printf("1920 x 1080 8-bit map guided by its colour picture (%s), best of %d, ms\n\n",
                path.c_str(), runs);
    std::printf("| Stage | one thread | all threads |\n|---|---:|---:|\n");
    double sumOne = 0.0;
    double sumAll = 0.0;
    for (int s = 0; s < stageCount; ++s) {
        std::printf("| %s | %.1f | %.1f |\n", stageNames[s], one.stage[s], all.stage[s]);
        sumOne += one.stage[s];
        sumAll += all.stage[s];
    }
    std::printf("| sum of the stages | %.1f | %.1f |\n", sumOne, sumAll);
    std::printf(
        "| level maps, median core and writing back in bands, as the call does | %.1f | %.1f |\n",
        one.bands, all.bands);
    std::printf("| whole call | %.1f | %.1f |\n", one.whole, all.whole);
    return 0;
}
