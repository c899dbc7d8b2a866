// Bad inputs to the library's public calls. Every table row names an input and
// the exact outcome: the text of the rejection, or the result the call must
// give. Every call must also leave the caller's images as they were.
#include "bad_inputs_support.hpp"
#include "fuzz_case.hpp"
#include "test_support.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
// Without the valgrind header the macro becomes a constant 0, so the thread test below can ask it
// in an ordinary if on every platform.
#define RUNNING_ON_VALGRIND 0
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, while Clang answers __has_feature. That query
// sits in a nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test on the same line.
#define VELMANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define VELMANE_TEST_SANITIZED 1
#endif
#endif
#ifndef VELMANE_TEST_SANITIZED
// Always defined, as 0 or 1, so that code can use it in a plain if and the guarded test is
// compiled in either case.
#define VELMANE_TEST_SANITIZED 0
#endif

namespace {

using velmane::FilterOptions;
using velmane::PreparedGuide;
using velmane::WeightTable;
using velmane_fuzz::sameContents;
using velmane_test::AllocationLimit;
using velmane_test::equalWeightMedian;
using velmane_test::expectCleanInChildProcess;
using velmane_test::identical;
using velmane_test::makeTable;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::rejection;
using velmane_test::UnreadableRange;
using velmane_test::viewWithMargin;

// Serves both as a pixel value and as a sigma. NaN compares unequal to everything, itself
// included, so a range test written as two "outside" comparisons would let it pass; the tables
// therefore list it beside the infinities.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// This text and the guide text below are conditions written out as C++, and the rows compare the
// whole string. Respacing or reordering the condition in the library therefore means changing it
// here too.
const std::string inputDepthText =
    "I.depth() == CV_32F || I.depth() == CV_8U || I.depth() == CV_16U";
const std::string guideTypeText = "F.depth() == CV_8U && (F.channels()==1 || F.channels()==3)";
const std::string emptyInputText = "input is empty: expected an image with at least one pixel";
const std::string nonFiniteText = "input holds NaN or an infinity: expected finite float values";
// Ends in "got " because each row appends the offending value as a stream prints it, for example
// "0", "-0" or "nan".
const std::string sigmaText =
    "sigma must be a finite number above 0 for the weight kinds \"exp\", \"iv1\" and \"iv2\" (and "
    "for unknown kind names, which act as \"exp\"), got ";

// The first pair of sizes belongs to the image called what, the second to the input. For example,
// ("guide", 7, 6, 6, 7) gives "guide has 7 rows x 6 columns but the input has 6 rows x 7 columns:
// expected the same size".
std::string sizeMismatch(const char* what, int rows, int cols, int inputRows, int inputCols) {
    return std::string(what) + " has " + std::to_string(rows) + " rows x " + std::to_string(cols) +
           " columns but the input has " + std::to_string(inputRows) + " rows x " +
           std::to_string(inputCols) + " columns: expected the same size";
}

// The type is passed as the text OpenCV gives it, such as "CV_8UC3", and not as the numeric code.
std::string maskTypeText(const char* type) {
    return std::string("mask must be empty or a single-channel 8-bit image (CV_8UC1), got type ") +
           type;
}

// ---- Images shared by the tables: 6 rows x 7 columns unless named otherwise.

constexpr int kRows = 6;
// Must differ from kRows: the rows with a transposed guide or input rely on 6 x 7 turning into 7 x
// 6, a real size mismatch. With 42 pixels in all, a channel also holds at most 42 different
// values, well below 256 levels.
constexpr int kCols = 7;

// One image for each kind of input, guide and mask that the tables combine. The tables take
// cv::Mat headers of these, which share the pixels, so a call that wrote to an argument would
// spoil it for later rows and tests as well.
struct Images {
    cv::Mat gray;    // CV_8UC1, any values
    cv::Mat colour;  // CV_8UC3
    cv::Mat wide;    // CV_8UC(5)
    cv::Mat real;    // CV_32FC1, quarters from -25 to 25
    cv::Mat real3;   // CV_32FC3
    cv::Mat mask;    // CV_8UC1, about two thirds counted

    // The seed is fixed so that a failing row can be run again with the same pixels.
    Images() {
        std::mt19937 rng(5);
        gray = randomImage(rng, kRows, kCols, CV_8UC1, 0, 255);
        colour = randomImage(rng, kRows, kCols, CV_8UC3, 0, 255);
        wide = randomImage(rng, kRows, kCols, CV_8UC(5), 0, 255);
        // Dividing by 4 only changes the binary exponent, so the values stay exact and the results
        // can be compared without a tolerance.
        real = randomImage(rng, kRows, kCols, CV_32FC1, -100, 100) / 4;
        real3 = randomImage(rng, kRows, kCols, CV_32FC3, -100, 100) / 4;
        mask = randomMask(rng, kRows, kCols, 0.67);
    }
};

// Built on the first call and kept until the process ends. The reference is const, but constness
// of a cv::Mat does not protect its pixels, so a test that needs other values must clone first, as
// the float tests do.
const Images& images() {
    static const Images shared;
    return shared;
}

// ---- One call of guidedMedianFilter and the table that runs such calls.

struct FilterCall {
    // All arguments of one call, held as a value. Copying it copies the cv::Mat headers and shares
    // the pixels, so many variants of one call are cheap, and a row and its reference call work on
    // the same memory unless one of them clones.
    cv::Mat I;
    cv::Mat F;
    float sigma = 25.5f;
    std::string kind = "exp";
    // Left empty unless a row sets it, which means that every pixel counts; the mask table has a
    // row that compares this with a mask of 255.
    cv::Mat mask;
    FilterOptions options;
    bool guideIsInput = false;  // F is the very object I
    bool maskIsInput = false;   // the mask is the very object I

    // Takes headers by value and moves them in, so no pixels are copied and a view stays a view
    // when it reaches the filter.
    FilterCall(cv::Mat input, cv::Mat guide) : I(std::move(input)), F(std::move(guide)) {}

    // Like the other setters, leaves this call alone and returns a changed copy. Setters can
    // therefore be chained, and one base call can branch into many rows:
    // call.kindOf("OFF").sigmaOf(0.0f) changes nothing in call itself.
    FilterCall sigmaOf(float s) const {
        return with([&](FilterCall& c) { c.sigma = s; });
    }
    FilterCall kindOf(const std::string& k) const {
        return with([&](FilterCall& c) { c.kind = k; });
    }
    // Stores the mask's header as given, without looking at its type or size, because the rows use
    // it to pass masks that must be rejected.
    FilterCall maskOf(cv::Mat m) const {
        return with([&](FilterCall& c) { c.mask = m; });
    }
    // Accepts every int, negative ones and INT_MAX included; the range is the library's to judge.
    FilterCall radiusOf(int r) const {
        return with([&](FilterCall& c) { c.options.radius = r; });
    }
    FilterCall threadsOf(int t) const {
        return with([&](FilterCall& c) { c.options.threads = t; });
    }

