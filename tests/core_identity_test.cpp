// The optimized median core against the literal one (reference_core.hpp):
// every output level must be the same, bit for bit, for every level map,
// weight table, mask, radius and thread count. The literal core rounds every
// float sum in a fixed order, so near ties are where a faster core that
// reorders or skips work would part from it; the tables below are chosen to
// produce many of them (exact zeros, equal weights, huge and tiny values).
#include "reference_core.hpp"
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane::WeightTable;
using velmane_test::identical;
using velmane_test::loadPicture;
using velmane_test::makeTable;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::referenceFilterLevels;
using velmane_test::SweepCounts;
using velmane_test::sweptWithCounts;
using velmane_test::sweptWithExactRows;

const int radii[] = {0, 1, 3, 10, 25};
const int threadCounts[] = {1, 2, 3, 8};

// The level map at which the two cores first differ, as text, or "" when
// they agree everywhere for every thread count.
std::string firstDifference(const cv::Mat& levels, const cv::Mat& guide, const WeightTable& W,
                            int nF, const cv::Mat& mask, int radius) {
    const cv::Mat expected = referenceFilterLevels(levels, guide, W, nF, mask, radius);
    for (int threads : threadCounts) {
        const cv::Mat actual =
            velmane::filterLevels(levels, guide, W, nF, mask, FilterOptions{radius, threads});
        if (identical(actual, expected)) {
            continue;
        }
        for (int y = 0; y < expected.rows; ++y) {
            for (int x = 0; x < expected.cols; ++x) {
                const int want = expected.at<std::int32_t>(y, x);
                const int got = actual.at<std::int32_t>(y, x);
                if (want != got) {
                    return "threads " + std::to_string(threads) + ", pixel (" + std::to_string(y) +
                           ", " + std::to_string(x) + "): literal core " + std::to_string(want) +
                           ", core " + std::to_string(got);
                }
            }
        }
        return "threads " + std::to_string(threads) + ": result of another size or type";
    }
    return "";
}

// ---- Random weight tables.

float uniformWeight(std::mt19937& rng) {
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
}

// Mostly exact zeros: zero terms in the middle of a sum must change nothing.
float sparseWeight(std::mt19937& rng) {
    return rng() % 4 == 0 ? uniformWeight(rng) : 0.0f;
}

// Magnitudes from subnormal to near the float limit, so that sums lose
// small terms, underflow, and overflow to infinity.
float wideWeight(std::mt19937& rng) {
    const float mantissa = std::uniform_real_distribution<float>(0.5f, 1.0f)(rng);
    return std::ldexp(mantissa, std::uniform_int_distribution<int>(-149, 120)(rng));
}

// The same up to the largest weight the fast path takes, so that the fast
// path sees the widest certified range.
float wideCertifiedWeight(std::mt19937& rng) {
    const float mantissa = std::uniform_real_distribution<float>(0.5f, 1.0f)(rng);
    return std::ldexp(mantissa, std::uniform_int_distribution<int>(-149, 92)(rng));
}

// A few values only, so that many sums tie exactly.
float fewValuesWeight(std::mt19937& rng) {
    const float values[] = {0.0f, 0.25f, 0.5f, 1.0f, 3.0f};
    return values[rng() % 5];
}

// Negative weights and infinities: the core has no meaning for them, but it
// still must give the same levels as the literal core.
float wildWeight(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0:
            return -uniformWeight(rng);
        case 1:
            return std::numeric_limits<float>::infinity();
        case 2:
            return 0.0f;
        default:
            return uniformWeight(rng);
    }
}

// Finite weights of either sign, as only a hand-made prepared guide has:
// the fast path takes them with the bound of signed terms.
float signedWeight(std::mt19937& rng) {
    return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
}

struct TableKind {
    const char* name;
    std::function<float(std::mt19937&)> weight;
};

const TableKind tableKinds[] = {
    {"uniform", uniformWeight},
    {"sparse", sparseWeight},
    {"wide", wideWeight},
    {"wide, certified", wideCertifiedWeight},
    {"few values", fewValuesWeight},
    {"wild", wildWeight},
    {"signed", signedWeight},
    {"all ones", [](std::mt19937&) { return 1.0f; }},
    {"all 0.3", [](std::mt19937&) { return 0.3f; }},
};

WeightTable randomTable(std::mt19937& rng, int nF, const TableKind& kind) {
    return makeTable(nF, [&](int, int) { return kind.weight(rng); });
}

// A table of ones, except one entry per row: it must not be taken for a
// table of ones.
WeightTable almostOnes(std::mt19937& rng, int nF) {
    WeightTable table = makeTable(nF, [](int, int) { return 1.0f; });
    const int row = static_cast<int>(rng() % static_cast<unsigned>(nF));
    table[row][rng() % static_cast<unsigned>(nF)] = 0.5f;
    return table;
}

// ---- Random level maps.

struct RandomMaps {
    cv::Mat levels;
    cv::Mat guide;
    cv::Mat mask;
    int nF = 1;
};

