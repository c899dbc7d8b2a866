// Colour cell clustering: the k-means that groups the occupied cells of a
// colour guide's grid. The clusters are those of the installed OpenCV's
// cv::kmeans for K clusters with k-means++ seeding, one attempt and the
// criteria COUNT + EPS, 0, 1e4, from OpenCV's random state 0xFFFFFFFF. A
// faster clustering gives them bit for bit where it agrees with cv::kmeans
// (written against OpenCV 4.6.0): once per process, before its first use,
// both run on sample sets built to reach every branch of it, the fast one
// in each of its two forms of distances in turn, and it is used in the
// first form that agrees on all of them; otherwise cv::kmeans is called.
// The fast clustering draws from a random generator of its own, so no
// random state of the caller or of OpenCV is touched. What it computes:
//
// 1. Seeding. The first centre is sample (unsigned)rng % N; dist[i] is the
//    squared distance of sample i to it and sum0 its sum in double, in
//    sample order. Each further centre takes three trials: p = (double)rng *
//    sum0, ci the first index with p -= dist[ci] <= 0 (or N - 1), the
//    trial's distances t[i] = min(distance to sample ci, dist[i]) and their
//    sum s in sample order. The trial of the lowest s (the earlier on a tie)
//    gives the centre, and its t and s become dist and sum0.
// 2. One assignment: each sample to its nearest centre, the lower index on
//    a tie. 3. One centre update: the float sum of each cluster's samples in
//    sample order, times the float 1 / count.
//
// Squared distances are floats, formed as the installed cv::kmeans forms
// them, which the check finds: ((d0 * d0) + d1 * d1) + d2 * d2 with every
// product and sum rounded, or fma(d2, d2, fma(d1, d1, d0 * d0)) where
// OpenCV was compiled to fuse them (Debian's arm64 build). The passes over
// the samples run four samples per SSE2 or NEON register, share their
// blocks of samples among threads, and pass over the blocks that a centre
// provably cannot change (from the blocks' bounding boxes). The sums and
// the search for ci are formed from block sums, in another order than the
// sequential ones, so they only decide: a rigorous bound on the rounding
// error of both orders tells whether the comparison of the sequential
// values (s below the best sum, p at most 0) is certain, and where it is
// not, that sum or search is redone in sample order. The float values
// compared and returned are therefore those of the sequential computation,
// whatever the thread count.
#ifndef VELMANE_IMPL_CLUSTERING_HPP_INCLUDED
#define VELMANE_IMPL_CLUSTERING_HPP_INCLUDED

#include "velmane_impl/rounding.hpp"
#include "velmane_impl/threads.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__FMA__)
#include <immintrin.h>
#endif
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace velmane {
namespace detail {

// ---- Threads that share the passes over the samples.

// The threads of one clustering, taken from the library's pool for as long
// as it runs, so that each of its hundreds of short passes costs a wake-up
// (or less: helpers spin between close passes), not a thread start. The
// caller's thread works too; helpers join when the pool has them free, and
// a pass that finds none is done by the caller alone.
class PassTeam {
public:
    // Up to threads threads, the caller's among them.
    explicit PassTeam(int threads) : limit_(std::max(1, threads)) {}
    PassTeam(const PassTeam&) = delete;
    PassTeam& operator=(const PassTeam&) = delete;

    // Runs body(team) on the calling thread with a team of up to threads
    // threads, the others from the pool, and returns once every helper has
    // left; what body throws is passed on then.
    template <typename Body>
    static void together(int threads, Body body) {
        PassTeam team(threads);
        // The pool is named in full: it is the library's one whatever
        // namespace this header is compiled in.
        class Together final : public ::velmane::detail::SharedWork {
        public:
            Together(PassTeam& team, Body& body) : team_(team), body_(body) {}

            void run(bool caller) noexcept override {
                if (!caller) {
                    team_.help();
                    return;
                }
                try {
                    body_(team_);
                } catch (...) {
                    failure_ = std::current_exception();
                }
                team_.dismiss();
            }

            void passOnFailure() const {
                if (failure_) {
                    std::rethrow_exception(failure_);
                }
            }

        private:
            PassTeam& team_;
            Body& body_;
            std::exception_ptr failure_;
        };
        Together work(team, body);
        ::velmane::detail::WorkerPool::instance().share(work, team.limit_ - 1);
        work.passOnFailure();
    }

    // Runs work(item) for every item 0 to items - 1 (at most maxItems) on
    // up to threads threads and returns once all are done; the first
    // exception thrown by work is passed on then.
    template <typename Work>
    void run(int items, Work& work, int threads = std::numeric_limits<int>::max()) {
        if (items <= 0) {
            return;
        }
        threads = std::min({threads, limit_, items});
        if (threads <= 1 || joined_.load() == 0) {
            for (int item = 0; item < items; ++item) {
                work(item);
            }
            return;
        }
        call_ = [](void* context, int item) { (*static_cast<Work*>(context))(item); };
        context_ = &work;
        done_.store(0);
        // Only a hint: a helper that reads another pass's value at worst
        // leaves its items to the others, or tries to claim one and fails.
        wanted_.store(threads);
        generation_ = (generation_ + 1) & generationMask;
        // The pass's generation and size travel in the word the items are
        // claimed from: a helper that wakes late can only claim an item of
        // the pass it read, and only while that pass still runs.
        ticket_.store((generation_ << generationShift) |
                      (static_cast<std::uint64_t>(items) << itemsShift));
        wakeHelpers();
        workOn(generation_);
        for (int spin = 0; done_.load() < items; ++spin) {
            if (spin < spinsBeforeSleep) {
                relax();
            } else {
                std::this_thread::yield();
            }
        }
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
    }

    static constexpr int maxItems = (1 << 20) - 1;

private:
    static constexpr int generationShift = 40;
    static constexpr int itemsShift = 20;
    static constexpr std::uint64_t generationMask = (1u << 24) - 1;
    static constexpr std::uint64_t fieldMask = (1u << 20) - 1;

    static void relax() {
#if defined(__SSE2__)
        _mm_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }

    // Claims and runs items of the pass of this generation until none is
    // left.
    void workOn(std::uint64_t generation) {
        std::uint64_t ticket = ticket_.load();
        for (;;) {
            if ((ticket >> generationShift) != generation) {
                return;
            }
            const std::uint64_t items = (ticket >> itemsShift) & fieldMask;
            const std::uint64_t item = ticket & fieldMask;
            if (item >= items) {
                return;
            }
            if (ticket_.compare_exchange_weak(ticket, ticket + 1)) {
                runItem(static_cast<int>(item));
                ticket = ticket_.load();
            }
        }
    }

    void runItem(int item) noexcept {
        try {
            call_(context_, item);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock_);
            if (!failure_) {
                failure_ = std::current_exception();
            }
        }
        done_.fetch_add(1);
    }

    // A helper's part until the team is dismissed: waits for passes,
    // spinning a little, since passes follow each other closely, then
    // sleeping, so that idle helpers leave their cores to others (on a busy
    // machine, to the thread that runs the pass). A helper that joins late
    // takes the pass running then, if items of it are left.
    void help() {
        const int id = ++joined_;
        std::uint64_t seen = 0;
        for (;;) {
            for (int spin = 0; spin < spinsBeforeSleep && !news(seen); ++spin) {
                relax();
            }
            if (!news(seen)) {
                std::unique_lock<std::mutex> lock(sleepLock_);
                wake_.wait(lock, [&] { return news(seen); });
            }
            if (stop_.load()) {
                return;
            }
            seen = ticket_.load() >> generationShift;
            if (id < wanted_.load()) {
                workOn(seen);
            }
        }
    }

    // Sends the helpers back to the pool once no pass is left.
    void dismiss() {
        stop_.store(true);
        wakeHelpers();
    }

    bool news(std::uint64_t seen) const {
        return stop_.load() || (ticket_.load() >> generationShift) != seen;
    }

    // Wakes the sleeping helpers. Taking the lock orders the change before
    // any helper's check of it, so no wake-up is lost.
    void wakeHelpers() {
        { const std::lock_guard<std::mutex> lock(sleepLock_); }
        wake_.notify_all();
    }

    static constexpr int spinsBeforeSleep = 2000;

    int limit_;
    std::atomic<int> joined_{0};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<int> done_{0};
    std::atomic<int> wanted_{0};
    std::atomic<bool> stop_{false};
    std::uint64_t generation_ = 0;
    void (*call_)(void*, int) = nullptr;
    void* context_ = nullptr;
    std::exception_ptr failure_;
    std::mutex failureLock_;
    std::mutex sleepLock_;
    std::condition_variable wake_;
};

// ---- Four floats at a time.

// Four float lanes: SSE2 or 64-bit ARM's NEON registers where the compiler
// has them, else plain arrays. Every lane sees the same float operations,
// so a lane's result is that of the scalar computation.
#if defined(__SSE2__)
struct Quad {
    __m128 v;
};
struct QuadMask {
    __m128 v;
};
struct QuadIndex {
    __m128i v;
};
// Double sums of the lanes of quads, in two registers.
struct QuadSum {
    __m128d low = _mm_setzero_pd();
    __m128d high = _mm_setzero_pd();
};

inline Quad load(const float* p) {
    return {_mm_loadu_ps(p)};
}
inline void store(float* p, Quad a) {
    _mm_storeu_ps(p, a.v);
}
inline Quad broadcast(float a) {
    return {_mm_set1_ps(a)};
}
inline Quad operator+(Quad a, Quad b) {
    return {_mm_add_ps(a.v, b.v)};
}
inline Quad operator-(Quad a, Quad b) {
    return {_mm_sub_ps(a.v, b.v)};
}
// The rounded product: the empty asm keeps the compiler from fusing it with
// the add that follows, which it may do where FMA instructions are enabled
// and contraction is on.
inline Quad product(Quad a, Quad b) {
    __m128 p = _mm_mul_ps(a.v, b.v);
#if defined(__GNUC__)
    __asm__("" : "+x"(p));
#endif
    return {p};
}
// a * b + c rounded once: the FMA instruction where the compiler may use
// it, else std::fma lane by lane. Both are exact before the one rounding,
// so they give the same bits.
inline Quad multiplyAdd(Quad a, Quad b, Quad c) {
#if defined(__FMA__)
    return {_mm_fmadd_ps(a.v, b.v, c.v)};
#else
    alignas(16) float x[4];
    alignas(16) float y[4];
    alignas(16) float z[4];
    _mm_store_ps(x, a.v);
    _mm_store_ps(y, b.v);
    _mm_store_ps(z, c.v);
    for (int l = 0; l < 4; ++l) {
        z[l] = std::fma(x[l], y[l], z[l]);
    }
    return {_mm_load_ps(z)};
#endif
}
// a where a < b, else b: the lower one, as min(a, b) with a first.
inline Quad lower(Quad a, Quad b) {
    return {_mm_min_ps(a.v, b.v)};
}
inline Quad higher(Quad a, Quad b) {
    return {_mm_max_ps(a.v, b.v)};
}
inline QuadMask below(Quad a, Quad b) {
    return {_mm_cmplt_ps(a.v, b.v)};
}
inline QuadIndex indexes(int k) {
    return {_mm_set1_epi32(k)};
}
inline QuadIndex choose(QuadMask m, QuadIndex a, QuadIndex b) {
    const __m128i mask = _mm_castps_si128(m.v);
    return {_mm_or_si128(_mm_and_si128(mask, a.v), _mm_andnot_si128(mask, b.v))};
}
inline void store(int* p, QuadIndex a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v);
}
inline void add(QuadSum& sum, Quad a) {
    sum.low = _mm_add_pd(sum.low, _mm_cvtps_pd(a.v));
    sum.high = _mm_add_pd(sum.high, _mm_cvtps_pd(_mm_movehl_ps(a.v, a.v)));
}
inline double total(const QuadSum& sum) {
    const __m128d s = _mm_add_pd(sum.low, sum.high);
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}
inline float lane(Quad a, int i) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, a.v);
    return lanes[i];
}
inline float highest(Quad a) {
    __m128 m = _mm_max_ps(a.v, _mm_movehl_ps(a.v, a.v));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}
