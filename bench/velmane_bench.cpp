// Benchmarks of the guided weighted median filter against the peers a user
// would otherwise pick, on mirrored mosaics of one real picture. Prints
// Google Benchmark's table, then the ratios that compare the calls.
//
// Every benchmark reports ns_px_ch, the wall-clock nanoseconds per pixel and
// channel (a 3-channel picture of N pixels counts 3 N). Calls on the 1 MP
// mosaic also report peak_MiB, the resident memory the call adds at its
// peak, and in_MiB, the size of its input (each result has the same size).
// The timed calls run with glibc's allocator as a program has it; the memory
// figures come from a separate pass, a child process of the same binary
// (--memory-pass) that makes each such call once with large blocks mapped
// and unmapped, so that its figures do not depend on what earlier calls left
// for reuse.
#include "brute_force_median.hpp"
#include "mosaic.hpp"
#include "pictures.hpp"
#include "precision_maps.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- The picture and its mosaics.

using velmane_bench::findPicture;
using velmane_bench::mirroredMosaic;

// The three pictures of the size scan: the centre quarter of the 2 x 2
// mosaic (about 0.25 MP), the 2 x 2 mosaic (about 1 MP) and the 4 x 4 mosaic
// (about 4 MP). None is scaled.
enum class Size { quarter, one, four };

const char* sizeName(Size size) {
    switch (size) {
        case Size::quarter:
            return "0.25MP";
        case Size::one:
            return "1MP";
        case Size::four:
            return "4MP";
    }
    return "?";
}

// The inputs of one picture size: the 8-bit colour picture, its float version
// (as the demonstration makes it) and its gray version.
struct Inputs {
    cv::Mat colour;
    cv::Mat floating;
    cv::Mat gray;
};

Inputs makeInputs(const cv::Mat& colour) {
    Inputs inputs;
    inputs.colour = colour;
    colour.convertTo(inputs.floating, CV_32F, 1.0, 0.0);
    inputs.floating = inputs.floating / 255.0;
    cv::cvtColor(colour, inputs.gray, cv::COLOR_BGR2GRAY);
    return inputs;
}

class Pictures {
public:
    explicit Pictures(const cv::Mat& picture) {
        const cv::Mat two = mirroredMosaic(picture, 2, 2);
        const cv::Rect centre(two.cols / 4, two.rows / 4, two.cols / 2, two.rows / 2);
        inputs_[Size::quarter] = makeInputs(two(centre).clone());
        inputs_[Size::one] = makeInputs(two);
        inputs_[Size::four] = makeInputs(mirroredMosaic(picture, 4, 4));
    }
    const Inputs& at(Size size) const { return inputs_.at(size); }

private:
    std::map<Size, Inputs> inputs_;
};

std::unique_ptr<const Pictures> pictures;

// ---- The kinds of call.

struct CallKind {
    const char* name;
    bool floatInput;      // the float picture, else the 8-bit colour picture
    bool grayGuide;       // the gray picture as guide, else the colour picture
    const char* weights;  // the weight kind
};

// The demonstration's three kinds of call, and the unweighted median.
const std::vector<CallKind> callKinds = {
    {"colour-self", false, false, "exp"},
    {"float-colour", true, false, "exp"},
    {"colour-gray", false, true, "exp"},
    {"off-gray", false, true, "off"},
};

constexpr float sigma = 25.5f;

const cv::Mat& inputOf(const CallKind& kind, const Inputs& inputs) {
    return kind.floatInput ? inputs.floating : inputs.colour;
}

const cv::Mat& guideOf(const CallKind& kind, const Inputs& inputs) {
    return kind.grayGuide ? inputs.gray : inputs.colour;
}

// ---- Measuring.

int coreCount() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int effectiveThreads(int threads) {
    return threads == 0 ? coreCount() : threads;
}

std::string threadsName(int threads) {
    return threads == 0 ? "all" : std::to_string(threads);
}

// OpenCV's own parallel loops (k-means, medianBlur) get as many threads as the
// call under test, so that a one-thread figure is one thread throughout.
void useOpenCvThreads(int threads) {
    cv::setNumThreads(threads == 0 ? -1 : (threads == 1 ? 0 : threads));
}

// The resident memory a piece of work adds at its peak. Freed heap memory is
// first handed back to the system (malloc_trim) and the kernel's high-water
// mark VmHWM is reset to the current resident size (writing 5 to
// /proc/self/clear_refs); afterwards VmHWM minus the resident size at the
// start is what the work touched on top of what was there.
class PeakMemory {
public:
    PeakMemory() {
        malloc_trim(0);
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.close();
        valid_ = !clear.fail();
        start_ = statusKiB("VmRSS:");
    }

