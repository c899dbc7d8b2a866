// Thread counts and radii far beyond what a picture can use: every call
// gives the result of one thread and of the largest useful radius, bit for
// bit, without overflowing what it derives from them.
#include "reference_core.hpp"
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
#else
constexpr bool underThreadSanitizer = false;
#endif

using velmane::FilterOptions;
using velmane_test::identical;
using velmane_test::loadPicture;
using velmane_test::toUnitFloat;

cv::Mat grayOf(const cv::Mat& picture) {
    cv::Mat result;
    cv::cvtColor(picture, result, cv::COLOR_BGR2GRAY);
    return result;
}

// One call of each path whose work is cut by the thread count: 8-bit and
// float bands of the weighted core, the float and 16-bit quantization in
// stripes, the colour index map, the counting path of 8-bit, 16-bit and
// float input, the value median, a prepared guide and the level-map call.
struct PathCall {
    const char* name;
    std::function<cv::Mat(const FilterOptions&)> run;
};

std::vector<PathCall> pathCalls(const cv::Mat& picture) {
    const cv::Mat unit = toUnitFloat(picture);
    const cv::Mat gray = grayOf(picture);
    const cv::Mat grayUnit = toUnitFloat(gray);
    cv::Mat levels;
    gray.convertTo(levels, CV_32S);
    cv::Mat deep;
    picture.convertTo(deep, CV_16U, 257.0, 3.0);
    const auto prepared = std::make_shared<const velmane::PreparedGuide>(
        velmane::prepareGuide(picture, 25.5f, "iv1"));
    const auto guided = [](cv::Mat I, cv::Mat F, std::string kind) {
        return [I, F, kind](const FilterOptions& options) {
            return velmane::guidedMedianFilter(I, F, 25.5f, kind, cv::Mat(), options);
        };
    };
    return {
        {"8-bit colour by itself", guided(picture, picture, "exp")},
        {"float colour, colour guide", guided(unit, picture, "jac")},
        {"float gray, gray guide", guided(grayUnit, gray, "exp")},
        {"8-bit colour, off", guided(picture, gray, "off")},
        {"float colour, off", guided(unit, picture, "off")},
        {"16-bit colour, gray guide", guided(deep, gray, "iv2")},
        {"16-bit colour, off", guided(deep, gray, "off")},
        {"float colour, values",
         [unit, picture](FilterOptions options) {
             options.precision = velmane::Precision::values;
             return velmane::guidedMedianFilter(unit, picture, 25.5f, "iv2", cv::Mat(), options);
         }},
        {"prepared guide",
         [unit, prepared](const FilterOptions& options) {
             return velmane::guidedMedianFilter(unit, *prepared, cv::Mat(), options);
         }},
        {"level map",
         [levels, prepared](const FilterOptions& options) {
             return velmane::filterLevels(levels, prepared->indices, prepared->weights,
                                          prepared->nF, cv::Mat(), options);
         }},
    };
}

// Counts whose multiples by 2 and 4 leave an int, and the largest one.
TEST(ThreadCountClamp, HugeCountsOnEveryPathGiveTheResultOfOneThread) {
    const cv::Mat picture = loadPicture("coffee.png")(cv::Rect(150, 100, 90, 70)).clone();
    for (const PathCall& call : pathCalls(picture)) {
        FilterOptions options;
        options.radius = 4;
        const cv::Mat one = call.run(options);
        for (const int threads : {1 << 29, 1 << 30, INT_MAX}) {
            options.threads = threads;
            EXPECT_TRUE(identical(call.run(options), one)) << call.name << ", threads " << threads;
        }
    }
}

