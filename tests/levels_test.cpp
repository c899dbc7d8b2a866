// Float channels: the adaptive quantizer and the restoration of values.
#include "reference_quantizer.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using velmane_test::identical;
using velmane_test::rejection;

// Result of one quantizeChannel call. The value table needs room for 256 floats because it is
// passed as a bare pointer, and it starts at -7 so that an entry left unwritten after the last
// level would count as one more level.
struct Quantized {
    cv::Mat levels;
    std::vector<float> values = std::vector<float>(256, -7.0f);
    // The levels' values rise strictly; the levels no pixel holds repeat the
    // highest one's.
    int levelCount() const {
        // Counting starts at 1 because a channel with a pixel has at least one level, and ends at
        // the first repeated value. A table of 0, 1, 2, 5, 5, ... gives 4.
        int count = 1;
        while (count < 256 && values[count] != values[count - 1]) {
            ++count;
        }
        return count;
    }
};

Quantized quantize(const std::vector<float>& pixels) {
    Quantized q;
    // Copies the vector into a matrix and lays it out as one row, so pixel i of the list is column
    // i of the level map.
    const cv::Mat channel = cv::Mat(pixels, true).reshape(1, 1);
    velmane::quantizeChannel(channel, q.levels, q.values.data());
    return q;
}

// Reads the map as 32-bit integers, the type the quantizer writes, so that it can be compared with
// a plain list.
std::vector<int> levelsOf(const Quantized& q) {
    return std::vector<int>(q.levels.begin<std::int32_t>(), q.levels.end<std::int32_t>());
}

TEST(Quantizer, WorkedExamples) {
    const struct {
        const char* name;
        std::vector<float> pixels;
        std::vector<int> levels;
        std::vector<float> values;
    } cases[] = {
        {"all equal", {0.25f, 0.25f, 0.25f}, {0, 0, 0}, {0.25f}},
        {"single pixel", {-3.5f}, {0}, {-3.5f}},
        {"0 1 1 2 5 shuffled", {5, 1, 0, 2, 1}, {3, 1, 0, 2, 1}, {0, 1, 2, 5}},
        {"0 0 3 3", {3, 0, 3, 0}, {1, 0, 1, 0}, {0, 3}},
        {"levels follow rank", {0.9f, 0.2f, 0.9f}, {1, 0, 1}, {0.2f, 0.9f}},
        {"range below the tolerance", {1.0f, 1.0005f, 1.001f}, {0, 1, 2}, {1.0f, 1.0005f, 1.001f}},
    };
    // In the shuffled case the distinct values 0, 1, 2 and 5 take levels 0 to 3, so the pixels 5,
    // 1, 0, 2, 1 become 3, 1, 0, 2, 1. Levels follow the order of the values, not the order in
    // which they appear.
    for (const auto& c : cases) {
        const Quantized q = quantize(c.pixels);
        EXPECT_EQ(levelsOf(q), c.levels) << c.name;
        // Only the first levelCount() entries are compared, because the rest of the table repeats
        // the highest value.
        EXPECT_EQ(std::vector<float>(q.values.begin(), q.values.begin() + q.levelCount()), c.values)
            << c.name;
        EXPECT_EQ(q.levels.type(), CV_32SC1);
        EXPECT_EQ(q.levels.size(), cv::Size(static_cast<int>(c.pixels.size()), 1));
    }
}

// 257 distinct values are one too many for 256 levels, so neighbours have to share. The groups are
// {0, 1}, {2, 3} up to {254, 255}, and 256 is left alone: 129 levels.
TEST(Quantizer, IntegersUpTo256ShareLevelsInPairs) {
    std::vector<float> pixels;
    for (int v = 256; v >= 0; --v) {
        pixels.push_back(static_cast<float>(v));
    }
    const Quantized q = quantize(pixels);
    ASSERT_EQ(q.levelCount(), 129);
    for (int i = 0; i < 257; ++i) {
        // Pixel i holds 256 - i, as the values were added in falling order. Pixel 0 holds 256 and
        // gets level 128; pixel 1 holds 255 and gets 255 / 2 = 127.
        EXPECT_EQ(q.levels.at<std::int32_t>(0, i), (256 - i) / 2);
    }
    for (int k = 0; k <= 128; ++k) {
        // A pair is represented by its lower member, so level 3, made of 6 and 7, has the value 6.
        EXPECT_EQ(q.values[k], static_cast<float>(2 * k));
    }
}