    std::optional<double> addedMiB() const {
        if (!valid_ || start_ < 0) {
            return std::nullopt;
        }
        return static_cast<double>(statusKiB("VmHWM:") - start_) / 1024.0;
    }

private:
    static long statusKiB(const std::string& key) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) == 0) {
                return std::stol(line.substr(key.size()));
            }
        }
        return -1;
    }

    bool valid_ = false;
    long start_ = -1;
};

// Fixes glibc's thresholds so that every block of 128 KiB or more is mapped
// when allocated and unmapped when released. By default glibc raises both
// thresholds after the first such release and then keeps released blocks
// resident for reuse (in the arenas of helper threads even past malloc_trim),
// so that a repeated call's large working tables would not show in PeakMemory.
// Only the memory pass does this: mapping and unmapping every large block
// costs page faults and, with many threads, flushes of every core's TLB, which
// the timed calls of a program with glibc's defaults do not pay.
void keepLargeBlocksVisible() {
    constexpr int threshold = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, threshold);
    mallopt(M_TRIM_THRESHOLD, threshold);
}

// True in the child process that measures the memory counters (the memory
// pass): each benchmark with a memory figure makes its call once, untimed.
bool memoryPass = false;

// The memory counters the memory pass reported, by benchmark name and
// counter.
std::map<std::string, std::map<std::string, double>> passedMemory;

// Copies the memory pass's counters of benchmark name into state.
void reportPassedMemory(benchmark::State& state, const std::string& name) {
    const auto found = passedMemory.find(name);
    if (found != passedMemory.end()) {
        for (const auto& [counter, value] : found->second) {
            state.counters[counter] = value;
        }
    }
}

double mebibytes(const cv::Mat& image) {
    return static_cast<double>(image.total() * image.elemSize()) / (1024.0 * 1024.0);
}

// Runs call once per iteration, timing it by the wall clock, and reports
// ns_px_ch for samples pixel-channels per call; for a benchmark with a
// memoryName also peak_MiB and in_MiB (the size of the call's input):
// measured in the memory pass (one iteration), else copied from that pass's
// results for memoryName.
void runTimed(benchmark::State& state, double samples, const std::string& memoryName,
              double inputMiB, const std::function<void()>& call) {
    std::optional<PeakMemory> memory;
    if (!memoryName.empty() && memoryPass) {
        memory.emplace();
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        seconds += elapsed.count();
        state.SetIterationTime(elapsed.count());
    }
    state.counters["ns_px_ch"] =
        seconds * 1e9 / (static_cast<double>(state.iterations()) * samples);
    if (memory) {
        if (const std::optional<double> added = memory->addedMiB()) {
            state.counters["peak_MiB"] = *added;
            state.counters["in_MiB"] = inputMiB;
        }
    } else if (!memoryName.empty()) {
        reportPassedMemory(state, memoryName);
    }
}

double samplesOf(const cv::Mat& image) {
    return static_cast<double>(image.total()) * image.channels();
}

// ---- The benchmarks.

std::string filterName(const CallKind& kind, Size size, int radius, int threads);
std::string medianBlurName(Size size, int radius, int threads);

void benchFilter(benchmark::State& state, CallKind kind, Size size, int radius, int threads) {
    const Inputs& inputs = pictures->at(size);
    const cv::Mat& I = inputOf(kind, inputs);
    const cv::Mat& F = guideOf(kind, inputs);
    const velmane::FilterOptions options{radius, threads};
    useOpenCvThreads(threads);
    const std::string memoryName =
        size == Size::one ? filterName(kind, size, radius, threads) : std::string();
    runTimed(state, samplesOf(I), memoryName, mebibytes(I), [&] {
        cv::Mat result = velmane::guidedMedianFilter(I, F, sigma, kind.weights, cv::Mat(), options);
        benchmark::DoNotOptimize(result.data);
    });
}

// The brute-force peer on one thread; also counts the channel values where
// its result differs from the filter's (near ties that float and double
// sums round differently), outside the timing.
void benchBruteForce(benchmark::State& state, CallKind kind, int radius) {
    const Inputs& inputs = pictures->at(Size::one);
    const cv::Mat& I = inputOf(kind, inputs);
    const cv::Mat& F = guideOf(kind, inputs);
    useOpenCvThreads(1);
    cv::Mat peer;
    runTimed(state, samplesOf(I), "", 0.0, [&] {
        cv::Mat result =
            velmane_test::bruteForceFilter(I, F, sigma, kind.weights, cv::Mat(), radius);
        benchmark::DoNotOptimize(result.data);
        peer = result;
    });
    useOpenCvThreads(0);
    const cv::Mat filter =
        velmane::guidedMedianFilter(I, F, sigma, kind.weights, cv::Mat(), {radius, 0});
    cv::Mat differs;
    cv::compare(peer.reshape(1), filter.reshape(1), differs, cv::CMP_NE);
    state.counters["differ"] = cv::countNonZero(differs);
}