RandomMaps randomMaps(std::mt19937& rng) {
    std::uniform_int_distribution<int> side(1, 70);
    RandomMaps maps;
    const int rows = side(rng);
    const int cols = side(rng);
    maps.nF = std::uniform_int_distribution<int>(1, 256)(rng);
    const int spreads[] = {0, 2, 20, 255};
    maps.levels = randomImage(rng, rows, cols, CV_32SC1, 0, spreads[rng() % 4]);
    // Few guide indices make long runs of equal weights.
    const int guideSpread = rng() % 3 == 0 ? std::min(maps.nF - 1, 3) : maps.nF - 1;
    maps.guide = randomImage(rng, rows, cols, CV_32SC1, 0, guideSpread);
    if (rng() % 3 != 0) {
        const double counted = std::uniform_real_distribution<>(0.05, 1.0)(rng);
        maps.mask = randomMask(rng, rows, cols, counted);
    }
    return maps;
}

TEST(CoreIdentity, RandomMapsAndTablesMatchTheLiteralCore) {
    std::mt19937 rng(8080);
    for (const TableKind& kind : tableKinds) {
        for (int round = 0; round < 12; ++round) {
            const RandomMaps maps = randomMaps(rng);
            const WeightTable W = randomTable(rng, maps.nF, kind);
            const int radius = radii[rng() % 5];
            EXPECT_EQ(firstDifference(maps.levels, maps.guide, W, maps.nF, maps.mask, radius), "")
                << kind.name << " table, round " << round << ", " << maps.levels.rows << " x "
                << maps.levels.cols << ", nF " << maps.nF << ", radius " << radius;
        }
    }
}

TEST(CoreIdentity, AlmostOnesTablesMatchTheLiteralCore) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 20; ++round) {
        const RandomMaps maps = randomMaps(rng);
        const WeightTable W = almostOnes(rng, maps.nF);
        const int radius = radii[rng() % 5];
        EXPECT_EQ(firstDifference(maps.levels, maps.guide, W, maps.nF, maps.mask, radius), "")
            << "round " << round << ", nF " << maps.nF << ", radius " << radius;
    }
}

// Windows that hold no counted pixel, at the first row of a column and
// later, and masks that empty whole bands.
TEST(CoreIdentity, EmptyWindowsMatchTheLiteralCore) {
    std::mt19937 rng(99);
    for (int radius : radii) {
        const int rows = 40;
        const int cols = 50;
        const cv::Mat levels = randomImage(rng, rows, cols, CV_32SC1, 0, 255);
        const cv::Mat guide = randomImage(rng, rows, cols, CV_32SC1, 0, 15);
        cv::Mat mask = randomMask(rng, rows, cols, 0.5);
        mask.rowRange(5, 30).setTo(0);
        mask.colRange(0, 20).setTo(0);
        for (const TableKind& kind : tableKinds) {
            const WeightTable W = randomTable(rng, 16, kind);
            EXPECT_EQ(firstDifference(levels, guide, W, 16, mask, radius), "")
                << kind.name << " table, radius " << radius;
            EXPECT_EQ(
                firstDifference(levels, guide, W, 16, cv::Mat::zeros(rows, cols, CV_8UC1), radius),
                "")
                << kind.name << " table, nothing counted, radius " << radius;
        }
    }
}

// ---- The tables the filter really uses, on crops of the sample pictures.

struct PictureCase {
    const char* picture;
    cv::Rect crop;
};

const PictureCase pictureCases[] = {
    {"coffee.png", cv::Rect(150, 100, 64, 48)},
    {"astronaut.png", cv::Rect(200, 60, 48, 64)},
    {"chelsea.png", cv::Rect(100, 90, 70, 40)},
};

// The crop's channels as level maps: its 8-bit values, and the levels of
// its values / 255 as the float path quantizes them.
std::vector<cv::Mat> pictureLevelMaps(const cv::Mat& crop) {
    std::vector<cv::Mat> channels;
    cv::split(crop, channels);
    std::vector<cv::Mat> maps;
    for (const cv::Mat& channel : channels) {
        cv::Mat levels;
        channel.convertTo(levels, CV_32S);
        maps.push_back(levels);
    }
    std::vector<cv::Mat> unitChannels;
    cv::split(velmane_test::toUnitFloat(crop), unitChannels);
    float levelValues[256];
    cv::Mat levels;
    velmane::quantizeChannel(unitChannels[1], levels, levelValues);
    maps.push_back(levels);
    return maps;
}

TEST(CoreIdentity, SamplePictureTablesOfEveryKindMatchTheLiteralCore) {
    for (const PictureCase& c : pictureCases) {
        const cv::Mat crop = loadPicture(c.picture)(c.crop).clone();
        cv::Mat gray;
        cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
        const std::vector<cv::Mat> maps = pictureLevelMaps(crop);
        std::mt19937 rng(7);
        const cv::Mat mask = randomMask(rng, crop.rows, crop.cols, 0.8);
        for (const cv::Mat& guideImage : {gray, crop}) {
            for (std::string_view kind : velmane::kindNames) {
                const velmane::PreparedGuide guide =
                    velmane::prepareGuide(guideImage, 25.5f, std::string(kind));
                for (std::size_t m = 0; m < maps.size(); ++m) {
                    for (int radius : radii) {
                        const cv::Mat& usedMask = m % 2 == 0 ? cv::Mat() : mask;
                        EXPECT_EQ(firstDifference(maps[m], guide.indices, guide.weights, guide.nF,
                                                  usedMask, radius),
                                  "")
                            << c.picture << ", " << guideImage.channels() << "-channel guide, "
                            << kind << ", map " << m << ", radius " << radius;
                    }
                }
            }
        }
    }
}

