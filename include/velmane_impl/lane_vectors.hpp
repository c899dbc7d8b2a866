// Lane vectors: the windows of a group of adjacent columns side by side, one
// 32-bit lane per window, with the lane-wise steps that the weighted core's
// pixel updates and dense balance sums take. LaneVectors<N> is the form for
// N lanes:
//
//   4 lanes   one SSE2 register (__m128i, __m128) where the build has SSE2,
//             one NEON register (int32x4_t, float32x4_t) on 64-bit ARM;
//   8 lanes   one 256-bit vector, written with the vector extensions of GCC
//             and Clang rather than with AVX2 intrinsics: an intrinsic needs
//             its instruction set declared on every function it is inlined
//             into, while a vector extension takes the instruction set of
//             the function it ends in (AVX2 or AVX-512 in the wide sweeps,
//             two SSE2 halves anywhere else);
//   any N     arrays, lane by lane (the portable core, other compilers).
//
// Every form computes the same bits: integer steps are exact, and each
// float lane takes the same roundings in the same order.
#ifndef VELMANE_IMPL_LANE_VECTORS_HPP_INCLUDED
#define VELMANE_IMPL_LANE_VECTORS_HPP_INCLUDED

#if defined(__SSE2__) && !defined(VELMANE_PORTABLE_CORE)
#include <emmintrin.h>
#define VELMANE_SSE2_LANES 1
#else
#define VELMANE_SSE2_LANES 0
#endif

// NEON on 64-bit ARM, where every processor has it. (32-bit ARM's NEON
// flushes subnormal floats to zero, so it would not give the same bits.)
#if defined(__ARM_NEON) && defined(__aarch64__) && !defined(VELMANE_PORTABLE_CORE)
#include <arm_neon.h>
#define VELMANE_NEON_LANES 1
#else
#define VELMANE_NEON_LANES 0
#endif

// __builtin_shufflevector takes vectors of any length (GCC 12 and later).
#if !defined(VELMANE_PORTABLE_CORE) && (defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12))
#define VELMANE_WIDE_LANES 1
#else
#define VELMANE_WIDE_LANES 0
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The steps are a few instructions each, inlined wherever they are used,
// also in a build that keeps the core's functions apart.
#if defined(__GNUC__)
#define VELMANE_LANE_STEP __attribute__((always_inline)) inline
#else
#define VELMANE_LANE_STEP inline
#endif

namespace velmane {
namespace detail {

// The float offset bytes after row.
VELMANE_LANE_STEP const float* floatAt(const float* row, std::size_t offset) {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(row) + offset);
}

// Lane by lane, for any number of lanes.
template <int N>
struct ScalarLanes {
    static constexpr int lanes = N;
    // The counts of a window's pixels as its cells keep them: 16 bits in
    // groups of eight or more, whose cells would be twice as large.
    using Count = std::conditional_t<(N >= 8), std::uint16_t, std::int32_t>;
    struct Ints {
        std::int32_t lane[N];
    };
    struct Floats {
        float lane[N];
    };

    // The vector whose lane i is step(i).
    template <typename Vector = Ints, typename Step>
    static VELMANE_LANE_STEP Vector each(Step step) {
        Vector r;
        for (int i = 0; i < N; ++i) {
            r.lane[i] = step(i);
        }
        return r;
    }

