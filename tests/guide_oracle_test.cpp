// Guide indexing against the literal one (reference_guide.hpp), which
// builds the colour grid, the samples, the cv::kmeans call, the label map
// and the weights on its own: the index maps and weight tables of every
// entry point (indexGuide, prepareGuide, the palette pieces) and the
// filtered results must be the same bit for bit on the test pictures, for
// every kind and thread count. A grid cell numbered in another channel
// order, samples in another order, other arguments to the clustering or
// other roundings of the weights all change them.
#include "reference_core.hpp"
#include "reference_guide.hpp"
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane::PreparedGuide;
using velmane_test::identical;
using velmane_test::loadPicture;
using velmane_test::referenceIndexGuide;
using velmane_test::sameTable;

const char* const pictures[] = {"astronaut.png", "chelsea.png", "coffee.png"};
const char* const kinds[] = {"exp", "iv1", "iv2", "cos", "jac", "off"};

cv::Mat scaled(const cv::Mat& picture, cv::Size size) {
    cv::Mat result;
    cv::resize(picture, result, size, 0, 0, cv::INTER_AREA);
    return result;
}

// "" when the prepared guide is the reference's, else what differs.
std::string difference(const velmane_test::reference::IndexedGuide& expected,
                       const cv::Mat& indices, int nF, const velmane::WeightTable& weights) {
    if (nF != expected.nF) {
        return "nF " + std::to_string(nF) + " instead of " + std::to_string(expected.nF);
    }
    if (!identical(indices, expected.indices)) {
        return "another guide index map";
    }
    if (!sameTable(weights, expected.weights)) {
        return "another weight table";
    }
    return "";
}

std::string difference(const velmane_test::reference::IndexedGuide& expected,
                       const PreparedGuide& prepared) {
    return difference(expected, prepared.indices, prepared.nF, prepared.weights);
}

// Every way of indexing a guide gives the literal indexing: the building
// block, the prepared guide, and the palette of the occupied cells.
TEST(GuideOracle, EveryEntryPointIndexesThePicturesAsTheLiteralIndexing) {
    for (const char* name : pictures) {
        const cv::Mat colour = loadPicture(name);
        cv::Mat gray;
        cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
        for (const char* kind : kinds) {
            for (const cv::Mat* guide :
                 {static_cast<const cv::Mat*>(&colour), static_cast<const cv::Mat*>(&gray)}) {
                const std::string what =
                    std::string(name) + (guide == &gray ? " gray" : " colour") + ", kind " + kind;
                const auto expected = referenceIndexGuide(*guide, 25.5f, kind);
                cv::Mat indices = guide->clone();
                int nF = 256;
                velmane::WeightTable weights;
                velmane::indexGuide(indices, nF, weights, 25.5f, kind);
                EXPECT_EQ(difference(expected, indices, nF, weights), "") << what << ": indexGuide";
                EXPECT_EQ(difference(expected, velmane::prepareGuide(*guide, 25.5f, kind)), "")
                    << what << ": prepareGuide";
                const velmane::GuidePalette palette =
                    guide == &gray
                        ? velmane::grayPalette(25.5f, kind)
                        : velmane::colourPalette(velmane::occupiedCells(*guide), 25.5f, kind);
                EXPECT_EQ(difference(expected, velmane::indexGuide(*guide, palette)), "")
                    << what << ": palette";
            }
        }
    }
}