    // Both branches of each conditional are lvalues of the same type, so the references bind to
    // the members themselves and not to temporaries. With a flag set, the library really gets one
    // cv::Mat object for two parameters, which two headers over the same pixels would not show.
    cv::Mat run() const {
        const cv::Mat& guide = guideIsInput ? I : F;
        const cv::Mat& maskArgument = maskIsInput ? I : mask;
        return velmane::guidedMedianFilter(I, guide, sigma, kind, maskArgument, options);
    }

private:
    // Shared by the setters: copies the call, lets the change edit the copy and returns it. The
    // change receives a non-const reference although the setter is const, which is why it must
    // work on the copy.
    template <typename Change>
    FilterCall with(Change change) const {
        FilterCall copy = *this;
        change(copy);
        return copy;
    }
};

// I passed as its own guide (and, with alsoMask, as its own mask).
FilterCall selfGuided(const cv::Mat& I, bool alsoMask = false) {
    FilterCall call(I, cv::Mat());
    call.guideIsInput = true;
    call.maskIsInput = alsoMask;
    return call;
}

// One line of a table. Either error holds a text and expected is null, or error is "" and expected
// can be called; rejected() and gives() build just these two forms.
struct Row {
    std::string name;
    FilterCall call;
    std::string error;                  // the rejection's text; "" when the call succeeds
    std::function<cv::Mat()> expected;  // the result of a call that succeeds
};

// The null function is never called, since expectRow asks for an expected result only when error
// is empty.
Row rejected(std::string name, FilterCall call, std::string error) {
    return {std::move(name), std::move(call), std::move(error), nullptr};
}

// The empty error is what marks the row as a success: expectRow compares it with the text of the
// actual call, so an unexpected rejection is reported with its message.
Row gives(std::string name, FilterCall call, std::function<cv::Mat()> expected) {
    return {std::move(name), std::move(call), "", std::move(expected)};
}

// The result of another call, computed when the row runs.
std::function<cv::Mat()> resultOf(FilterCall call) {
    // Captures the call by value, because the row outlives the temporary that it was built from.
    // The reference is computed after the call under test and outside rejection(), so an exception
    // in it fails the test and is not taken for an outcome.
    return [call] { return call.run(); };
}

// Returns a header over the given pixels and not a copy. That suffices because the result is only
// compared with it, and expectRow checks separately that the result does not share the input's
// memory.
std::function<cv::Mat()> image(cv::Mat m) {
    return [m] { return m; };
}

// Runs one row: copies the arguments, makes the call, compares the outcome and then the arguments.
// The trace puts the row's name into every failure message from here on.
void expectRow(const Row& row) {
    SCOPED_TRACE(row.name);
    // Clones are needed for the later comparison: a plain cv::Mat copy would share the pixels and
    // change together with the original.
    const cv::Mat inputBefore = row.call.I.clone();
    const cv::Mat guideBefore = row.call.F.clone();
    const cv::Mat maskBefore = row.call.mask.clone();
    cv::Mat result;
    // An empty text stands for a call that returned normally. The result is assigned inside the
    // lambda, so after a rejection it is still the empty image made above.
    const std::string text = rejection([&] { result = row.call.run(); });
    EXPECT_EQ(text, row.error);
    // Both must be empty: if only one is, the comparison above has already failed, and there is
    // either no result or no reference to compare.
    if (row.error.empty() && text.empty()) {
        // An ASSERT returns from this function, which keeps an empty std::function from being
        // called and throwing on the next line.
        ASSERT_TRUE(row.expected) << "row without an expected result";
        const cv::Mat expected = row.expected();
        EXPECT_TRUE(identical(result, expected))
            << "result " << cv::typeToString(result.type()) << " " << result.size()
            << " differs from the expected " << cv::typeToString(expected.type()) << " "
            << expected.size();
        // Guards against a filter that hands back its input, for instance at radius 0, where the
        // values alone would look right. The null test keeps two images without memory from
        // counting as shared.
        EXPECT_FALSE(result.data != nullptr && result.data == row.call.I.data)
            << "the result shares its pixels with the input";
    }
    // These three comparisons stand outside the branch, so a rejected call is held to the same
    // rule as one that succeeds.
    EXPECT_TRUE(sameContents(row.call.I, inputBefore)) << "the call changed the input";
    EXPECT_TRUE(sameContents(row.call.F, guideBefore)) << "the call changed the guide";
    EXPECT_TRUE(sameContents(row.call.mask, maskBefore)) << "the call changed the mask";
}

// Goes on after a failing row: even an ASSERT inside expectRow leaves only that row, so a single
// run shows every row that fails.
void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        expectRow(row);
    }
}

// ---- guidedMedianFilter

TEST(BadInputs, InputOfAnotherDepthIsRejected) {
    const Images& im = images();
    // The loop makes ten rows, five depths with one and three channels each; the two rows after it
    // pin the order of the tests when an input is wrong in more than one way.
    std::vector<Row> rows;
    const struct {
        int depth;
        const char* name;
    } depths[] = {
        {CV_8S, "8S"}, {CV_16S, "16S"}, {CV_32S, "32S"}, {CV_64F, "64F"}, {CV_16F, "16F"}};
    for (const auto& d : depths) {
        for (int channels : {1, 3}) {
            // The image has the right size and the guide is valid, so the depth is the only thing
            // left to reject.
            const cv::Mat I(kRows, kCols, CV_MAKETYPE(d.depth, channels), cv::Scalar::all(1));
            rows.push_back(
                rejected(std::string(d.name) + " input, " + std::to_string(channels) + " channels",
                         FilterCall(I, im.gray), inputDepthText));
        }
    }
    // Here the input and the guide are both of a wrong type, and the row requires the message
    // about the input, so its test has to come first.
    const cv::Mat I16(kRows, kCols, CV_16SC1, cv::Scalar(1));
    rows.push_back(rejected("16S input with a four-channel guide: the input is reported",
                            FilterCall(I16, cv::Mat(kRows, kCols, CV_8UC4, cv::Scalar::all(1))),
                            inputDepthText));
    // A cv::Mat of 0 x 0 still carries the type it was made with, so the depth can be judged
    // without a single pixel. The expected text shows that this happens before the test for
    // emptiness.
    rows.push_back(rejected("empty 16S input: the depth is tested first",
                            FilterCall(cv::Mat(0, 0, CV_16SC1), cv::Mat()), inputDepthText));
    expectRows(rows);
}

TEST(BadInputs, GuideOfAnotherTypeIsRejected) {
    const Images& im = images();
    std::vector<Row> rows;
    const struct {
        int type;
        const char* name;
    } types[] = {{CV_8UC2, "2 channels"},
                 {CV_8UC4, "4 channels"},
                 {CV_8UC(5), "5 channels"},
                 {CV_16UC1, "16U"},
                 {CV_16UC3, "16U, 3 channels"},
                 {CV_32FC1, "float"},
                 {CV_32FC3, "float, 3 channels"},
                 {CV_8SC1, "8S"},
                 {CV_32SC1, "32S"},
                 {CV_64FC3, "64F, 3 channels"}};
    for (const auto& t : types) {
        cv::Mat F(kRows, kCols, t.type);
        // A cv::Scalar holds four numbers and cannot fill five channels. reshape(1) gives a
        // single-channel header over the same memory, 6 x 35 for the five-channel guide, so
        // setting it fills F itself.
        F.reshape(1).setTo(1);  // one channel at a time: a guide may have five
        rows.push_back(
            rejected(std::string("guide of ") + t.name, FilterCall(im.gray, F), guideTypeText));
        // The same guide with a float input of three channels, since the guide rule must not
        // depend on which depth the input has.
        rows.push_back(rejected(std::string("guide of ") + t.name + " for a float input",
                                FilterCall(im.real3, F), guideTypeText));
    }
    // The guide's copy of an empty image is a plain empty image, which only
    // its size gives away.
    rows.push_back(rejected("empty float guide", FilterCall(im.gray, cv::Mat(0, 0, CV_32FC1)),
                            sizeMismatch("guide", 0, 0, kRows, kCols)));
    expectRows(rows);
}