    static VELMANE_LANE_STEP Ints load(const std::int32_t* from) {
        return each([&](int i) { return from[i]; });
    }
    static VELMANE_LANE_STEP void store(std::int32_t* to, const Ints& a) {
        for (int i = 0; i < N; ++i) {
            to[i] = a.lane[i];
        }
    }
    static VELMANE_LANE_STEP Ints broadcast(std::int32_t value) {
        return each([&](int) { return value; });
    }
    // The low half of pair in every lane (the 256-bit form broadcasts the
    // whole pair, whose halves are then equal).
    static VELMANE_LANE_STEP Ints broadcastPair(std::uint64_t pair) {
        return broadcast(static_cast<std::int32_t>(pair));
    }
    static VELMANE_LANE_STEP Ints loadCounts(const Count* from) {
        return each([&](int i) { return static_cast<std::int32_t>(from[i]); });
    }
    static VELMANE_LANE_STEP void storeCounts(Count* to, const Ints& a) {
        for (int i = 0; i < N; ++i) {
            to[i] = static_cast<Count>(a.lane[i]);
        }
    }
    static VELMANE_LANE_STEP Ints bitAnd(const Ints& a, const Ints& b) {
        return each([&](int i) { return a.lane[i] & b.lane[i]; });
    }
    static VELMANE_LANE_STEP Ints bitOr(const Ints& a, const Ints& b) {
        return each([&](int i) { return a.lane[i] | b.lane[i]; });
    }
    // b where a is 0, 0 where a is all ones.
    static VELMANE_LANE_STEP Ints andNot(const Ints& a, const Ints& b) {
        return each([&](int i) { return ~a.lane[i] & b.lane[i]; });
    }
    // Lanes wrap around as the SIMD forms do; the core's counts never do.
    static VELMANE_LANE_STEP Ints add(const Ints& a, const Ints& b) {
        return each([&](int i) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a.lane[i]) +
                                             static_cast<std::uint32_t>(b.lane[i]));
        });
    }
    static VELMANE_LANE_STEP Ints subtract(const Ints& a, const Ints& b) {
        return each([&](int i) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a.lane[i]) -
                                             static_cast<std::uint32_t>(b.lane[i]));
        });
    }
    // All ones in the lanes where a is 0 (or a > b), 0 in the others.
    static VELMANE_LANE_STEP Ints isZero(const Ints& a) {
        return each([&](int i) { return a.lane[i] == 0 ? -1 : 0; });
    }
    static VELMANE_LANE_STEP Ints greater(const Ints& a, const Ints& b) {
        return each([&](int i) { return a.lane[i] > b.lane[i] ? -1 : 0; });
    }
    // Sets (or clears) bit in the 64-bit words[i] of the lanes i where
    // lanes is all ones.
    static VELMANE_LANE_STEP void setBits(std::uint64_t* words, const Ints& lanes,
                                          std::uint64_t bit) {
        for (int i = 0; i < N; ++i) {
            words[i] |= lanes.lane[i] != 0 ? bit : 0;
        }
    }
    static VELMANE_LANE_STEP void clearBits(std::uint64_t* words, const Ints& lanes,
                                            std::uint64_t bit) {
        for (int i = 0; i < N; ++i) {
            words[i] &= lanes.lane[i] != 0 ? ~bit : ~std::uint64_t(0);
        }
    }

    static VELMANE_LANE_STEP Floats zeroFloats() {
        return each<Floats>([](int) { return 0.0f; });
    }
    static VELMANE_LANE_STEP Floats toFloats(const Ints& a) {
        return each<Floats>([&](int i) { return static_cast<float>(a.lane[i]); });
    }
    static VELMANE_LANE_STEP Floats multiply(const Floats& a, const Floats& b) {
        return each<Floats>([&](int i) { return a.lane[i] * b.lane[i]; });
    }
    static VELMANE_LANE_STEP Floats add(const Floats& a, const Floats& b) {
        return each<Floats>([&](int i) { return a.lane[i] + b.lane[i]; });
    }
    static VELMANE_LANE_STEP Floats magnitude(const Floats& a) {
        return each<Floats>([&](int i) { return std::fabs(a.lane[i]); });
    }
    static VELMANE_LANE_STEP void store(float* to, const Floats& a) {
        for (int i = 0; i < N; ++i) {
            to[i] = a.lane[i];
        }
    }
    // The weights of the four slots at offset bytes into the rows w[0] to
    // w[N - 1], slot by slot: slot k holds w[i][f + k] in lane i, for the
    // f at offset.
    static VELMANE_LANE_STEP void slotWeights(const float* const* w, std::size_t offset, Floats& s0,
                                              Floats& s1, Floats& s2, Floats& s3) {
        const std::size_t f = offset / sizeof(float);
        s0 = each<Floats>([&](int i) { return w[i][f]; });
        s1 = each<Floats>([&](int i) { return w[i][f + 1]; });
        s2 = each<Floats>([&](int i) { return w[i][f + 2]; });
        s3 = each<Floats>([&](int i) { return w[i][f + 3]; });
    }
};