inline float lowest(Quad a) {
    __m128 m = _mm_min_ps(a.v, _mm_movehl_ps(a.v, a.v));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
struct Quad {
    float32x4_t v;
};
struct QuadMask {
    uint32x4_t v;
};
struct QuadIndex {
    int32x4_t v;
};
// Double sums of the lanes of quads, in two registers.
struct QuadSum {
    float64x2_t low = vdupq_n_f64(0.0);
    float64x2_t high = vdupq_n_f64(0.0);
};

inline Quad load(const float* p) {
    return {vld1q_f32(p)};
}
inline void store(float* p, Quad a) {
    vst1q_f32(p, a.v);
}
inline Quad broadcast(float a) {
    return {vdupq_n_f32(a)};
}
inline Quad operator+(Quad a, Quad b) {
    return {vaddq_f32(a.v, b.v)};
}
inline Quad operator-(Quad a, Quad b) {
    return {vsubq_f32(a.v, b.v)};
}
// The rounded product: the empty asm keeps the compiler from fusing it with
// the add that follows, which it does where contraction is on (GCC's
// default).
inline Quad product(Quad a, Quad b) {
    float32x4_t p = vmulq_f32(a.v, b.v);
    __asm__("" : "+w"(p));
    return {p};
}
// a * b + c rounded once, as std::fma.
inline Quad multiplyAdd(Quad a, Quad b, Quad c) {
    return {vfmaq_f32(c.v, a.v, b.v)};
}
// a where a < b, else b, as the SSE2 form (NEON's own minimum orders +0
// and -0 its own way).
inline Quad lower(Quad a, Quad b) {
    return {vbslq_f32(vcltq_f32(a.v, b.v), a.v, b.v)};
}
inline Quad higher(Quad a, Quad b) {
    return {vbslq_f32(vcgtq_f32(a.v, b.v), a.v, b.v)};
}
inline QuadMask below(Quad a, Quad b) {
    return {vcltq_f32(a.v, b.v)};
}
inline QuadIndex indexes(int k) {
    return {vdupq_n_s32(k)};
}
inline QuadIndex choose(QuadMask m, QuadIndex a, QuadIndex b) {
    return {vbslq_s32(m.v, a.v, b.v)};
}
inline void store(int* p, QuadIndex a) {
    vst1q_s32(p, a.v);
}
inline void add(QuadSum& sum, Quad a) {
    sum.low = vaddq_f64(sum.low, vcvt_f64_f32(vget_low_f32(a.v)));
    sum.high = vaddq_f64(sum.high, vcvt_high_f64_f32(a.v));
}
inline double total(const QuadSum& sum) {
    const float64x2_t s = vaddq_f64(sum.low, sum.high);
    return vgetq_lane_f64(s, 0) + vgetq_lane_f64(s, 1);
}
inline float lane(Quad a, int i) {
    alignas(16) float lanes[4];
    vst1q_f32(lanes, a.v);
    return lanes[i];
}
// The largest and the smallest lane (of finite values: which zero of two
// is taken changes no square nor comparison made of it).
inline float highest(Quad a) {
    return vmaxvq_f32(a.v);
}
inline float lowest(Quad a) {
    return vminvq_f32(a.v);
}
#else
struct Quad {
    std::array<float, 4> v;
};
struct QuadMask {
    std::array<bool, 4> v;
};
struct QuadIndex {
    std::array<int, 4> v;
};
struct QuadSum {
    std::array<double, 4> v{};
};

template <typename F>
inline Quad lanewise(Quad a, Quad b, F f) {
    Quad r;
    for (int i = 0; i < 4; ++i) {
        r.v[i] = f(a.v[i], b.v[i]);
    }
    return r;
}
inline Quad load(const float* p) {
    return {{p[0], p[1], p[2], p[3]}};
}
inline void store(float* p, Quad a) {
    std::copy(a.v.begin(), a.v.end(), p);
}
inline Quad broadcast(float a) {
    return {{a, a, a, a}};
}
inline Quad operator+(Quad a, Quad b) {
    return lanewise(a, b, [](float x, float y) { return x + y; });
}
inline Quad operator-(Quad a, Quad b) {
    return lanewise(a, b, [](float x, float y) { return x - y; });
}
// The rounded product: the empty asm keeps the compiler from fusing it with
// the add that follows.
inline Quad product(Quad a, Quad b) {
    return lanewise(a, b, [](float x, float y) {
        float p = x * y;
#if defined(__GNUC__)
        __asm__("" : "+m"(p));
#endif
        return p;
    });
}
// a * b + c rounded once.
inline Quad multiplyAdd(Quad a, Quad b, Quad c) {
    Quad r;
    for (int i = 0; i < 4; ++i) {
        r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    }
    return r;
}
inline Quad lower(Quad a, Quad b) {
    return lanewise(a, b, [](float x, float y) { return x < y ? x : y; });
}
inline Quad higher(Quad a, Quad b) {
    return lanewise(a, b, [](float x, float y) { return x > y ? x : y; });
}
inline QuadMask below(Quad a, Quad b) {
    QuadMask m;
    for (int i = 0; i < 4; ++i) {
        m.v[i] = a.v[i] < b.v[i];
    }
    return m;
}
inline QuadIndex indexes(int k) {
    return {{k, k, k, k}};
}
inline QuadIndex choose(QuadMask m, QuadIndex a, QuadIndex b) {
    QuadIndex r;
    for (int i = 0; i < 4; ++i) {
        r.v[i] = m.v[i] ? a.v[i] : b.v[i];
    }
    return r;
}
inline void store(int* p, QuadIndex a) {
    std::copy(a.v.begin(), a.v.end(), p);
}
inline void add(QuadSum& sum, Quad a) {
    for (int i = 0; i < 4; ++i) {
        sum.v[i] += a.v[i];
    }
}
inline double total(const QuadSum& sum) {
    return (sum.v[0] + sum.v[1]) + (sum.v[2] + sum.v[3]);
}
inline float lane(Quad a, int i) {
    return a.v[i];
}
inline float highest(Quad a) {
    return std::max(std::max(a.v[0], a.v[1]), std::max(a.v[2], a.v[3]));
}
inline float lowest(Quad a) {
    return std::min(std::min(a.v[0], a.v[1]), std::min(a.v[2], a.v[3]));
}
#endif

// The two ways a k-means forms its float squared distances: each product
// and sum rounded, or each further square fused into the sum so far by a
// multiply-add, as a compiler that contracts a * b + c forms the sum of
// squares.
enum class DistanceForm { rounded, fused };

// Squared distances in float: ((d0 * d0) + d1 * d1) + d2 * d2 with every
// product rounded, or fma(d2, d2, fma(d1, d1, d0 * d0)). (A leading
// 0 + d0 * d0 would change neither: the square is +0 or above.)
template <DistanceForm form>
inline Quad squaredDistance(Quad a0, Quad a1, Quad a2, Quad b0, Quad b1, Quad b2) {
    const Quad d0 = a0 - b0;
    const Quad d1 = a1 - b1;
    const Quad d2 = a2 - b2;
    if constexpr (form == DistanceForm::fused) {
        return multiplyAdd(d2, d2, multiplyAdd(d1, d1, product(d0, d0)));
    } else {
        return (product(d0, d0) + product(d1, d1)) + product(d2, d2);
    }
}

// ---- Samples in blocks.

// Samples are handled in blocks of this many (a multiple of 4). Every
// block keeps its bounding box, and the seeding keeps each block's distance
// sum and largest distance, so whole blocks that a centre cannot change are
// passed over.
inline constexpr int clusterBlock = 64;
// Blocks per item of a pass shared among threads.
inline constexpr int blocksPerItem = 8;

// The bounding boxes of consecutive spans of samples.
struct Boxes {
    std::array<std::vector<float>, 3> low;
    std::array<std::vector<float>, 3> high;

    // span is a multiple of 4.
    Boxes(const std::array<std::vector<float>, 3>& c, int span) {
        const std::size_t n = c[0].size() / static_cast<std::size_t>(span);
        for (int j = 0; j < 3; ++j) {
            low[j].resize(n);
            high[j].resize(n);
            for (std::size_t b = 0; b < n; ++b) {
                const float* first = c[j].data() + b * static_cast<std::size_t>(span);
                Quad lo = load(first);
                Quad hi = lo;
                for (int i = 4; i < span; i += 4) {
                    lo = lower(lo, load(first + i));
                    hi = higher(hi, load(first + i));
                }
                low[j][b] = lowest(lo);
                high[j][b] = highest(hi);
            }
        }
    }
};

// Samples in three coordinate arrays, padded with copies of the last sample
// to whole groups of blocks, and the boxes of the blocks and groups.
struct SampleColumns {
    int count = 0;
    int padded = 0;
    std::array<std::vector<float>, 3> c;
    Boxes blockBoxes;
    Boxes groupBoxes;

    // The samples in their order, or in the given one.
    explicit SampleColumns(const cv::Mat& samples, const std::vector<int>& order = {})
        : count(samples.rows),
          padded((samples.rows + groupSamples - 1) / groupSamples * groupSamples),
          c(columns(samples, order, padded)),
          blockBoxes(c, clusterBlock),
          groupBoxes(c, groupSamples) {}

    int blocks() const { return padded / clusterBlock; }
    int groups() const { return padded / groupSamples; }
    Quad at(int j, int i) const { return load(&c[j][i]); }

    static constexpr int groupSamples = clusterBlock * blocksPerItem;

private:
    static std::array<std::vector<float>, 3> columns(const cv::Mat& samples,
                                                     const std::vector<int>& order, int padded) {
        std::array<std::vector<float>, 3> c;
        for (int j = 0; j < 3; ++j) {
            c[j].resize(static_cast<std::size_t>(padded));
        }
        for (int i = 0; i < padded; ++i) {
            const int r = std::min(i, samples.rows - 1);
            const float* row = samples.ptr<float>(order.empty() ? r : order[r]);
            for (int j = 0; j < 3; ++j) {
                c[j][i] = row[j];
            }
        }
        return c;
    }
};

// Four points, one per lane.
struct QuadPoints {
    std::array<Quad, 3> p;
};

inline QuadPoints samplePoints(const SampleColumns& x, const std::array<int, 4>& index) {
    QuadPoints q;
    for (int j = 0; j < 3; ++j) {
        alignas(16) float v[4];
        for (int l = 0; l < 4; ++l) {
            v[l] = x.c[j][index[l]];
        }
        q.p[j] = load(v);
    }
    return q;
}

// Bounds of the float squared distance from each lane's point to any
// sample in box b: the nearest and the farthest corner distances. Float
// rounding is monotonic (in both forms, a correctly rounded function of the
// gaps' magnitudes that never falls as they grow), so the same float
// operations on the gaps to the box bound those on each sample's own
// differences.
template <DistanceForm form, typename Gap>
inline Quad boxBound(const Boxes& boxes, int b, const QuadPoints& q, Gap gap) {
    std::array<Quad, 3> g;
    for (int j = 0; j < 3; ++j) {
        g[j] = gap(broadcast(boxes.low[j][b]), broadcast(boxes.high[j][b]), q.p[j]);
    }
    const Quad zero = broadcast(0.0f);
    return squaredDistance<form>(g[0], g[1], g[2], zero, zero, zero);
}

template <DistanceForm form>
inline Quad nearestBound(const Boxes& boxes, int b, const QuadPoints& q) {
    return boxBound<form>(boxes, b, q, [](Quad lo, Quad hi, Quad p) {
        return higher(higher(lo - p, p - hi), broadcast(0.0f));
    });
}

template <DistanceForm form>
inline Quad farthestBound(const Boxes& boxes, int b, const QuadPoints& q) {
    return boxBound<form>(boxes, b, q,
                          [](Quad lo, Quad hi, Quad p) { return higher(p - lo, hi - p); });
}

// ---- Deciding the sequential sums and searches from block sums.

// The sums bounded here have at most twice a sample count of terms. The
// bound is named in full where it is used, so that a copy of this file in
// another namespace (the tests make one) uses the same.
static_assert(2 * static_cast<std::int64_t>(std::numeric_limits<int>::max()) <=
                  ::velmane::detail::maxOrderedTerms,
              "sumOrderBound must hold for every sum of the seeding");

// A sequential sum, known exactly or within an interval.
struct SumInfo {
    double value = 0.0;
    double low = 0.0;
    double high = 0.0;
    bool exact = false;
};

inline SumInfo exactSum(double value) {
    return SumInfo{value, value, value, true};
}

// The interval of the sequential sum of count terms whose block sums are
// given, from those added in an order of their own.
inline SumInfo blockSumInfo(const std::vector<double>& blockSums, int count) {
    std::array<double, 4> partial{};
    const std::size_t n = blockSums.size();
    std::size_t b = 0;
    for (; b + 4 <= n; b += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            partial[k] += blockSums[b + k];
        }
    }
    for (; b < n; ++b) {
        partial[0] += blockSums[b];
    }
    const double approx = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    const double bound = ::velmane::detail::sumOrderBound(count, approx);
    return SumInfo{approx, approx - bound, approx + bound, false};
}

