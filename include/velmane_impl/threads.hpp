// Work shared among threads: the thread count and radius a call's picture
// bounds, and items handed out one at a time to a pool of threads that
// includes the caller's, the first failure passed on.
#ifndef VELMANE_IMPL_THREADS_HPP_INCLUDED
#define VELMANE_IMPL_THREADS_HPP_INCLUDED

#include "velmane_impl/types.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#endif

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

// A check that a program may set once, before its first call (a language
// binding stopping a long call on a pending interrupt): shareItems runs it
// on the calling thread before each item that thread takes, in every call,
// and what it throws ends the call as a failure of the work would; the
// check itself tells the calls it applies to from the others. Null, the
// default, checks nothing. (Not thread_local: a library loaded at run time
// keeps such variables in blocks that ThreadSanitizer sees reused.)
inline std::atomic<void (*)()> interruptionCheck{nullptr};

// ---- One pool of threads for the whole library.

// Work that any number of threads may join, each taking items until none is
// left; run() passes no exception on. The thread that posted the work runs
// it with caller true.
class SharedWork {
public:
    virtual void run(bool caller) noexcept = 0;

protected:
    SharedWork() = default;
    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;
    ~SharedWork() = default;
};

// Threads started once, on first need, and kept for every later stage and
// call of the process. A call posts its work for a number of helpers and
// works on it itself; helpers that are busy elsewhere, or come too late,
// leave it to the threads already on it, so a call never waits for a
// thread that has not started its work, and calls from several threads at
// once each finish even when the pool is busy. A forked child starts with
// an empty pool of its own, as only the forking thread goes on there.
class WorkerPool {
public:
    static WorkerPool& instance() {
        // Never destroyed: its threads wait on it until the process ends.
        static WorkerPool* const pool = new WorkerPool;
        return *pool;
    }

    // Runs work on the caller's thread and on up to helpers threads of the
    // pool; returns once every thread that joined it has left it.
    void share(SharedWork& work, int helpers) {
        if (helpers <= 0) {
            work.run(true);
            return;
        }
        Posting posting{&work, helpers, 0};
        {
            const std::lock_guard<std::mutex> guard(lock_);
            startThreads(helpers - idle_);
            postings_.push_back(&posting);
        }
        // As many wake-ups as helpers wanted: idle threads beyond them would
        // only wake to find the posting taken (a call on 8 threads after one
        // on 15, a stage of three channels), taking cores from those at work.
        for (int h = 0; h < helpers; ++h) {
            wake_.notify_one();
        }
        work.run(true);
        std::unique_lock<std::mutex> guard(lock_);
        // Helpers that have not joined by now find nothing left to do.
        postings_.erase(std::remove(postings_.begin(), postings_.end(), &posting), postings_.end());
        left_.wait(guard, [&] { return posting.active == 0; });
    }

private:
    struct Posting {
        SharedWork* work;
        int wanted;  // helpers that may still join
        int active;  // helpers on it now
    };

    WorkerPool() {
#if defined(__unix__) || defined(__APPLE__)
        pthread_atfork([] { instance().lock_.lock(); }, [] { instance().lock_.unlock(); },
                       [] { instance().restartInChild(); });
#endif
    }

    // Blocks, while it lives, the signals a program may handle for the whole
    // process: threads started meanwhile inherit the mask, so a program's
    // handler never runs on one of the pool's threads, and a program that
    // holds its signals back on its own thread around a critical step
    // (creating and registering a temporary file, say) is not interrupted by
    // one delivered to a helper. The signals of faults stay open, as a fault
    // with its signal blocked ends the process, and so do the profiling
    // timers', which sample every thread.
    class SignalsBlocked {
    public:
        SignalsBlocked() {
#if defined(__unix__) || defined(__APPLE__)
            sigset_t held;
            sigfillset(&held);
            for (const int kept :
                 {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPROF, SIGVTALRM}) {
                sigdelset(&held, kept);
            }
            pthread_sigmask(SIG_BLOCK, &held, &previous_);
#endif
        }
        ~SignalsBlocked() {
#if defined(__unix__) || defined(__APPLE__)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
#endif
        }
        SignalsBlocked(const SignalsBlocked&) = delete;
        SignalsBlocked& operator=(const SignalsBlocked&) = delete;

    private:
#if defined(__unix__) || defined(__APPLE__)
        sigset_t previous_{};
#endif
    };