// The whole call on an 8-bit colour picture: every channel filtered by the
// literal core with the prepared guide's tables, for several thread counts.
TEST(CoreIdentity, ColourCallsEqualTheLiteralCorePerChannel) {
    const cv::Mat crop = loadPicture("coffee.png")(cv::Rect(40, 30, 90, 60)).clone();
    cv::Mat gray;
    cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
    for (const cv::Mat& guideImage : {crop, gray}) {
        for (const char* kind : {"exp", "off", "cos"}) {
            const velmane::PreparedGuide guide = velmane::prepareGuide(guideImage, 25.5f, kind);
            std::vector<cv::Mat> channels;
            cv::split(crop, channels);
            for (int radius : {3, 10}) {
                std::vector<cv::Mat> expectedChannels;
                for (const cv::Mat& channel : channels) {
                    cv::Mat levels;
                    channel.convertTo(levels, CV_32S);
                    const cv::Mat filtered = referenceFilterLevels(
                        levels, guide.indices, guide.weights, guide.nF, cv::Mat(), radius);
                    cv::Mat restored;
                    filtered.convertTo(restored, CV_8U);
                    expectedChannels.push_back(restored);
                }
                cv::Mat expected;
                cv::merge(expectedChannels, expected);
                for (int threads : threadCounts) {
                    const cv::Mat actual = velmane::guidedMedianFilter(
                        crop, guide, cv::Mat(), FilterOptions{radius, threads});
                    EXPECT_TRUE(identical(actual, expected))
                        << guideImage.channels() << "-channel guide, " << kind << ", radius "
                        << radius << ", threads " << threads;
                }
            }
        }
    }
}

// The channels of a picture, each filtered by the literal core with the
// guide's tables and turned back into the picture's depth; float channels
// go through the quantizer and back, as the filter's own do.
cv::Mat literalCorePerChannel(const cv::Mat& picture, const velmane::PreparedGuide& guide,
                              const cv::Mat& mask, int radius) {
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    for (cv::Mat& channel : channels) {
        cv::Mat levels;
        float levelValues[256];
        if (picture.depth() == CV_32F) {
            velmane::quantizeChannel(channel, levels, levelValues);
        } else {
            channel.convertTo(levels, CV_32S);
        }
        const cv::Mat filtered =
            referenceFilterLevels(levels, guide.indices, guide.weights, guide.nF, mask, radius);
        if (picture.depth() == CV_32F) {
            velmane::restoreChannel(filtered, levelValues, channel);
        } else {
            filtered.convertTo(channel, CV_8U);
        }
    }
    cv::Mat merged;
    cv::merge(channels, merged);
    return merged;
}

// A call is filtered in bands of columns, each swept with the window's
// margin on either side: a picture wider than one band, with a mask, must
// still give what the literal core makes of every channel, 8-bit or float.
TEST(CoreIdentity, BandsEqualTheLiteralCorePerChannel) {
    const cv::Mat tile = loadPicture("coffee.png")(cv::Rect(0, 150, 600, 14));
    cv::Mat mirrored;
    cv::flip(tile, mirrored, 1);
    cv::Mat wide;
    cv::hconcat(tile, mirrored, wide);
    std::mt19937 rng(21);
    const cv::Mat mask = randomMask(rng, wide.rows, wide.cols, 0.7);
    const velmane::PreparedGuide guide = velmane::prepareGuide(wide, 25.5f, "exp");
    // Floats with many distinct values, quantized from stripes of rows whose
    // distinct values are merged: channel 0 has zeros, all -0, in its upper
    // rows only, channel 1 zeros of both signs throughout.
    cv::Mat spread(wide.size(), CV_32FC3);
    cv::randn(spread, 0.0, 2.0);
    for (int y = 0; y < spread.rows; ++y) {
        cv::Vec3f* pixels = spread.ptr<cv::Vec3f>(y);
        for (int x = y % 3; x < spread.cols; x += 3) {
            if (y < spread.rows / 2) {
                pixels[x][0] = -0.0f;
            }
            pixels[x][1] = (x + y) % 2 == 0 ? -0.0f : 0.0f;
        }
    }
    for (const cv::Mat& input : {wide, velmane_test::toUnitFloat(wide), spread}) {
        for (int radius : {2, 30}) {
            const cv::Mat expected = literalCorePerChannel(input, guide, mask, radius);
            for (int threads : {1, 5}) {
                const cv::Mat actual =
                    velmane::guidedMedianFilter(input, guide, mask, FilterOptions{radius, threads});
                EXPECT_TRUE(identical(actual, expected))
                    << (input.depth() == CV_8U      ? "8-bit"
                        : input.data == spread.data ? "spread floats"
                                                    : "float")
                    << ", radius " << radius << ", threads " << threads;
            }
        }
    }
}