#if VELMANE_SSE2_LANES

// Four lanes in one SSE2 register.
struct Sse2Lanes {
    static constexpr int lanes = 4;
    using Ints = __m128i;
    using Floats = __m128;
    using Count = std::int32_t;

    static VELMANE_LANE_STEP Ints load(const std::int32_t* from) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    }
    static VELMANE_LANE_STEP void store(std::int32_t* to, Ints a) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
    }
    static VELMANE_LANE_STEP Ints broadcast(std::int32_t value) { return _mm_set1_epi32(value); }
    static VELMANE_LANE_STEP Ints broadcastPair(std::uint64_t pair) {
        return broadcast(static_cast<std::int32_t>(pair));
    }
    static VELMANE_LANE_STEP Ints loadCounts(const Count* from) { return load(from); }
    static VELMANE_LANE_STEP void storeCounts(Count* to, Ints a) { store(to, a); }
    static VELMANE_LANE_STEP Ints bitAnd(Ints a, Ints b) { return _mm_and_si128(a, b); }
    static VELMANE_LANE_STEP Ints bitOr(Ints a, Ints b) { return _mm_or_si128(a, b); }
    static VELMANE_LANE_STEP Ints andNot(Ints a, Ints b) { return _mm_andnot_si128(a, b); }
    static VELMANE_LANE_STEP Ints add(Ints a, Ints b) { return _mm_add_epi32(a, b); }
    static VELMANE_LANE_STEP Ints subtract(Ints a, Ints b) { return _mm_sub_epi32(a, b); }
    static VELMANE_LANE_STEP Ints isZero(Ints a) { return _mm_cmpeq_epi32(a, _mm_setzero_si128()); }
    static VELMANE_LANE_STEP Ints greater(Ints a, Ints b) { return _mm_cmpgt_epi32(a, b); }
    // The words of lanes 0, 1 and of lanes 2, 3 in one register each.
    static VELMANE_LANE_STEP void setBits(std::uint64_t* words, Ints lanes, std::uint64_t bit) {
        __m128i* const at = reinterpret_cast<__m128i*>(words);
        const WordBits bits = wordBits(lanes, bit);
        _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), bits.low));
        _mm_storeu_si128(at + 1, _mm_or_si128(_mm_loadu_si128(at + 1), bits.high));
    }
    static VELMANE_LANE_STEP void clearBits(std::uint64_t* words, Ints lanes, std::uint64_t bit) {
        __m128i* const at = reinterpret_cast<__m128i*>(words);
        const WordBits bits = wordBits(lanes, bit);
        _mm_storeu_si128(at, _mm_andnot_si128(bits.low, _mm_loadu_si128(at)));
        _mm_storeu_si128(at + 1, _mm_andnot_si128(bits.high, _mm_loadu_si128(at + 1)));
    }

    static VELMANE_LANE_STEP Floats zeroFloats() { return _mm_setzero_ps(); }
    static VELMANE_LANE_STEP Floats toFloats(Ints a) { return _mm_cvtepi32_ps(a); }
    static VELMANE_LANE_STEP Floats multiply(Floats a, Floats b) { return _mm_mul_ps(a, b); }
    static VELMANE_LANE_STEP Floats add(Floats a, Floats b) { return _mm_add_ps(a, b); }
    static VELMANE_LANE_STEP Floats magnitude(Floats a) {
        return _mm_andnot_ps(_mm_set1_ps(-0.0f), a);
    }
    static VELMANE_LANE_STEP void store(float* to, Floats a) { _mm_storeu_ps(to, a); }
    // A transpose of four slots of the four rows.
    static VELMANE_LANE_STEP void slotWeights(const float* const* w, std::size_t offset, Floats& s0,
                                              Floats& s1, Floats& s2, Floats& s3) {
        s0 = _mm_loadu_ps(floatAt(w[0], offset));
        s1 = _mm_loadu_ps(floatAt(w[1], offset));
        s2 = _mm_loadu_ps(floatAt(w[2], offset));
        s3 = _mm_loadu_ps(floatAt(w[3], offset));
        _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    }