TEST(Quantizer, EightBitValuesOver255AreLevelsOfTheirOwnAndRestoreExactly) {
    std::mt19937 rng(2);
    cv::Mat bytes = velmane_test::randomImage(rng, 40, 40, CV_8UC1, 0, 255);
    // Writes each byte value once over the random pixels. A missing byte would shift the levels
    // above it down by one, and the levels would no longer equal the bytes.
    for (int k = 0; k < 256; ++k) {
        bytes.at<std::uint8_t>(k / 40, k % 40) = static_cast<std::uint8_t>(k);
    }
    const cv::Mat channel = velmane_test::toUnitFloat(bytes);
    cv::Mat levels;
    std::vector<float> values(256);
    velmane::quantizeChannel(channel, levels, values.data());
    cv::Mat asInt;
    bytes.convertTo(asInt, CV_32S);
    EXPECT_TRUE(identical(levels, asInt));
    cv::Mat restored;
    velmane::restoreChannel(levels, values.data(), restored);
    // Since no two byte values share a level, restoring must return the input floats exactly,
    // without a tolerance.
    EXPECT_TRUE(identical(restored, channel));
}

// Many distinct values: at most 256 levels, ordered like the values, each
// standing for a value of the channel; in place as well as into another image.
TEST(Quantizer, ManyValuesKeepOrderAndStandForChannelValues) {
    std::mt19937 rng(6);
    std::normal_distribution<float> value(0.0f, 1000.0f);
    cv::Mat channel(60, 70, CV_32F);
    for (auto it = channel.begin<float>(); it != channel.end<float>(); ++it) {
        *it = value(rng);
    }
    cv::Mat levels;
    std::vector<float> values(256);
    velmane::quantizeChannel(channel, levels, values.data());
    double top = 0.0;
    cv::minMaxLoc(levels, nullptr, &top);
    // Counts levels from the map itself rather than from the value table, so the checks below
    // cover the levels that pixels really use.
    const int count = static_cast<int>(top) + 1;
    ASSERT_LE(count, 256);
    // A lower bound as well: a quantizer that lumped the 4200 pixels into a few levels would
    // satisfy the order checks but lose detail.
    EXPECT_GT(count, 200);
    for (int k = 1; k < count; ++k) {
        EXPECT_LT(values[k - 1], values[k]);
    }
    std::vector<float> sorted(channel.begin<float>(), channel.end<float>());
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < channel.rows * channel.cols; ++i) {
        const int level = levels.at<std::int32_t>(i / 70, i % 70);
        // A level stands for a value that occurs in the channel, never for a mean of its members.
        EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), values[level]));
        // Compares each pixel with its neighbours in storage order, stepping over row ends. The
        // level of a larger neighbour may be equal, as close values can share one, but must not be
        // lower.
        for (int j : {i - 1, i + 1}) {
            if (j >= 0 && j < 4200 &&
                channel.at<float>(j / 70, j % 70) > channel.at<float>(i / 70, i % 70)) {
                EXPECT_GE(levels.at<std::int32_t>(j / 70, j % 70), level);
            }
        }
    }
    cv::Mat inPlace = channel.clone();
    std::vector<float> inPlaceValues(256);
    // Source and target are the same image here, so a value has to be read before its level
    // replaces it. Restoring in place then has the same demand in the other direction.
    velmane::quantizeChannel(inPlace, inPlace, inPlaceValues.data());
    EXPECT_TRUE(identical(inPlace, levels));
    velmane::restoreChannel(inPlace, inPlaceValues.data(), inPlace);
    cv::Mat restored;
    velmane::restoreChannel(levels, values.data(), restored);
    EXPECT_TRUE(identical(inPlace, restored));
    EXPECT_EQ(restored.type(), CV_32FC1);
}