TEST(BadInputs, SizesOfGuideAndMaskMustMatchTheInput) {
    const Images& im = images();
    // The explicit counterpart of an empty mask: the rows near the end of the table require both
    // to give the same result.
    const cv::Mat all(kRows, kCols, CV_8UC1, cv::Scalar(255));
    // Besides the single errors, the table pins which one is reported when several apply: an empty
    // input before a guide of another size, the mask's type before its size, and the mask's size
    // before the guide's. Reordering the library's tests would change these texts. The last rows
    // are calls that succeed, with an empty mask or with one that counts nothing.
    const std::vector<Row> rows = {
        rejected("guide with one more row", FilterCall(im.gray, cv::Mat::zeros(7, 7, CV_8UC1)),
                 sizeMismatch("guide", 7, 7, kRows, kCols)),
        rejected("guide transposed", FilterCall(im.gray, im.gray.t()),
                 sizeMismatch("guide", kCols, kRows, kRows, kCols)),
        rejected("colour guide with one column less",
                 FilterCall(im.real, im.colour.colRange(0, kCols - 1)),
                 sizeMismatch("guide", kRows, kCols - 1, kRows, kCols)),
        rejected("empty guide", FilterCall(im.gray, cv::Mat()),
                 sizeMismatch("guide", 0, 0, kRows, kCols)),
        rejected("empty input and guide", FilterCall(cv::Mat(), cv::Mat()), emptyInputText),
        rejected("input and guide of 0 rows", FilterCall(cv::Mat(0, 7, CV_8UC1), cv::Mat()),
                 emptyInputText),
        rejected("empty float input, full guide", FilterCall(cv::Mat(0, 0, CV_32FC3), im.gray),
                 emptyInputText),
        rejected("mask with one more column",
                 FilterCall(im.gray, im.gray).maskOf(cv::Mat::ones(kRows, kCols + 1, CV_8UC1)),
                 sizeMismatch("mask", kRows, kCols + 1, kRows, kCols)),
        rejected("mask of another size and a guide of another size: the mask is reported",
                 FilterCall(im.gray, im.gray.t()).maskOf(cv::Mat::ones(1, 1, CV_8UC1)),
                 sizeMismatch("mask", 1, 1, kRows, kCols)),
        rejected(
            "three-channel mask",
            FilterCall(im.gray, im.gray).maskOf(cv::Mat(kRows, kCols, CV_8UC3, cv::Scalar::all(1))),
            maskTypeText("CV_8UC3")),
        rejected(
            "two-channel mask",
            FilterCall(im.gray, im.gray).maskOf(cv::Mat(kRows, kCols, CV_8UC2, cv::Scalar::all(1))),
            maskTypeText("CV_8UC2")),
        rejected(
            "signed 8-bit mask",
            FilterCall(im.gray, im.gray).maskOf(cv::Mat(kRows, kCols, CV_8SC1, cv::Scalar::all(1))),
            maskTypeText("CV_8SC1")),
        rejected("16-bit mask",
                 FilterCall(im.real, im.gray)
                     .maskOf(cv::Mat(kRows, kCols, CV_16UC1, cv::Scalar::all(1))),
                 maskTypeText("CV_16UC1")),
        rejected("float mask",
                 FilterCall(im.gray, im.colour).maskOf(cv::Mat::ones(kRows, kCols, CV_32FC1)),
                 maskTypeText("CV_32FC1")),
        rejected("32-bit integer mask of another size: the type is reported",
                 FilterCall(im.gray, im.gray).maskOf(cv::Mat::ones(2, 2, CV_32SC1)),
                 maskTypeText("CV_32SC1")),
        gives("empty mask counts every pixel", FilterCall(im.gray, im.colour),
              resultOf(FilterCall(im.gray, im.colour).maskOf(all))),
        gives("empty mask of another type and shape counts every pixel",
              FilterCall(im.real, im.gray).maskOf(cv::Mat(0, kCols, CV_32FC3)),
              resultOf(FilterCall(im.real, im.gray).maskOf(all))),
        gives("mask of zeros gives 0 for an 8-bit input",
              FilterCall(im.wide, im.gray).maskOf(cv::Mat::zeros(kRows, kCols, CV_8UC1)),
              image(cv::Mat::zeros(kRows, kCols, CV_8UC(5)))),
        gives("mask of zeros gives a float channel's smallest value",
              FilterCall(im.real3, im.colour).maskOf(cv::Mat::zeros(kRows, kCols, CV_8UC1)),
              image(equalWeightMedian(im.real3, 0, cv::Mat::zeros(kRows, kCols, CV_8UC1)))),
    };
    expectRows(rows);
}

TEST(BadInputs, TinyImagesGiveTheEqualWeightMedian) {
    // A guide of one value makes every weight the diagonal weight 1, so the
    // result is the lower median of each window.
    std::mt19937 rng(8);
    // Every pixel gets the same guide value, so only the weight of that value with itself is ever
    // used. The value 130 has no role beyond being the same everywhere.
    const auto flat = [](int rows, int cols, int type) {
        return cv::Mat(rows, cols, type, cv::Scalar::all(130));
    };
    std::vector<Row> rows;
    // Each shape gives six rows: four weight kinds with a gray guide, one with a colour guide and
    // one with a mask. The radius is part of the shape, so that windows of one pixel, windows cut
    // by the border and windows wider than the image all occur.
    const struct {
        const char* name;
        int rows;
        int cols;
        int type;
        int radius;
    } shapes[] = {
        {"1 x 1, 8-bit", 1, 1, CV_8UC1, 10},
        {"1 x 1, 3 channels", 1, 1, CV_8UC3, 0},
        {"1 x 1, float", 1, 1, CV_32FC1, 10},
        {"1 x 1, float, 4 channels", 1, 1, CV_32FC4, 3},
        {"1 x 37, 8-bit", 1, 37, CV_8UC1, 10},
        {"37 x 1, 8-bit", 37, 1, CV_8UC1, 10},
        {"1 x 37, float", 1, 37, CV_32FC1, 4},
        {"37 x 1, float, 2 channels", 37, 1, CV_32FC2, 4},
        {"1 x 2: ties go low", 1, 2, CV_8UC1, 1},
        {"2 x 2, 5 channels", 2, 2, CV_8UC(5), 1},
        {"1 x 37, radius 0", 1, 37, CV_8UC3, 0},
        {"23 x 1, radius beyond the image", 23, 1, CV_8UC1, 60},
    };
    for (const auto& s : shapes) {
        // Drawn once per shape and shared by its rows, so the kinds and guides are compared on the
        // same pixels.
        const cv::Mat I = randomImage(rng, s.rows, s.cols, s.type, 0, 255);
        // All four kinds must give the same reference result, because with a single guide value
        // the weights are equal whichever formula makes them.
        for (const char* kind : {"exp", "off", "cos", "jac"}) {
            // cppcheck-suppress useStlAlgorithm
            rows.push_back(
                gives(std::string(s.name) + ", " + kind + ", gray guide",
                      FilterCall(I, flat(s.rows, s.cols, CV_8UC1)).kindOf(kind).radiusOf(s.radius),
                      image(equalWeightMedian(I, s.radius, cv::Mat()))));
        }
        rows.push_back(gives(std::string(s.name) + ", colour guide of one colour",
                             FilterCall(I, flat(s.rows, s.cols, CV_8UC3)).radiusOf(s.radius),
                             image(equalWeightMedian(I, s.radius, cv::Mat()))));
        // With about half of the pixels counted, a small window can end up with none. The
        // reference gets the same mask, so that case is compared as well.
        const cv::Mat mask = randomMask(rng, s.rows, s.cols, 0.5);
        rows.push_back(
            gives(std::string(s.name) + ", masked",
                  FilterCall(I, flat(s.rows, s.cols, CV_8UC1)).maskOf(mask).radiusOf(s.radius),
                  image(equalWeightMedian(I, s.radius, mask))));
    }
    // A case to follow by hand: at radius 1 both windows hold 10 and 20 with equal weights. Half
    // of the total weight is reached at 10 already, so the lower median is 10 for both pixels.
    const cv::Mat pair = (cv::Mat_<std::uint8_t>(1, 2) << 10, 20);
    rows.push_back(gives("1 x 2 holding 10 and 20 gives 10 twice",
                         FilterCall(pair, flat(1, 2, CV_8UC1)).radiusOf(1),
                         image((cv::Mat_<std::uint8_t>(1, 2) << 10, 10))));
    expectRows(rows);
}

// ---- sigma and weight kinds

struct SigmaValue {
    // A sigma and the complete message expected for it. The text also names the rows, as the value
    // alone would not tell which of the two rules applies.
    float value;
    std::string text;  // the whole rejection
};

// The second sigma message, for numbers that are finite and above 0 but outside the accepted
// range. Like the first it ends where the value is appended.
const std::string rangeText =
    "sigma must lie between 1e-10 and 1e+10 for the weight kinds \"exp\", \"iv1\" and \"iv2\" "
    "(and for unknown kind names, which act as \"exp\"), got ";

