// The pieces of one filter call for pictures cut into chunks: occupied
// cells, guide palettes, indexing with a palette, distinct values and levels.
// Pieces of a picture, put together, must give what the in-memory call gives
// for the whole picture.
#include "reference_quantizer.hpp"
#include "test_support.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using velmane_test::identical;
using velmane_test::rejection;
using velmane_test::sameTable;

// Column bands of uneven widths and row strips: the ways a picture is cut.
std::vector<cv::Rect> pieces(cv::Size size) {
    // Cuts a picture into three column bands and each band into two strips at a height of its own,
    // so that the six pieces cover each pixel once. For 41 x 37 the columns are cut at 5 and 23
    // and the rows at 18, 12 and 9. The picture must be at least 7 wide and 4 high, or a piece
    // would be empty.
    std::vector<cv::Rect> result;
    const int cuts[] = {0, size.width / 7, size.width / 2 + 3, size.width};
    for (int i = 0; i + 1 < 4; ++i) {
        const int rowCut = size.height / (i + 2);
        result.emplace_back(cuts[i], 0, cuts[i + 1] - cuts[i], rowCut);
        result.emplace_back(cuts[i], rowCut, cuts[i + 1] - cuts[i], size.height - rowCut);
    }
    return result;
}

// Joins the pieces' cell flags into those of the whole guide. A cell is occupied if one of the
// pieces occupies it, so the order of the pieces does not matter.
velmane::OccupiedCells cellsOfPieces(const cv::Mat& guide) {
    velmane::OccupiedCells cells(64 * 64 * 64, 0);
    for (const cv::Rect& piece : pieces(guide.size())) {
        const velmane::OccupiedCells part = velmane::occupiedCells(guide(piece));
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // The cast is needed because | on two bytes yields an int.
            cells[c] = static_cast<std::uint8_t>(cells[c] | part[c]);
        }
    }
    return cells;
}

// The quarter of a picture that the sample pictures are cut down to: large
// enough for many occupied cells, small enough for quick k-means runs.
cv::Mat quarter(const cv::Mat& picture) {
    // The clone gives the cut its own pixels, so the result does not keep the full picture in
    // memory.
    return picture(cv::Rect(0, 0, picture.cols / 2, picture.rows / 2)).clone();
}

// The test parameter is the file name of a sample picture.
class ColourPieces : public testing::TestWithParam<std::string> {};

