// Kinds and precisions by value: the names they stand for, the calls that
// take a WeightKind against those that take its name, and the messages.
#include "test_support.hpp"

#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using velmane::Precision;
using velmane::WeightKind;
using velmane_test::identical;
using velmane_test::rejection;
using velmane_test::sameTable;

// The kinds the by-value test walks through. A kind missing here goes unchecked there, and the
// table in the names test needs a row of its own for it.
const WeightKind allKinds[] = {WeightKind::exp, WeightKind::iv1, WeightKind::iv2,
                               WeightKind::cos, WeightKind::jac, WeightKind::off};

// Each row runs through both lookups, so "exp" must be found as a kind and also be refused as a
// precision, and "levels" the other way round. Matching is exact: another case, a trailing space
// or an empty name finds nothing.
TEST(TypedOptions, NamesTurnIntoKindsAndPrecisionsAndBack) {
    const struct {
        // A view carries its own length, which the row with the embedded NUL depends on: built
        // with length 4 it differs from "exp", while a plain C string would end at the NUL and
        // match.
        std::string_view name;
        std::optional<WeightKind> kind;
        std::optional<Precision> precision;
    } cases[] = {
        {"exp", WeightKind::exp, std::nullopt},
        {"iv1", WeightKind::iv1, std::nullopt},
        {"iv2", WeightKind::iv2, std::nullopt},
        {"cos", WeightKind::cos, std::nullopt},
        {"jac", WeightKind::jac, std::nullopt},
        {"off", WeightKind::off, std::nullopt},
        {"levels", std::nullopt, Precision::levels},
        {"values", std::nullopt, Precision::values},
        {"EXP", std::nullopt, std::nullopt},
        {"exp ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::string_view("exp\0", 4), std::nullopt, std::nullopt},
        {"Values", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(velmane::weightKindNamed(c.name), c.kind);
        EXPECT_EQ(velmane::precisionNamed(c.name), c.precision);
        // Rows that expect no value skip the way back, since there is nothing to dereference.
        if (c.kind) {
            EXPECT_EQ(velmane::nameOf(*c.kind), c.name);
        }
        if (c.precision) {
            EXPECT_EQ(velmane::nameOf(*c.precision), c.name);
        }
    }
    // Values outside the enumerations get an empty name here, whereas the filter call and
    // checkSigma refuse such a kind with a message.
    EXPECT_EQ(velmane::nameOf(static_cast<WeightKind>(6)), "");
    EXPECT_EQ(velmane::nameOf(static_cast<Precision>(-1)), "");
}

// Every call that takes a kind gives, for a WeightKind, what it gives for
// the kind's name, bit for bit.
TEST(TypedOptions, KindsByValueGiveWhatTheirNamesGive) {
    std::mt19937 rng(31);
    const cv::Mat colour = velmane_test::randomImage(rng, 24, 29, CV_8UC3, 0, 255);
    const cv::Mat gray = velmane_test::randomImage(rng, 24, 29, CV_8UC1, 0, 255);
    // Dividing by 7 leaves values of about -43 to 43, so negative and fractional input is covered
    // as well.
    const cv::Mat floats = velmane_test::randomImage(rng, 24, 29, CV_32FC2, -300, 300) / 7.0;
    velmane::FilterOptions options;
    options.radius = 4;
    options.threads = 2;
    // The cells depend on the picture alone, so one set serves every kind and both palette calls.
    const velmane::OccupiedCells cells = velmane::occupiedCells(colour);
    for (const WeightKind kind : allKinds) {
        const std::string name(velmane::nameOf(kind));
        SCOPED_TRACE(name);
        // Copying a cv::Mat shares its pixels, so guide still refers to the data of gray or
        // colour.
        for (const cv::Mat& guide : {gray, colour}) {
            EXPECT_TRUE(
                identical(velmane::guidedMedianFilter(colour, guide, 9.0f, kind, cv::Mat()),
                          velmane::guidedMedianFilter(colour, guide, 9.0f, name, cv::Mat())));
            EXPECT_TRUE(identical(
                velmane::guidedMedianFilter(floats, guide, 9.0f, kind, cv::Mat(), options),
                velmane::guidedMedianFilter(floats, guide, 9.0f, name, cv::Mat(), options)));
            // Only this call gets the options; the one by name runs on the defaults. Equal results
            // therefore also show that radius 4 and 2 threads leave the prepared guide unchanged.
            const velmane::PreparedGuide byValue =
                velmane::prepareGuide(guide, 9.0f, kind, options);
            const velmane::PreparedGuide byName = velmane::prepareGuide(guide, 9.0f, name);
            EXPECT_TRUE(identical(byValue.indices, byName.indices));
            EXPECT_TRUE(sameTable(byValue.weights, byName.weights));

            // indexGuide replaces the guide with its indices in the same matrix. Without the clone
            // it could write into pixels that later kinds still read.
            cv::Mat indices = guide.clone();
            int nF = 256;
            velmane::WeightTable W;
            velmane::indexGuide(indices, nF, W, 9.0f, kind);
            EXPECT_TRUE(identical(indices, byName.indices));
            EXPECT_TRUE(sameTable(W, byName.weights));
        }
        EXPECT_TRUE(sameTable(velmane::grayPalette(9.0f, kind).weights,
                              velmane::grayPalette(9.0f, name).weights));
        EXPECT_TRUE(sameTable(velmane::colourPalette(cells, 9.0f, kind).weights,
                              velmane::colourPalette(cells, 9.0f, name).weights));
    }
}

// A name may be an unknown one acting as "exp", and the sigma message says
// so; a WeightKind cannot be, and its message does not. A WeightKind outside
// the enumeration is refused.
TEST(TypedOptions, SigmaMessagesSpeakOfUnknownNamesOnlyForNames) {
    const cv::Mat guide(5, 6, CV_8UC1, cv::Scalar(9));
    const std::string byName =
        "sigma must be a finite number above 0 for the weight kinds \"exp\", \"iv1\" and "
        "\"iv2\" (and for unknown kind names, which act as \"exp\"), got 0";
    const std::string byValue =
        "sigma must be a finite number above 0 for the weight kinds \"exp\", \"iv1\" and "
        "\"iv2\", got 0";
    const std::string badKind =
        "weight kind must be one of WeightKind's six values: exp, iv1, iv2, cos, jac or off";
    // The rows using this kind pass a sigma of 25.5, which is valid, so the kind alone can cause
    // the refusal.
    const WeightKind outside = static_cast<WeightKind>(17);
    const struct {
        const char* name;
        // Filled while the array is built, so every call has already run before the loop compares
        // anything. An empty text means the call was accepted, as "jac" must be with a sigma of 0.
        std::string text;
        std::string expected;
    } cases[] = {
        {"checkSigma by name", rejection([] { velmane::checkSigma(0.0f, "iv2"); }), byName},
        {"checkSigma by value", rejection([] { velmane::checkSigma(0.0f, WeightKind::iv2); }),
         byValue},
        {"call by value", rejection([&] {
             velmane::guidedMedianFilter(guide, guide, 0.0f, WeightKind::exp, cv::Mat());
         }),
         byValue},
        {"prepared by value",
         rejection([&] { velmane::prepareGuide(guide, 0.0f, WeightKind::iv1); }), byValue},
        {"palette by value", rejection([] { velmane::grayPalette(0.0f, WeightKind::exp); }),
         byValue},
        {"kinds that ignore sigma", rejection([] { velmane::checkSigma(0.0f, WeightKind::jac); }),
         ""},
        {"kind outside the enumeration",
         rejection([&] { velmane::guidedMedianFilter(guide, guide, 25.5f, outside, cv::Mat()); }),
         badKind},
        {"kind outside the enumeration, checkSigma",
         rejection([&] { velmane::checkSigma(25.5f, outside); }), badKind},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
    // Exact comparison is fine here because 25.5 has an exact binary form.
    EXPECT_EQ(velmane::defaultSigma, 25.5f);
}

}  // namespace