// The first seven entries are not finite or not above 0, the last four break the range rule.
// Values appear with six significant digits, so FLT_MAX shows as 3.40282e+38, and 1e-45f shows as
// 1.4013e-45, the smallest positive float, to which it rounds. The array must stay below
// sigmaText, rangeText, nan and inf: objects of one source file are initialized in order, and the
// entries are built from them.
const SigmaValue badSigmas[] = {
    {0.0f, sigmaText + "0"},
    {-0.0f, sigmaText + "-0"},
    {-1.0f, sigmaText + "-1"},
    {-FLT_MAX, sigmaText + "-3.40282e+38"},
    {nan, sigmaText + "nan"},
    {inf, sigmaText + "inf"},
    {-inf, sigmaText + "-inf"},
    // Beyond these the weights overflow the median's float sums or vanish.
    {1e-45f, rangeText + "1.4013e-45"},
    {1e-11f, rangeText + "1e-11"},
    {1.1e10f, rangeText + "1.1e+10"},
    {FLT_MAX, rangeText + "3.40282e+38"}};

TEST(BadInputs, SigmaMustBeInRangeForTheKindsThatUseIt) {
    const Images& im = images();
    std::vector<Row> rows;
    // Both guide types are run through all sigmas, so that the same rule and the same text hold
    // for gray and for colour guides.
    for (const cv::Mat& guide : {im.gray, im.colour}) {
        const std::string guideName = guide.channels() == 1 ? "gray guide" : "colour guide";
        for (const SigmaValue& s : badSigmas) {
            // An unknown name belongs in this list because it acts as "exp" and so takes over the
            // limits on sigma too.
            for (const char* kind : {"exp", "iv1", "iv2", "unknown"}) {
                // cppcheck-suppress useStlAlgorithm
                rows.push_back(rejected(guideName + ", " + kind + ": " + s.text,
                                        FilterCall(im.gray, guide).sigmaOf(s.value).kindOf(kind),
                                        s.text));
            }
            // These kinds must not even look at sigma: every bad value, NaN included, has to give
            // the result of the same kind with the default sigma.
            for (const char* kind : {"cos", "jac", "off"}) {
                const FilterCall call = FilterCall(im.real, guide).kindOf(kind);
                rows.push_back(gives(guideName + ", " + kind + " ignores the sigma of: " + s.text,
                                     call.sigmaOf(s.value), resultOf(call)));
            }
        }
    }
    expectRows(rows);
}

TEST(BadInputs, KindNamesMatchOnlyByteForByte) {
    const Images& im = images();
    // The base call keeps the default kind "exp" and serves as the reference for every name below.
    const FilterCall call = FilterCall(im.colour, im.gray).radiusOf(2);
    // The names below act as "exp"; the test means something only if "exp"
    // and "off" differ on this image.
    ASSERT_FALSE(identical(call.run(), call.kindOf("off").run()));
    std::vector<Row> rows;
    // Near misses in case, spacing and length, each of which must fall back to "exp". The entry
    // made with length 4 holds "off" and a zero byte: a comparison that stops at the zero would
    // take it for "off" and give another result.
    for (const std::string& name :
         {std::string(""), std::string("EXP"), std::string("Exp"), std::string("exp "),
          std::string(" exp"), std::string("ex"), std::string("expo"), std::string("OFF"),
          std::string("Off"), std::string("off\0", 4), std::string("median")}) {
        // cppcheck-suppress useStlAlgorithm
        rows.push_back(
            gives("kind \"" + name + "\" (" + std::to_string(name.size()) + " bytes) acts as exp",
                  call.kindOf(name), resultOf(call)));
    }
    // Shows that the fallback covers the validation as well: a true "off" would ignore this sigma,
    // while "OFF" has to reject it.
    rows.push_back(rejected("kind \"OFF\" with sigma 0 is rejected as exp would be",
                            call.kindOf("OFF").sigmaOf(0.0f), sigmaText + "0"));
    rows.push_back(
        rejected("empty kind with sigma -1", call.kindOf("").sigmaOf(-1.0f), sigmaText + "-1"));
    expectRows(rows);
}

// Every accepted sigma gives weights the median can use: a uniform image
// stays uniform, since each window holds one value only. A sigma whose
// weights do not fit a float may be rejected instead, with a text that says
// so.
TEST(SigmaRange, EveryAcceptedSigmaKeepsAUniformImageUniform) {
    std::mt19937 rng(3);
    // (A float image of one value has a single level and says nothing here.)
    const cv::Mat uniform100(9, 11, CV_8UC1, cv::Scalar(100));
    const cv::Mat uniform255(9, 11, CV_8UC3, cv::Scalar::all(255));
    const cv::Mat gray = randomImage(rng, 9, 11, CV_8UC1, 0, 255);
    const cv::Mat colour = randomImage(rng, 9, 11, CV_8UC3, 0, 255);
    // Reaches from the smallest positive float to the largest, on both sides of the accepted
    // range, so some of these sigmas are rejected and the others must work.
    for (float sigma :
         {1e-45f, 1e-40f, 1e-30f, 1e-20f, 1e-10f, 1e-3f, 1.0f, 1e10f, 1e20f, 1e30f, FLT_MAX}) {
        for (const char* kind : {"exp", "iv1", "iv2"}) {
            for (const cv::Mat& guide : {gray, colour}) {
                for (const cv::Mat& input : {uniform100, uniform255}) {
                    std::ostringstream shown;
                    // A stream is used because std::to_string prints six decimals and would show
                    // the small sigmas as 0.000000.
                    shown << sigma;
                    SCOPED_TRACE(std::string(kind) + ", sigma " + shown.str() + ", " +
                                 std::to_string(guide.channels()) + "-channel guide, " +
                                 cv::typeToString(input.type()) + " input");
                    cv::Mat result;
                    const std::string text = rejection([&] {
                        result = velmane::guidedMedianFilter(input, guide, sigma, kind, cv::Mat());
                    });
                    // Either outcome passes, but a rejection has to name sigma. An error that
                    // arises deeper in the filter, with a text about something else, still fails
                    // the test.
                    if (!text.empty()) {
                        EXPECT_NE(text.find("sigma"), std::string::npos) << text;
                    } else {
                        // The windows hold one value only, so any other value in the result would
                        // be a level that no window contains, as could happen if the weights added
                        // up to zero or to infinity.
                        EXPECT_TRUE(identical(result, input));
                    }
                }
            }
        }
    }
}

// ---- Float input

TEST(BadInputs, FloatInputMustBeFinite) {
    const Images& im = images();
    // Sets one channel of one pixel in a clone and leaves the shared image alone. Channels lie
    // side by side in a row, so x = 2, channel 2 of a three-channel image is element 2 * 3 + 2 = 8
    // of row y.
    const auto with = [](const cv::Mat& image, int y, int x, int channel, float value) {
        cv::Mat changed = image.clone();
        changed.ptr<float>(y)[x * image.channels() + channel] = value;
        return changed;
    };
    const cv::Mat real = im.real;
    // A view whose only NaN pixels lie outside it.
    const cv::Mat cleanView = viewWithMargin(real, nan);
    // The rejections place the value at corners, inside the image, in a later channel, in a view
    // and under a mask that counts nothing, so the test may neither stop early nor skip uncounted
    // pixels. The last row is the opposite case: non-finite values outside the view must not
    // matter.
    const std::vector<Row> rows = {
        rejected("NaN", FilterCall(with(real, 2, 3, 0, nan), im.gray), nonFiniteText),
        rejected("negative NaN", FilterCall(with(real, 0, 0, 0, -nan), im.gray), nonFiniteText),
        rejected("infinity", FilterCall(with(real, 5, 6, 0, inf), im.gray), nonFiniteText),
        rejected("negative infinity", FilterCall(with(real, 1, 0, 0, -inf), im.colour),
                 nonFiniteText),
        rejected("NaN in the third channel", FilterCall(with(im.real3, 4, 2, 2, nan), im.colour),
                 nonFiniteText),
        rejected("NaN where the mask counts nothing",
                 FilterCall(with(real, 2, 3, 0, nan), im.gray)
                     .maskOf(cv::Mat::zeros(kRows, kCols, CV_8UC1)),
                 nonFiniteText),
        rejected("NaN in a view",
                 FilterCall(viewWithMargin(with(real, 3, 3, 0, nan), 0.0), im.gray), nonFiniteText),
        gives("view whose surroundings are NaN", FilterCall(cleanView, im.gray),
              resultOf(FilterCall(real.clone(), im.gray))),
    };
    expectRows(rows);
}