void benchMedianBlur(benchmark::State& state, Size size, int radius, int threads) {
    const cv::Mat& I = pictures->at(size).colour;
    useOpenCvThreads(threads);
    const std::string memoryName =
        size == Size::one ? medianBlurName(size, radius, threads) : std::string();
    runTimed(state, samplesOf(I), memoryName, mebibytes(I), [&] {
        cv::Mat result;
        cv::medianBlur(I, result, 2 * radius + 1);
        benchmark::DoNotOptimize(result.data);
    });
}

// Cost slices of a stereo matcher: for each disparity d the absolute
// difference between the gray picture and the gray picture moved by d
// columns, as float maps that all share the colour picture as guide.
std::vector<cv::Mat> costSlices(const Inputs& inputs, int count) {
    cv::Mat gray;
    inputs.gray.convertTo(gray, CV_32F, 1.0 / 255.0);
    std::vector<cv::Mat> slices;
    for (int d = 0; d < count; ++d) {
        cv::Mat moved;
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, d, 0, 1, 0);
        cv::warpAffine(gray, moved, shift, gray.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        slices.push_back(cv::abs(gray - moved));
    }
    return slices;
}

constexpr int mapCount = 16;

// ---- Precision: the 256 levels against the actual values.

using velmane_bench::PrecisionMap;

const PrecisionMap precisionMaps[] = {PrecisionMap::demonstration, PrecisionMap::smooth16,
                                      PrecisionMap::depth};

std::string precisionName(PrecisionMap map, bool holes, int radius) {
    return std::string("velmane/precision/") + velmane_bench::precisionMapName(map) +
           (holes ? "-holes" : "") + "/1MP/r:" + std::to_string(radius) + "/t:1";
}

// Both precisions on one map, one call of each per iteration, in turns (the
// first call alternating), so that a change of the machine's load falls on
// both alike. Reports each precision's milliseconds per call, their ratio
// ("values" / "levels") and each one's peak memory from one call in the
// memory pass; ns_px_ch is that of "values".
void benchPrecision(benchmark::State& state, PrecisionMap map, bool holes, int radius) {
    const Inputs& inputs = pictures->at(Size::one);
    const cv::Mat I = velmane_bench::precisionMap(map, inputs.colour);
    const cv::Mat mask = holes ? velmane_bench::holesMask(I.size()) : cv::Mat();
    velmane::FilterOptions options[2] = {{radius, 1}, {radius, 1}};
    options[1].precision = velmane::Precision::values;
    useOpenCvThreads(1);
    const auto call = [&](int precision) {
        cv::Mat result =
            velmane::guidedMedianFilter(I, inputs.colour, sigma, "exp", mask, options[precision]);
        benchmark::DoNotOptimize(result.data);
    };
    if (memoryPass) {
        for (int precision : {0, 1}) {
            const PeakMemory memory;
            call(precision);
            if (const std::optional<double> added = memory.addedMiB()) {
                state.counters[precision == 0 ? "levels_MiB" : "values_MiB"] = *added;
            }
        }
        for (auto _ : state) {
            state.SetIterationTime(0.0);
        }
        return;
    }
    reportPassedMemory(state, precisionName(map, holes, radius));
    double seconds[2] = {0.0, 0.0};
    int turn = 0;
    for (auto _ : state) {
        double both = 0.0;
        for (int k = 0; k < 2; ++k) {
            const int precision = (turn + k) % 2;
            const auto start = std::chrono::steady_clock::now();
            call(precision);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            seconds[precision] += elapsed.count();
            both += elapsed.count();
        }
        state.SetIterationTime(both);
        ++turn;
    }
    const double calls = static_cast<double>(state.iterations());
    state.counters["levels_ms"] = seconds[0] * 1e3 / calls;
    state.counters["values_ms"] = seconds[1] * 1e3 / calls;
    state.counters["ratio"] = seconds[1] / seconds[0];
    state.counters["ns_px_ch"] = seconds[1] * 1e9 / (calls * samplesOf(I));
}