private:
    // bit in the words of the lanes where lanes is all ones: each lane's
    // mask doubled to cover its word, lanes 0, 1 in low, 2, 3 in high.
    struct WordBits {
        __m128i low;
        __m128i high;
    };
    static VELMANE_LANE_STEP WordBits wordBits(Ints lanes, std::uint64_t bit) {
        const __m128i bits = _mm_set1_epi64x(static_cast<long long>(bit));
        return {_mm_and_si128(bits, _mm_unpacklo_epi32(lanes, lanes)),
                _mm_and_si128(bits, _mm_unpackhi_epi32(lanes, lanes))};
    }
};

#endif

#if VELMANE_NEON_LANES

// Four lanes in one NEON register.
struct NeonLanes {
    static constexpr int lanes = 4;
    using Ints = int32x4_t;
    using Floats = float32x4_t;
    using Count = std::int32_t;

    static VELMANE_LANE_STEP Ints load(const std::int32_t* from) { return vld1q_s32(from); }
    static VELMANE_LANE_STEP void store(std::int32_t* to, Ints a) { vst1q_s32(to, a); }
    static VELMANE_LANE_STEP Ints broadcast(std::int32_t value) { return vdupq_n_s32(value); }
    static VELMANE_LANE_STEP Ints broadcastPair(std::uint64_t pair) {
        return broadcast(static_cast<std::int32_t>(pair));
    }
    static VELMANE_LANE_STEP Ints loadCounts(const Count* from) { return load(from); }
    static VELMANE_LANE_STEP void storeCounts(Count* to, Ints a) { store(to, a); }
    static VELMANE_LANE_STEP Ints bitAnd(Ints a, Ints b) { return vandq_s32(a, b); }
    static VELMANE_LANE_STEP Ints bitOr(Ints a, Ints b) { return vorrq_s32(a, b); }
    // BIC clears in its first operand the bits set in its second.
    static VELMANE_LANE_STEP Ints andNot(Ints a, Ints b) { return vbicq_s32(b, a); }
    static VELMANE_LANE_STEP Ints add(Ints a, Ints b) { return vaddq_s32(a, b); }
    static VELMANE_LANE_STEP Ints subtract(Ints a, Ints b) { return vsubq_s32(a, b); }
    static VELMANE_LANE_STEP Ints isZero(Ints a) { return vreinterpretq_s32_u32(vceqzq_s32(a)); }
    static VELMANE_LANE_STEP Ints greater(Ints a, Ints b) {
        return vreinterpretq_s32_u32(vcgtq_s32(a, b));
    }
    // The words of lanes 0, 1 and of lanes 2, 3 in one register each.
    static VELMANE_LANE_STEP void setBits(std::uint64_t* words, Ints lanes, std::uint64_t bit) {
        const WordBits bits = wordBits(lanes, bit);
        vst1q_u64(words, vorrq_u64(vld1q_u64(words), bits.low));
        vst1q_u64(words + 2, vorrq_u64(vld1q_u64(words + 2), bits.high));
    }
    static VELMANE_LANE_STEP void clearBits(std::uint64_t* words, Ints lanes, std::uint64_t bit) {
        const WordBits bits = wordBits(lanes, bit);
        vst1q_u64(words, vbicq_u64(vld1q_u64(words), bits.low));
        vst1q_u64(words + 2, vbicq_u64(vld1q_u64(words + 2), bits.high));
    }