// A guide prepared on any number of threads is the one prepared on one:
// its index map, cluster count and weights, bit for bit.
TEST(ThreadCountClamp, PreparedGuidesAreTheSameForEveryThreadCount) {
    const cv::Mat picture = loadPicture("astronaut.png")(cv::Rect(60, 40, 200, 150)).clone();
    for (const cv::Mat& guide : {picture, grayOf(picture)}) {
        const velmane::PreparedGuide one = velmane::prepareGuide(guide, 25.5f, "exp");
        for (const int threads : {0, 2, 7, INT_MAX}) {
            FilterOptions options;
            options.threads = threads;
            const velmane::PreparedGuide shared =
                velmane::prepareGuide(guide, 25.5f, "exp", options);
            EXPECT_EQ(shared.nF, one.nF) << "threads " << threads;
            EXPECT_TRUE(identical(shared.indices, one.indices)) << "threads " << threads;
            EXPECT_TRUE(velmane_test::sameTable(shared.weights, one.weights))
                << "threads " << threads;
        }
    }
    FilterOptions negative;
    negative.threads = -1;
    EXPECT_EQ(
        velmane_test::rejection([&] { velmane::prepareGuide(picture, 25.5f, "exp", negative); }),
        "threads must be 0 (one per core) or more, got -1");
}

// The occupied cells of a colour guide marked on any number of threads are
// those its pixels fall into, counted here pixel by pixel: guides of fewer
// rows than stripes, of one colour, and of random colours everywhere.
TEST(ColourGrid, OccupiedCellsAreTheSameForEveryThreadCount) {
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto randomGuide = [&](int rows, int cols) {
        cv::Mat guide(rows, cols, CV_8UC3);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols * 3; ++x) {
                guide.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(byte(rng));
            }
        }
        return guide;
    };
    const std::vector<cv::Mat> guides = {randomGuide(1, 300), randomGuide(3, 40),
                                         cv::Mat(50, 20, CV_8UC3, cv::Scalar(7, 200, 255)),
                                         randomGuide(400, 300)};
    for (const cv::Mat& guide : guides) {
        velmane::OccupiedCells expected(64 * 64 * 64, 0);
        for (int y = 0; y < guide.rows; ++y) {
            for (int x = 0; x < guide.cols; ++x) {
                const cv::Vec3b pixel = guide.at<cv::Vec3b>(y, x);
                expected[(pixel[0] / 4) * 4096 + (pixel[1] / 4) * 64 + pixel[2] / 4] = 1;
            }
        }
        for (const int threads : {1, 2, 7, 64}) {
            EXPECT_TRUE(velmane::detail::cellsOf(guide, threads) == expected)
                << guide.rows << " x " << guide.cols << ", threads " << threads;
        }
    }
}

// The bands the threads take cover every column of every map once, in
// order, map after map; each is at most the widest allowed, and all but a
// map's last are whole groups of columns. One thread takes the widest
// bands; with more, the last bands, taken while the other threads run out
// of work, are single groups.
TEST(Bands, NarrowingBandsCoverEveryColumnOnceInWholeGroups) {
    struct Case {
        int maps;
        int cols;
        int threads;
        int align;
        int maxWidth;
    };
    const Case cases[] = {{1, 1, 8, 4, 512},     {2, 7, 3, 4, 512},      {3, 1200, 8, 4, 512},
                          {3, 1200, 15, 4, 512}, {1, 1920, 1, 4, 512},   {3, 1200, 15, 4, 1200},
                          {1, 1920, 15, 4, 6},   {4, 100000, 15, 8, 512}};
    for (const Case& c : cases) {
        const std::vector<velmane::detail::Band> bands =
            velmane::detail::narrowingBands(c.maps, c.cols, c.threads, c.align, c.maxWidth);
        const std::string name = std::to_string(c.maps) + " x " + std::to_string(c.cols) +
                                 ", threads " + std::to_string(c.threads);
        const int widest = std::max(c.maxWidth / c.align * c.align, c.align);
        int map = 0;
        int x = 0;
        for (const velmane::detail::Band& band : bands) {
            ASSERT_EQ(band.map, map) << name;
            ASSERT_EQ(band.first, x) << name;
            const int width = band.last - band.first;
            ASSERT_GT(width, 0) << name;
            EXPECT_LE(width, widest) << name;
            if (band.last < c.cols) {
                EXPECT_EQ(width % c.align, 0) << name;
                if (c.threads == 1) {
                    EXPECT_EQ(width, widest) << name;
                }
                x = band.last;
            } else {
                ++map;
                x = 0;
            }
        }
        EXPECT_EQ(map, c.maps) << name;
        if (c.threads > 1 && std::int64_t(c.maps) * c.cols >= 8LL * c.threads * c.align) {
            ASSERT_GE(bands.size(), static_cast<std::size_t>(c.threads)) << name;
            for (std::size_t i = bands.size() - c.threads; i < bands.size(); ++i) {
                EXPECT_LE(bands[i].last - bands[i].first, c.align) << name;
            }
        }
    }
}