// The running sums of the block sums: prefix[b] is the sum of blocks 0 to
// b - 1 in block order. They never fall, as sums of non-negative terms.
inline void blockPrefix(const std::vector<double>& blockSums, std::vector<double>& prefix) {
    prefix.resize(blockSums.size() + 1);
    double sum = 0.0;
    prefix[0] = 0.0;
    for (std::size_t b = 0; b < blockSums.size(); ++b) {
        sum += blockSums[b];
        prefix[b + 1] = sum;
    }
}

// ---- The seeding.

// Blocks computed in a pass of the seeding per thread it takes (see
// Seeding::passThreads).
inline constexpr int seedBlocksPerThread = 1024;

// How often the seeding could not decide from its bounds and redid a sum
// or a search in sample order.
struct SampleOrderWork {
    std::int64_t sums = 0;
    std::int64_t searches = 0;
};

// The k-means++ seeding. dist is kept as a stored array plus the centre
// chosen last, not yet applied to it: the pass of the next round applies it
// block by block before the block's trials, so every round is one pass.
template <DistanceForm form>
class Seeding {
public:
    Seeding(const SampleColumns& x, PassTeam& team)
        : x_(x),
          team_(team),
          count_(x.count),
          blocks_(x.blocks()),
          stored_(static_cast<std::size_t>(x.padded)),
          storedMax_(static_cast<std::size_t>(blocks_)),
          sum_(static_cast<std::size_t>(blocks_)),
          max_(static_cast<std::size_t>(blocks_)),
          itemComputed_(static_cast<std::size_t>(items()), 0) {
        for (int j = 0; j < 3; ++j) {
            trialSum_[j].resize(static_cast<std::size_t>(blocks_));
            trialMax_[j].resize(static_cast<std::size_t>(blocks_));
        }
    }