// ---- Windows whose counted pixels all weigh 0 for the centre.
//
// A black guide with a white 5 x 5 highlight that the mask leaves out: every
// counted neighbour of a highlight pixel is far from its colour, so for the
// steep kinds every weight is 0 in float. Such a window writes the lowest
// level its counted pixels hold, here the map's value around the highlight,
// never the channel's lowest level (a strip of other values at the left).

struct HighlightScene {
    cv::Mat grayGuide;
    cv::Mat colourGuide;
    cv::Mat mask;
    cv::Rect highlight;
};

HighlightScene highlightScene(cv::Rect highlight) {
    const cv::Size size(60, 40);
    HighlightScene scene;
    scene.highlight = highlight;
    scene.grayGuide = cv::Mat::zeros(size, CV_8UC1);
    scene.grayGuide(highlight).setTo(255);
    scene.colourGuide = cv::Mat::zeros(size, CV_8UC3);
    scene.colourGuide(highlight).setTo(cv::Scalar(255, 255, 255));
    scene.mask = cv::Mat(size, CV_8UC1, cv::Scalar(1));
    scene.mask(highlight).setTo(0);
    return scene;
}

// A map of one value with a strip of a lower one at x < 5, in a depth.
struct StripMap {
    const char* name;
    int type;
    double value;
    double strip;
    double noise;  // a spread of other values around value, far from the highlight
};

const StripMap stripMaps[] = {
    {"8-bit", CV_8UC1, 250, 20, 0},
    {"float", CV_32FC1, 1000, 200, 0},
    {"16-bit values as float", CV_32FC1, 41000, 1200, 0},
    {"16-bit values with noise", CV_32FC1, 41000, 1200, 3000},
    {"float, three channels", CV_32FC3, 1000, 200, 0},
};

cv::Mat stripMap(const StripMap& kind, const HighlightScene& scene) {
    cv::Mat map(scene.mask.size(), kind.type, cv::Scalar::all(kind.value));
    if (kind.noise > 0) {
        // Values spread away from the highlight's windows only, so that the
        // windows around it still hold the one value.
        cv::Mat noise(map.size(), CV_32FC1);
        cv::randu(noise, 0.0, kind.noise);
        cv::Mat mixed = map.clone();
        mixed += noise;
        mixed.rowRange(0, 8).copyTo(map.rowRange(0, 8));
    }
    map.colRange(0, 5).setTo(cv::Scalar::all(kind.strip));
    return map;
}

// The lowest and highest value of an image, over all channels.
std::pair<double, double> valueRange(const cv::Mat& image) {
    cv::Mat values;
    image.convertTo(values, CV_64F);
    double low = 0;
    double high = 0;
    cv::minMaxLoc(values.reshape(1), &low, &high);
    return {low, high};
}

// Far from the strip the highlight's windows hold one value only; near it
// they hold the strip's lower value too. A window whose pixels all weigh 0
// writes the lowest value it holds, the others their weighted median, the
// value around them. The precision "values" gives the same, the lowest value
// held, as the brute force does.
TEST(CoreZeroWeights, WeightlessWindowsWriteTheLowestLevelTheyHold) {
    const struct {
        cv::Rect highlight;
        bool holdsStrip;
    } scenes[] = {{cv::Rect(35, 18, 5, 5), false}, {cv::Rect(8, 18, 5, 5), true}};
    int weightless = 0;
    for (const auto& place : scenes) {
        const HighlightScene scene = highlightScene(place.highlight);
        for (const StripMap& kind : stripMaps) {
            const cv::Mat map = stripMap(kind, scene);
            for (const cv::Mat& guideImage : {scene.grayGuide, scene.colourGuide}) {
                for (std::string_view kindName : velmane::kindNames) {
                    const velmane::PreparedGuide guide =
                        velmane::prepareGuide(guideImage, 25.5f, std::string(kindName));
                    const int white = guide.indices.at<std::int32_t>(scene.highlight.tl());
                    const int black = guide.indices.at<std::int32_t>(0, 0);
                    const bool zero = guide.weights[white][black] == 0.0f;
                    weightless += zero ? 1 : 0;
                    const double value = zero && place.holdsStrip ? kind.strip : kind.value;
                    const std::pair<double, double> expected(value, value);
                    const std::string label = std::string(kind.name) + ", " +
                                              std::to_string(guideImage.channels()) +
                                              "-channel guide, " + std::string(kindName) +
                                              (place.holdsStrip ? ", near the strip" : "");
                    const cv::Mat literal = literalCorePerChannel(map, guide, scene.mask, 10);
                    for (int threads : {1, 3}) {
                        const cv::Mat actual = velmane::guidedMedianFilter(
                            map, guide, scene.mask, FilterOptions{10, threads});
                        EXPECT_TRUE(identical(actual, literal)) << label << ", threads " << threads;
                        EXPECT_EQ(valueRange(actual(scene.highlight)), expected)
                            << label << ", threads " << threads;
                    }
                    if (map.depth() == CV_32F) {
                        FilterOptions values{10, 2};
                        values.precision = velmane::Precision::values;
                        const cv::Mat exact =
                            velmane::guidedMedianFilter(map, guide, scene.mask, values);
                        EXPECT_TRUE(identical(
                            exact, velmane_test::bruteForceValueFilter(
                                       map, guide.indices, guide.weights, scene.mask, 10)))
                            << label;
                        EXPECT_EQ(valueRange(exact(scene.highlight)), expected) << label;
                    }
                }
            }
        }
    }
    // exp on the colour guide and jac on both weigh black 0 for white.
    EXPECT_GT(weightless, 0);
}