// Threads that join a shared piece of work after its items are all taken
// make no state for it: here the caller takes items that are done at once
// up to the last one, which takes a while, so that helpers arrive with
// nothing left. Every thread that made a state ran an item, and each item
// ran once.
TEST(WorkerPool, HelpersThatFindNoItemLeftMakeNoState) {
    constexpr int items = 8;
    std::mutex lock;
    int states = 0;
    std::set<std::thread::id> runners;
    std::vector<int> runs(items, 0);
    velmane::detail::shareItems(
        items, items,
        [&] {
            const std::lock_guard<std::mutex> guard(lock);
            ++states;
            return 0;
        },
        [&](int item, int&) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                runners.insert(std::this_thread::get_id());
                ++runs[item];
            }
            if (item == items - 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    EXPECT_EQ(states, static_cast<int>(runners.size()));
    EXPECT_EQ(runs, std::vector<int>(items, 1));
}

// The pool's threads take none of the signals a program handles for the
// whole process (a terminal's interrupt, a termination request), so such a
// signal reaches the program's own threads, which may hold it back around a
// critical step; the signals of faults stay open on every thread.
TEST(WorkerPool, HelpersLeaveTheProgramsSignalsToItsOwnThreads) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one core: no thread besides the caller's is started";
    }
    struct Masks {
        bool interrupt;
        bool termination;
        bool fault;
    };
    std::mutex lock;
    std::vector<Masks> helpers;
    const std::thread::id caller = std::this_thread::get_id();
    velmane::detail::shareItems(
        16, 4, [] { return 0; },
        [&](int, int&) {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            if (std::this_thread::get_id() != caller) {
                const std::lock_guard<std::mutex> guard(lock);
                helpers.push_back({sigismember(&mask, SIGINT) == 1,
                                   sigismember(&mask, SIGTERM) == 1,
                                   sigismember(&mask, SIGSEGV) == 1});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    ASSERT_FALSE(helpers.empty()) << "no helper joined 16 items of 10 ms";
    for (const Masks& masks : helpers) {
        EXPECT_TRUE(masks.interrupt);
        EXPECT_TRUE(masks.termination);
        EXPECT_FALSE(masks.fault);
    }
    sigset_t own;
    pthread_sigmask(SIG_BLOCK, nullptr, &own);
    EXPECT_EQ(sigismember(&own, SIGINT), 0) << "the caller's mask is its own";
}

// A child forked after the library's pool has started has none of its
// threads: its calls start threads of their own and give the same results.
TEST(WorkerPool, AForkedChildSharesItsWorkAmongThreadsOfItsOwn) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one core: no thread besides the caller's is started";
    }
    if (underThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a fork";
    }
    const cv::Mat picture = loadPicture("chelsea.png")(cv::Rect(0, 0, 240, 180)).clone();
    FilterOptions options;
    options.threads = 4;
    const cv::Mat before =
        velmane::guidedMedianFilter(picture, picture, 25.5f, "exp", cv::Mat(), options);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a child that hangs is ended, and the test fails
        const cv::Mat after =
            velmane::guidedMedianFilter(picture, picture, 25.5f, "exp", cv::Mat(), options);
        const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                         std::filesystem::directory_iterator());
        _exit(!identical(after, before) ? 1 : tasks < 2 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another result, 2: no thread of its own";
}