void benchManyMaps(benchmark::State& state, bool prepared, int threads) {
    const Inputs& inputs = pictures->at(Size::one);
    const std::vector<cv::Mat> maps = costSlices(inputs, mapCount);
    const velmane::FilterOptions options{10, threads};
    useOpenCvThreads(threads);
    const double samples = samplesOf(maps[0]) * mapCount;
    runTimed(state, samples, "", 0.0, [&] {
        if (prepared) {
            const velmane::PreparedGuide guide = velmane::prepareGuide(inputs.colour, sigma, "exp");
            for (const cv::Mat& map : maps) {
                cv::Mat result = velmane::guidedMedianFilter(map, guide, cv::Mat(), options);
                benchmark::DoNotOptimize(result.data);
            }
        } else {
            for (const cv::Mat& map : maps) {
                cv::Mat result = velmane::guidedMedianFilter(map, inputs.colour, sigma, "exp",
                                                             cv::Mat(), options);
                benchmark::DoNotOptimize(result.data);
            }
        }
    });
}

// ---- Colour clustering and the colour-guided call at 1920 x 1080.

// The sample pictures scaled (bicubic) to 1920 x 1080, as a video frame of
// that size would come, their gray versions (a one-channel 8-bit map of that
// size) and the samples of their occupied colour cells.
struct FullHdPicture {
    cv::Mat colour;
    cv::Mat gray;
    cv::Mat cells;
};

const std::vector<std::string> fullHdNames = {"chelsea", "coffee", "astronaut"};
std::map<std::string, FullHdPicture> fullHdPictures;