// ---- Exact and near ties: the rows the core must redo exactly.
//
// The core decides each row from sums formed in any order, certified by a
// rounding bound, and redoes a row in the defined order when the bound
// cannot tell a sign. These cases sit on ties: few levels and guide
// indices, weights whose float sums do not associate (0.1 + 0.2 is not
// 0.3), windows of even count, and tables with W[a][b] != W[b][a].

const float tieWeights[] = {0.1f, 0.2f, 0.3f, 1.0f / 3.0f, 2.0f / 3.0f};

// Masks under which many windows hold an even number of counted pixels.
cv::Mat tieMask(int kind, int rows, int cols) {
    cv::Mat mask(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const bool counted = kind == 1 ? x % 2 == 0 : kind == 2 ? (x + y) % 2 == 0 : x != y;
            mask.at<std::uint8_t>(y, x) = counted ? 1 : 0;
        }
    }
    return mask;
}

// A level map, guide and table on which many sums tie or nearly tie.
struct TieCase {
    cv::Mat levels;
    cv::Mat guide;
    WeightTable W;
    int nF = 1;
    cv::Mat mask;
};

TieCase tieCase(std::mt19937& rng, int round) {
    TieCase c;
    c.nF = 1 + static_cast<int>(rng() % 8);
    const int height = 8 + static_cast<int>(rng() % 20);
    const int width = 8 + static_cast<int>(rng() % 20);
    const int levelSpread = 1 + static_cast<int>(rng() % 3);
    c.levels = randomImage(rng, height, width, CV_32SC1, 0, levelSpread);
    c.guide = randomImage(rng, height, width, CV_32SC1, 0, c.nF - 1);
    // One weight for the whole table, or any of them entry by entry.
    const float single = tieWeights[rng() % 5];
    const bool mixed = round % 2 == 1;
    c.W = makeTable(c.nF, [&](int, int) { return mixed ? tieWeights[rng() % 5] : single; });
    c.mask = round % 4 == 0 ? cv::Mat() : tieMask(round % 4, height, width);
    return c;
}

TEST(CoreTies, TieProneCasesMatchTheLiteralCoreAndReachTheExactPath) {
    std::mt19937 rng(1913);
    std::int64_t exactRows = 0;
    std::int64_t rows = 0;
    for (int radius = 0; radius <= 7; ++radius) {
        std::int64_t exactAtRadius = 0;
        for (int round = 0; round < 16; ++round) {
            const TieCase c = tieCase(rng, round);
            std::int64_t caseExactRows = 0;
            const cv::Mat swept =
                sweptWithExactRows(c.levels, c.guide, c.W, c.nF, c.mask, radius, caseExactRows);
            const cv::Mat expected =
                referenceFilterLevels(c.levels, c.guide, c.W, c.nF, c.mask, radius);
            EXPECT_TRUE(identical(swept, expected)) << "radius " << radius << ", round " << round
                                                    << ": core sweep unlike the literal core";
            EXPECT_EQ(firstDifference(c.levels, c.guide, c.W, c.nF, c.mask, radius), "")
                << "radius " << radius << ", round " << round;
            exactAtRadius += caseExactRows;
            rows += static_cast<std::int64_t>(c.levels.total());
        }
        // A window of one pixel holds no tie: its sums are exact.
        if (radius > 0) {
            EXPECT_GT(exactAtRadius, 0) << "radius " << radius << ": no row took the exact path";
        }
        exactRows += exactAtRadius;
    }
    std::printf("[ exact path ] %lld of %lld rows\n", static_cast<long long>(exactRows),
                static_cast<long long>(rows));
}

// The walk orders of the exact path come from the stamps, which are
// renumbered when the clock reaches its limit: with limits small enough to
// renumber at every row or every few rows, the tie-prone cases must still
// give the literal core's levels, and reach the exact path.
TEST(CoreTies, RenumberedStampsKeepEveryWalkOrder) {
    for (std::uint32_t limit : {1u, 5u, 64u}) {
        std::mt19937 rng(1913);
        SweepCounts total;
        for (int radius = 1; radius <= 7; ++radius) {
            for (int round = 0; round < 16; ++round) {
                const TieCase c = tieCase(rng, round);
                SweepCounts counts;
                const cv::Mat swept =
                    sweptWithCounts(c.levels, c.guide, c.W, c.nF, c.mask, radius, counts, limit);
                EXPECT_TRUE(identical(
                    swept, referenceFilterLevels(c.levels, c.guide, c.W, c.nF, c.mask, radius)))
                    << "clock limit " << limit << ", radius " << radius << ", round " << round;
                total.exactRows += counts.exactRows;
                total.renumberings += counts.renumberings;
            }
        }
        EXPECT_GT(total.exactRows, 0) << "clock limit " << limit;
        EXPECT_GT(total.renumberings, 1000) << "clock limit " << limit;
    }
}

