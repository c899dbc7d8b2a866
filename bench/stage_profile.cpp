// Stage-by-stage profile of one filter call, "exp", sigma 25.5, radius 10,
// on one thread, on 8 and on every core (fewer where the machine has
// fewer). Three calls can be profiled:
//
//   map            a 1920 x 1080 8-bit map (the gray version of a mirrored
//                  mosaic of the sample picture) guided by its colour picture
//   float-colour   the 1 MP mosaic of the benchmark (2 x 2, mirrored) as
//                  float / 255, guided by its 8-bit colour picture
//   colour-self    the 1 MP mosaic's 8-bit colour picture guided by itself
//   frame          the sample picture scaled (bicubic) to 1920 x 1080, 8-bit
//                  colour guided by itself, as the benchmark's call of that
//                  size (run it with astronaut.png)
//
// The stages are those of guidedMedianFilter, called one by one through the
// library's own functions. The call itself looks up the guide's indices,
// makes the level maps, sweeps the core and writes the result band by band;
// that fused stage and the whole call are timed as well. Prints a Markdown table of the best of
// several runs: each stage's wall time and, beside it, the CPU time of the whole process over the
// stage divided by its wall time (the threads it kept busy on average), and the load average before
// and after.
//
// Then, for the fused stage of the best run at each thread count, what the
// threads did: when the last of them took its first band, the share of the
// threads' time spent in bands, and the tail from the moment the first
// thread found no band left to the end of the last band. Beside each thread
// count, the ceiling the machine gave at that time: T threads each running
// the same loop of integer work, T times one thread's time divided by the
// slowest thread's time.
//
// Usage: velmane-stage-profile [picture] [runs] [call]; the picture
// defaults to coffee.png, looked for where velmane-bench looks
// (pictures.hpp); the call to map.
#include "load_average.hpp"
#include "mosaic.hpp"
#include "pictures.hpp"

#include <Velmane>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace d = velmane::detail;
using velmane_bench::loadAverage;
using velmane_bench::mirroredMosaic;

enum class Call { map, floatColour, colourSelf };

// The stages; each call times those it has.
enum Stage {
    checksStage,
    gridStage,
    clusteringStage,
    indexStage,
    weightsStage,
    levelMapsStage,
    quantizeStage,
    coreStage,
    backStage,
    bandsStage,
    wholeStage,
    stageCount
};

const char* const stageNames[stageCount] = {
    "checks",
    "colour grid",
    "clustering",
    "cluster index map (for the median core; the call looks up each band's)",
    "weights",
    "level maps",
    "quantizing the channels (on the pool, as the call does)",
    "median core",
    "conversion back and merge",
    "guide indices, level maps, median core and writing back in bands, as the call does",
    "whole call"};

bool timedIn(Call call, int stage) {
    switch (stage) {
        case levelMapsStage:
        case coreStage:
        case backStage:
            return call == Call::map;
        case quantizeStage:
            return call == Call::floatColour;
        default:
            return true;
    }
}

// Wall and process CPU time in milliseconds.
struct Instant {
    double wall;
    double cpu;
};

double wallNow() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Instant now() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return {wallNow(),
            static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) * 1e-6};
}

// One band of the fused stage: the thread that took it (numbered in the
// order the threads first appear), its start and its end, in milliseconds
// from the start of the stage.
struct BandEvent {
    int thread;
    double start;
    double end;
    double cpu;  // the thread's CPU time in the band
};

double threadCpuNow() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) * 1e-6;
}

// Where a band began: wall time from the stage's start, thread CPU time.
struct BandStart {
    double wall;
    double cpu;
};

// The bands of one fused stage as its threads report them.
class BandTrace {
public:
    void begin() {
        events_.clear();
        threads_.clear();
        origin_ = wallNow();
    }
    BandStart start() const { return {wallNow() - origin_, threadCpuNow()}; }
    void end(BandStart start) {
        const double end = wallNow() - origin_;
        const double cpu = threadCpuNow() - start.cpu;
        const std::lock_guard<std::mutex> guard(lock_);
        const std::thread::id id = std::this_thread::get_id();
        auto found = std::find(threads_.begin(), threads_.end(), id);
        if (found == threads_.end()) {
            threads_.push_back(id);
            found = threads_.end() - 1;
        }
        events_.push_back({static_cast<int>(found - threads_.begin()), start.wall, end, cpu});
    }
    const std::vector<BandEvent>& events() const { return events_; }
    int threads() const { return static_cast<int>(threads_.size()); }

private:
    std::mutex lock_;
    std::vector<std::thread::id> threads_;
    std::vector<BandEvent> events_;
    double origin_ = 0.0;
};