void loadFullHdPictures() {
    for (const std::string& name : fullHdNames) {
        const std::string path = findPicture(name + ".png");
        const cv::Mat picture = path.empty() ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
        if (picture.empty()) {
            continue;
        }
        FullHdPicture& frame = fullHdPictures[name];
        cv::resize(picture, frame.colour, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
        cv::cvtColor(frame.colour, frame.gray, cv::COLOR_BGR2GRAY);
        const velmane::OccupiedCells cells = velmane::occupiedCells(frame.colour);
        frame.cells =
            velmane::detail::occupiedCellSamples(cells, velmane::detail::occupiedCount(cells));
    }
}

// cv::kmeans as the filter called it before (k-means++ seeding, one
// attempt, fresh random state), or the library's clustering; K = 256.
void benchClustering(benchmark::State& state, std::string name, bool openCv, int threads) {
    const auto found = fullHdPictures.find(name);
    if (found == fullHdPictures.end()) {
        state.SkipWithError("picture not found");
        return;
    }
    const cv::Mat& cells = found->second.cells;
    const int K = std::min(cells.rows, velmane::detail::maxClusters);
    useOpenCvThreads(threads);
    state.counters["cells"] = cells.rows;
    runTimed(state, cells.rows, "", 0.0, [&] {
        cv::Mat labels;
        cv::Mat centres;
        if (openCv) {
            velmane::detail::openCvKmeans(cells, K, labels, centres);
        } else {
            velmane::detail::clusterSamples(cells, K, labels, centres, effectiveThreads(threads));
        }
        benchmark::DoNotOptimize(labels.data);
    });
}

// The colour-guided calls at 1920 x 1080 on the astronaut, "exp": its gray
// version as a one-channel 8-bit map guided by the colour picture (one sweep),
// and the 8-bit colour picture guided by itself (three sweeps).
enum class FullHdCall { map, colourSelf };

void benchFullHdCall(benchmark::State& state, FullHdCall call, int threads) {
    const auto found = fullHdPictures.find("astronaut");
    if (found == fullHdPictures.end()) {
        state.SkipWithError("picture not found");
        return;
    }
    const cv::Mat& colour = found->second.colour;
    const cv::Mat& input = call == FullHdCall::map ? found->second.gray : colour;
    const velmane::FilterOptions options{10, threads};
    useOpenCvThreads(threads);
    runTimed(state, samplesOf(input), "", 0.0, [&] {
        cv::Mat result =
            velmane::guidedMedianFilter(input, colour, sigma, "exp", cv::Mat(), options);
        benchmark::DoNotOptimize(result.data);
    });
}

// ---- Registration.

const std::vector<int> radii = {5, 10, 20, 30, 40};
const std::vector<int> threadCounts = {2, 4, 8, 0};

std::string filterName(const CallKind& kind, Size size, int radius, int threads) {
    return "velmane/" + std::string(kind.name) + "/" + sizeName(size) +
           "/r:" + std::to_string(radius) + "/t:" + threadsName(threads);
}

std::string bruteForceName(const CallKind& kind, int radius) {
    return "brute-force/" + std::string(kind.name) + "/1MP/r:" + std::to_string(radius) + "/t:1";
}

std::string medianBlurName(Size size, int radius, int threads) {
    return std::string("medianBlur/") + sizeName(size) + "/r:" + std::to_string(radius) +
           "/t:" + threadsName(threads);
}

std::string manyMapsName(bool prepared, int threads) {
    return std::string("velmane/16-maps/") + (prepared ? "prepared" : "plain") +
           "/1MP/r:10/t:" + threadsName(threads);
}

std::string clusteringName(const std::string& picture, bool openCv, int threads) {
    return std::string(openCv ? "kmeans" : "clustering") + "/" + picture +
           "/1920x1080/t:" + threadsName(threads);
}

std::string fullHdCallName(FullHdCall call, int threads) {
    return std::string("velmane/") + (call == FullHdCall::map ? "gray-colour" : "colour-self") +
           "/astronaut/1920x1080/r:10/t:" + threadsName(threads);
}

// A timed benchmark runs for at least minSeconds; in the memory pass, once.
void timed(benchmark::internal::Benchmark* bench, double minSeconds) {
    bench->UseManualTime()->Unit(benchmark::kMillisecond);
    if (memoryPass) {
        bench->Iterations(1);
    } else {
        bench->MinTime(minSeconds);
    }
}

// Registers every benchmark; in the memory pass only those with memory
// figures (the calls on the 1 MP mosaic and the precision pairs), in the same
// order.
void registerAll() {
    const bool timedOnly = !memoryPass;
    for (const CallKind& kind : callKinds) {
        for (int radius : radii) {
            timed(benchmark::RegisterBenchmark(filterName(kind, Size::one, radius, 1).c_str(),
                                               benchFilter, kind, Size::one, radius, 1),
                  1.0);
        }
        for (Size size : {Size::quarter, Size::four}) {
            if (timedOnly) {
                timed(benchmark::RegisterBenchmark(filterName(kind, size, 10, 1).c_str(),
                                                   benchFilter, kind, size, 10, 1),
                      1.0);
            }
        }
        for (int threads : threadCounts) {
            timed(benchmark::RegisterBenchmark(filterName(kind, Size::one, 10, threads).c_str(),
                                               benchFilter, kind, Size::one, 10, threads),
                  0.5);
        }
    }
    // The peer's cost grows with the window's area: radius 10 and 30 for every
    // kind give the ratio figures, one kind shows the whole curve.
    for (const CallKind& kind : callKinds) {
        for (int radius : radii) {
            if (timedOnly &&
                (radius == 10 || radius == 30 || std::string(kind.name) == "colour-gray")) {
                benchmark::RegisterBenchmark(bruteForceName(kind, radius).c_str(), benchBruteForce,
                                             kind, radius)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
            }
        }
    }
    for (int radius : radii) {
        timed(benchmark::RegisterBenchmark(medianBlurName(Size::one, radius, 1).c_str(),
                                           benchMedianBlur, Size::one, radius, 1),
              0.5);
    }
    for (Size size : {Size::quarter, Size::four}) {
        if (timedOnly) {
            timed(benchmark::RegisterBenchmark(medianBlurName(size, 10, 1).c_str(), benchMedianBlur,
                                               size, 10, 1),
                  0.5);
        }
    }
    timed(benchmark::RegisterBenchmark(medianBlurName(Size::one, 10, 0).c_str(), benchMedianBlur,
                                       Size::one, 10, 0),
          0.5);
    if (timedOnly) {
        for (const std::string& picture : fullHdNames) {
            for (int threads : {1, 0}) {
                for (bool openCv : {true, false}) {
                    timed(benchmark::RegisterBenchmark(
                              clusteringName(picture, openCv, threads).c_str(), benchClustering,
                              picture, openCv, threads),
                          0.5);
                }
            }
        }
        for (FullHdCall call : {FullHdCall::map, FullHdCall::colourSelf}) {
            for (int threads : {1, 0}) {
                timed(benchmark::RegisterBenchmark(fullHdCallName(call, threads).c_str(),
                                                   benchFullHdCall, call, threads),
                      1.0);
            }
        }
    }
    for (PrecisionMap map : precisionMaps) {
        for (bool holes : {false, true}) {
            for (int radius : {10, 30}) {
                timed(benchmark::RegisterBenchmark(precisionName(map, holes, radius).c_str(),
                                                   benchPrecision, map, holes, radius),
                      2.0);
            }
        }
    }
    if (timedOnly) {
        for (int threads : {1, 0}) {
            for (bool prepared : {false, true}) {
                timed(benchmark::RegisterBenchmark(manyMapsName(prepared, threads).c_str(),
                                                   benchManyMaps, prepared, threads),
                      0.5);
            }
        }
    }
}

// ---- The ratios, printed after the table.

// Collects ns_px_ch and the memory counters of every run while the console
// table is printed, then prints the ratios that compare the calls.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            for (const char* counter : {"ns_px_ch", "peak_MiB", "in_MiB", "differ", "ratio",
                                        "levels_MiB", "values_MiB"}) {
                const auto found = run.counters.find(counter);
                if (found != run.counters.end()) {
                    values_[name + "#" + counter] = found->second.value;
                }
            }
            names_.push_back(name);
            milliseconds_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printRatios();
        std::fputs(ratios_.c_str(), stdout);
        std::fflush(stdout);
    }

    // Writes the runs as a Markdown table, followed by the ratios.
    bool writeMarkdown(const std::string& path) const {
        std::ofstream out(path);
        out << "| Benchmark | ms per call | ns per pixel and channel | peak MiB | values unlike "
               "the filter's |\n"
            << "|---|---:|---:|---:|---:|\n";
        for (const std::string& name : names_) {
            out << "| " << name << " | " << fixed(milliseconds_.at(name), 1) << " | "
                << fixed(value(name).value_or(0.0), 1) << " | ";
            if (const std::optional<double> peak = value(name, "peak_MiB")) {
                out << fixed(*peak, 1);
            }
            out << " | ";
            if (const std::optional<double> differ = value(name, "differ")) {
                out << fixed(*differ, 0);
            }
            out << " |\n";
        }
        out << "\n```text" << ratios_ << "```\n";
        return out.good();
    }