// The smallest sigma of the inverse kinds makes weights of about 1e10 to
// 1.6e21 on the diagonal and about 1 elsewhere: the fast path takes them.
// Rows where the huge terms cancel leave the sign to the small ones, which
// the defined float sums may have lost: those (about one in eight here) are
// redone exactly, as they must be.
TEST(CoreTies, WeightsOfTheSmallestSigmaStayOnTheFastPath) {
    const cv::Mat crop = loadPicture("coffee.png")(cv::Rect(150, 100, 64, 48)).clone();
    cv::Mat gray;
    cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::Mat> channels;
    cv::split(crop, channels);
    cv::Mat levels;
    channels[1].convertTo(levels, CV_32S);
    for (const cv::Mat& guideImage : {gray, crop}) {
        for (const char* kind : {"iv2", "iv1"}) {
            const velmane::PreparedGuide guide = velmane::prepareGuide(guideImage, 1e-10f, kind);
            for (int radius : {1, 10}) {
                std::int64_t exactRows = 0;
                const cv::Mat swept = sweptWithExactRows(levels, guide.indices, guide.weights,
                                                         guide.nF, cv::Mat(), radius, exactRows);
                EXPECT_TRUE(
                    identical(swept, referenceFilterLevels(levels, guide.indices, guide.weights,
                                                           guide.nF, cv::Mat(), radius)))
                    << guideImage.channels() << "-channel guide, " << kind << ", radius " << radius;
                EXPECT_LT(exactRows, levels.total() / 4)
                    << guideImage.channels() << "-channel guide, " << kind << ", radius " << radius;
            }
        }
    }
}

// ---- Every version of the sweep this processor runs.

// Chooses a version of the sweep for the life of the object, then the one
// in use before.
class CoreWidthChoice {
public:
    explicit CoreWidthChoice(velmane::detail::CoreWidth width)
        : before_(velmane::detail::coreWidth()), chosen_(velmane::detail::setCoreWidth(width)) {}
    ~CoreWidthChoice() { velmane::detail::setCoreWidth(before_); }
    CoreWidthChoice(const CoreWidthChoice&) = delete;
    CoreWidthChoice& operator=(const CoreWidthChoice&) = delete;

    velmane::detail::CoreWidth chosen() const { return chosen_; }

private:
    velmane::detail::CoreWidth before_;
    velmane::detail::CoreWidth chosen_;
};

TEST(CoreWidths, EveryVersionGivesTheLiteralCoresLevels) {
    using velmane::detail::CoreWidth;
    const cv::Mat crop = loadPicture("coffee.png")(cv::Rect(150, 100, 64, 48)).clone();
    cv::Mat gray;
    cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
    const std::vector<cv::Mat> maps = pictureLevelMaps(crop);
    std::mt19937 maskRng(7);
    const cv::Mat mask = randomMask(maskRng, crop.rows, crop.cols, 0.8);
    const struct {
        const char* kind;
        float sigma;
    } tables[] = {{"exp", 25.5f}, {"iv2", 1e-10f}, {"jac", 25.5f}, {"cos", 25.5f}};
    const struct {
        CoreWidth width;
        const char* name;
    } widths[] = {{CoreWidth::baseline, "baseline"},
                  {CoreWidth::avx2, "avx2"},
                  {CoreWidth::avx512, "avx512"}};
    for (const auto& version : widths) {
        const CoreWidthChoice choice(version.width);
        if (choice.chosen() != version.width) {
            std::printf("[ core width ] %s: not on this processor\n", version.name);
            continue;
        }
        std::printf("[ core width ] %s\n", version.name);
        for (const cv::Mat& guideImage : {gray, crop}) {
            for (const auto& table : tables) {
                const velmane::PreparedGuide guide =
                    velmane::prepareGuide(guideImage, table.sigma, table.kind);
                for (std::size_t m = 0; m < maps.size(); m += 2) {
                    for (int radius : {1, 10}) {
                        const cv::Mat& usedMask = m == 0 ? cv::Mat() : mask;
                        EXPECT_EQ(firstDifference(maps[m], guide.indices, guide.weights, guide.nF,
                                                  usedMask, radius),
                                  "")
                            << version.name << ", " << guideImage.channels() << "-channel guide, "
                            << table.kind << ", map " << m << ", radius " << radius;
                    }
                }
            }
        }
        std::mt19937 rng(1913);
        std::int64_t exactRows = 0;
        for (int round = 0; round < 48; ++round) {
            const TieCase c = tieCase(rng, round);
            const int radius = 1 + round % 5;
            std::int64_t caseExactRows = 0;
            EXPECT_TRUE(identical(
                sweptWithExactRows(c.levels, c.guide, c.W, c.nF, c.mask, radius, caseExactRows),
                referenceFilterLevels(c.levels, c.guide, c.W, c.nF, c.mask, radius)))
                << version.name << ", tie case " << round;
            exactRows += caseExactRows;
        }
        EXPECT_GT(exactRows, 0) << version.name;
    }
}