    static VELMANE_LANE_STEP Floats zeroFloats() { return vdupq_n_f32(0.0f); }
    // To nearest, as SSE2's conversion.
    static VELMANE_LANE_STEP Floats toFloats(Ints a) { return vcvtq_f32_s32(a); }
    // The rounded product: the empty asm keeps GCC, which contracts by
    // default, from fusing it with an add that follows into one
    // multiply-add.
    static VELMANE_LANE_STEP Floats multiply(Floats a, Floats b) {
        Floats p = vmulq_f32(a, b);
        __asm__("" : "+w"(p));
        return p;
    }
    static VELMANE_LANE_STEP Floats add(Floats a, Floats b) { return vaddq_f32(a, b); }
    static VELMANE_LANE_STEP Floats magnitude(Floats a) { return vabsq_f32(a); }
    static VELMANE_LANE_STEP void store(float* to, Floats a) { vst1q_f32(to, a); }
    // A transpose of four slots of the four rows: rows 0, 1 and rows 2, 3
    // interleaved by pairs of lanes, then their halves joined.
    static VELMANE_LANE_STEP void slotWeights(const float* const* w, std::size_t offset, Floats& s0,
                                              Floats& s1, Floats& s2, Floats& s3) {
        const float32x4x2_t r01 =
            vtrnq_f32(vld1q_f32(floatAt(w[0], offset)), vld1q_f32(floatAt(w[1], offset)));
        const float32x4x2_t r23 =
            vtrnq_f32(vld1q_f32(floatAt(w[2], offset)), vld1q_f32(floatAt(w[3], offset)));
        s0 = vcombine_f32(vget_low_f32(r01.val[0]), vget_low_f32(r23.val[0]));
        s1 = vcombine_f32(vget_low_f32(r01.val[1]), vget_low_f32(r23.val[1]));
        s2 = vcombine_f32(vget_high_f32(r01.val[0]), vget_high_f32(r23.val[0]));
        s3 = vcombine_f32(vget_high_f32(r01.val[1]), vget_high_f32(r23.val[1]));
    }

private:
    // bit in the words of the lanes where lanes is all ones: each lane's
    // mask widened (with its sign) to cover its word, lanes 0, 1 in low,
    // 2, 3 in high.
    struct WordBits {
        uint64x2_t low;
        uint64x2_t high;
    };
    static VELMANE_LANE_STEP WordBits wordBits(Ints lanes, std::uint64_t bit) {
        const uint64x2_t bits = vdupq_n_u64(bit);
        return {vandq_u64(bits, vreinterpretq_u64_s64(vmovl_s32(vget_low_s32(lanes)))),
                vandq_u64(bits, vreinterpretq_u64_s64(vmovl_high_s32(lanes)))};
    }
};

#endif

#if VELMANE_WIDE_LANES

// Eight lanes in one 256-bit vector. The vectors are wrapped in structs and
// passed by reference: a function whose signature holds a bare 256-bit
// vector has another calling convention where the build lacks AVX, and
// compilers warn about it in every program that includes this header.
struct WideLanes {
    static constexpr int lanes = 8;
    typedef std::int32_t IntVector __attribute__((vector_size(32)));
    typedef std::uint32_t UnsignedVector __attribute__((vector_size(32)));
    typedef float FloatVector __attribute__((vector_size(32)));
    typedef std::int64_t WordVector __attribute__((vector_size(32)));
    typedef std::int32_t IntQuad __attribute__((vector_size(16)));
    typedef std::int64_t WordPair __attribute__((vector_size(16)));
    typedef std::uint16_t CountVector __attribute__((vector_size(16)));
    typedef std::uint16_t HalfVector __attribute__((vector_size(32)));
    // 16-bit counts: a window of eight lanes holds at most 65,535 pixels.
    using Count = std::uint16_t;
    struct Ints {
        IntVector v;
    };
    struct Floats {
        FloatVector v;
    };
    struct Words {
        WordVector v;
    };

    template <typename Vector, typename Item>
    static VELMANE_LANE_STEP Vector loadFrom(const Item* from) {
        Vector v;
        __builtin_memcpy(&v.v, from, sizeof v.v);
        return v;
    }
    template <typename Vector, typename Item>
    static VELMANE_LANE_STEP void storeTo(Item* to, const Vector& v) {
        __builtin_memcpy(to, &v.v, sizeof v.v);
    }