    // The indices of the K samples chosen as centres, in order.
    std::vector<int> centres(int K) {
        cv::RNG rng(0xFFFFFFFF);
        std::vector<int> chosen;
        chosen.reserve(static_cast<std::size_t>(K));
        chosen.push_back(
            static_cast<int>(static_cast<unsigned>(rng) % static_cast<unsigned>(count_)));
        firstPass(chosen[0]);
        std::vector<double> prefix;
        for (int k = 1; k < K; ++k) {
            blockPrefix(sum_, prefix);
            for (int j = 0; j < 3; ++j) {
                const double r = static_cast<double>(rng);
                candidate_[j] = search(prefix, r);
            }
            trialPass();
            chosen.push_back(candidate_[keptTrial()]);
        }
        return chosen;
    }

    const SampleOrderWork& sampleOrderWork() const { return sampleOrder_; }

private:
    // dist of the first centre, its block sums and largest values.
    void firstPass(int centre) {
        auto work = [&](int item) {
            const QuadPoints q = samplePoints(x_, {centre, centre, centre, centre});
            forBlocks(item, [&](int b) {
                QuadSum sum;
                Quad top = broadcast(0.0f);
                for (int i = b * clusterBlock; i < (b + 1) * clusterBlock; i += 4) {
                    Quad d = squaredDistance<form>(x_.at(0, i), x_.at(1, i), x_.at(2, i), q.p[0],
                                                   q.p[1], q.p[2]);
                    d = paddingCleared(d, i);
                    store(&stored_[i], d);
                    add(sum, d);
                    top = higher(top, d);
                }
                sum_[b] = total(sum);
                max_[b] = highest(top);
                storedMax_[b] = max_[b];
            });
        };
        team_.run(items(), work, std::max(1, blocks_ / seedBlocksPerThread));
        pending_ = -1;
        info_ = blockSumInfo(sum_, count_);
    }

    // The padding's distances are 0, so that it adds nothing to any sum.
    Quad paddingCleared(Quad d, int i) const {
        if (i + 4 <= count_) {
            return d;
        }
        alignas(16) float v[4];
        for (int l = 0; l < 4; ++l) {
            v[l] = i + l < count_ ? lane(d, l) : 0.0f;
        }
        return load(v);
    }

    int items() const { return (blocks_ + blocksPerItem - 1) / blocksPerItem; }

    // Threads for the next pass, from the blocks the last one computed:
    // starting or waking a thread costs tens of microseconds on a busy
    // machine, so a thread is only worth it for a share of about a million
    // float operations (the first rounds of the whole grid, not of a photo's
    // 30,000 cells). Most blocks are passed over after the first rounds.
    int passThreads() const { return std::max(1, computed_ / seedBlocksPerThread); }

    template <typename F>
    void forBlocks(int item, F f) const {
        const int last = std::min(blocks_, (item + 1) * blocksPerItem);
        for (int b = item * blocksPerItem; b < last; ++b) {
            f(b);
        }
    }