// Pictures at sizes from a few pixels (fewer cells than 256 clusters, so
// K = cells) to full, crops with few colours, several sigmas and a bound
// on the clusters below 256.
TEST(GuideOracle, ScaledAndCroppedPicturesAndOtherBoundsIndexAsTheLiteralIndexing) {
    struct Case {
        cv::Size size;
        float sigma;
        int bound;
    };
    const Case cases[] = {{{3, 2}, 25.5f, 256},   {{16, 12}, 25.5f, 256},    {{40, 30}, 4.0f, 256},
                          {{160, 120}, 25.5f, 7}, {{320, 240}, 100.0f, 256}, {{64, 48}, 0.5f, 1}};
    for (const char* name : pictures) {
        const cv::Mat picture = loadPicture(name);
        for (const Case& c : cases) {
            const cv::Mat guide = scaled(picture, c.size);
            for (const char* kind : kinds) {
                const auto expected = referenceIndexGuide(guide, c.sigma, kind, c.bound);
                cv::Mat indices = guide.clone();
                int nF = c.bound;
                velmane::WeightTable weights;
                velmane::indexGuide(indices, nF, weights, c.sigma, kind);
                EXPECT_EQ(difference(expected, indices, nF, weights), "")
                    << name << " at " << c.size << ", sigma " << c.sigma << ", bound " << c.bound
                    << ", kind " << kind;
            }
        }
        // A crop of the top left corner, whose colours fill few cells.
        const cv::Mat crop = picture(cv::Rect(0, 0, 24, 8)).clone();
        for (const char* kind : kinds) {
            EXPECT_EQ(difference(referenceIndexGuide(crop, 25.5f, kind),
                                 velmane::prepareGuide(crop, 25.5f, kind)),
                      "")
                << name << " crop, kind " << kind;
        }
    }
}

// Guides of one cell, of colours differing only in their two lowest bits,
// of the cell at the origin (whose centre has no direction) and of the
// corners of the grid.
TEST(GuideOracle, GuidesOfFewCellsIndexAsTheLiteralIndexing) {
    const std::vector<std::vector<std::uint8_t>> guides = {
        {9, 200, 77},
        {8, 200, 76, 11, 203, 79, 9, 201, 78},
        {0, 0, 0, 3, 3, 3, 255, 0, 0, 0, 255, 0, 0, 0, 255},
        {0, 0, 0, 255, 255, 255, 255, 0, 255, 0, 255, 255, 4, 0, 0, 0, 0, 4},
        {255, 0, 0, 0, 0, 255, 0, 255, 0}};
    for (std::size_t g = 0; g < guides.size(); ++g) {
        const cv::Mat guide = cv::Mat(1, static_cast<int>(guides[g].size() / 3), CV_8UC3,
                                      const_cast<std::uint8_t*>(guides[g].data()))
                                  .clone();
        for (const char* kind : kinds) {
            EXPECT_EQ(difference(referenceIndexGuide(guide, 25.5f, kind),
                                 velmane::prepareGuide(guide, 25.5f, kind)),
                      "")
                << "guide " << g << ", kind " << kind;
        }
    }
}

// The whole call with a colour guide, on several thread counts (the
// clustering and the index map share their work among them), against the
// literal indexing followed by the literal core on each channel.
TEST(GuideOracle, ColourGuidedCallsGiveTheLiteralIndexingAndCore) {
    const int threadCounts[] = {1, 3, 8};
    int t = 0;
    for (const char* name : pictures) {
        const cv::Mat picture = scaled(loadPicture(name), {72, 54});
        for (const char* kind : {"exp", "cos", "iv1"}) {
            const auto guide = referenceIndexGuide(picture, 25.5f, kind);
            std::vector<cv::Mat> channels;
            cv::split(picture, channels);
            for (cv::Mat& channel : channels) {
                cv::Mat levels;
                channel.convertTo(levels, CV_32S);
                velmane_test::referenceFilterLevels(levels, guide.indices, guide.weights, guide.nF,
                                                    cv::Mat(), 4)
                    .convertTo(channel, CV_8U);
            }
            cv::Mat expected;
            cv::merge(channels, expected);
            const int threads = threadCounts[t++ % 3];
            const cv::Mat actual = velmane::guidedMedianFilter(
                picture, picture, 25.5f, kind, cv::Mat(), FilterOptions{4, threads});
            EXPECT_TRUE(identical(actual, expected))
                << name << ", kind " << kind << ", threads " << threads;
        }
    }
}

}  // namespace