    // Starts up to count more threads, at most one per core besides the
    // caller's; one that cannot be started ends the starting, and the work is
    // shared among the threads already running.
    void startThreads(int count) {
        const int room = std::min(count, coreCount() - 1 - threads_);
        const SignalsBlocked blocked;
        for (int t = 0; t < room; ++t) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                return;
            } catch (const std::bad_alloc&) {
                return;
            }
            ++threads_;
        }
    }

    void serve() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(guard, [this] { return !postings_.empty(); });
            --idle_;
            Posting* posting = postings_.front();
            if (--posting->wanted == 0) {
                postings_.erase(postings_.begin());
            }
            ++posting->active;
            guard.unlock();
            posting->work->run(false);
            guard.lock();
            if (--posting->active == 0) {
                left_.notify_all();
            }
        }
    }

    // In a forked child (lock_ held since the fork, by this thread alone)
    // none of the pool's threads exists, nor any other caller: the pool
    // starts over. The condition variables may record waiters that are gone,
    // so they are made anew in place.
    void restartInChild() {
        threads_ = 0;
        idle_ = 0;
        postings_.clear();
        new (&wake_) std::condition_variable();
        new (&left_) std::condition_variable();
        lock_.unlock();
    }

    std::mutex lock_;
    std::condition_variable wake_;    // helpers wait here for postings
    std::condition_variable left_;    // callers wait here for their helpers
    std::vector<Posting*> postings_;  // work that wants more helpers
    int threads_ = 0;                 // started
    int idle_ = 0;                    // waiting for work
};

// Runs work(item, state) for every item 0 to items - 1, spread over up to
// threads threads (the caller's among them, the others from the pool), each
// with a state of its own made by makeState. The first exception thrown by
// any of them is passed on to the caller once all have stopped.
template <typename MakeState, typename Work>
void shareItems(int items, int threads, MakeState makeState, Work work) {
    class Items final : public SharedWork {
    public:
        Items(int items, MakeState& makeState, Work& work)
            : items_(items), makeState_(makeState), work_(work) {}

        void run(bool caller) noexcept override {
            try {
                // A thread that comes when every item is taken makes no
                // state: states can be large (a weighted sweep's working
                // tables), and on a busy machine late helpers are common.
                int item = nextItem_++;
                if (item >= items_) {
                    return;
                }
                auto state = makeState_();
                for (; item < items_; item = nextItem_++) {
                    if (caller && callerCheck_ != nullptr) {
                        callerCheck_();
                    }
                    work_(item, state);
                }
            } catch (...) {
                const std::lock_guard<std::mutex> guard(failureLock_);
                if (!failure_) {
                    failure_ = std::current_exception();
                }
                nextItem_ = items_;
            }
        }

        void passOnFailure() const {
            if (failure_) {
                std::rethrow_exception(failure_);
            }
        }

    private:
        int items_;
        MakeState& makeState_;
        Work& work_;
        void (*const callerCheck_)() = interruptionCheck.load(std::memory_order_relaxed);
        std::atomic<int> nextItem_{0};
        std::mutex failureLock_;
        std::exception_ptr failure_;
    };
    Items shared(items, makeState, work);
    WorkerPool::instance().share(shared, std::min(threads, items) - 1);
    shared.passOnFailure();
}

// ---- Bands of columns, narrowing towards the end.

// Columns first to last - 1 of map map.
struct Band {
    int map;
    int first;
    int last;
};

// The bands of maps maps of cols columns each, in the order the threads
// take them: map after map, each band a quarter of one thread's share of
// the columns still left. The first bands are wide, so there are few; the
// last are narrow, so that bands of unequal cost even out and the threads
// run out of work within a narrow band of each other. Every band but a
// map's last is a multiple of align columns wide (the columns a sweep
// handles at once), at least one such group and at most maxWidth; one
// thread takes bands of maxWidth. The last bands are a single group: the
// time from the first thread without a band to the end of the last one is
// about the time of the narrowest band, and a group's windows are swept
// together, so a narrower band would cost as much.
inline std::vector<Band> narrowingBands(int maps, int cols, int threads, int align, int maxWidth) {
    const std::int64_t minWidth = align;
    const std::int64_t widest = std::max<std::int64_t>(maxWidth / align * align, minWidth);
    std::int64_t left = std::int64_t(maps) * cols;
    std::vector<Band> bands;
    for (int map = 0; map < maps; ++map) {
        for (std::int64_t x = 0; x < cols;) {
            const std::int64_t share = (left + 4 * std::int64_t(threads) - 1) / (4 * threads);
            const std::int64_t wanted =
                threads == 1 ? widest
                             : std::clamp((share + align - 1) / align * align, minWidth, widest);
            const std::int64_t width = std::min<std::int64_t>(wanted, cols - x);
            bands.push_back({map, static_cast<int>(x), static_cast<int>(x + width)});
            x += width;
            left -= width;
        }
    }
    return bands;
}

inline int widestBand(const std::vector<Band>& bands) {
    int widest = 0;
    for (const Band& band : bands) {
        widest = std::max(widest, band.last - band.first);
    }
    return widest;
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_THREADS_HPP_INCLUDED