// Ranges so wide that the bisection's bracket cannot narrow below the
// tolerance, or wider than the largest float, still end with a useful width.
TEST(Quantizer, WideRangesEnd) {
    std::vector<float> pixels;
    for (int k = 0; k < 1000; ++k) {
        // Near one million a float can only move in steps of 0.0625, so these are 1000 consecutive
        // floats and no width below that step can separate them further.
        pixels.push_back(1.0e6f + static_cast<float>(k) * 0.0625f);
    }
    // The distance between the two extremes is 6e38, more than the largest float of about 3.4e38,
    // so computing the range in float would give infinity.
    pixels.push_back(3.0e38f);
    pixels.push_back(-3.0e38f);
    const Quantized q = quantize(pixels);
    double topLevel = 0.0;
    cv::minMaxLoc(q.levels, nullptr, &topLevel);
    // The map uses exactly the levels whose values were written.
    EXPECT_EQ(topLevel, q.levelCount() - 1);
    // The two outliers must not stretch the level width so far that the 1000 close values collapse
    // into a few levels.
    EXPECT_GT(q.levelCount(), 200);
    EXPECT_EQ(q.values[0], -3.0e38f);
    EXPECT_EQ(q.values[q.levelCount() - 1], 3.0e38f);
}

TEST(Quantizer, RejectsWhatItCannotOrder) {
    const float nan = std::nanf("");
    const struct {
        const char* name;
        cv::Mat channel;
        const char* text;
    } cases[] = {
        {"NaN", (cv::Mat_<float>(1, 3) << 1.0f, nan, 2.0f),
         "channel holds NaN or an infinity: expected finite float values"},
        {"infinity", (cv::Mat_<float>(1, 2) << 1.0f, -INFINITY),
         "channel holds NaN or an infinity: expected finite float values"},
        {"no pixels", cv::Mat(0, 4, CV_32F),
         "channel is empty: expected an image with at least one pixel"},
        {"8-bit", cv::Mat(2, 2, CV_8U, cv::Scalar(1)),
         "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
         "got type CV_8UC1"},
    };
    // A rejected channel must also leave the output untouched: levels is still empty afterwards,
    // so the checks have to come before the output is created.
    for (const auto& c : cases) {
        cv::Mat levels;
        std::vector<float> values(256);
        EXPECT_EQ(rejection([&] { velmane::quantizeChannel(c.channel, levels, values.data()); }),
                  c.text)
            << c.name;
        EXPECT_TRUE(levels.empty()) << c.name;
    }
}

// The level is used as a position in a table of 256 floats, so 256 is the first value that would
// read past its end. The second case has the right size but holds floats instead of integers.
TEST(Restorer, RejectsLevelsOutsideTheTable) {
    std::vector<float> values(256, 1.0f);
    cv::Mat out;
    EXPECT_EQ(rejection([&] {
                  velmane::restoreChannel(cv::Mat(1, 2, CV_32S, cv::Scalar(256)), values.data(),
                                          out);
              }),
              "level map holds values from 256 to 256: expected 0 to 255");
    EXPECT_EQ(
        rejection([&] { velmane::restoreChannel(cv::Mat(1, 2, CV_32F), values.data(), out); }),
        "level map must be a single-channel 32-bit integer image (CV_32SC1), got type "
        "CV_32FC1");
}

// The quantizer against its plain definition on channels of many shapes:
// few and many distinct values, narrow and wide ranges, and zeros of both
// signs, whose sign the chosen middle member must keep.
TEST(Quantizer, EqualsThePlainDefinition) {
    std::mt19937 rng(44);
    // Builds a random channel of one of five shapes; the generator is shared, so later channels
    // depend on the draws made for earlier ones.
    auto channelOf = [&](int shape, int rows, int cols) {
        cv::Mat channel(rows, cols, CV_32F);
        std::uniform_int_distribution<int> small(-3, 3);
        std::normal_distribution<float> wide(0.0f, 1e4f);
        // This range is only 0.002 wide but still contains thousands of different floats.
        std::uniform_real_distribution<float> narrow(5.0f, 5.002f);
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto it = channel.begin<float>(); it != channel.end<float>(); ++it) {
            switch (shape) {
                case 0:  // a few values, zeros of both signs
                    *it = small(rng) == 0 ? (rng() % 2 ? -0.0f : 0.0f)
                                          : static_cast<float>(small(rng));
                    break;
                case 1:
                    *it = wide(rng);
                    break;
                case 2:
                    *it = narrow(rng);
                    break;
                case 3:
                    *it = static_cast<float>(byte(rng)) / 255.0f;
                    break;
                default:  // many values around zero, -0 among them
                    *it = rng() % 5 == 0 ? -0.0f : wide(rng) * 1e-6f;
            }
        }
        return channel;
    };
    std::uniform_int_distribution<int> side(1, 80);
    for (int round = 0; round < 100; ++round) {
        // Taking the round modulo 5 gives each shape 20 channels, with sides from 1 to 80 pixels.
        const cv::Mat channel = channelOf(round % 5, side(rng), side(rng));
        const velmane_test::ReferenceLevels expected = velmane_test::referenceQuantize(channel);
        cv::Mat levels;
        std::vector<float> values(256);
        velmane::quantizeChannel(channel, levels, values.data());
        ASSERT_TRUE(identical(levels, expected.levels)) << "round " << round;
        const std::size_t count = expected.values.size();
        // Compares bytes because -0.0f == 0.0f is true, and a wrong sign of zero would pass an
        // ordinary comparison. Entries beyond count are padding that the reference does not hold.
        ASSERT_EQ(std::memcmp(values.data(), expected.values.data(), count * sizeof(float)), 0)
            << "round " << round;
    }
}