TEST(BadInputs, ExtremeFiniteFloatsGiveValuesOfTheirChannel) {
    const Images& im = images();
    // The values stress the step from floats to levels: differences that overflow a float, such as
    // FLT_MAX minus -FLT_MAX, subnormals, two signs of zero, neighbours around 1 and a channel
    // with a single value.
    const struct {
        const char* name;
        std::vector<float> values;
    } cases[] = {
        {"largest magnitudes", {FLT_MAX, -FLT_MAX, 0.0f, FLT_MAX, 1.0f, -FLT_MAX}},
        {"subnormals and zeros", {1e-45f, -1e-45f, 0.0f, -0.0f, FLT_MIN, 2e-45f}},
        {"wide and narrow at once", {1e30f, 1e-30f, -1e30f, 1.0f, 1.0f + 1e-7f, 1.0f - 1e-7f}},
        {"one value", {-7.25f}},
    };
    for (const auto& c : cases) {
        for (const char* kind : {"exp", "off"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + kind);
            cv::Mat I(kRows, kCols, CV_32FC2);
            // Writes 6 * 7 * 2 = 84 floats through one pointer, which works because a newly
            // allocated cv::Mat has no gaps between its rows.
            for (int i = 0; i < kRows * kCols * 2; ++i) {
                I.ptr<float>()[i] = c.values[(i * 7 + i / 5) % c.values.size()];
            }
            cv::Mat result;
            EXPECT_EQ(rejection([&] {
                          result = velmane::guidedMedianFilter(I, im.gray, 25.5f, kind, cv::Mat());
                      }),
                      "");
            // After a rejection the result is empty and the failure is already recorded, so the
            // comparisons are skipped. The type and size are asserted first, because the values
            // are compared pixel by pixel with the input.
            if (!result.empty()) {
                ASSERT_EQ(result.type(), I.type());
                ASSERT_EQ(result.size(), I.size());
                EXPECT_EQ(velmane_fuzz::checkValues(I, result), "");
            }
        }
        // The quantizer on its own: levels in value order, each standing for
        // a value of the channel.
        const cv::Mat channel(1, static_cast<int>(c.values.size()), CV_32FC1,
                              const_cast<float*>(c.values.data()));
        cv::Mat levels;
        // One slot for each possible level. It is not cleared, because only the slots of levels
        // that occur in the map are read below.
        float values[256];
        EXPECT_EQ(rejection([&] { velmane::quantizeChannel(channel, levels, values); }), "")
            << c.name;
        // The test for an empty map ends the loop at once when the call above was rejected and
        // wrote no levels.
        for (int i = 0; !levels.empty() && i < channel.cols; ++i) {
            const int level = levels.at<std::int32_t>(0, i);
            // Must come before the lookup below, since the level is used as an index into the 256
            // values.
            if (level < 0 || level > 255) {
                ADD_FAILURE() << c.name << ": level " << level << " out of range";
                continue;
            }
            // The value has to be one that the channel really holds, not a mean or a rounded
            // neighbour. std::find compares with ==, so 0.0 and -0.0 count as the same value.
            EXPECT_NE(std::find(c.values.begin(), c.values.end(), values[level]), c.values.end())
                << c.name << ": level " << level << " stands for " << values[level];
        }
    }
}

// ---- Views and shared objects

TEST(BadInputs, ViewsGiveTheResultOfTheirCopies) {
    std::mt19937 rng(21);
    const cv::Mat gray = randomImage(rng, 20, 23, CV_8UC1, 0, 255);
    const cv::Mat colour = randomImage(rng, 20, 23, CV_8UC3, 0, 255);
    const cv::Mat real = randomImage(rng, 20, 23, CV_32FC3, -100, 100) / 8;
    const cv::Mat mask = randomMask(rng, 20, 23, 0.7);
    // The margin differs by depth: 8-bit pixels cannot hold NaN, so they get 77, while a float
    // margin of NaN would lead to a rejection if it were read.
    const auto view = [](const cv::Mat& m) { return viewWithMargin(m, 77); };
    const auto floatView = [](const cv::Mat& m) { return viewWithMargin(m, nan); };
    // Each row passes a view for one argument and compares with the plain images; later rows
    // combine all three views with several threads. At radius 4, pixels near the edge have windows
    // that reach past it, which is where a filter would step into the margin. In the last row the
    // surroundings are ordinary pixels of the wider image.
    const std::vector<Row> rows = {
        gives("8-bit input view", FilterCall(view(colour), gray).radiusOf(4),
              resultOf(FilterCall(colour, gray).radiusOf(4))),
        gives("float input view", FilterCall(floatView(real), colour).radiusOf(4),
              resultOf(FilterCall(real, colour).radiusOf(4))),
        gives("gray guide view", FilterCall(real, view(gray)).radiusOf(4),
              resultOf(FilterCall(real, gray).radiusOf(4))),
        gives("colour guide view", FilterCall(gray, view(colour)).radiusOf(4),
              resultOf(FilterCall(gray, colour).radiusOf(4))),
        gives("mask view", FilterCall(colour, gray).maskOf(view(mask)).radiusOf(4),
              resultOf(FilterCall(colour, gray).maskOf(mask).radiusOf(4))),
        gives("input, guide and mask all views, 3 threads",
              FilterCall(floatView(real), view(colour)).maskOf(view(mask)).threadsOf(3),
              resultOf(FilterCall(real, colour).maskOf(mask))),
        gives("column range of a wider image",
              FilterCall(colour.colRange(3, 17), gray.colRange(3, 17)),
              resultOf(FilterCall(colour.colRange(3, 17).clone(), gray.colRange(3, 17).clone()))),
    };
    expectRows(rows);
}

TEST(BadInputs, InputAsItsOwnGuideOrMask) {
    const Images& im = images();
    // The references use clones, so the expected results come from calls whose arguments share no
    // memory. A filter that wrote to one argument while still reading another would differ from
    // them.
    const std::vector<Row> rows = {
        gives("gray input as its own guide", selfGuided(im.gray),
              resultOf(FilterCall(im.gray, im.gray.clone()))),
        gives("colour input as its own guide", selfGuided(im.colour).radiusOf(3),
              resultOf(FilterCall(im.colour, im.colour.clone()).radiusOf(3))),
        gives("gray input as its own guide and mask", selfGuided(im.gray, true),
              resultOf(FilterCall(im.gray, im.gray.clone()).maskOf(im.gray.clone()))),
    };
    expectRows(rows);
}

// ---- Options

TEST(BadInputs, RadiusAndThreadCounts) {
    const Images& im = images();
    const FilterCall call(im.colour, im.gray);
    // Negative values are rejected with the number in the text, and the largest radius has to
    // work, although 2 * INT_MAX + 1 does not fit an int. Its reference radius, 6 + 7 = 13,
    // already covers the image from every pixel. The thread rows only demand that the result does
    // not depend on the count, even with far more threads than the 7 columns.
    const std::vector<Row> rows = {
        rejected("radius -1", call.radiusOf(-1), "radius must be 0 or more, got -1"),
        rejected("radius INT_MIN", call.radiusOf(INT_MIN),
                 "radius must be 0 or more, got " + std::to_string(INT_MIN)),
        rejected("threads -1", call.threadsOf(-1),
                 "threads must be 0 (one per core) or more, got -1"),
        gives("radius 0 gives the input", FilterCall(im.real3, im.colour).radiusOf(0),
              image(im.real3)),
        gives("radius INT_MAX acts as any radius beyond the image", call.radiusOf(INT_MAX),
              resultOf(call.radiusOf(kRows + kCols))),
        gives("threads 0 (one per core)", call.threadsOf(0), resultOf(call)),
        gives("more threads than columns", call.threadsOf(64), resultOf(call)),
    };
    expectRows(rows);
}