private:
    std::optional<double> value(const std::string& name, const char* counter = "ns_px_ch") const {
        const auto found = values_.find(name + "#" + counter);
        if (found == values_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    // One line: what is compared, the ratio, and the target it is held to
    // (atLeast: the ratio must reach it, else stay at or below it).
    struct Target {
        double bound;
        bool atLeast;

        bool metBy(double ratio) const { return atLeast ? ratio >= bound : ratio <= bound; }
        const char* relation() const { return atLeast ? ">=" : "<="; }
    };

    // Appends one formatted line to the ratios.
    template <typename... Args>
    void say(const char* format, Args... args) {
        char text[256];
        std::snprintf(text, sizeof text, format, args...);
        ratios_ += text;
    }

    void line(const std::string& what, std::optional<double> ratio, std::optional<Target> target) {
        if (!ratio) {
            return;
        }
        if (!target) {
            say("  %-58s %7.2f\n", what.c_str(), *ratio);
            return;
        }
        say("  %-58s %7.2f   (target %s %.2f: %s)\n", what.c_str(), *ratio, target->relation(),
            target->bound, target->metBy(*ratio) ? "met" : "MISSED");
    }

    std::optional<double> milliseconds(const std::string& name) const {
        const auto found = milliseconds_.find(name);
        if (found == milliseconds_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    static std::string fixed(double x, int decimals) {
        std::ostringstream text;
        text.setf(std::ios::fixed);
        text.precision(decimals);
        text << x;
        return text.str();
    }

    static std::optional<double> quotient(std::optional<double> a, std::optional<double> b) {
        if (!a || !b || *b <= 0.0) {
            return std::nullopt;
        }
        return *a / *b;
    }

    static std::optional<double> times(std::optional<double> ratio, double factor) {
        return ratio ? std::optional<double>(*ratio * factor) : std::nullopt;
    }

    // The constant-time path costs the same at every radius: within 1.3
    // times cv::medianBlur at radius 10, twice at radius 40.
    static std::optional<Target> medianBlurTarget(int radius) {
        if (radius == 10) {
            return Target{1.3, false};
        }
        if (radius == 40) {
            return Target{2.0, false};
        }
        return std::nullopt;
    }

    // 0.8 x T up to 8 threads and 0.65 x T on all cores (0.6 and 0.5 x T
    // for "off", whose calls are short enough for the memory bus to be
    // shared).
    static std::optional<Target> speedUpTarget(const CallKind& kind, int threads) {
        const bool unweighted = std::string(kind.name) == "off-gray";
        if (threads == 0) {
            return Target{unweighted ? 0.5 : 0.65, true};
        }
        if (threads == 8 && unweighted) {
            return Target{0.6, true};
        }
        return threads <= 8 ? std::optional<Target>(Target{0.8, true}) : std::nullopt;
    }

    void printRatios() {
        const Target atLeast3{3.0, true};
        const Target atLeast8{8.0, true};
        say("\nRatios (from ns_px_ch of this run; %d cores):\n", coreCount());
        ratios_ += " brute-force peer time / filter time, one thread, 1 MP:\n";
        for (const CallKind& kind : callKinds) {
            for (int radius : {10, 30}) {
                line(std::string(kind.name) + ", radius " + std::to_string(radius),
                     quotient(value(bruteForceName(kind, radius)),
                              value(filterName(kind, Size::one, radius, 1))),
                     radius == 10 ? atLeast3 : atLeast8);
            }
        }
        ratios_ += " filter time / cv::medianBlur time, \"off\" with a gray guide, one thread:\n";
        for (int radius : radii) {
            line("off-gray, 1MP, radius " + std::to_string(radius),
                 quotient(value(filterName(callKinds[3], Size::one, radius, 1)),
                          value(medianBlurName(Size::one, radius, 1))),
                 medianBlurTarget(radius));
        }
        ratios_ += " radius 40 time / radius 10 time, one thread, 1 MP:\n";
        for (const CallKind& kind : callKinds) {
            line(kind.name,
                 quotient(value(filterName(kind, Size::one, 40, 1)),
                          value(filterName(kind, Size::one, 10, 1))),
                 Target{std::string(kind.name) == "off-gray" ? 1.2 : 4.5, false});
        }
        line("brute-force peer, colour-gray (for comparison)",
             quotient(value(bruteForceName(callKinds[2], 40)),
                      value(bruteForceName(callKinds[2], 10))),
             std::nullopt);
        ratios_ += " 4 MP time / 1 MP time (4x the pixels), radius 10, one thread:\n";
        for (const CallKind& kind : callKinds) {
            line(kind.name,
                 times(quotient(value(filterName(kind, Size::four, 10, 1)),
                                value(filterName(kind, Size::one, 10, 1))),
                       4.0),
                 Target{4.4, false});
        }
        ratios_ += " speed-up / T (one-thread time / T-thread time / T), radius 10, 1 MP:\n";
        for (const CallKind& kind : callKinds) {
            for (int threads : threadCounts) {
                const int t = effectiveThreads(threads);
                line(std::string(kind.name) + ", T = " + std::to_string(t),
                     times(quotient(value(filterName(kind, Size::one, 10, 1)),
                                    value(filterName(kind, Size::one, 10, threads))),
                           1.0 / t),
                     speedUpTarget(kind, threads));
            }
        }
        ratios_ += " 16 maps, plain calls time / prepared guide time, radius 10, 1 MP:\n";
        for (int threads : {1, 0}) {
            line("threads " + threadsName(threads),
                 quotient(value(manyMapsName(false, threads)), value(manyMapsName(true, threads))),
                 std::nullopt);
        }
        ratios_ += " colour clustering at 1920 x 1080, cv::kmeans time / clustering time:\n";
        for (const std::string& picture : fullHdNames) {
            for (int threads : {1, 0}) {
                line(picture + ", threads " + threadsName(threads),
                     quotient(milliseconds(clusteringName(picture, true, threads)),
                              milliseconds(clusteringName(picture, false, threads))),
                     picture == "astronaut" ? std::optional<Target>(Target{10.0, true})
                                            : std::nullopt);
            }
        }
        ratios_ += " colour clustering of astronaut at 1920 x 1080, milliseconds:\n";
        line("one thread", milliseconds(clusteringName("astronaut", false, 1)),
             Target{20.0, false});
        line("all threads", milliseconds(clusteringName("astronaut", false, 0)),
             Target{6.0, false});
        ratios_ += " colour-guided calls of astronaut at 1920 x 1080, milliseconds:\n";
        for (int threads : {1, 0}) {
            line("its gray map, threads " + threadsName(threads),
                 milliseconds(fullHdCallName(FullHdCall::map, threads)),
                 Target{threads == 1 ? 250.0 : 20.0, false});
        }
        for (int threads : {1, 0}) {
            line("its colour picture guided by itself, threads " + threadsName(threads),
                 milliseconds(fullHdCallName(FullHdCall::colourSelf, threads)), std::nullopt);
        }
        ratios_ +=
            " precision \"values\" / \"levels\", calls in turns, colour guide, one thread:\n";
        for (PrecisionMap map : precisionMaps) {
            for (bool holes : {false, true}) {
                for (int radius : {10, 30}) {
                    const std::string name = precisionName(map, holes, radius);
                    const std::string what = std::string(velmane_bench::precisionMapName(map)) +
                                             (holes ? " with holes" : "") + ", radius " +
                                             std::to_string(radius);
                    line(what + ", time", value(name, "ratio"),
                         Target{radius == 10 ? 1.5 : 2.0, false});
                    line(what + ", peak memory",
                         quotient(value(name, "values_MiB"), value(name, "levels_MiB")),
                         Target{1.5, false});
                }
            }
        }
        ratios_ += " peak memory / (2 x input + output + 8 MiB per thread), radius 10, 1 MP:\n";
        for (const CallKind& kind : callKinds) {
            for (int threads : {1, 2, 4, 8, 0}) {
                const std::string name = filterName(kind, Size::one, 10, threads);
                const std::optional<double> peak = value(name, "peak_MiB");
                const std::optional<double> input = value(name, "in_MiB");
                if (peak && input) {
                    const int t = effectiveThreads(threads);
                    line(std::string(kind.name) + ", T = " + std::to_string(t),
                         *peak / (3.0 * *input + 8.0 * t), Target{1.0, false});
                }
            }
        }
    }

    std::map<std::string, double> values_;
    std::map<std::string, double> milliseconds_;
    std::vector<std::string> names_;
    std::string ratios_;
};

// The memory pass's reporter: for every run, one line "name TAB counter TAB
// value" per memory counter, on the standard output that the benchmark
// process reads.
class MemoryPassReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            for (const auto& [counter, value] : run.counters) {
                if (isMemoryCounter(counter)) {
                    std::printf("%s\t%s\t%.17g\n", run.run_name.function_name.c_str(),
                                counter.c_str(), value.value);
                }
            }
        }
        std::fflush(stdout);
    }

private:
    static bool isMemoryCounter(const std::string& counter) {
        return counter == "peak_MiB" || counter == "in_MiB" || counter == "levels_MiB" ||
               counter == "values_MiB";
    }
};

