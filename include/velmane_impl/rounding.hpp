// Rounding bounds: how far a sum formed in floating point can lie from the
// same terms summed exactly, in another order or in another precision. The
// median cores decide signs of sums with them, the clustering its block
// sums. Each bound below is a simplified form of one lemma and holds up to a
// largest number of roundings, which its users check: at compile time where
// their largest count is a constant (free), and by assert where the count is
// known at run time only (compiled out with NDEBUG, as in Release and
// RelWithDebInfo builds; one comparison per bound in a Debug build).
//
// The lemma (recursive summation). Let u be the unit roundoff of a precision:
// a rounding to nearest moves a value by at most u times its magnitude, as
// long as it does not overflow and its result is not subnormal, or its exact
// value is a multiple of the smallest subnormal (then it is exact). If every
// term t_i of a sum passes through at most n roundings on its way to the
// result (its own product, then the additions), in any order and any tree of
// additions, then with n u < 1 the result lies within
//     gamma(n) = n u / (1 - n u)
// times sum |t_i| of the exact sum. Each product and addition must be
// rounded on its own: a fused multiply-add rounds once where two are
// counted, which only shrinks the error but changes the defined sums.
// For any slack s > 0, gamma(n) <= n u (1 + s) while n u <= s / (1 + s).
#ifndef VELMANE_IMPL_ROUNDING_HPP_INCLUDED
#define VELMANE_IMPL_ROUNDING_HPP_INCLUDED

#include <cassert>
#include <cstdint>

namespace velmane {
namespace detail {

// Unit roundoffs of float and double.
inline constexpr double floatRoundoff = 0x1p-24;
inline constexpr double doubleRoundoff = 0x1p-53;

// ---- Float sums with double steps (the weighted median core).

// One rounded step of a defined float sum: the product and the addition in
// double, then the rounding to float, together a relative error of at most
// (1 + 2^-53)^2 (1 + 2^-24) - 1 < 2^-24 (1 + 2^-28), below this. The slack
// over 2^-24 also covers the roundings of the bound computations themselves.
inline constexpr double stepRoundoff = 0x1p-24 * (1.0 + 0x1p-20);

// The largest n u for which roundingGamma bounds gamma(n): the lemma with
// s = 1/64 allows n u up to 1/65; the margin left covers the rounding of
// the product n u (1 + 1/64) itself.
inline constexpr double maxGammaReach = 1.0 / 128;

// True when roundingGamma(n, u) bounds gamma(n): for u = stepRoundoff or
// floatRoundoff, n below 2^17.
constexpr bool gammaBoundHolds(std::int64_t n, double u) {
    return n >= 0 && static_cast<double>(n) * u <= maxGammaReach;
}

// gamma(n) for unit roundoff u, bounded above by n u (1 + 1/64).
inline double roundingGamma(int n, double u) {
    assert(gammaBoundHolds(n, u));
    return n * (u * (1.0 + 1.0 / 64));
}

// A double sum of n terms formed in any order, and the sum of their
// magnitudes formed alike, against the same n terms: at most (n - 1)
// roundings of 2^-53 on the sum and as many on the magnitudes it is
// measured by, 2 (n + 1) 2^-53 with the roundings of the bound. Added to
// roundingGamma(n, stepRoundoff) it bounds the distance of such a double sum
// to the defined float sum of the terms, relative to the magnitudes, on
// gammaBoundHolds's range.
inline double doubleSumRoundoff(int n) {
    return (n + 1) * 0x1p-52;
}

// The relative error carried by one more step of a walk of sums: the
// defined sum D + s L rounded to float (stepRoundoff), the computed one
// V + s L' in double (2^-53). With |D - V| and |L - L'| within their bounds
// b and b', the two results lie within
//     (b + b') (1 + stepRoundoff) + (stepRoundoff (1 + 2^-53) + 2^-53) |V + s L'|,
// and stepRoundoff + 2^-52, this constant, covers the second factor and the
// roundings of the bound computation.
inline constexpr double carriedRoundoff = stepRoundoff + 0x1p-52;

// ---- Double sums (the value median).

// The largest count the value median's bound admits: the lemma with
// s = 1/16 allows 2 n u up to 1/17 (the sum and its magnitudes each carry
// gamma(n)), n about 2^48; this keeps far below that.
inline constexpr std::int64_t maxBoundedTerms = std::int64_t(1) << 40;

// The distance from a double sum whose terms each passed through at most n
// roundings to the exact sum: gamma(n) / (1 - gamma(n)) times the computed
// sum of the terms' magnitudes, below (n + 2) 2^-53 (1 + 1/16) times it for
// n up to maxBoundedTerms; the 2 covers the roundings of this product.
inline double boundedSumReach(std::int64_t n, double magnitude) {
    assert(n >= 0 && n <= maxBoundedTerms);
    return (static_cast<double>(n) + 2.0) * 0x1p-53 * 1.0625 * magnitude;
}

// ---- Sums of non-negative terms in two orders (the clustering).

// The largest count sumOrderBound admits: there gamma(n) <= 2 n 2^-53 and
// the computed total is at least half the exact one.
inline constexpr std::int64_t maxOrderedTerms = std::int64_t(1) << 50;

// A bound on the distance between two double sums of the same n
// non-negative terms in any two orders, given one computed total m of them:
// each lies within gamma(n) T of the exact total T, and T <= m / (1 - gamma(n)),
// so the two lie within 2 gamma(n) / (1 - gamma(n)) m <= 4 n 2^-53 m. The 4
// added to n covers the rounding of the bound itself and of the differences
// compared with it, each within 2^-53 m.
inline double sumOrderBound(std::int64_t n, double magnitude) {
    assert(n >= 0 && n <= maxOrderedTerms);
    return 4.0 * (static_cast<double>(n) + 4.0) * doubleRoundoff * magnitude;
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_ROUNDING_HPP_INCLUDED