// The walk of the split is compiled for level bitmaps of one, two and four
// 64-bit words and for any length, and with weights below 0 for any length:
// guide indices at the words' borders and the last index, levels at the
// ends and at 63 and 64, and windows whose pixels sit on one level but a
// few, for every bitmap length, with weights of 0 or more and with some
// below 0, on every version.
TEST(CoreWidths, EveryBitmapLengthGivesTheLiteralCoresLevels) {
    using velmane::detail::CoreWidth;
    const int indexCounts[] = {1, 2, 63, 64, 65, 128, 129, 192, 256, 257, 320, 700};
    const int borderLevels[] = {0, 1, 62, 63, 64, 65, 127, 128, 200, 254, 255};
    const CoreWidth widths[] = {CoreWidth::baseline, CoreWidth::avx2, CoreWidth::avx512};
    for (CoreWidth width : widths) {
        const CoreWidthChoice choice(width);
        if (choice.chosen() != width) {
            continue;
        }
        std::mt19937 rng(6464);
        for (int nF : indexCounts) {
            std::vector<int> indices = {0, 1, 62, 63, 64, 65, 127, 128, 191, 192, 255, 256, nF - 1};
            indices.erase(
                std::remove_if(indices.begin(), indices.end(), [nF](int f) { return f >= nF; }),
                indices.end());
            const int rows = 24;
            const int cols = 40;
            cv::Mat guide(rows, cols, CV_32SC1);
            cv::Mat spread(rows, cols, CV_32SC1);
            cv::Mat oneLevel(rows, cols, CV_32SC1);
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    guide.at<std::int32_t>(y, x) =
                        rng() % 4 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(nF))
                                       : indices[rng() % indices.size()];
                    spread.at<std::int32_t>(y, x) = borderLevels[rng() % std::size(borderLevels)];
                    oneLevel.at<std::int32_t>(y, x) =
                        rng() % 16 == 0 ? borderLevels[rng() % std::size(borderLevels)] : 200;
                }
            }
            const TableKind kinds[] = {{"uniform", uniformWeight},
                                       {"some below 0", [](std::mt19937& r) {
                                            return r() % 8 == 0 ? -uniformWeight(r)
                                                                : uniformWeight(r);
                                        }}};
            for (const TableKind& kind : kinds) {
                const WeightTable W = randomTable(rng, nF, kind);
                for (const cv::Mat& levels : {spread, oneLevel}) {
                    for (int radius : {1, 4}) {
                        EXPECT_EQ(firstDifference(levels, guide, W, nF, cv::Mat(), radius), "")
                            << "width " << static_cast<int>(width) << ", nF " << nF << ", "
                            << kind.name << " table, "
                            << (levels.data == spread.data ? "border levels" : "one level")
                            << ", radius " << radius;
                    }
                }
            }
        }
    }
}

// Groups of adjacent columns are swept side by side (four or eight, by
// version), and a band's last group may hold fewer: pictures 1 to 19
// columns wide, cut into bands of any width by the thread counts, with
// radii from 0 to beyond the picture's width, must give every column what
// the literal core gives it, in every version.
TEST(CoreWidths, EveryVersionSweepsPartialGroupsAsEachColumnAlone) {
    using velmane::detail::CoreWidth;
    const TableKind kinds[] = {{"signed", signedWeight},
                               {"few values", fewValuesWeight},
                               {"wild", wildWeight},
                               {"uniform", uniformWeight}};
    for (const CoreWidth width : {CoreWidth::baseline, CoreWidth::avx2, CoreWidth::avx512}) {
        const CoreWidthChoice choice(width);
        if (choice.chosen() != width) {
            continue;
        }
        std::mt19937 rng(4711);
        for (int cols = 1; cols <= 19; ++cols) {
            const int rows = 1 + static_cast<int>(rng() % 12);
            const int nF = 1 + static_cast<int>(rng() % 40);
            const cv::Mat levels = randomImage(rng, rows, cols, CV_32SC1, 0, 1 + rng() % 30);
            const cv::Mat guide = randomImage(rng, rows, cols, CV_32SC1, 0, nF - 1);
            const cv::Mat mask = cols % 3 == 0 ? cv::Mat() : randomMask(rng, rows, cols, 0.7);
            for (const TableKind& kind : kinds) {
                const WeightTable W = randomTable(rng, nF, kind);
                for (const int radius : {0, 1, cols / 2, cols - 1, cols + 3}) {
                    EXPECT_EQ(firstDifference(levels, guide, W, nF, mask, radius), "")
                        << "width " << static_cast<int>(width) << ", " << rows << " x " << cols
                        << ", " << kind.name << " table, nF " << nF << ", radius " << radius;
                }
            }
        }
    }
}