BandTrace trace;
thread_local BandStart bandStart{};

struct Times {
    double wall[stageCount] = {};
    double cpu[stageCount] = {};
    std::vector<BandEvent> bands;
    int bandThreads = 0;
};

// Times one stage from start to now into stage s.
void record(Times& times, int s, Instant start) {
    const Instant end = now();
    times.wall[s] = end.wall - start.wall;
    times.cpu[s] = end.cpu - start.cpu;
}

// The guide's stages, in the order of guidedMedianFilter: its cells'
// clusters into cellLabels, its index map (which the call looks up band by
// band instead) into indices, its weights into weights.
void indexGuide(const cv::Mat& F, int threads, Times& times, std::vector<std::int32_t>& cellLabels,
                cv::Mat& indices, velmane::WeightTable& weights, int& nF) {
    Instant start = now();
    const velmane::OccupiedCells cells = d::cellsOf(F, threads);
    const int count = d::occupiedCount(cells);
    nF = std::min(count, d::maxClusters);
    const cv::Mat samples = d::occupiedCellSamples(cells, count);
    record(times, gridStage, start);

    start = now();
    cv::Mat labels;
    cv::Mat centres;
    d::clusterSamples(samples, nF, labels, centres, threads);
    record(times, clusteringStage, start);

    cellLabels = d::cellLabels(cells, labels);
    start = now();
    indices = d::clusterIndexMap(F, cellLabels, threads);
    record(times, indexStage, start);

    start = now();
    weights = velmane::WeightTable(nF);
    d::fillSymmetric(weights, d::CentreWeights(centres, d::kindNumber("exp"), 25.5f));
    record(times, weightsStage, start);
}

// The staged pipeline the call's band filter replaces, for an 8-bit map:
// its channels as whole level maps, swept, and converted back.
cv::Mat stagedMap(const cv::Mat& I, const cv::Mat& indices, const velmane::WeightTable& weights,
                  int nF, const velmane::FilterOptions& options, Times& times) {
    Instant start = now();
    std::vector<cv::Mat> maps;
    cv::split(I, maps);
    for (cv::Mat& map : maps) {
        map.convertTo(map, CV_32S);
    }
    record(times, levelMapsStage, start);

    start = now();
    maps = d::filterLevelMaps(maps, indices, weights, nF, cv::Mat(), options);
    record(times, coreStage, start);

    start = now();
    for (cv::Mat& map : maps) {
        map.convertTo(map, CV_8U);
    }
    cv::Mat result;
    cv::merge(maps, result);
    record(times, backStage, start);
    return result;
}

// The fused stage of an 8-bit input, traced band by band.
cv::Mat eightBitBands(const cv::Mat& I, d::GuideIndices& indices, const velmane::WeightTable& W,
                      int nF, const velmane::FilterOptions& options) {
    cv::Mat result(I.rows, I.cols, I.type());
    d::filterInBands(
        I, indices, W, nF, cv::Mat(), options,
        [&](d::LevelBand& band, int channel, int a, int b) {
            bandStart = trace.start();
            return d::eightBitBandLevels(I, band, channel, a, b);
        },
        [&](const cv::Mat& medians, int channel, int a, int x0, int x1) {
            d::writeChannelColumns<std::uint8_t>(
                medians, result, channel, a, x0, x1,
                [](int level) { return static_cast<std::uint8_t>(level); });
            trace.end(bandStart);
        });
    return result;
}

// The fused stage of a float input from its quantized channels, traced
// band by band.
cv::Mat floatBands(const cv::Mat& I, const d::QuantizedChannels& quantized,
                   d::GuideIndices& indices, const velmane::WeightTable& W, int nF,
                   const velmane::FilterOptions& options) {
    cv::Mat result(I.rows, I.cols, I.type());
    const d::FloatBandLevels bandLevels(I, quantized, d::threadCount(options), options.radius);
    d::filterInBands(
        I, indices, W, nF, cv::Mat(), options,
        [&](d::LevelBand& band, int channel, int a, int b) {
            bandStart = trace.start();
            return bandLevels(band, channel, a, b);
        },
        [&](const cv::Mat& medians, int channel, int a, int x0, int x1) {
            d::writeLevelValues(medians, result, channel, a, x0, x1,
                                quantized.levelValues[channel].data());
            trace.end(bandStart);
        });
    return result;
}