// Compares two ways to the same result: prepareGuide in one call, and the longer way from the
// pieces' cells through a palette to an index map. The second has to match for the whole guide and
// again for each piece indexed by itself.
TEST_P(ColourPieces, PaletteOfThePiecesCellsIndexesLikePrepareGuide) {
    const cv::Mat guide = quarter(velmane_test::loadPicture(GetParam()));
    const velmane::OccupiedCells cells = cellsOfPieces(guide);
    EXPECT_EQ(cells, velmane::occupiedCells(guide)) << "OR of the pieces' cells";
    for (const char* kind : {"exp", "iv1", "cos", "jac"}) {
        const velmane::PreparedGuide expected = velmane::prepareGuide(guide, 25.5f, kind);
        // One palette is made from the joined cells and used for all pieces. A palette per piece
        // would cluster other cells and number them differently, so the indices would not fit
        // together.
        const velmane::GuidePalette palette = velmane::colourPalette(cells, 25.5f, kind);
        const velmane::PreparedGuide whole = velmane::indexGuide(guide, palette);
        EXPECT_EQ(whole.nF, expected.nF) << kind;
        EXPECT_TRUE(identical(whole.indices, expected.indices)) << kind;
        EXPECT_TRUE(sameTable(whole.weights, expected.weights)) << kind;
        for (const cv::Rect& piece : pieces(guide.size())) {
            // The piece's map is compared with the same rectangle of the whole map, so a pixel's
            // index must not depend on the cut.
            EXPECT_TRUE(identical(velmane::indexGuide(guide(piece), palette).indices,
                                  expected.indices(piece)))
                << kind << " piece at column " << piece.x << ", row " << piece.y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ColourPieces,
                         testing::Values("coffee.png", "astronaut.png", "chelsea.png"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the dot and the extension are cut off: "coffee.png"
                             // becomes "coffee".
                             return info.param.substr(0, info.param.find('.'));
                         });

TEST(GuidePieces, GrayPaletteIndexesLikePrepareGuide) {
    cv::Mat gray(37, 41, CV_8UC1);
    std::mt19937 rng(5);
    // The upper bound of randu is exclusive, so 256 lets the value 255 occur.
    cv::randu(gray, 0, 256);
    for (const char* kind : {"exp", "iv2", "jac", "off"}) {
        const velmane::PreparedGuide expected = velmane::prepareGuide(gray, 3.0f, kind);
        // A gray palette needs no cells and no picture: its table covers all 256 levels and
        // depends only on sigma and the kind.
        const velmane::PreparedGuide actual =
            velmane::indexGuide(gray, velmane::grayPalette(3.0f, kind));
        EXPECT_EQ(actual.nF, expected.nF) << kind;
        EXPECT_TRUE(identical(actual.indices, expected.indices)) << kind;
        EXPECT_TRUE(sameTable(actual.weights, expected.weights)) << kind;
    }
}

TEST(GuidePieces, PaletteMisuseIsRejected) {
    const cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(7));
    // A guide of one colour occupies one cell, which gives a valid palette with a single cluster
    // to misuse below.
    const velmane::GuidePalette ofColour =
        velmane::colourPalette(velmane::occupiedCells(colour), 25.5f, "exp");
    EXPECT_EQ(ofColour.nF, 1);
    EXPECT_EQ(rejection([&] { velmane::indexGuide(gray, ofColour); }),
              "guide has 1 channels but the palette was made for 3");
    EXPECT_EQ(rejection([&] {
                  // Flags of the right number but none set: there is nothing to cluster.
                  velmane::colourPalette(velmane::OccupiedCells(64 * 64 * 64, 0), 25.5f, "exp");
              }),
              "no occupied cells: expected the cells of a guide with at least one pixel");
    EXPECT_EQ(
        rejection([&] { velmane::colourPalette(velmane::OccupiedCells(7, 1), 25.5f, "exp"); }),
        "occupied cells must have 262144 entries, got 7");
    // Only the refusal is checked here; the wording of the sigma messages is tested with the guide
    // indexing.
    EXPECT_NE(
        rejection([&] { velmane::colourPalette(velmane::occupiedCells(colour), 0.0f, "exp"); }),
        "");
    EXPECT_EQ(
        rejection([&] { velmane::occupiedCells(gray); }),
        "colour guide must be an 8-bit image with three channels (CV_8UC3), got type CV_8UC1");
    velmane::GuidePalette broken = velmane::grayPalette(25.5f, "exp");
    broken.nF = 12;  // the table still has 256 rows
    EXPECT_EQ(rejection([&] { velmane::indexGuide(gray, broken); }),
              "guide palette is not valid: expected one made by colourPalette or grayPalette");
}

// ---- Float levels.

velmane::DistinctValues merged(const std::vector<velmane::DistinctValues>& parts) {
    // Pools the pairs of value and count from all parts, sorts them by value and adds up the
    // counts of equal values. Values {0, 1} with counts {2, 1} and value {1} with count {3} give
    // {0, 1} with {2, 4}. Negative zeros are summed apart, because the value list gives zero as +0
    // whatever its sign was.
    std::vector<std::pair<float, std::int64_t>> all;
    velmane::DistinctValues result;
    for (const auto& part : parts) {
        for (std::size_t i = 0; i < part.values.size(); ++i) {
            all.emplace_back(part.values[i], part.counts[i]);
        }
        result.negativeZeros += part.negativeZeros;
    }
    std::sort(all.begin(), all.end());
    for (const auto& [value, count] : all) {
        // Sorting has put equal values next to each other, so looking at the last one is enough. A
        // new value starts at count 0 and gets its share from the addition below.
        if (result.values.empty() || result.values.back() != value) {
            result.values.push_back(value);
            result.counts.push_back(0);
        }
        result.counts.back() += count;
    }
    return result;
}

// Float channels whose pieces hold different values: an ascending ramp
// (each piece its own range), a picture divided by 255, random normals with
// more than 256 distinct values, and zeros of both signs.
std::vector<std::pair<std::string, cv::Mat>> floatChannels() {
    std::vector<std::pair<std::string, cv::Mat>> channels;
    cv::Mat ramp(30, 50, CV_32F);
    for (int y = 0; y < ramp.rows; ++y) {
        for (int x = 0; x < ramp.cols; ++x) {
            // Grows with the column squared and slowly with the row, so the column bands hold
            // mostly different ranges of values.
            ramp.at<float>(y, x) = static_cast<float>(x * x) * 0.37f + static_cast<float>(y);
        }
    }
    channels.emplace_back("ramp", ramp);
    std::vector<cv::Mat> planes;
    cv::split(velmane_test::toUnitFloat(quarter(velmane_test::loadPicture("coffee.png"))), planes);
    channels.emplace_back("coffee / 255", planes[1]);
    cv::Mat normal(40, 60, CV_32F);
    cv::randn(normal, 0.0, 3.0);
    channels.emplace_back("normal", normal);
    cv::Mat zeros = normal.clone();
    for (int y = 0; y < zeros.rows; ++y) {
        for (int x = 0; x < zeros.cols; ++x) {
            // Two of three pixels become zero, and a part of those -0. With so many zeros, one of
            // them ends up standing for a level while both signs are present.
            if ((x + 2 * y) % 3 != 0) {
                zeros.at<float>(y, x) = (x * 7 + y) % 5 == 0 ? -0.0f : 0.0f;
            }
        }
    }
    channels.emplace_back("zeros of both signs", zeros);
    return channels;
}

// Follows the path for a picture in pieces: distinct values of each piece, merged, turned into
// levels, the sign of zero settled, then each piece mapped. Each stage is held against the whole
// channel or the plain reference.
TEST(LevelPieces, MergedDistinctValuesOfPiecesGiveTheWholeChannelsLevels) {
    for (const auto& [name, channel] : floatChannels()) {
        std::vector<velmane::DistinctValues> parts;
        for (const cv::Rect& piece : pieces(channel.size())) {
            parts.push_back(velmane::distinctValues(channel(piece)));
        }
        const velmane::DistinctValues whole = velmane::distinctValues(channel);
        const velmane::DistinctValues joined = merged(parts);
        EXPECT_EQ(joined.values, whole.values) << name;
        EXPECT_EQ(joined.counts, whole.counts) << name;
        EXPECT_EQ(joined.negativeZeros, whole.negativeZeros) << name;

        velmane::ChannelLevels levels = velmane::channelLevels(joined);
        // Makes sure this channel takes the branch below; otherwise the search for the zero would
        // go untested without notice.
        if (name == "zeros of both signs") {
            EXPECT_GE(levels.zeroLevel, 0) << "a zero of either sign stands for a level";
        }
        if (levels.zeroLevel >= 0) {
            // The zero of that rank in storage order stands for the level.
            std::int64_t rank = levels.zeroRank;
            // Counts down over the zeros only, since the right side of && runs just for them. With
            // rank 1 the first zero lowers it to 0 and the second one matches, lending its sign to
            // the level.
            for (auto it = channel.begin<float>(); it != channel.end<float>(); ++it) {
                if (*it == 0.0f && rank-- == 0) {
                    levels.values[levels.zeroLevel] = *it;
                    break;
                }
            }
        }
        const velmane_test::ReferenceLevels expected = velmane_test::referenceQuantize(channel);
        ASSERT_EQ(levels.values.size(), expected.values.size()) << name;
        // A comparison of bytes, so that +0 and -0 count as different.
        EXPECT_EQ(std::memcmp(levels.values.data(), expected.values.data(),
                              levels.values.size() * sizeof(float)),
                  0)
            << name << ": level values differ";
        // The levels of the whole channel are applied to each piece, which is what makes the
        // pieces' maps agree at their edges.
        for (const cv::Rect& piece : pieces(channel.size())) {
            EXPECT_TRUE(
                identical(velmane::levelsOfChannel(channel(piece), levels), expected.levels(piece)))
                << name << " piece at column " << piece.x << ", row " << piece.y;
        }
    }
}

// Counts alone settle the sign when all zeros share it, and zeroLevel is then -1. With both signs
// present, zeroLevel and zeroRank tell the caller which zero to look up. In the third case that is
// the second zero, a -0, so the +0 first stored in values is only provisional.
TEST(LevelPieces, ZeroSignsAreSettledByTheCountsWhenTheyCan) {
    const struct {
        const char* name;
        std::vector<float> pixels;
        float zero;
        int zeroLevel;
    } cases[] = {
        {"only +0", {0.0f, 0.0f, 1.0f}, 0.0f, -1},
        {"only -0", {-0.0f, -0.0f, 1.0f}, -0.0f, -1},
        {"both, so the rank decides", {0.0f, -0.0f, -0.0f, 1.0f}, 0.0f, 0},
    };
    for (const auto& c : cases) {
        const cv::Mat channel = cv::Mat(c.pixels, true).reshape(1, 1);
        const velmane::ChannelLevels levels =
            velmane::channelLevels(velmane::distinctValues(channel));
        EXPECT_EQ(levels.zeroLevel, c.zeroLevel) << c.name;
        // Compares sign bits, as == cannot tell the two zeros apart.
        EXPECT_EQ(std::signbit(levels.values[0]), std::signbit(c.zero)) << c.name;
        if (c.zeroLevel >= 0) {
            // Ranks count from 0, so rank 1 is the middle one of three.
            EXPECT_EQ(levels.zeroRank, 1) << c.name << ": the middle of three zeros";
        }
    }
}

TEST(LevelPieces, BadDistinctValuesAndStartsAreRejected) {
    const std::string text =
        "distinct values must be finite and strictly ascending, zero given as +0, each with a "
        "count of 1 or more, and negative zeros between 0 and the zeros' count";
    // Each entry breaks the rules in its own way, and all must give the same message. The last one
    // claims three negative zeros among only two zeros.
    const struct {
        const char* name;
        velmane::DistinctValues distinct;
    } cases[] = {
        {"empty", {{}, {}, 0}},
        {"descending", {{2.0f, 1.0f}, {1, 1}, 0}},
        {"repeated", {{1.0f, 1.0f}, {1, 1}, 0}},
        {"counts missing", {{1.0f, 2.0f}, {1}, 0}},
        {"zero count", {{1.0f}, {0}, 0}},
        {"NaN", {{NAN}, {1}, 0}},
        {"-0", {{-0.0f}, {1}, 0}},
        {"more negative zeros than zeros", {{0.0f}, {2}, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejection([&] { velmane::channelLevels(c.distinct); }), text) << c.name;
    }
    const cv::Mat channel(2, 2, CV_32F, cv::Scalar(1.0f));
    velmane::ChannelLevels levels;
    // Two equal starts would leave a level that no value can reach, so ascending has to mean
    // strictly ascending.
    levels.starts = {1.0f, 1.0f};
    EXPECT_EQ(rejection([&] { velmane::levelsOfChannel(channel, levels); }),
              "level starts must be 1 to 256 finite, strictly ascending values");
}

}  // namespace
