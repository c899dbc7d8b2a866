// Work shared among threads: items handed out one at a time to a pool of
// threads that includes the caller's, the first failure passed on.
#ifndef VELMANE_IMPL_THREADS_HPP_INCLUDED
#define VELMANE_IMPL_THREADS_HPP_INCLUDED

#include "velmane_impl/types.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace velmane {
namespace detail {

inline int threadCount(const FilterOptions& options) {
    if (options.threads > 0) {
        return options.threads;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Runs work(item, state) for every item 0 to items - 1, spread over up to
// threads threads (the caller's among them), each with a state of its own
// made by makeState. The first exception thrown by any of them is passed on
// to the caller once all have stopped.
template <typename MakeState, typename Work>
void shareItems(int items, int threads, MakeState makeState, Work work) {
    std::atomic<int> nextItem{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&]() {
        try {
            auto state = makeState();
            for (int item = nextItem++; item < items; item = nextItem++) {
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
            pool.emplace_back(worker);
        }
    } catch (const std::system_error&) {
        // No more threads: go on with those running.
    } catch (const std::bad_alloc&) {
        // No room for another thread: go on with those running.
    }
    worker();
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