    // One round's pass: the pending centre applied to the stored dist, then
    // each trial's block sums and largest values of t = min(distance to
    // the trial centre, dist). A block the centre's nearest corner distance
    // cannot lower is passed over: there t equals dist.
    void trialPass() {
        auto work = [&](int item) {
            const QuadPoints q = samplePoints(
                x_, {candidate_[0], candidate_[1], candidate_[2], std::max(pending_, 0)});
            if (groupUnchanged(item, q)) {
                forBlocks(item, [&](int b) {
                    storedMax_[b] = max_[b];
                    for (int j = 0; j < 3; ++j) {
                        trialSum_[j][b] = sum_[b];
                        trialMax_[j][b] = max_[b];
                    }
                });
                itemComputed_[item] = 0;
                return;
            }
            int computed = 0;
            forBlocks(item, [&](int b) {
                const Quad near = nearestBound<form>(x_.blockBoxes, b, q);
                if (pending_ >= 0 && lane(near, 3) < storedMax_[b]) {
                    applyPending(b, q);
                }
                storedMax_[b] = max_[b];
                for (int j = 0; j < 3; ++j) {
                    if (lane(near, j) >= max_[b]) {
                        trialSum_[j][b] = sum_[b];
                        trialMax_[j][b] = max_[b];
                    } else {
                        trialBlock(b, q, j);
                        ++computed;
                    }
                }
            });
            itemComputed_[item] = computed;
        };
        team_.run(items(), work, passThreads());
        for (int j = 0; j < 3; ++j) {
            trialInfo_[j] = blockSumInfo(trialSum_[j], count_);
        }
        computed_ = std::accumulate(itemComputed_.begin(), itemComputed_.end(), 0);
    }

    // Whether no sample of the group (an item) can come nearer to the
    // pending centre than its stored dist, nor to a trial centre than its
    // current dist.
    bool groupUnchanged(int item, const QuadPoints& q) const {
        float stored = 0.0f;
        float current = 0.0f;
        forBlocks(item, [&](int b) {
            stored = std::max(stored, storedMax_[b]);
            current = std::max(current, max_[b]);
        });
        const Quad near = nearestBound<form>(x_.groupBoxes, item, q);
        return (pending_ < 0 || lane(near, 3) >= stored) && lane(near, 0) >= current &&
               lane(near, 1) >= current && lane(near, 2) >= current;
    }

    void applyPending(int b, const QuadPoints& q) {
        const Quad p0 = broadcast(lane(q.p[0], 3));
        const Quad p1 = broadcast(lane(q.p[1], 3));
        const Quad p2 = broadcast(lane(q.p[2], 3));
        for (int i = b * clusterBlock; i < (b + 1) * clusterBlock; i += 4) {
            const Quad d = squaredDistance<form>(x_.at(0, i), x_.at(1, i), x_.at(2, i), p0, p1, p2);
            store(&stored_[i], lower(d, load(&stored_[i])));
        }
    }

    void trialBlock(int b, const QuadPoints& q, int j) {
        const Quad p0 = broadcast(lane(q.p[0], j));
        const Quad p1 = broadcast(lane(q.p[1], j));
        const Quad p2 = broadcast(lane(q.p[2], j));
        // Two sums and two maxima, so that the additions of one quad need
        // not wait for those of the last.
        QuadSum sumA;
        QuadSum sumB;
        Quad topA = broadcast(0.0f);
        Quad topB = topA;
        for (int i = b * clusterBlock; i < (b + 1) * clusterBlock; i += 8) {
            const Quad tA =
                lower(squaredDistance<form>(x_.at(0, i), x_.at(1, i), x_.at(2, i), p0, p1, p2),
                      load(&stored_[i]));
            const Quad tB = lower(squaredDistance<form>(x_.at(0, i + 4), x_.at(1, i + 4),
                                                        x_.at(2, i + 4), p0, p1, p2),
                                  load(&stored_[i + 4]));
            add(sumA, tA);
            add(sumB, tB);
            topA = higher(topA, tA);
            topB = higher(topB, tB);
        }
        trialSum_[j][b] = total(sumA) + total(sumB);
        trialMax_[j][b] = highest(higher(topA, topB));
    }

    // The current dist of block b's samples, the pending centre applied.
    void currentBlock(int b, float* out) const {
        const int begin = b * clusterBlock;
        if (pending_ < 0) {
            std::copy(stored_.begin() + begin, stored_.begin() + begin + clusterBlock, out);
            return;
        }
        const QuadPoints q = samplePoints(x_, {pending_, pending_, pending_, pending_});
        for (int i = 0; i < clusterBlock; i += 4) {
            const int s = begin + i;
            const Quad d = squaredDistance<form>(x_.at(0, s), x_.at(1, s), x_.at(2, s), q.p[0],
                                                 q.p[1], q.p[2]);
            store(out + i, lower(d, load(&stored_[s])));
        }
    }

    // The sequential sum of the current dist, or with trial >= 0 of that
    // trial's t: every term in sample order.
    double sequentialSum(int trial) const {
        alignas(16) float dist[clusterBlock];
        double sum = 0.0;
        QuadPoints q{};
        if (trial >= 0) {
            const int c = candidate_[trial];
            q = samplePoints(x_, {c, c, c, c});
        }
        for (int b = 0; b < blocks_; ++b) {
            currentBlock(b, dist);
            const int begin = b * clusterBlock;
            if (trial >= 0) {
                for (int i = 0; i < clusterBlock; i += 4) {
                    const int s = begin + i;
                    const Quad d = squaredDistance<form>(x_.at(0, s), x_.at(1, s), x_.at(2, s),
                                                         q.p[0], q.p[1], q.p[2]);
                    store(dist + i, lower(d, load(dist + i)));
                }
            }
            const int end = std::min(clusterBlock, count_ - begin);
            for (int i = 0; i < end; ++i) {
                sum += dist[i];
            }
        }
        return sum;
    }

    // sum0 exactly, as the sequential seeding holds it.
    void makeExact() {
        if (!info_.exact) {
            info_ = exactSum(sequentialSum(-1));
            ++sampleOrder_.sums;
        }
    }

    void makeTrialExact(int j) {
        if (!trialInfo_[j].exact) {
            trialInfo_[j] = exactSum(sequentialSum(j));
            ++sampleOrder_.sums;
        }
    }

    // The search for a trial centre in sample order: p = r * sum0, then
    // p -= dist[ci] for ci = 0, 1, ..., stopping where p <= 0, at N - 1 at
    // the latest.
    int sequentialSearch(double r) {
        ++sampleOrder_.searches;
        makeExact();
        alignas(16) float dist[clusterBlock];
        double p = r * info_.value;
        for (int b = 0; b < blocks_; ++b) {
            currentBlock(b, dist);
            const int begin = b * clusterBlock;
            for (int i = 0; i < clusterBlock; ++i) {
                if (begin + i >= count_ - 1) {
                    return count_ - 1;
                }
                p -= dist[i];
                if (p <= 0) {
                    return begin + i;
                }
            }
        }
        return count_ - 1;
    }

    // The same search decided from the running block sums. At index i the
    // sequential p is p0 - (dist[0] + ... + dist[i]) up to the rounding of
    // both sums; an index is passed where p is certainly above 0 and taken
    // where it is certainly at most 0. Anything else is searched in sample
    // order.
    int search(const std::vector<double>& prefix, double r) {
        // p0 = fl(r * sum0) lies between the rounded products of sum0's
        // bounds, rounding being monotonic.
        const double p0Low = r * info_.low;
        const double p0High = r * info_.high;
        const double bound = ::velmane::detail::sumOrderBound(2 * count_, p0High + prefix.back());
        // The first block whose end is not certainly passed (prefix never
        // falls, so neither does the test).
        const auto open = std::partition_point(prefix.begin() + 1, prefix.end(),
                                               [&](double sum) { return p0Low - sum > bound; });
        const int first = static_cast<int>(open - prefix.begin()) - 1;
        alignas(16) float dist[clusterBlock];
        double sum = first < blocks_ ? prefix[first] : 0.0;
        for (int b = first; b < blocks_; ++b) {
            currentBlock(b, dist);
            const int begin = b * clusterBlock;
            for (int i = 0; i < clusterBlock; ++i) {
                if (begin + i >= count_ - 1) {
                    return count_ - 1;
                }
                sum += dist[i];
                if (p0Low - sum > bound) {
                    continue;
                }
                if (p0High - sum < -bound) {
                    return begin + i;
                }
                return sequentialSearch(r);
            }
        }
        return count_ - 1;
    }

