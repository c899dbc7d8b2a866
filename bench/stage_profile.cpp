// Stage-by-stage profile of one filter call: a 1920 x 1080 8-bit map (the
// gray version of a mirrored mosaic of the sample picture) guided by its
// colour picture, "exp", sigma 25.5, radius 10, on one thread, on 8 and on
// every core (fewer where the machine has fewer). The stages are those of
// guidedMedianFilter, called one by one through the library's own
// functions. The call itself makes the level maps, sweeps the core and
// writes the result band by band; that fused stage and the whole call are
// timed as well. Prints a Markdown table of the best of several runs: each
// stage's wall time and, beside it, the CPU time of the whole process over
// the stage divided by its wall time (the threads it kept busy on average),
// and the load average before and after.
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
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmane_bench::mirroredMosaic;

const char* const stageNames[] = {"checks and guide copy",
                                  "colour grid",
                                  "clustering",
                                  "cluster index map",
                                  "weights",
                                  "level maps",
                                  "median core",
                                  "conversion back and merge",
                                  "level maps, median core and writing back in bands, as the call "
                                  "does",
                                  "whole call"};
constexpr int stageCount = 10;
constexpr int bandsStage = 8;
constexpr int wholeStage = 9;

// Wall and process CPU time in milliseconds.
struct Instant {
    double wall;
    double cpu;
};

Instant now() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const double wall = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return {wall, static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) * 1e-6};
}

struct Times {
    double wall[stageCount] = {};
    double cpu[stageCount] = {};
};

// Times one stage from start to now into stage s.
void record(Times& times, int s, Instant start) {
    const Instant end = now();
    times.wall[s] = end.wall - start.wall;
    times.cpu[s] = end.cpu - start.cpu;
}

// One call, stage by stage, in the order of guidedMedianFilter.
Times profileCall(const cv::Mat& I, const cv::Mat& F, const velmane::FilterOptions& options) {
    namespace d = velmane::detail;
    Times times;
    Instant start = now();
    d::checkInputDepth(I);
    d::checkGuideType(F);
    d::checkInput(I, cv::Mat(), options);
    d::checkGuideSize(F.size(), I.size());
    const int kind = d::kindNumber("exp");
    d::checkSigma(25.5f, kind);
    cv::Mat guide = F.clone();
    record(times, 0, start);

    const int threads = d::threadCount(options);
    start = now();
    const velmane::OccupiedCells cells = d::cellsOf(guide, threads);
    const int count = d::occupiedCount(cells);
    const int nF = std::min(count, d::maxClusters);
    const cv::Mat samples = d::occupiedCellSamples(cells, count);
    record(times, 1, start);

    start = now();
    cv::Mat labels;
    cv::Mat centres;
    d::clusterSamples(samples, nF, labels, centres, threads);
    record(times, 2, start);

    start = now();
    const cv::Mat indices = d::clusterIndexMap(guide, d::cellLabels(cells, labels), threads);
    record(times, 3, start);

    start = now();
    velmane::WeightTable weights(nF);
    d::fillSymmetric(weights, d::CentreWeights(centres, kind, 25.5f));
    record(times, 4, start);

    // The 8-bit map's channels as whole level maps, swept, and converted
    // back: the staged pipeline the call's band filter replaces.
    start = now();
    std::vector<cv::Mat> maps;
    cv::split(I, maps);
    for (cv::Mat& map : maps) {
        map.convertTo(map, CV_32S);
    }
    record(times, 5, start);

    start = now();
    maps = d::filterLevelMaps(maps, indices, weights, nF, cv::Mat(), options);
    record(times, 6, start);

    start = now();
    for (cv::Mat& map : maps) {
        map.convertTo(map, CV_8U);
    }
    cv::Mat result;
    cv::merge(maps, result);
    record(times, 7, start);

    start = now();
    const cv::Mat banded = d::filterInput(I, indices, weights, nF, cv::Mat(), options);
    record(times, bandsStage, start);

    start = now();
    const cv::Mat whole = velmane::guidedMedianFilter(I, F, 25.5f, "exp", cv::Mat(), options);
    record(times, wholeStage, start);
    if (cv::norm(whole, result, cv::NORM_INF) != 0 || cv::norm(banded, result, cv::NORM_INF) != 0) {
        std::fprintf(stderr, "the stages gave another result than the whole call\n");
        std::exit(1);
    }
    return times;
}

// The best wall time of every stage over runs calls, with that run's CPU
// time.
Times bestOf(int runs, const cv::Mat& I, const cv::Mat& F, int threads) {
    cv::setNumThreads(threads == 1 ? 0 : threads);
    Times best;
    for (int run = 0; run < runs; ++run) {
        const Times times = profileCall(I, F, velmane::FilterOptions{10, threads});
        for (int s = 0; s < stageCount; ++s) {
            if (run == 0 || times.wall[s] < best.wall[s]) {
                best.wall[s] = times.wall[s];
                best.cpu[s] = times.cpu[s];
            }
        }
    }
    return best;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return file ? one + " " + five + " " + fifteen : std::string("unknown");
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

    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<int> counts = {1, std::min(8, cores), cores};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    const std::string loadBefore = loadAverage();
    std::vector<Times> times;
    for (const int threads : counts) {
        times.push_back(bestOf(runs, map, colour, threads));
    }
    std::printf("1920 x 1080 8-bit map guided by its colour picture (%s), best of %d, ms\n",
                path.c_str(), runs);
    std::printf("(busy: process CPU time / wall time); load average %s before, %s after\n\n",
                loadBefore.c_str(), loadAverage().c_str());
    std::printf("| Stage |");
    for (const int threads : counts) {
        std::printf(" %d thread%s | busy |", threads, threads == 1 ? "" : "s");
    }
    std::printf("\n|---|");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        std::printf("---:|---:|");
    }
    std::printf("\n");
    for (int s = 0; s < stageCount; ++s) {
        std::printf("| %s |", stageNames[s]);
        for (const Times& t : times) {
            std::printf(" %.1f | %.1f |", t.wall[s], t.wall[s] > 0.0 ? t.cpu[s] / t.wall[s] : 0.0);
        }
        std::printf("\n");
    }
    return 0;
}
