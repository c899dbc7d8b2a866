// What every column sweep of the median core shares: the images it reads
// and writes, the columns of a window, and the slide of a window down a
// column.
#ifndef VELMANE_IMPL_SWEEP_HPP_INCLUDED
#define VELMANE_IMPL_SWEEP_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <algorithm>

// The hot functions of a sweep, lambdas among them, are inlined into each
// version of it that is compiled for another instruction set, so that they
// are compiled for that set too. A profile by function defines
// VELMANE_CORE_INLINE as plain inline and VELMANE_CORE_LAMBDA as nothing.
#ifndef VELMANE_CORE_INLINE
#if defined(__GNUC__)
#define VELMANE_CORE_INLINE __attribute__((always_inline)) inline
#define VELMANE_CORE_LAMBDA __attribute__((always_inline))
#else
#define VELMANE_CORE_INLINE inline
#endif
#endif
#ifndef VELMANE_CORE_LAMBDA
#define VELMANE_CORE_LAMBDA
#endif

namespace velmane {
namespace detail {

// The images one sweep reads and writes. The mask is never empty here.
struct SweepImages {
    const cv::Mat& levels;
    const cv::Mat& guide;
    const cv::Mat& mask;
    cv::Mat& result;
};

// The first and last column (or row) of the window centred at x, clipped to
// [0, size - 1]; written so that no radius overflows.
inline int windowStart(int x, int radius) {
    return x > radius ? x - radius : 0;
}
inline int windowEnd(int x, int radius, int size) {
    return radius >= size - 1 - x ? size - 1 : x + radius;
}

// The columns of the window centred in column x, clipped at the borders.
struct ColumnSpan {
    int c0;
    int c1;
};

inline ColumnSpan windowColumns(int x, int radius, int cols) {
    return {windowStart(x, radius), windowEnd(x, radius, cols)};
}

// Asks for the cache lines of count values from first on: the rows of a
// picture lie a page or more apart, where the processor's own prefetchers
// stop, so a sweep asks for the rows it will read next.
template <typename T>
VELMANE_CORE_INLINE void prefetchSpan(const T* first, int count) {
#if defined(__GNUC__)
    const char* const begin = reinterpret_cast<const char*>(first);
    const char* const end = reinterpret_cast<const char*>(first + count);
    for (const char* line = begin; line < end; line += 64) {
        __builtin_prefetch(line);
    }
    __builtin_prefetch(end - 1);
#else
    static_cast<void>(first);
    static_cast<void>(count);
#endif
}

// How far ahead a pass over the columns of a band asks for its rows: two
// rows ahead halved the time of a band's look-ups of a colour guide.
inline constexpr int bandRowsAhead = 2;

// Asks for the count values at first, in the row bandRowsAhead rows of step
// bytes further on, where that row y + bandRowsAhead is above row end.
template <typename T>
VELMANE_CORE_INLINE void prefetchBandRow(const T* first, int count, std::size_t step, int y,
                                         int end) {
    if (y + bandRowsAhead < end) {
        prefetchSpan(
            reinterpret_cast<const T*>(reinterpret_cast<const char*>(first) + bandRowsAhead * step),
            count);
    }
}

// Slides a window of 2 radius + 1 rows down a column of rows rows, clipped
// at the borders: the rows of the first window enter, then for every row y
// median(y) writes the window's median before the next row enters and the
// row above the next window leaves.
template <typename Enter, typename Median, typename Leave>
VELMANE_CORE_INLINE void slideDown(int rows, int radius, Enter enter, Median median, Leave leave) {
    const int firstRows = std::min(radius, rows - 1);
    for (int row = 0; row <= firstRows; ++row) {
        enter(row);
    }
    for (int y = 0; y < rows; ++y) {
        median(y);
        if (rows - 1 - y > radius) {
            enter(y + radius + 1);
        }
        if (y >= radius) {
            leave(y - radius);
        }
    }
}

}  // namespace detail
}  // namespace velmane

#endif  // VELMANE_IMPL_SWEEP_HPP_INCLUDED