    // Is trial a's sequential sum below trial b's? Decided from the
    // intervals where they do not overlap, else from both sums in order.
    bool trialBelow(int a, int b) {
        if (trialInfo_[a].high < trialInfo_[b].low) {
            return true;
        }
        if (trialInfo_[a].low >= trialInfo_[b].high) {
            return false;
        }
        makeTrialExact(a);
        makeTrialExact(b);
        return trialInfo_[a].value < trialInfo_[b].value;
    }

    // The trial kept (the lowest sum, the first on a tie); its t becomes
    // dist, applied to the stored array by the next pass.
    int keptTrial() {
        int best = 0;
        for (int j = 1; j < 3; ++j) {
            if (trialBelow(j, best)) {
                best = j;
            }
        }
        std::swap(sum_, trialSum_[best]);
        std::swap(max_, trialMax_[best]);
        info_ = trialInfo_[best];
        pending_ = candidate_[best];
        return best;
    }

    const SampleColumns& x_;
    PassTeam& team_;
    int count_;
    int blocks_;
    std::vector<float> stored_;
    std::vector<float> storedMax_;
    // Block sums and largest values of the current dist, and its sum.
    std::vector<double> sum_;
    std::vector<float> max_;
    SumInfo info_;
    int pending_ = -1;
    std::array<int, 3> candidate_{};
    std::array<std::vector<double>, 3> trialSum_;
    std::array<std::vector<float>, 3> trialMax_;
    std::array<SumInfo, 3> trialInfo_;
    std::vector<int> itemComputed_;
    // The first trial pass computes about every block for each trial.
    int computed_ = 3 * blocks_;
    SampleOrderWork sampleOrder_;
};

// ---- Assignment and centre update.

// The seeded centres' coordinates, padded to whole quads with copies of
// the last.
struct CentreColumns {
    int count = 0;
    std::array<std::vector<float>, 3> c;

    CentreColumns(const cv::Mat& samples, const std::vector<int>& seeds)
        : count(static_cast<int>(seeds.size())) {
        const int padded = (count + 3) / 4 * 4;
        for (int j = 0; j < 3; ++j) {
            c[j].resize(static_cast<std::size_t>(padded));
            for (int k = 0; k < padded; ++k) {
                c[j][k] = samples.ptr<float>(seeds[std::min(k, count - 1)])[j];
            }
        }
    }
    QuadPoints quad(int k) const {
        return QuadPoints{{load(&c[0][k]), load(&c[1][k]), load(&c[2][k])}};
    }
};

// The samples in an order where consecutive ones lie close together: by
// the cell of a 16 x 16 x 16 division of their bounding box, in sample
// order within a cell. The assignment's blocks then have small boxes.
inline std::vector<int> compactOrder(const cv::Mat& samples) {
    const int n = samples.rows;
    std::array<float, 3> low{};
    std::array<float, 3> high{};
    for (int j = 0; j < 3; ++j) {
        low[j] = high[j] = samples.ptr<float>(0)[j];
    }
    for (int i = 1; i < n; ++i) {
        const float* row = samples.ptr<float>(i);
        for (int j = 0; j < 3; ++j) {
            low[j] = std::min(low[j], row[j]);
            high[j] = std::max(high[j], row[j]);
        }
    }
    constexpr int side = 16;
    std::array<double, 3> scale{};
    for (int j = 0; j < 3; ++j) {
        const double extent = static_cast<double>(high[j]) - low[j];
        scale[j] = extent > 0 ? side / extent : 0.0;
    }
    std::vector<int> key(static_cast<std::size_t>(n));
    std::vector<int> start(side * side * side + 1, 0);
    for (int i = 0; i < n; ++i) {
        const float* row = samples.ptr<float>(i);
        int k = 0;
        for (int j = 0; j < 3; ++j) {
            const double position = (static_cast<double>(row[j]) - low[j]) * scale[j];
            k = k * side + std::min(side - 1, static_cast<int>(position));
        }
        key[i] = k;
        ++start[k + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        order[start[key[i]]++] = i;
    }
    return order;
}

// Labels of block b's samples: the nearest centre, the lower index on a
// tie. Centres whose nearest corner distance exceeds another centre's
// farthest one are strictly farther from every sample of the block and are
// left out.
template <DistanceForm form>
inline void assignBlock(const SampleColumns& x, int b, const CentreColumns& centres,
                        std::vector<float>& nearest, std::vector<int>& nearby, int* labels) {
    const int K = centres.count;
    nearest.resize(centres.c[0].size());
    float closestFar = std::numeric_limits<float>::infinity();
    for (int k = 0; k < K; k += 4) {
        const QuadPoints q = centres.quad(k);
        store(&nearest[k], nearestBound<form>(x.blockBoxes, b, q));
        // Lanes past K repeat the last centre, so all four count.
        closestFar = std::min(closestFar, lowest(farthestBound<form>(x.blockBoxes, b, q)));
    }
    nearby.clear();
    for (int k = 0; k < K; ++k) {
        if (nearest[k] <= closestFar) {
            nearby.push_back(k);
        }
    }
    for (int i = b * clusterBlock; i < (b + 1) * clusterBlock; i += 8) {
        const Quad a0 = x.at(0, i);
        const Quad a1 = x.at(1, i);
        const Quad a2 = x.at(2, i);
        const Quad b0 = x.at(0, i + 4);
        const Quad b1 = x.at(1, i + 4);
        const Quad b2 = x.at(2, i + 4);
        Quad bestA = broadcast(std::numeric_limits<float>::infinity());
        Quad bestB = bestA;
        QuadIndex labelA = indexes(0);
        QuadIndex labelB = labelA;
        for (const int k : nearby) {
            const Quad q0 = broadcast(centres.c[0][k]);
            const Quad q1 = broadcast(centres.c[1][k]);
            const Quad q2 = broadcast(centres.c[2][k]);
            const QuadIndex index = indexes(k);
            const Quad dA = squaredDistance<form>(a0, a1, a2, q0, q1, q2);
            const Quad dB = squaredDistance<form>(b0, b1, b2, q0, q1, q2);
            // Strictly nearer only: an equal distance keeps the lower index.
            labelA = choose(below(dA, bestA), index, labelA);
            labelB = choose(below(dB, bestB), index, labelB);
            bestA = lower(dA, bestA);
            bestB = lower(dB, bestB);
        }
        store(labels + i, labelA);
        store(labels + i + 4, labelB);
    }
}

inline constexpr int assignBlocksPerThread = 256;

// Labels (count x 1, CV_32S) of the nearest seeded centre, and the centres
// (K x 3, CV_32F) as the float means of their clusters in sample order.
// Returns false if a cluster is left empty, which only a centre drawn twice
// can cause.
template <DistanceForm form>
inline bool assignAndUpdate(const cv::Mat& samples, const std::vector<int>& seeds, PassTeam& team,
                            cv::Mat& labels, cv::Mat& centres) {
    const int K = static_cast<int>(seeds.size());
    const std::vector<int> order = compactOrder(samples);
    const SampleColumns x(samples, order);
    const CentreColumns seeded(samples, seeds);
    const int blocks = x.blocks();
    std::vector<int> compactLabels(static_cast<std::size_t>(x.padded));
    auto assign = [&](int item) {
        std::vector<float> nearest;
        std::vector<int> nearby;
        const int last = std::min(blocks, (item + 1) * blocksPerItem);
        for (int b = item * blocksPerItem; b < last; ++b) {
            assignBlock<form>(x, b, seeded, nearest, nearby, compactLabels.data());
        }
    };
    // A thread per 256 blocks: for fewer, starting and waking it costs
    // more than it saves.
    team.run((blocks + blocksPerItem - 1) / blocksPerItem, assign,
             std::max(1, blocks / assignBlocksPerThread));
    labels.create(x.count, 1, CV_32S);
    int* label = labels.ptr<int>(0);
    for (int i = 0; i < x.count; ++i) {
        label[order[i]] = compactLabels[i];
    }

    cv::Mat sums = cv::Mat::zeros(K, 3, CV_32F);
    std::vector<int> members(static_cast<std::size_t>(K), 0);
    for (int i = 0; i < x.count; ++i) {
        const int k = label[i];
        const float* sample = samples.ptr<float>(i);
        float* sum = sums.ptr<float>(k);
        for (int c = 0; c < 3; ++c) {
            sum[c] += sample[c];
        }
        ++members[k];
    }
    for (int k = 0; k < K; ++k) {
        if (members[k] == 0) {
            return false;
        }
        const float scale = 1.0f / static_cast<float>(members[k]);
        float* sum = sums.ptr<float>(k);
        for (int c = 0; c < 3; ++c) {
            sum[c] *= scale;
        }
    }
    centres = sums;
    return true;
}

// Sets OpenCV's random state of this thread to that of a fresh process for
// as long as it lives, then puts the caller's state back, also when an
// exception passes.
class FreshRandomState {
public:
    FreshRandomState() : saved_(cv::theRNG().state) { cv::theRNG().state = 0xFFFFFFFF; }
    ~FreshRandomState() { cv::theRNG().state = saved_; }
    FreshRandomState(const FreshRandomState&) = delete;
    FreshRandomState& operator=(const FreshRandomState&) = delete;

private:
    std::uint64_t saved_;
};

// cv::kmeans itself with the clustering's arguments, from a fresh random
// state.
inline void openCvKmeans(const cv::Mat& samples, int K, cv::Mat& labels, cv::Mat& centres) {
    FreshRandomState freshRandomState;
    // The criteria (count 0 or epsilon 10000, one attempt, k-means++ seeding)
    // are kept exactly: the clusters, and results at ties, depend on them.
    cv::kmeans(samples, K, labels,
               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 0, 10000.0), 1,
               cv::KMEANS_PP_CENTERS, centres);
}