// A thread count beyond what 4 x count can hold in an int must work like
// any other count: the bands per thread are counted in 64 bits and capped,
// and only as many threads start as there are bands. Run in a child process,
// since a fault here would start billions of threads and end the process.
TEST(ThreadCounts, HugeCountsGiveTheSingleThreadResult) {
    expectCleanInChildProcess([] {
        const Images& im = images();
        const FilterCall call = FilterCall(im.colour, im.gray).radiusOf(2);
        // Computed in the child as well: the check runs in a fresh process, and only its exit
        // status and printed text get back to the test.
        const cv::Mat single = call.run();
        // The first count is the smallest whose fourfold leaves the int range: 536870912 * 4 =
        // 2147483648, one more than INT_MAX. The fourfold of each of the other two would wrap to
        // -4 in 32 bits.
        for (int threads : {INT_MAX / 4 + 1, INT_MAX / 2, INT_MAX}) {
            // cppcheck-suppress useStlAlgorithm
            if (!identical(call.threadsOf(threads).run(), single)) {
                // The text ends up on the child's error output together with status 1, which fails
                // the EXPECT_EXIT in the parent and shows the reason there.
                return "threads " + std::to_string(threads) + " gave another result";
            }
        }
        // An empty text means success; written as std::string() so that both returns of the lambda
        // have the same type.
        return std::string();
    });
}

// A thread that cannot be started must end the call with an exception (or
// the filter may go on with fewer threads), never end the process: the
// threads already started have to be joined first.
TEST(ThreadCounts, ThreadsThatCannotStartDoNotEndTheProcess) {
    // Sanitizers and valgrind reserve large address ranges for their own bookkeeping, so a limit
    // measured from the current size would fail them and not the thread stacks.
    if (VELMANE_TEST_SANITIZED || RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "an address-space limit does not mix with sanitizers or valgrind";
    }
    expectCleanInChildProcess([] {
        std::mt19937 rng(4);
        // Wide and flat: 512 columns leave enough work to divide among 16 threads, while 4 rows
        // keep it quick.
        const cv::Mat I = randomImage(rng, 4, 512, CV_8UC1, 0, 255);
        const FilterCall call = FilterCall(I, I).radiusOf(2);
        // Has to be computed before the limit is set, so that the reference comes from a run with
        // memory to spare.
        const cv::Mat single = call.run();
        // Room for the filter's own tables but not for a dozen thread stacks.
        long pages = 0;
        // The first number in statm is the size of the process's whole address space in pages.
        // Example: 50000 pages of 4096 bytes are 204800000 bytes, and with the 32 MiB added below
        // the limit becomes 238354432. With stacks of 8 MiB, a common Linux default, four threads
        // would use up the addition.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
        // Sets the soft and the hard limit to the same value. It holds for the rest of the
        // process, which is one more reason to run this in a child.
        const rlimit addressSpace{limit, limit};
        if (setrlimit(RLIMIT_AS, &addressSpace) != 0) {
            return std::string("could not limit the address space");
        }
        // Destroying a std::thread that was not joined calls std::terminate, which no catch block
        // can stop; the child would then end abnormally and not with status 0. An error thrown
        // after the started threads were joined arrives here as a std::exception.
        try {
            if (!identical(call.threadsOf(16).run(), single)) {
                return std::string("16 threads gave another result");
            }
        } catch (const std::exception&) {
            // An error that the caller can handle is a fine outcome.
        }
        return std::string();
    });
}

// ---- Prepared guides

TEST(BadInputs, PreparedGuides) {
    const Images& im = images();
    const PreparedGuide gray = velmane::prepareGuide(im.gray, 25.5f, "exp");
    // A second guide is prepared, since the first must stay intact for the other cases. Only nF is
    // changed, so the weight table keeps its 256 rows and the two no longer agree.
    PreparedGuide mismatched = velmane::prepareGuide(im.gray, 25.5f, "exp");
    mismatched.nF = 3;
    // A null guide pointer stands for the default-constructed guide declared after the table. In
    // the size row the input is the transposed one, so the guide's 6 x 7 is named first and the
    // input's 7 x 6 second.
    const struct {
        const char* name;
        cv::Mat I;
        const PreparedGuide* guide;
        FilterOptions options;
        std::string text;
    } cases[] = {
        {"default prepared guide", im.gray, nullptr, FilterOptions(),
         "prepared guide is empty: expected one made by prepareGuide"},
        {"weights of another count than nF", im.gray, &mismatched, FilterOptions(),
         "weight table has 256 rows for 3 guide indices: expected nF >= 1 rows"},
        {"input of another size", im.gray.t(), &gray, FilterOptions(),
         sizeMismatch("guide", kRows, kCols, kCols, kRows)},
        {"16S input", cv::Mat(kRows, kCols, CV_16SC1, cv::Scalar(1)), &gray, FilterOptions(),
         inputDepthText},
        {"empty input", cv::Mat(), &gray, FilterOptions(), emptyInputText},
        {"NaN input", cv::Mat(kRows, kCols, CV_32FC1, cv::Scalar(nan)), &gray, FilterOptions(),
         nonFiniteText},
    };
    // Default-constructed and never filled by prepareGuide, which the first case requires to be
    // recognized as empty.
    const PreparedGuide none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PreparedGuide& guide = c.guide != nullptr ? *c.guide : none;
        EXPECT_EQ(rejection([&] { velmane::guidedMedianFilter(c.I, guide, cv::Mat(), c.options); }),
                  c.text);
    }

    // The same faults in a guide, reported by prepareGuide itself. An empty guide has its own text
    // here, because there is no input whose size it could fail to match, as there is in the plain
    // call.
    const struct {
        const char* name;
        cv::Mat F;
        float sigma;
        std::string text;
    } prepares[] = {
        {"four-channel guide", cv::Mat(kRows, kCols, CV_8UC4, cv::Scalar::all(1)), 25.5f,
         guideTypeText},
        {"float guide", cv::Mat(kRows, kCols, CV_32FC1, cv::Scalar(1)), 25.5f, guideTypeText},
        {"empty guide", cv::Mat(), 25.5f,
         "guide is empty: expected an image with at least one pixel"},
        {"sigma 0", im.gray, 0.0f, sigmaText + "0"},
        {"sigma NaN with a colour guide", im.colour, nan, sigmaText + "nan"},
    };
    for (const auto& p : prepares) {
        SCOPED_TRACE(p.name);
        // Cloned for the same reason as in expectRow: preparing a guide, even one that is
        // rejected, must leave the caller's image as it was.
        const cv::Mat before = p.F.clone();
        EXPECT_EQ(rejection([&] { velmane::prepareGuide(p.F, p.sigma, "exp"); }), p.text);
        EXPECT_TRUE(sameContents(p.F, before));
    }

    // A guide prepared from a view gives what the plain call with the view gives.
    const cv::Mat colourView = viewWithMargin(im.colour, 3);
    // Uses another weight kind than the cases above, and a float input with a mask below, so the
    // prepared path is compared with the plain one on more than its defaults.
    const PreparedGuide fromView = velmane::prepareGuide(colourView, 25.5f, "iv1");
    EXPECT_TRUE(identical(velmane::guidedMedianFilter(im.real3, fromView, im.mask),
                          velmane::guidedMedianFilter(im.real3, im.colour, 25.5f, "iv1", im.mask)));
}

// PreparedGuide's members are public, so the filter cannot take its index
// map on trust: one of another type, or holding indices beyond nF, would be
// read past its end or past the weight table. Run in a child process, since
// a fault here reads out of bounds.
TEST(PreparedGuideChecks, IndexMapOfAnotherTypeOrRangeIsRejected) {
    expectCleanInChildProcess([] {
        const Images& im = images();
        // The map has the right size in every case, so only its type or its values can be the
        // reason. The guide has 256 indices, which makes 255 the last valid one, and a value on
        // either side of the range is tried.
        const struct {
            const char* name;
            cv::Mat indices;
            std::string text;
        } cases[] = {
            {"8-bit index map", cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(3)),
             "F.depth() == CV_32S && F.channels()==1"},
            {"index 300 of 256", cv::Mat(kRows, kCols, CV_32SC1, cv::Scalar(300)),
             "guide index map holds values from 300 to 300: expected 0 to 255"},
            {"index -1", cv::Mat(kRows, kCols, CV_32SC1, cv::Scalar(-1)),
             "guide index map holds values from -1 to -1: expected 0 to 255"},
        };
        for (const auto& c : cases) {
            // Prepared anew for each case, so the weights and nF are valid and the index map is
            // the only wrong part.
            PreparedGuide guide = velmane::prepareGuide(im.gray, 25.5f, "exp");
            guide.indices = c.indices;
            const std::string text =
                rejection([&] { velmane::guidedMedianFilter(im.gray, guide, cv::Mat()); });
            // Differences are returned as text and not recorded with EXPECT: the child leaves
            // through _Exit with a status taken from this text alone, so a failure recorded by
            // gtest in the child would be lost.
            if (text != c.text) {
                return std::string(c.name) + ": got \"" + text + "\", expected \"" + c.text + "\"";
            }
        }
        return std::string();
    });
}