// Reads the memory pass's lines into passedMemory.
void readPassedMemory(std::FILE* lines) {
    char line[512];
    while (std::fgets(line, sizeof line, lines) != nullptr) {
        std::istringstream fields(line);
        std::string name;
        std::string counter;
        double value = 0.0;
        if (std::getline(fields, name, '\t') && std::getline(fields, counter, '\t') &&
            fields >> value) {
            passedMemory[name][counter] = value;
        }
    }
}

// Runs the memory pass: this binary again, as a child process with
// --memory-pass and the benchmark filter of this run (filters), its output
// read into passedMemory. The arguments go to the child as they are, never
// through a shell. Without the pass the memory figures are left out.
void runMemoryPass(const std::vector<std::string>& filters) {
    std::vector<std::string> arguments = {"velmane-bench", "--memory-pass"};
    arguments.insert(arguments.end(), filters.begin(), filters.end());
    std::vector<char*> childArgv;
    for (std::string& argument : arguments) {
        childArgv.push_back(argument.data());
    }
    childArgv.push_back(nullptr);
    int ends[2];
    if (pipe(ends) != 0) {
        std::fprintf(stderr, "velmane-bench: no memory pass (no pipe)\n");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    pid_t child = 0;
    const int failed =
        posix_spawn(&child, "/proc/self/exe", &actions, nullptr, childArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed != 0) {
        close(ends[0]);
        std::fprintf(stderr, "velmane-bench: no memory pass (%s)\n", std::strerror(failed));
        return;
    }
    std::FILE* lines = fdopen(ends[0], "r");
    if (lines != nullptr) {
        readPassedMemory(lines);
        std::fclose(lines);
    } else {
        close(ends[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "velmane-bench: the memory pass failed; its figures may be missing\n");
    }
}

// Takes the flag out of the arguments; returns whether it was there.
bool takeFlag(int& argc, char** argv, const std::string& flag) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (flag == argv[i]) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return found;
}

// The arguments that select benchmarks (--benchmark_filter=...).
std::vector<std::string> filterArguments(int argc, char** argv) {
    std::vector<std::string> filters;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_filter", 0) == 0) {
            filters.emplace_back(argv[i]);
        }
    }
    return filters;
}