// More samples than the reproduction's counts can hold (far more than the
// 262,144 cells of a colour grid).
inline constexpr int maxReproducedSamples = 1 << 28;
static_assert(maxReproducedSamples / SampleColumns::groupSamples <= PassTeam::maxItems,
              "a pass over the most samples has too many items");

// Samples the reproduction handles: finite, and small enough that no
// squared distance nor sum of them overflows.
inline bool reproducibleSamples(const cv::Mat& samples, int K) {
    if (samples.type() != CV_32F || samples.cols != 3 || samples.rows < 1 || K < 1 ||
        K > samples.rows || samples.rows > maxReproducedSamples) {
        return false;
    }
    constexpr float limit = 0x1p40f;
    for (int i = 0; i < samples.rows; ++i) {
        const float* row = samples.ptr<float>(i);
        for (int c = 0; c < 3; ++c) {
            if (!(std::fabs(row[c]) <= limit)) {
                return false;
            }
        }
    }
    return true;
}

// The fast clustering with its distances in the given form, or nothing when
// a cluster would be empty; the seeding's work in sample order is added to
// work when it is given.
template <DistanceForm form>
inline bool reproducedKmeansIn(const cv::Mat& samples, int K, int threads, cv::Mat& labels,
                               cv::Mat& centres, SampleOrderWork* work) {
    const SampleColumns x(samples);
    // No more threads than items of a pass, nor than the busiest pass asks
    // for: helpers that no pass wants would only be woken and sent back.
    const int items = (x.blocks() + blocksPerItem - 1) / blocksPerItem;
    const int wanted =
        std::max(1, x.blocks() / std::min(seedBlocksPerThread, assignBlocksPerThread));
    bool clustered = false;
    PassTeam::together(std::max(1, std::min({threads, items, wanted})), [&](PassTeam& team) {
        Seeding<form> seeding(x, team);
        const std::vector<int> seeds = seeding.centres(K);
        if (work != nullptr) {
            work->sums += seeding.sampleOrderWork().sums;
            work->searches += seeding.sampleOrderWork().searches;
        }
        clustered = assignAndUpdate<form>(samples, seeds, team, labels, centres);
    });
    return clustered;
}

inline bool reproducedKmeans(const cv::Mat& samples, int K, int threads, cv::Mat& labels,
                             cv::Mat& centres, DistanceForm form, SampleOrderWork* work = nullptr) {
    return form == DistanceForm::fused
               ? reproducedKmeansIn<DistanceForm::fused>(samples, K, threads, labels, centres, work)
               : reproducedKmeansIn<DistanceForm::rounded>(samples, K, threads, labels, centres,
                                                           work);
}

// ---- The check of the fast clustering against cv::kmeans.

// A sample set of the check and its cluster count.
struct CheckSet {
    cv::Mat samples;
    int K = 0;
};

// The numbers the check's sets are made from: a generator of its own
// (xorshift), so that the sets are the same with every library.
class CheckNumbers {
public:
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>(state_ >> 32);
    }
    // A float in [low, low + span), from 24 random bits. The product is
    // exact in double, so no contraction can change the result.
    float uniform(float low, float span) {
        return static_cast<float>(low + static_cast<double>(next() >> 8) * 0x1p-24 * span);
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

inline cv::Mat sampleRows(const std::vector<std::array<float, 3>>& rows) {
    cv::Mat samples(static_cast<int>(rows.size()), 3, CV_32F);
    for (int r = 0; r < samples.rows; ++r) {
        std::copy(rows[r].begin(), rows[r].end(), samples.ptr<float>(r));
    }
    return samples;
}

// Float squares and sums rounded one by one. Each result passes through a
// volatile float, which no compiler can see through: a compiler that may
// contract (GCC by default, Clang where the target has FMA) otherwise turns
// a sum of two rounded squares into one fused multiply-add, even through
// casts to double, and no sample would ever meet the tie below.
inline float roundedSquare(float v) {
    volatile float square = v * v;
    return square;
}
inline float roundedSum(float a, float b) {
    volatile float sum = a + b;
    return sum;
}

// The sample that the seeding takes as its first centre among n: the
// first draw of OpenCV's random state 0xFFFFFFFF.
inline int firstSeed(int n) {
    cv::RNG rng(0xFFFFFFFF);
    return static_cast<int>(static_cast<unsigned>(rng) % static_cast<unsigned>(n));
}

// The float squared distance of (x, y, 0) from the origin in the given
// form, every step rounded as that form rounds it (a third square of 0
// changes neither form).
inline float planeDistance(DistanceForm form, float x, float y) {
    return form == DistanceForm::fused ? std::fma(y, y, roundedSquare(x))
                                       : roundedSum(roundedSquare(x), roundedSquare(y));
}

// Three samples at which the rounding of the distances decides the
// assignment: the origin R, P = (a, b, 0) and Q = (-c, -d, 0), whose float
// squared distances from R in the given form are equal, so R joins the
// lower-numbered centre, while in the other form Q is nearer. P is the
// first centre, Q most often the second. The search meets the tie within a
// few draws; after a million misses the arithmetic is not what it assumes,
// and the empty set it returns fails the check.
inline cv::Mat roundingTieSamples(CheckNumbers& numbers, DistanceForm form) {
    const DistanceForm other =
        form == DistanceForm::fused ? DistanceForm::rounded : DistanceForm::fused;
    for (int draw = 0; draw < (1 << 20); ++draw) {
        const float a = numbers.uniform(1.0f, 7.0f);
        const float b = numbers.uniform(1.0f, 7.0f);
        const float c = numbers.uniform(1.0f, 7.0f);
        const float squared = planeDistance(form, a, b);
        const float rest = roundedSum(squared, -roundedSquare(c));
        if (!(rest > 0.0f)) {
            continue;
        }
        const float d = std::sqrt(rest);
        if (planeDistance(form, c, d) != squared ||
            !(planeDistance(other, c, d) < planeDistance(other, a, b))) {
            continue;
        }
        std::vector<std::array<float, 3>> rows = {{0.0f, 0.0f, 0.0f}, {-c, -d, 0.0f}};
        rows.insert(rows.begin() + firstSeed(3), {a, b, 0.0f});
        return sampleRows(rows);
    }
    return cv::Mat();
}

// n samples in pairs x and -x around the first centre at the origin, with
// coordinates of magnitudes 2^-16 to 2^16: the seeding's trials often take
// a sample and its mirror image, whose sums hold the same terms in other
// orders, and double sums of terms so far apart are rounded.
inline cv::Mat mirroredSamples(CheckNumbers& numbers, int n) {
    std::vector<std::array<float, 3>> rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i + 1 < n; i += 2) {
        std::array<float, 3> x{};
        for (float& v : x) {
            const int exponent = static_cast<int>(numbers.next() % 33) - 16;
            v = std::ldexp(numbers.uniform(1.0f, 1.0f), exponent) *
                ((numbers.next() & 1) != 0 ? 1.0f : -1.0f);
        }
        rows.push_back(x);
        rows.push_back({-x[0], -x[1], -x[2]});
    }
    rows.insert(rows.begin() + firstSeed(static_cast<int>(rows.size()) + 1), {0.0f, 0.0f, 0.0f});
    return sampleRows(rows);
}