// A level map made from any ascending starts against the definition: the
// number of starts after the first that are not above the value. Starts of
// every spread (one; a few across the whole float range; 256 packed within
// a few float steps, so that many share one of the map's buckets; ones
// around both zeros), and values below the first start, above the last,
// equal to starts and zeros of both signs.
TEST(Quantizer, LevelMapsOfAnyStartsCountTheStartsNotAboveTheValue) {
    std::mt19937 rng(45);
    std::vector<std::vector<float>> startSets = {{0.5f}, {-1e30f, -2.0f, 0.0f, 3.0f, 1e38f}};
    std::vector<float> packed;
    // Steps through 256 consecutive floats from 1000 upwards, about 0.00006 apart, so the whole
    // set spans less than 0.02.
    for (float v = 1000.0f; packed.size() < 256; v = std::nextafter(v, 2000.0f)) {
        packed.push_back(v);
    }
    startSets.push_back(packed);
    std::vector<float> spread;
    std::uniform_real_distribution<float> any(-1e6f, 1e6f);
    while (spread.size() < 200) {
        spread.push_back(any(rng));
    }
    spread.push_back(-0.0f);
    spread.push_back(1e-30f);
    spread.push_back(-1e-30f);
    std::sort(spread.begin(), spread.end());
    // Starts must be strictly ascending or levelsOfChannel refuses them, so repeated draws are
    // removed after sorting. The set stays below the limit of 256 with at most 203 entries.
    spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
    startSets.push_back(spread);
    for (std::size_t set = 0; set < startSets.size(); ++set) {
        velmane::ChannelLevels levels;
        // Only the starts are filled in: mapping pixels to levels does not need the levels'
        // values.
        levels.starts = startSets[set];
        const std::vector<float>& starts = levels.starts;
        // Values from around every start, and beyond either end.
        std::vector<float> pixels = {-0.0f, 0.0f, -3e38f, 3e38f};
        // Each start is tried together with the floats directly below and above it, where a
        // comparison with the wrong strictness or a bucket edge off by one would show.
        for (const float start : starts) {
            pixels.push_back(start);
            pixels.push_back(std::nextafter(start, -INFINITY));
            pixels.push_back(std::nextafter(start, INFINITY));
        }
        std::uniform_int_distribution<std::size_t> pick(0, starts.size() - 1);
        for (int i = 0; i < 2000; ++i) {
            const float a = starts[pick(rng)];
            const float b = starts[pick(rng)];
            // A random point between two starts. When both picks are the same, the pixel is that
            // start itself.
            pixels.push_back(a + (b - a) * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
        }
        const cv::Mat channel = cv::Mat(pixels, true).reshape(1, 1);
        const cv::Mat map = velmane::levelsOfChannel(channel, levels);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // Skipping the first start gives level 0 to values below it as well. With the starts
            // -1e30, -2, 0, 3 and 1e38, the value 0 counts -2 and 0 and gets level 2. Zeros of
            // both signs compare equal and so share a level.
            const auto expected = std::count_if(starts.begin() + 1, starts.end(),
                                                [&](float s) { return s <= pixels[i]; });
            ASSERT_EQ(map.at<std::int32_t>(0, static_cast<int>(i)), expected)
                << "starts " << set << ", value " << pixels[i];
        }
    }
}

}  // namespace