// ---- filterLevels: the bad inputs the entry never passes on.

TEST(BadInputs, FilterLevels) {
    std::mt19937 rng(12);
    // Both maps are valid for the table below: levels from 0 to 255 and guide indices from 0 to 3
    // for its 4 rows. Each case then breaks one argument.
    const cv::Mat levels = randomImage(rng, 5, 6, CV_32SC1, 0, 255);
    const cv::Mat guide = randomImage(rng, 5, 6, CV_32SC1, 0, 3);
    const WeightTable W = makeTable(4, [](int a, int b) { return a == b ? 1.0f : 0.25f; });
    // The cases call the level filter directly with maps that guidedMedianFilter would not make.
    // The options are given as radius, then threads, so {-3, 1} tests the radius and {10, -1} the
    // thread count.
    const struct {
        const char* name;
        cv::Mat I;
        cv::Mat F;
        int nF;
        cv::Mat mask;
        FilterOptions options;
        std::string text;
    } cases[] = {
        {"8-bit three-channel mask", levels, guide, 4, cv::Mat::ones(5, 6, CV_8UC3),
         FilterOptions(), maskTypeText("CV_8UC3")},
        {"32-bit integer mask", levels, guide, 4, cv::Mat::ones(5, 6, CV_32SC1), FilterOptions(),
         maskTypeText("CV_32SC1")},
        {"empty guide map", levels, cv::Mat(0, 0, CV_32SC1), 4, cv::Mat(), FilterOptions(),
         sizeMismatch("guide", 0, 0, 5, 6)},
        {"negative level", cv::Mat(5, 6, CV_32SC1, cv::Scalar(-1)), guide, 4, cv::Mat(),
         FilterOptions(), "level map holds values from -1 to -1: expected 0 to 255"},
        {"nF 0", levels, guide, 0, cv::Mat(), FilterOptions(),
         "weight table has 4 rows for 0 guide indices: expected nF >= 1 rows"},
        {"negative radius", levels, guide, 4, cv::Mat(), FilterOptions{-3, 1},
         "radius must be 0 or more, got -3"},
        {"negative threads", levels, guide, 4, cv::Mat(), FilterOptions{10, -1},
         "threads must be 0 (one per core) or more, got -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rejection([&] { velmane::filterLevels(c.I, c.F, W, c.nF, c.mask, c.options); }),
                  c.text);
    }
    // Here the table and nF agree, both being 0, and the call must still fail, because a map with
    // pixels needs at least one guide index.
    EXPECT_EQ(rejection([&] { velmane::filterLevels(levels, guide, WeightTable(), 0, cv::Mat()); }),
              "weight table has 0 rows for 0 guide indices: expected nF >= 1 rows");
    // With no pixels the same empty table is accepted and the result is empty, so emptiness has to
    // be settled before the table is looked at.
    const cv::Mat empty = velmane::filterLevels(cv::Mat(0, 0, CV_32SC1), cv::Mat(0, 0, CV_32SC1),
                                                WeightTable(), 0, cv::Mat());
    EXPECT_TRUE(empty.empty());
}

TEST(BadInputs, FilterLevelsWithWeightsThatAreNoNumbersStaysInRange) {
    std::mt19937 rng(13);
    const cv::Mat levels = randomImage(rng, 9, 8, CV_32SC1, 0, 255);
    const cv::Mat guide = randomImage(rng, 9, 8, CV_32SC1, 0, 3);
    // Weights for which the running sums of a weighted median become NaN, infinite, negative or
    // zero, so a comparison with half of the total may never turn true. The search for the median
    // must stop at a valid level all the same.
    const struct {
        const char* name;
        float diagonal;
        float other;
    } tables[] = {{"NaN everywhere", nan, nan},
                  {"NaN off the diagonal", 1.0f, nan},
                  {"infinity", inf, inf},
                  {"infinity on the diagonal", inf, 0.5f},
                  {"negative weights", -1.0f, 0.5f},
                  {"negative infinity", -inf, 1.0f},
                  {"all zero", 0.0f, 0.0f},
                  {"largest floats", FLT_MAX, FLT_MAX}};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        // Captures by reference, which is fine as the table is filled from the lambda and compared
        // by the loop body while t is alive.
        const WeightTable W =
            makeTable(4, [&](int a, int b) { return a == b ? t.diagonal : t.other; });
        // Radius 0 leaves one pixel in each window, so only the diagonal weight counts; 10 exceeds
        // the 9 x 8 map, so every window holds all of it.
        for (int radius : {0, 2, 10}) {
            const cv::Mat result =
                velmane::filterLevels(levels, guide, W, 4, cv::Mat(), FilterOptions{radius, 1});
            // Only the range is tested, since no median is defined for such weights. It matters
            // because a level later serves as an index into 256 channel values.
            double low = 0.0;
            double high = 0.0;
            cv::minMaxLoc(result, &low, &high);
            EXPECT_GE(low, 0.0);
            EXPECT_LE(high, 255.0);
        }
    }
    // Every window spans the whole map.
    const WeightTable zero = makeTable(4, [](int, int) { return 0.0f; });
    // With no weight anywhere and the whole map in each window, all pixels must get the same
    // answer, the smallest level in the map.
    double lowest = 0.0;
    cv::minMaxLoc(levels, &lowest);
    EXPECT_TRUE(identical(velmane::filterLevels(levels, guide, zero, 4, cv::Mat()),
                          cv::Mat(9, 8, CV_32SC1, cv::Scalar(lowest))))
        << "windows of zero weight give the lowest level they hold";
}

// ---- quantizeChannel and restoreChannel

TEST(BadInputs, QuantizeChannel) {
    const Images& im = images();
    // A default cv::Mat reports the type CV_8UC1, so it fails by its type, while an empty float
    // image passes that test and fails by its size. The two rows together fix the order of these
    // checks.
    const struct {
        const char* name;
        cv::Mat channel;
        std::string text;
    } cases[] = {
        {"8-bit channel", im.gray,
         "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
         "got type CV_8UC1"},
        {"three float channels", im.real3,
         "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
         "got type CV_32FC3"},
        {"double channel", cv::Mat(3, 3, CV_64FC1, cv::Scalar(1)),
         "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
         "got type CV_64FC1"},
        {"default empty image", cv::Mat(),
         "channel must be a single-channel float or 16-bit image (CV_32FC1 or CV_16UC1), "
         "got type CV_8UC1"},
        {"empty float channel", cv::Mat(0, 5, CV_32FC1),
         "channel is empty: expected an image with at least one pixel"},
        {"NaN", cv::Mat(3, 3, CV_32FC1, cv::Scalar(nan)),
         "channel holds NaN or an infinity: expected finite float values"},
        {"negative infinity", cv::Mat(1, 1, CV_32FC1, cv::Scalar(-inf)),
         "channel holds NaN or an infinity: expected finite float values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 7 and shaped unlike any of the channels, so that a changed value and a
        // reallocated map would both be noticed after the rejection.
        cv::Mat levels(2, 2, CV_32SC1, cv::Scalar(7));
        const cv::Mat levelsBefore = levels.clone();
        float values[256] = {};
        EXPECT_EQ(rejection([&] { velmane::quantizeChannel(c.channel, levels, values); }), c.text);
        EXPECT_TRUE(sameContents(levels, levelsBefore)) << "a rejected call wrote its output";
    }

    // A view and the channel as its own output give what a copy gives.
    const auto quantize = [](const cv::Mat& channel) {
        cv::Mat levels;
        // The vector starts at zero, so slots for levels that do not occur are the same in two
        // runs and the whole vectors can be compared.
        std::vector<float> values(256);
        velmane::quantizeChannel(channel, levels, values.data());
        return std::make_pair(levels, values);
    };
    // The reference for both comparisons below, made from a copy that has no margin and is not its
    // own output.
    const auto expected = quantize(im.real.clone());
    // A read beyond the view would meet NaN and be rejected, so agreement here also shows that the
    // row step was honoured.
    const auto fromView = quantize(viewWithMargin(im.real, nan));
    EXPECT_TRUE(identical(fromView.first, expected.first));
    EXPECT_EQ(fromView.second, expected.second);
    // One cv::Mat is both input and output. It changes from CV_32FC1 to CV_32SC1 during the call,
    // so the floats have to stay reachable until they have been read; comparing with the separate
    // output shows whether they did.
    cv::Mat inPlace = im.real.clone();
    std::vector<float> values(256);
    velmane::quantizeChannel(inPlace, inPlace, values.data());
    EXPECT_TRUE(identical(inPlace, expected.first));
}

TEST(BadInputs, RestoreChannel) {
    const float values[256] = {};
    // Level 256 is one past the last slot of the values array and -1 is one before the first, so
    // either would read outside it if it were not rejected.
    const struct {
        const char* name;
        cv::Mat levels;
        std::string text;
    } cases[] = {
        {"8-bit level map", cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)),
         "level map must be a single-channel 32-bit integer image (CV_32SC1), got type CV_8UC1"},
        {"two-channel level map", cv::Mat(2, 2, CV_32SC2, cv::Scalar::all(1)),
         "level map must be a single-channel 32-bit integer image (CV_32SC1), got type CV_32SC2"},
        {"level 256", cv::Mat(2, 2, CV_32SC1, cv::Scalar(256)),
         "level map holds values from 256 to 256: expected 0 to 255"},
        {"level -1", cv::Mat(2, 2, CV_32SC1, cv::Scalar(-1)),
         "level map holds values from -1 to -1: expected 0 to 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty and must still be empty after the rejection, so the checks have to come
        // before the output is allocated.
        cv::Mat channel;
        EXPECT_EQ(rejection([&] { velmane::restoreChannel(c.levels, values, channel); }), c.text);
        EXPECT_TRUE(channel.empty());
    }
}