// A radius at or beyond the larger side is lowered to that side minus one:
// every window then holds the whole picture, as it did before, so the result
// is that of the larger radius, which the literal core gives unlowered.
TEST(RadiusClamp, RadiiBeyondThePictureGiveTheResultOfItsLargerSide) {
    const cv::Mat picture = loadPicture("coffee.png")(cv::Rect(40, 20, 37, 23)).clone();
    const int largerSide = std::max(picture.rows, picture.cols);
    for (const PathCall& call : pathCalls(picture)) {
        FilterOptions options;
        options.threads = 3;
        options.radius = largerSide - 1;
        const cv::Mat atTheSide = call.run(options);
        for (const int radius : {largerSide, 5 * largerSide, INT_MAX}) {
            options.radius = radius;
            EXPECT_TRUE(identical(call.run(options), atTheSide))
                << call.name << ", radius " << radius;
        }
    }
    const velmane::PreparedGuide prepared = velmane::prepareGuide(picture, 25.5f, "exp");
    cv::Mat levels;
    grayOf(picture).convertTo(levels, CV_32S);
    EXPECT_TRUE(
        identical(velmane::filterLevels(levels, prepared.indices, prepared.weights, prepared.nF,
                                        cv::Mat(), FilterOptions{INT_MAX, 2}),
                  velmane_test::referenceFilterLevels(levels, prepared.indices, prepared.weights,
                                                      prepared.nF, cv::Mat(), 3 * largerSide)));
}

// Windows of more than a million pixels: their rows are coded again when
// they leave instead of kept, as the literal core (which keeps nothing)
// shows they must be, bit for bit.
TEST(RadiusClamp, WindowsOfAMillionPixelsMatchTheLiteralCore) {
    std::mt19937 rng(8200);
    const int rows = 8200;
    const int cols = 140;
    const cv::Mat levels = velmane_test::randomImage(rng, rows, cols, CV_32SC1, 0, 255);
    const cv::Mat guide = velmane_test::randomImage(rng, rows, cols, CV_32SC1, 0, 5);
    const cv::Mat mask = velmane_test::randomMask(rng, rows, cols, 0.8);
    const velmane::WeightTable W =
        velmane_test::makeTable(6, [](int a, int b) { return 1.0f / (1.0f + std::abs(a - b)); });
    const int radius = 4000;
    EXPECT_TRUE(
        identical(velmane::filterLevels(levels, guide, W, 6, mask, FilterOptions{radius, 2}),
                  velmane_test::referenceFilterLevels(levels, guide, W, 6, mask, radius)));
}

// "off" ignores the guide, so its median is counted exactly for windows of
// every size: here windows of over 2^23 pixels, each the whole picture, all
// give the lowest level whose count at or below it reaches half the counted
// pixels.
TEST(RadiusClamp, OffCountsWindowsOfMillionsOfPixelsExactly) {
    std::mt19937 rng(2900);
    const int side = 2900;
    cv::Mat I = velmane_test::randomImage(rng, side, side, CV_8UC1, 0, 255);
    // Most pixels on two neighbouring levels, so that the median lies between
    // counts far beyond what a float holds exactly.
    I.rowRange(0, side / 2).setTo(100);
    I.rowRange(side / 2, side - 3).setTo(101);
    const cv::Mat mask = velmane_test::randomMask(rng, side, side, 0.9);
    std::vector<std::int64_t> counts(256, 0);
    std::int64_t total = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            if (mask.at<std::uint8_t>(y, x) != 0) {
                ++counts[I.at<std::uint8_t>(y, x)];
                ++total;
            }
        }
    }
    int median = 0;
    for (std::int64_t below = counts[0]; below < total - total / 2; below += counts[++median]) {
    }
    FilterOptions options;
    options.radius = INT_MAX;
    options.threads = 0;
    const cv::Mat guide(side, side, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat result = velmane::guidedMedianFilter(I, guide, 25.5f, "off", mask, options);
    EXPECT_EQ(cv::countNonZero(result != median), 0) << "median " << median;
}

}  // namespace