// n distinct cells of the 64-level grid spread over it, in grid order (an
// odd stride is a permutation of the cell numbers).
inline cv::Mat gridSamples(int n, int stride) {
    constexpr int cells = 1 << 18;
    std::vector<int> chosen(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        chosen[i] = static_cast<int>(static_cast<std::int64_t>(i) * stride % cells);
    }
    std::sort(chosen.begin(), chosen.end());
    std::vector<std::array<float, 3>> rows;
    rows.reserve(chosen.size());
    for (const int cell : chosen) {
        rows.push_back({static_cast<float>(cell >> 12), static_cast<float>((cell >> 6) & 63),
                        static_cast<float>(cell & 63)});
    }
    return sampleRows(rows);
}

// The check's sets, each reaching branches of the fast clustering: ties of
// distances in each form, that the other form breaks; seeding draws among
// many grid cells, with ties of whole distances and K far below and equal
// to the count; trial sums that the bounds cannot tell apart, redone in
// sample order; and a set large enough that the passes are shared among
// threads, on both sides. The ties of rounded distances come first, so that
// a check of the rounded form against a k-means that fuses fails at once.
inline std::vector<CheckSet> kmeansCheckSets() {
    CheckNumbers numbers;
    std::vector<CheckSet> sets;
    sets.reserve(40);
    for (int i = 0; i < 6; ++i) {
        sets.push_back({roundingTieSamples(numbers, DistanceForm::rounded), 2});
    }
    for (int i = 0; i < 24; ++i) {
        sets.push_back({mirroredSamples(numbers, 9 + 2 * i), 2 + i % 4});
    }
    sets.push_back({mirroredSamples(numbers, 2001), 16});
    sets.push_back({gridSamples(1500, 40503), 64});
    sets.push_back({gridSamples(200, 99), 200});
    sets.push_back({gridSamples(70000, 3), 3});
    for (int i = 0; i < 6; ++i) {
        sets.push_back({roundingTieSamples(numbers, DistanceForm::fused), 2});
    }
    return sets;
}

// True when clustering (called as reproducedKmeans is, without the form)
// gives the labels and centres of cv::kmeans bit for bit on every set of
// the check, on up to threads threads.
template <typename Clustering>
bool agreesWithKmeans(Clustering clustering, int threads) {
    const auto same = [](const cv::Mat& a, const cv::Mat& b) {
        return a.size() == b.size() && a.type() == b.type() && a.isContinuous() &&
               b.isContinuous() && std::equal(a.datastart, a.dataend, b.datastart, b.dataend);
    };
    for (const CheckSet& set : kmeansCheckSets()) {
        if (set.samples.empty()) {
            return false;
        }
        cv::Mat expectedLabels;
        cv::Mat expectedCentres;
        openCvKmeans(set.samples, set.K, expectedLabels, expectedCentres);
        cv::Mat labels;
        cv::Mat centres;
        if (!clustering(set.samples, set.K, threads, labels, centres) ||
            !same(labels, expectedLabels) || !same(centres, expectedCentres)) {
            return false;
        }
    }
    return true;
}

// Threads for the check: enough that its largest set shares its passes.
inline constexpr int checkThreads = 4;

// The form of the distances in which clustering (called as
// reproducedKmeans is) agrees with cv::kmeans on every set of the check,
// the rounded one tried first; none where neither agrees.
template <typename Clustering>
std::optional<DistanceForm> agreeingDistanceForm(Clustering clustering, int threads) {
    for (const DistanceForm form : {DistanceForm::rounded, DistanceForm::fused}) {
        const auto inForm = [&](const cv::Mat& samples, int K, int t, cv::Mat& labels,
                                cv::Mat& centres) {
            return clustering(samples, K, t, labels, centres, form);
        };
        if (agreesWithKmeans(inForm, threads)) {
            return form;
        }
    }
    return std::nullopt;
}

// The form in which clusterSamples uses the fast clustering in this
// process, or none where it calls cv::kmeans: decided on the first call,
// by the check.
inline std::optional<DistanceForm> reproducedDistanceForm() {
    static const std::optional<DistanceForm> form = agreeingDistanceForm(
        [](const cv::Mat& samples, int K, int threads, cv::Mat& labels, cv::Mat& centres,
           DistanceForm tried) {
            return reproducedKmeans(samples, K, threads, labels, centres, tried);
        },
        checkThreads);
    return form;
}

// Clusters the samples (rows of 3 floats, the occupied cells of a colour
// grid) into K clusters on up to threads threads: labels becomes the
// samples.rows x 1 CV_32S matrix of cluster numbers and centres the K x 3
// CV_32F matrix of cluster centres, those of cv::kmeans with k-means++
// seeding from a fresh random state, so the same samples always give the
// same clusters. Where the fast clustering is used no random state outside
// the call is touched; elsewhere OpenCV's state of this thread is set for
// the call and put back after it.
inline void clusterSamples(const cv::Mat& samples, int K, cv::Mat& labels, cv::Mat& centres,
                           int threads = 1) {
    const std::optional<DistanceForm> form = reproducedDistanceForm();
    if (form && reproducibleSamples(samples, K) &&
        reproducedKmeans(samples, K, std::max(1, threads), labels, centres, *form)) {
        return;
    }
    if (samples.rows == 1) {
        // A single sample is its own cluster; cv::kmeans would read a
        // one-row matrix as three one-dimensional samples.
        labels = cv::Mat::zeros(1, 1, CV_32S);
        centres = samples.clone();
        return;
    }
    openCvKmeans(samples, K, labels, centres);
}

}  // namespace detail

inline bool fastClusteringInUse() {
    return detail::reproducedDistanceForm().has_value();
}
}  // namespace velmane

#endif  // VELMANE_IMPL_CLUSTERING_HPP_INCLUDED