// One call, stage by stage, in the order of guidedMedianFilter.
Times profileCall(Call call, const cv::Mat& I, const cv::Mat& F,
                  const velmane::FilterOptions& options) {
    Times times;
    Instant start = now();
    d::checkInputDepth(I);
    d::checkGuideType(F);
    d::checkInput(I, cv::Mat(), options);
    d::checkGuideSize(F.size(), I.size());
    d::checkSigma(25.5f, d::kindNumber("exp"));
    record(times, checksStage, start);

    const int threads = d::threadCount(options);
    std::vector<std::int32_t> cellLabels;
    cv::Mat indices;
    velmane::WeightTable weights;
    int nF = 0;
    indexGuide(F, threads, times, cellLabels, indices, weights, nF);

    cv::Mat staged;
    if (call == Call::map) {
        staged = stagedMap(I, indices, weights, nF, options, times);
    }
    d::QuantizedChannels quantized;
    if (call == Call::floatColour) {
        start = now();
        quantized = d::quantizedChannels(I, threads);
        record(times, quantizeStage, start);
    }

    start = now();
    trace.begin();
    d::GuideIndices lookedUp(F, std::move(cellLabels));
    const cv::Mat banded = call == Call::floatColour
                               ? floatBands(I, quantized, lookedUp, weights, nF, options)
                               : eightBitBands(I, lookedUp, weights, nF, options);
    record(times, bandsStage, start);
    times.bands = trace.events();
    times.bandThreads = trace.threads();

    start = now();
    const cv::Mat whole = velmane::guidedMedianFilter(I, F, 25.5f, "exp", cv::Mat(), options);
    record(times, wholeStage, start);
    if (cv::norm(whole, banded, cv::NORM_INF) != 0 ||
        (!staged.empty() && cv::norm(whole, staged, cv::NORM_INF) != 0)) {
        std::fprintf(stderr, "the stages gave another result than the whole call\n");
        std::exit(1);
    }
    return times;
}

// The best wall time of every stage over runs calls, with that run's CPU
// time, and the band trace of the run with the best fused stage.
Times bestOf(int runs, Call call, const cv::Mat& I, const cv::Mat& F, int threads) {
    cv::setNumThreads(threads == 1 ? 0 : threads);
    Times best;
    for (int run = 0; run < runs; ++run) {
        Times times = profileCall(call, I, F, velmane::FilterOptions{10, threads});
        for (int s = 0; s < stageCount; ++s) {
            if (run == 0 || times.wall[s] < best.wall[s]) {
                best.wall[s] = times.wall[s];
                best.cpu[s] = times.cpu[s];
                if (s == bandsStage) {
                    best.bands = std::move(times.bands);
                    best.bandThreads = times.bandThreads;
                }
            }
        }
    }
    return best;
}

// What the threads of one fused stage did, in milliseconds from its start.
struct BandSummary {
    int bands = 0;
    int threads = 0;
    double lastJoin = 0.0;     // the latest first band's start
    double busy = 0.0;         // the bands' time over threads x the stage's wall time
    double tail = 0.0;         // the last band's end after the first thread ran out
    double cpu = 0.0;          // the threads' CPU time in bands
    double wallOverCpu = 0.0;  // the bands' wall time over their CPU time
};

BandSummary summarize(const Times& times, int threads) {
    BandSummary summary;
    summary.bands = static_cast<int>(times.bands.size());
    summary.threads = times.bandThreads;
    std::vector<double> first(static_cast<std::size_t>(times.bandThreads), 1e300);
    std::vector<double> last(static_cast<std::size_t>(times.bandThreads), 0.0);
    double inBands = 0.0;
    double end = 0.0;
    for (const BandEvent& band : times.bands) {
        first[band.thread] = std::min(first[band.thread], band.start);
        last[band.thread] = std::max(last[band.thread], band.end);
        inBands += band.end - band.start;
        summary.cpu += band.cpu;
        end = std::max(end, band.end);
    }
    summary.wallOverCpu = summary.cpu > 0.0 ? inBands / summary.cpu : 0.0;
    summary.lastJoin = first.empty() ? 0.0 : *std::max_element(first.begin(), first.end());
    summary.busy = inBands / (threads * times.wall[bandsStage]);
    summary.tail = last.empty() ? 0.0 : end - *std::min_element(last.begin(), last.end());
    return summary;
}