    static VELMANE_LANE_STEP Ints load(const std::int32_t* from) { return loadFrom<Ints>(from); }
    static VELMANE_LANE_STEP void store(std::int32_t* to, const Ints& a) { storeTo(to, a); }
    // One lane of a 128-bit vector set, then copied to all: GCC builds a
    // 256-bit vector of eight copies from four inserts when the code is
    // optimised before it is inlined into the function that has AVX2.
    static VELMANE_LANE_STEP Ints broadcast(std::int32_t value) {
        const IntQuad one = {value};
        return {__builtin_shufflevector(one, one, 0, 0, 0, 0, 0, 0, 0, 0)};
    }
    // The 64-bit pair in every pair of lanes, which gives its low half in
    // every lane where its halves are equal: a scalar added to a vector
    // compiles to one broadcast, where a 32-bit one compiles to inserts.
    static VELMANE_LANE_STEP Ints broadcastPair(std::uint64_t pair) {
        return {reinterpret_cast<IntVector>(static_cast<std::int64_t>(pair) + WordVector{})};
    }
    // Each count in the lower half of its lane, zeros in the upper (a
    // conversion would compile to halves and inserts).
    static VELMANE_LANE_STEP Ints loadCounts(const Count* from) {
        CountVector counts;
        __builtin_memcpy(&counts, from, sizeof counts);
        const CountVector zero = {};
        const HalfVector spread = __builtin_shufflevector(counts, zero, 0, 8, 1, 9, 2, 10, 3, 11, 4,
                                                          12, 5, 13, 6, 14, 7, 15);
        return {reinterpret_cast<IntVector>(spread)};
    }
    // The low halves of the lanes: gathered within each 128-bit half, then
    // the two 64-bit words that hold them (one shuffle across the whole
    // vector takes four instructions in AVX2).
    static VELMANE_LANE_STEP void storeCounts(Count* to, const Ints& a) {
        const HalfVector halves = reinterpret_cast<HalfVector>(a.v);
        const HalfVector gathered = __builtin_shufflevector(halves, halves, 0, 2, 4, 6, 0, 2, 4, 6,
                                                            8, 10, 12, 14, 8, 10, 12, 14);
        const WordVector words = reinterpret_cast<WordVector>(gathered);
        const WordPair counts = __builtin_shufflevector(words, words, 0, 2);
        __builtin_memcpy(to, &counts, sizeof counts);
    }
    static VELMANE_LANE_STEP Ints bitAnd(const Ints& a, const Ints& b) { return {a.v & b.v}; }
    static VELMANE_LANE_STEP Ints bitOr(const Ints& a, const Ints& b) { return {a.v | b.v}; }
    static VELMANE_LANE_STEP Ints andNot(const Ints& a, const Ints& b) { return {~a.v & b.v}; }
    // Lanes wrap around (unsigned arithmetic, the same bits); the core's
    // counts never do.
    static VELMANE_LANE_STEP Ints add(const Ints& a, const Ints& b) {
        return {reinterpret_cast<IntVector>(reinterpret_cast<UnsignedVector>(a.v) +
                                            reinterpret_cast<UnsignedVector>(b.v))};
    }
    static VELMANE_LANE_STEP Ints subtract(const Ints& a, const Ints& b) {
        return {reinterpret_cast<IntVector>(reinterpret_cast<UnsignedVector>(a.v) -
                                            reinterpret_cast<UnsignedVector>(b.v))};
    }
    static VELMANE_LANE_STEP Ints isZero(const Ints& a) { return {a.v == 0}; }
    static VELMANE_LANE_STEP Ints greater(const Ints& a, const Ints& b) { return {a.v > b.v}; }
    // The words of lanes 0 to 3 and of lanes 4 to 7 in one vector each; a
    // lane's mask is widened to cover its word.
    static VELMANE_LANE_STEP void setBits(std::uint64_t* words, const Ints& lanes,
                                          std::uint64_t bit) {
        const WordVector bits = wordBits(bit).v;
        storeTo(words, Words{loadFrom<Words>(words).v | (lowWords(lanes).v & bits)});
        storeTo(words + 4, Words{loadFrom<Words>(words + 4).v | (highWords(lanes).v & bits)});
    }
    static VELMANE_LANE_STEP void clearBits(std::uint64_t* words, const Ints& lanes,
                                            std::uint64_t bit) {
        const WordVector bits = wordBits(bit).v;
        storeTo(words, Words{loadFrom<Words>(words).v & ~(lowWords(lanes).v & bits)});
        storeTo(words + 4, Words{loadFrom<Words>(words + 4).v & ~(highWords(lanes).v & bits)});
    }

