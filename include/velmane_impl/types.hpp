// The values the library's calls take and return: the filter options, the
// weight kinds' names, the weight and level tables and the prepared guide.
#ifndef VELMANE_IMPL_TYPES_HPP_INCLUDED
#define VELMANE_IMPL_TYPES_HPP_INCLUDED

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmane {

// The six weight kinds, in the order of kindNames (see <Velmane> for their
// formulas).
enum class WeightKind { exp, iv1, iv2, cos, jac, off };

// How float and 16-bit channels are filtered. levels: on at most 256 levels
// that adapt to the channel's values, each output the value its level stands
// for. values: the weighted median of the actual values, compared in exact
// sums of weights; slower, and 8-bit channels are filtered as with levels,
// which is exact for them already.
enum class Precision { levels, values };

// The names of the two precisions, in the order of Precision.
inline constexpr std::array<std::string_view, 2> precisionNames = {"levels", "values"};

// The names of the six weight kinds; a kind's number is its position here.
inline constexpr std::array<std::string_view, 6> kindNames = {"exp", "iv1", "iv2",
                                                              "cos", "jac", "off"};

// The sigma the tool, the Python module and the examples use when none is
// given: a tenth of the 8-bit range.
inline constexpr float defaultSigma = 25.5f;

// Options of a filter call beyond the image arguments.
struct FilterOptions {
    // Window radius: the window is (2 radius + 1) pixels square, clipped at
    // the image borders. 0 and above.
    int radius = 10;
    // Number of threads that share the columns of every channel; 0 means one
    // per core. The default, 1, is the caller's thread alone (the tool and
    // the Python module default to 0). The result does not depend on it.
    int threads = 1;
    Precision precision = Precision::levels;
};

namespace detail {

// The position of name in names, compared byte for byte, or -1.
template <std::size_t count>
int positionOfName(const std::array<std::string_view, count>& names, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The name at a position, or "" for a position outside the list.
template <std::size_t count>
std::string_view nameAt(const std::array<std::string_view, count>& names, int position) {
    return position >= 0 && position < static_cast<int>(count)
               ? names[static_cast<std::size_t>(position)]
               : std::string_view();
}

}  // namespace detail

inline std::optional<WeightKind> weightKindNamed(std::string_view name) {
    const int position = detail::positionOfName(kindNames, name);
    return position < 0 ? std::nullopt
                        : std::optional<WeightKind>(static_cast<WeightKind>(position));
}

inline std::optional<Precision> precisionNamed(std::string_view name) {
    const int position = detail::positionOfName(precisionNames, name);
    return position < 0 ? std::nullopt : std::optional<Precision>(static_cast<Precision>(position));
}

inline std::string_view nameOf(WeightKind kind) {
    return detail::nameAt(kindNames, static_cast<int>(kind));
}

inline std::string_view nameOf(Precision precision) {
    return detail::nameAt(precisionNames, static_cast<int>(precision));
}

// A square table of weights: entry [a][b] is the weight that a neighbour with
// guide index b gets when the window centre has guide index a. It owns one
// block of size() x size() floats plus one pointer per row into that block.
class WeightTable {
public:
    WeightTable() = default;
    explicit WeightTable(int n);

    float* operator[](int row) { return rows_[row]; }
    const float* operator[](int row) const { return rows_[row]; }
    int size() const { return n_; }

private:
    int n_ = 0;
    std::unique_ptr<float*[]> rows_;  // allocated first, released last
    std::unique_ptr<float[]> block_;
};

// A table of 256 rows, one per level, of n 32-bit integers each, every entry
// 0 when made: one block of 256 n integers plus one pointer per row, for a
// program that keeps counts or links per (level, guide index) of its own
// (the library's median cores keep theirs in layouts of their own).
// LevelTable::levels is the number of levels of a level map.
class LevelTable {
public:
    static constexpr int levels = 256;

    LevelTable() = default;
    explicit LevelTable(int n);

    std::int32_t* operator[](int level) { return rows_[level]; }
    const std::int32_t* operator[](int level) const { return rows_[level]; }
    int width() const { return n_; }

private:
    int n_ = 0;
    std::unique_ptr<std::int32_t*[]> rows_;
    std::unique_ptr<std::int32_t[]> block_;
};

// A guide turned into what the median core reads: the guide index map (one
// CV_32S channel of the guide's size, values 0 to nF - 1), the number of guide
// indices nF and the nF x nF weight table. Made by prepareGuide; one prepared
// guide serves any number of filter calls on images of its size.
//
// One made by hand is checked by every call that takes it: the index map
// must hold values 0 to nF - 1 and the table nF rows of finite weights (NaN
// and infinities are refused). Negative weights are taken as they are by the
// default precision and refused by precision "values", whose sums of weights
// are of weights 0 or more; a window whose counted pixels all weigh 0 for its
// centre gets the lowest level they hold.
struct PreparedGuide {
    cv::Mat indices;
    int nF = 0;
    WeightTable weights;

    cv::Size size() const { return indices.size(); }
};

// The occupied cells of a colour guide's 64 x 64 x 64 grid (each channel's
// byte divided by 4; channel 0 varies slowest): 262,144 entries, 1 for a
// cell that a pixel falls into, else 0. The cells of a picture are those of
// its pieces combined by OR, whatever the pieces.
using OccupiedCells = std::vector<std::uint8_t>;

// What indexing a guide needs besides its pixels: for a colour guide, every
// occupied cell's cluster label (cellLabels, one per grid cell); the number
// of guide indices nF and the nF x nF weight table. A gray guide's palette
// holds no labels: its gray levels are the indices.
struct GuidePalette {
    int channels = 1;
    std::vector<std::int32_t> cellLabels;
    int nF = 0;
    WeightTable weights;
};

// The distinct values of a float channel (or of a piece of one) in ascending
// order, each with the number of pixels that hold it. Zeros of either sign
// are one value, given as +0; negativeZeros counts the pixels holding -0.
// The lists of several pieces merge into that of the whole picture by adding
// the counts of equal values (and the negative zeros).
struct DistinctValues {
    std::vector<float> values;
    std::vector<std::int64_t> counts;
    std::int64_t negativeZeros = 0;
};

// The levels of a float channel: the value at which each level's group
// begins (starts, ascending; a pixel's level is that of the greatest start
// not above its value) and the value each level stands for (values, the
// middle member of its group, a value of the channel). When that middle
// member is a zero whose sign the counts cannot tell (the channel holds
// both -0 and +0), values[zeroLevel] is +0 and zeroRank is the rank of the
// zero that stands for the level among the channel's zeros in storage
// order, so that a caller who can see the pixels may put in that zero's
// sign; otherwise zeroLevel and zeroRank are -1.
struct ChannelLevels {
    std::vector<float> starts;
    std::vector<float> values;
    int zeroLevel = -1;
    std::int64_t zeroRank = -1;
};

inline WeightTable::WeightTable(int n)
    : n_(n),
      rows_(std::make_unique<float*[]>(static_cast<std::size_t>(n))),
      block_(std::make_unique<float[]>(static_cast<std::size_t>(n) * static_cast<std::size_t>(n))) {
    for (int row = 0; row < n; ++row) {
        rows_[row] = block_.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(n);
    }
}

inline LevelTable::LevelTable(int n)
    : n_(n),
      rows_(std::make_unique<std::int32_t*[]>(levels)),
      block_(std::make_unique<std::int32_t[]>(static_cast<std::size_t>(levels) *
                                              static_cast<std::size_t>(n))) {
    for (int level = 0; level < levels; ++level) {
        rows_[level] = block_.get() + static_cast<std::size_t>(level) * static_cast<std::size_t>(n);
    }
}

inline LevelTable allocLevelTable(int n) {
    return LevelTable(n);
}

}  // namespace velmane

#endif  // VELMANE_IMPL_TYPES_HPP_INCLUDED