// A loop of integer work that no compiler folds away.
std::uint64_t integerWork() {
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 50'000'000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

// T times one thread's time of the integer loop over the slowest of T
// threads' times when they run it at once: what perfectly shared work could
// reach on this machine now.
double ceilingAt(int threads) {
    std::uint64_t sink = 0;
    const double t0 = wallNow();
    sink += integerWork();
    const double one = wallNow() - t0;
    std::vector<double> took(static_cast<std::size_t>(threads));
    std::vector<std::uint64_t> sinks(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const double start = wallNow();
            sinks[t] = integerWork();
            took[t] = wallNow() - start;
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const std::uint64_t s : sinks) {
        sink += s;
    }
    if (sink == 42) {
        std::printf(" ");
    }
    return threads * one / *std::max_element(took.begin(), took.end());
}

bool callOfName(const std::string& name, Call& call) {
    if (name == "map") {
        call = Call::map;
    } else if (name == "float-colour") {
        call = Call::floatColour;
    } else if (name == "colour-self" || name == "frame") {
        call = Call::colourSelf;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : velmane_bench::findPicture();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string callName = argc > 3 ? argv[3] : "map";
    Call call = Call::map;
    if (!callOfName(callName, call)) {
        std::fprintf(stderr, "call must be map, float-colour, colour-self or frame, got %s\n",
                     callName.c_str());
        return 1;
    }
    const cv::Mat picture = path.empty() ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.empty() ? "coffee.png" : path.c_str());
        return 1;
    }
    cv::Mat colour;
    cv::Mat input;
    std::string title;
    if (call == Call::map) {
        const int across = (1920 + picture.cols - 1) / picture.cols;
        const int down = (1080 + picture.rows - 1) / picture.rows;
        colour = mirroredMosaic(picture, across, down)(cv::Rect(0, 0, 1920, 1080)).clone();
        cv::cvtColor(colour, input, cv::COLOR_BGR2GRAY);
        title = "1920 x 1080 8-bit map guided by its colour picture";
    } else if (callName == "frame") {
        cv::resize(picture, colour, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
        input = colour;
        title = "1920 x 1080 8-bit colour picture guided by itself";
    } else {
        colour = mirroredMosaic(picture, 2, 2);
        if (call == Call::floatColour) {
            colour.convertTo(input, CV_32F, 1.0, 0.0);
            input = input / 255.0;
        } else {
            input = colour;
        }
        title = std::to_string(colour.cols) + " x " + std::to_string(colour.rows) + " " + callName;
    }

    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<int> counts = {1, std::min(8, cores), cores};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    const std::string loadBefore = loadAverage();
    std::vector<Times> times;
    std::vector<double> ceilings;
    for (const int threads : counts) {
        ceilings.push_back(ceilingAt(threads));
        times.push_back(bestOf(runs, call, input, colour, threads));
    }
    std::printf("%s (%s), best of %d, ms\n", title.c_str(), path.c_str(), runs);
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
        if (!timedIn(call, s)) {
            continue;
        }
        std::printf("| %s |", stageNames[s]);
        for (const Times& t : times) {
            std::printf(" %.1f | %.1f |", t.wall[s], t.wall[s] > 0.0 ? t.cpu[s] / t.wall[s] : 0.0);
        }
        std::printf("\n");
    }
    std::printf(
        "\nThe bands of the fused stage (its best run), ms from its start; ceiling: "
        "integer work on T threads at once; CPU: the threads' CPU time in bands, and "
        "over that of one thread; wall / CPU: the bands' wall time over their CPU "
        "time (time spent waiting for a core)\n\n");
    std::printf(
        "| threads | ceiling | bands | threads joined | last join | busy in bands | "
        "tail | CPU in bands | / one thread's | wall / CPU | whole call speed-up / T "
        "|\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const double oneCpu = summarize(times[0], counts[0]).cpu;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const BandSummary s = summarize(times[c], counts[c]);
        std::printf("| %d | %.1f | %d | %d | %.2f | %.2f | %.1f | %.0f | %.2f | %.2f | %.2f |\n",
                    counts[c], ceilings[c], s.bands, s.threads, s.lastJoin, s.busy, s.tail, s.cpu,
                    s.cpu / oneCpu, s.wallOverCpu,
                    times[0].wall[wholeStage] / times[c].wall[wholeStage] / counts[c]);
    }
    return 0;
}
