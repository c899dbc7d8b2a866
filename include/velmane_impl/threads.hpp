// Work shared among threads: the thread count and radius a call's picture
// bounds, and items handed out one at a time to a pool of threads that
// includes the caller's, the first failure passed on.
#ifndef VELMANE_IMPL_THREADS_HPP_INCLUDED
#define VELMANE_IMPL_THREADS_HPP_INCLUDED

#include "velmane_impl/types.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace velmane {
namespace detail {

// The cores the calls share their work among: at least one, and never so
// many that a few multiples of the count could leave an int.
inline int coreCount() {
    static const int cores =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 1024U));
    return cores;
}

// A thread's least share of a picture when the count is left to the library
// (threads 0): the cheapest work, counting all-ones windows, takes about
// 10 ns a pixel, so such a share lasts far longer than waking a thread.
inline constexpr std::int64_t pixelsPerThread = std::int64_t(1) << 14;

// The one clamp of a thread count: a requested count (0: one per core, and
// no more than a picture of pixels pixels gives work for) bounded by the
// cores. Every count derived from a thread count is derived from this one,
// so it stays a small multiple of the cores.
inline int threadCount(int requested, std::int64_t pixels) {
    const int cores = coreCount();
    if (requested > 0) {
        return std::min(requested, cores);
    }
    return static_cast<int>(std::clamp<std::int64_t>(pixels / pixelsPerThread, 1, cores));
}

inline int threadCount(const FilterOptions& options) {
    return threadCount(options.threads, std::numeric_limits<std::int64_t>::max());
}

// A call's options with its work bounded by its picture of rows x cols: the
// thread count clamped as above, and a radius at or beyond the larger side
// lowered to that side minus one. Windows are clipped at the borders, so
// from every centre such a window already holds the whole picture, and the
// result is the same bit for bit; time and memory then depend on the
// picture alone.
inline FilterOptions boundedOptions(const FilterOptions& options, int rows, int cols) {
    FilterOptions bounded = options;
    bounded.threads = threadCount(options.threads, static_cast<std::int64_t>(rows) * cols);
    const int largestUsefulRadius = std::max(std::max(rows, cols) - 1, 0);
    bounded.radius = std::min(options.radius, largestUsefulRadius);
    return bounded;
}

// A check that a program may set on one of its threads for the calls it
// makes there (a language binding stopping a long call on a pending
// interrupt): shareItems runs it on the calling thread before each item
// that thread takes, and what it throws ends the call as a failure of the
// work would. Null, the default, checks nothing.
inline thread_local void (*interruptionCheck)() = nullptr;

// Runs work(item, state) for every item 0 to items - 1, spread over up to
// threads threads (the caller's among them), each with a state of its own
// made by makeState. The first exception thrown by any of them is passed on
// to the caller once all have stopped.
template <typename MakeState, typename Work>
void shareItems(int items, int threads, MakeState makeState, Work work) {
    std::atomic<int> nextItem{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    void (*const callerCheck)() = interruptionCheck;
    auto worker = [&](bool caller) {
        try {
            auto state = makeState();
            for (int item = nextItem++; item < items; item = nextItem++) {
                if (caller && callerCheck != nullptr) {
                    callerCheck();
                }
                work(item, state);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) {
                failure = std::current_exception();
            }
            nextItem = items;
        }
    };
    // A thread that cannot be started ends the starting: the work is then
    // shared among the threads already running and this one.
    const int helpers = std::min(threads, items) - 1;
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<std::size_t>(std::max(helpers, 0)));
        for (int t = 0; t < helpers; ++t) {
            pool.emplace_back(worker, false);
        }
    } catch (const std::system_error&) {
        // No more threads: go on with those running.
    } catch (const std::bad_alloc&) {
        // No room for another thread: go on with those running.
    }
    worker(true);
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_THREADS_HPP_INCLUDED