    static VELMANE_LANE_STEP Floats zeroFloats() { return {FloatVector{}}; }
    static VELMANE_LANE_STEP Floats toFloats(const Ints& a) {
        return {__builtin_convertvector(a.v, FloatVector)};
    }
    static VELMANE_LANE_STEP Floats multiply(const Floats& a, const Floats& b) {
        return {a.v * b.v};
    }
    static VELMANE_LANE_STEP Floats add(const Floats& a, const Floats& b) { return {a.v + b.v}; }
    static VELMANE_LANE_STEP Floats magnitude(const Floats& a) {
        return {reinterpret_cast<FloatVector>(reinterpret_cast<IntVector>(a.v) & 0x7FFFFFFF)};
    }
    static VELMANE_LANE_STEP void store(float* to, const Floats& a) { storeTo(to, a); }
    // Rows i and i + 4 side by side, then a transpose of four slots of four
    // rows within each half: slot k of rows 0 to 3, then of rows 4 to 7.
    static VELMANE_LANE_STEP void slotWeights(const float* const* w, std::size_t offset, Floats& s0,
                                              Floats& s1, Floats& s2, Floats& s3) {
        const FloatVector r04 = pair(floatAt(w[0], offset), floatAt(w[4], offset)).v;
        const FloatVector r15 = pair(floatAt(w[1], offset), floatAt(w[5], offset)).v;
        const FloatVector r26 = pair(floatAt(w[2], offset), floatAt(w[6], offset)).v;
        const FloatVector r37 = pair(floatAt(w[3], offset), floatAt(w[7], offset)).v;
        // Slots 0, 1 (and 2, 3) of rows 0, 1 interleaved, then of rows 2, 3.
        const FloatVector t0 = __builtin_shufflevector(r04, r15, 0, 8, 1, 9, 4, 12, 5, 13);
        const FloatVector t1 = __builtin_shufflevector(r04, r15, 2, 10, 3, 11, 6, 14, 7, 15);
        const FloatVector t2 = __builtin_shufflevector(r26, r37, 0, 8, 1, 9, 4, 12, 5, 13);
        const FloatVector t3 = __builtin_shufflevector(r26, r37, 2, 10, 3, 11, 6, 14, 7, 15);
        s0.v = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        s1.v = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        s2.v = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        s3.v = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    }

private:
    // A scalar added to a vector: one broadcast, from memory where the bit
    // is read from there.
    static VELMANE_LANE_STEP Words wordBits(std::uint64_t bit) {
        return {static_cast<std::int64_t>(bit) + WordVector{}};
    }
    // Each mask of lanes 0 to 3 (or 4 to 7) twice: a word's mask. (A
    // conversion to 64-bit lanes compiles to halves and inserts.)
    static VELMANE_LANE_STEP Words lowWords(const Ints& lanes) {
        return {reinterpret_cast<WordVector>(
            __builtin_shufflevector(lanes.v, lanes.v, 0, 0, 1, 1, 2, 2, 3, 3))};
    }
    static VELMANE_LANE_STEP Words highWords(const Ints& lanes) {
        return {reinterpret_cast<WordVector>(
            __builtin_shufflevector(lanes.v, lanes.v, 4, 4, 5, 5, 6, 6, 7, 7))};
    }
    // Four floats from low, then four from high: the eight floats from low
    // and the eight that end with high's four, joined (one load and one
    // instruction that reads the other from memory, where two loads of four
    // would be joined by a third instruction). The four floats after low
    // and before high are read too: the rows of SlotWeights have room.
    static VELMANE_LANE_STEP Floats pair(const float* low, const float* high) {
        FloatVector a;
        FloatVector b;
        __builtin_memcpy(&a, low, sizeof a);
        __builtin_memcpy(&b, high - 4, sizeof b);
        return {__builtin_shufflevector(a, b, 0, 1, 2, 3, 12, 13, 14, 15)};
    }
};

#endif

// The form for N lanes.
template <int N>
struct LaneChoice {
    using type = ScalarLanes<N>;
};
#if VELMANE_SSE2_LANES
template <>
struct LaneChoice<4> {
    using type = Sse2Lanes;
};
#elif VELMANE_NEON_LANES
template <>
struct LaneChoice<4> {
    using type = NeonLanes;
};
#endif
#if VELMANE_WIDE_LANES
template <>
struct LaneChoice<8> {
    using type = WideLanes;
};
#endif
template <int N>
using LaneVectors = typename LaneChoice<N>::type;

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_LANE_VECTORS_HPP_INCLUDED