// ---- Sizes beyond the index arithmetic

constexpr long long maxPixels = velmane::detail::maxPixels;

// Takes long long so that callers can pass ints as well as values derived from the limit without
// narrowing.
std::string tooLargeText(long long rows, long long cols) {
    return "image of " + std::to_string(rows) + " rows x " + std::to_string(cols) +
           " columns is too large: at most " + std::to_string(maxPixels) + " pixels are supported";
}

TEST(SizeLimit, PixelCountCheckAcceptsUpToTheLimitAndRejectsBeyond) {
    // The limit is 2^30 - 1. The sizes below are chosen around this number, so a change of the
    // limit has to stop here first.
    ASSERT_EQ(maxPixels, 1073741823);
    // The sizes meet the limit from both sides: 3 * 357913941 is exactly 1073741823, while 2 *
    // 536870912 and 32768 * 32768 are one more. 65536 * 65536 is 2^32, which 32-bit arithmetic
    // would turn into 0 and accept. Zero rows or columns pass, as the product is 0 however large
    // the other side is.
    const struct {
        int rows;
        int cols;
        bool accepted;
    } cases[] = {
        {1, 1, true},
        {1, static_cast<int>(maxPixels), true},
        {static_cast<int>(maxPixels), 1, true},
        {3, static_cast<int>(maxPixels / 3), true},
        {1, static_cast<int>(maxPixels) + 1, false},
        {2, static_cast<int>(maxPixels / 2) + 1, false},
        {32768, 32768, false},
        {65536, 65536, false},
        {INT_MAX, INT_MAX, false},
        {0, INT_MAX, true},
        {INT_MAX, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        EXPECT_EQ(rejection([&] { velmane::detail::checkPixelCount(c.rows, c.cols); }),
                  c.accepted ? "" : tooLargeText(c.rows, c.cols));
    }
}

// Images one pixel beyond the limit: headers over address space that cannot
// be read, with OpenCV refusing any image allocation above 64 MiB. A call
// that read their pixels would crash; one that allocated their size would
// fail with the allocator's text.
class HugeImages : public ::testing::Test {
protected:
    static constexpr int side = 32768;  // side x side = maxPixels + 1
    // The cast makes the product a std::size_t. That matters for the 32-bit range below, whose
    // pixels * 4 = 4294967296 bytes would not fit an int.
    static constexpr std::size_t pixels = static_cast<std::size_t>(side) * side;

    // A fatal failure in SetUp keeps the test body from running, so no image header is ever built
    // over a range that was not reserved.
    void SetUp() override {
        ASSERT_TRUE(bytes8.reserved() && bytes32.reserved()) << "could not reserve address space";
    }

    // Enough for one byte per pixel. The range only has to outlive the headers made over it,
    // because a cv::Mat over foreign memory does not own or release it.
    UnreadableRange bytes8{pixels};
    UnreadableRange bytes32{pixels * 4};
    // Declared before small, so small is allocated under the limit and released before the former
    // default allocator returns. 64 MiB is a sixteenth of the 1 GiB that a copy of the smallest
    // huge image would take, yet ample for the small images and tables.
    AllocationLimit limit{64u << 20};
    const cv::Mat small = cv::Mat(2, 2, CV_8UC1, cv::Scalar(1));
};

TEST_F(HugeImages, EveryEntryRejectsThemByTheirSize) {
    // Keeps side and the limit tied together at compile time: if one changes, the images might no
    // longer be too large, and the tests would lose their point.
    static_assert(static_cast<long long>(side) * side == maxPixels + 1, "one pixel beyond");
    const std::string text = tooLargeText(side, side);
    const cv::Mat huge8 = bytes8.image(side, side, CV_8UC1);
    const cv::Mat hugeFloat = bytes32.image(side, side, CV_32FC1);
    const cv::Mat hugeLevels = bytes32.image(side, side, CV_32SC1);
    // Prepared from the 2 x 2 image, so it is valid in itself and the huge input is what has to be
    // rejected.
    const PreparedGuide prepared = velmane::prepareGuide(small, 25.5f, "exp");
    const WeightTable W = makeTable(256, [](int, int) { return 1.0f; });

    // The guide also has another size than the input, so the expected text shows that the pixel
    // count is tested before the sizes are compared.
    EXPECT_EQ(
        rejection([&] { velmane::guidedMedianFilter(huge8, small, 25.5f, "exp", cv::Mat()); }),
        text);
    EXPECT_EQ(
        rejection([&] { velmane::guidedMedianFilter(hugeFloat, small, 25.5f, "exp", cv::Mat()); }),
        text);
    EXPECT_EQ(rejection([&] { velmane::guidedMedianFilter(huge8, prepared, cv::Mat()); }), text);
    // The same header serves as level map and guide map. Testing the range of their values means
    // reading them, so the size has to be refused before that.
    EXPECT_EQ(rejection([&] { velmane::filterLevels(hugeLevels, hugeLevels, W, 256, cv::Mat()); }),
              text);
    cv::Mat levels;
    float values[256];
    // The finiteness test would have to read the channel, so here too the size must come first.
    EXPECT_EQ(rejection([&] { velmane::quantizeChannel(hugeFloat, levels, values); }), text);
}

// The size check comes before the guide is copied: a guide of this size
// is rejected without a copy (which the test allocator would refuse, and
// which elsewhere would allocate and read gigabytes).
TEST_F(HugeImages, HugeGuideIsRejectedBeforeItIsCopied) {
    const std::string text = tooLargeText(side, side);
    // Passed as input and guide at once, so the sizes match and neither a mismatch nor a type can
    // be reported in place of the pixel count.
    const cv::Mat huge8 = bytes8.image(side, side, CV_8UC1);
    EXPECT_EQ(
        rejection([&] { velmane::guidedMedianFilter(huge8, huge8, 25.5f, "exp", cv::Mat()); }),
        text);
    // There is no input here that could be rejected first, so the text has to come from a check of
    // the guide itself.
    EXPECT_EQ(rejection([&] { velmane::prepareGuide(huge8, 25.5f, "exp"); }), text);
}

}  // namespace