// A group of eight windows counts its pixels in 16 bits: windows of up to
// 65,535 pixels are swept eight at a time, larger ones four at a time. On a
// map of one level and one guide index every pixel of a window lies in one
// cell, whose count reaches the window's size: 255 x 257 = 65,535 pixels,
// and 256 x 257 = 65,792, which 16 bits would wrap.
TEST(CoreWidths, CellsCountEveryPixelOfTheLargestWindows) {
    using velmane::detail::CoreWidth;
    const WeightTable W = makeTable(1, [](int, int) { return 0.5f; });
    for (const CoreWidth width : {CoreWidth::baseline, CoreWidth::avx2, CoreWidth::avx512}) {
        const CoreWidthChoice choice(width);
        if (choice.chosen() != width) {
            continue;
        }
        for (const int rows : {255, 256}) {
            const cv::Mat levels(rows, 257, CV_32SC1, cv::Scalar(7));
            const cv::Mat guide = cv::Mat::zeros(rows, 257, CV_32SC1);
            for (const int threads : {1, 3}) {
                const cv::Mat result = velmane::filterLevels(levels, guide, W, 1, cv::Mat(),
                                                             FilterOptions{300, threads});
                EXPECT_TRUE(identical(result, levels))
                    << "width " << static_cast<int>(width) << ", " << rows << " rows, threads "
                    << threads;
            }
        }
    }
}

// A thread's sweep state lays out its cells anew for every band it sweeps:
// each guide index's cells cover the levels it holds in the band's columns
// with the windows' margins. One state sweeps, in turn, bands whose indices
// hold narrow runs of levels, then bands where the same indices spread over
// wide or shifted runs (index 0 absent from the first, masked pixels with
// levels outside every run), then the first bands again, on a second map
// too, for many indices and few, in every version: each band must give
// the literal core's levels of its columns, as a cell layout one level too
// short or left over from the band before would not.
TEST(CoreWidths, EveryBandsCellLayoutGivesTheLiteralCoresLevels) {
    using velmane::detail::CoreWidth;
    const int rows = 26;
    const int cols = 56;
    const int narrowColumns = 20;  // the first bands' columns, before the wide ones
    for (const CoreWidth width : {CoreWidth::baseline, CoreWidth::avx2, CoreWidth::avx512}) {
        const CoreWidthChoice choice(width);
        if (choice.chosen() != width) {
            continue;
        }
        std::mt19937 rng(2718);
        for (const int nF : {12, 300}) {
            cv::Mat guide(rows, cols, CV_32SC1);
            cv::Mat narrowThenWide(rows, cols, CV_32SC1);
            cv::Mat shifted(rows, cols, CV_32SC1);
            cv::Mat mask(rows, cols, CV_8UC1);
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    const bool narrow = x < narrowColumns;
                    const int f = narrow ? 1 + static_cast<int>(rng() % (nF - 1))
                                         : static_cast<int>(rng() % nF);
                    // Index f's narrow run: three levels from 7 f (mod 250).
                    const int start = 7 * f % 250;
                    const int level = narrow ? start + static_cast<int>(rng() % 3)
                                             : static_cast<int>(rng() % 256);
                    const bool counted = rng() % 5 != 0;
                    guide.at<std::int32_t>(y, x) = f;
                    // Masked pixels hold the levels furthest from the runs.
                    narrowThenWide.at<std::int32_t>(y, x) =
                        counted ? level : (start < 128 ? 255 : 0);
                    shifted.at<std::int32_t>(y, x) =
                        counted ? std::min(255, start + (narrow ? 0 : 3) +
                                                    static_cast<int>(rng() % (narrow ? 2 : 9)))
                                : 0;
                    mask.at<std::uint8_t>(y, x) = counted ? 1 : 0;
                }
            }
            const WeightTable W = randomTable(rng, nF, tableKinds[0]);
            const velmane::detail::WeightedColumns core(W, nF);
            velmane::detail::BandSweep sweep = core.makeSweep();
            const struct {
                int first;
                int last;
            } bands[] = {{0, 9}, {9, narrowColumns}, {narrowColumns, cols}, {0, narrowColumns}};
            for (const int radius : {2, 5}) {
                for (const cv::Mat& levels : {narrowThenWide, shifted}) {
                    const cv::Mat expected =
                        referenceFilterLevels(levels, guide, W, nF, mask, radius);
                    for (const auto& band : bands) {
                        cv::Mat result(rows, cols, CV_32SC1, cv::Scalar(-1));
                        core.sweep(sweep, levels, guide, mask, result, radius, band.first,
                                   band.last);
                        const cv::Range columns(band.first, band.last);
                        EXPECT_TRUE(identical(result.colRange(columns), expected.colRange(columns)))
                            << "width " << static_cast<int>(width) << ", nF " << nF << ", radius "
                            << radius << ", "
                            << (levels.data == shifted.data ? "shifted runs" : "wide runs")
                            << ", columns " << band.first << " to " << band.last - 1;
                    }
                }
            }
        }
    }
}

}  // namespace