// Takes --markdown=PATH out of the arguments; returns PATH or an empty text.
std::string takeMarkdownPath(int& argc, char** argv) {
    const std::string flag = "--markdown=";
    std::string path;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(flag, 0) == 0) {
            path = argument.substr(flag.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return path;
}

}  // namespace

// Options: Google Benchmark's own, and --markdown=PATH to write the results
// as a Markdown table to PATH as well (--memory-pass is the child's own).
int main(int argc, char** argv) {
    memoryPass = takeFlag(argc, argv, "--memory-pass");
    if (memoryPass) {
        keepLargeBlocksVisible();
    }
    const std::vector<std::string> filters = filterArguments(argc, argv);
    benchmark::Initialize(&argc, argv);
    const std::string markdown = takeMarkdownPath(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const std::string path = findPicture();
    const cv::Mat picture = path.empty() ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr,
                     "velmane-bench: no sample picture found; set VELMANE_DATA to a folder "
                     "holding coffee.png, or run from the repository root\n");
        return 1;
    }
    pictures = std::make_unique<const Pictures>(picture);
    registerAll();
    if (memoryPass) {
        MemoryPassReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }
    benchmark::AddCustomContext("picture", path);
    benchmark::AddCustomContext("cores", std::to_string(coreCount()));
    loadFullHdPictures();
    runMemoryPass(filters);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!markdown.empty() && !reporter.writeMarkdown(markdown)) {
        std::fprintf(stderr, "velmane-bench: cannot write %s\n", markdown.c_str());
        return 1;
    }
    return 0;
}
