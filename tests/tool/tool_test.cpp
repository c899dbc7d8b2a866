// Tests of the command-line tool `velmane`: the built tool runs as a process
// on pictures written here, and its files and messages are checked. Results
// are compared with the library called directly on the same pictures, and,
// for the unweighted kind, with cv::medianBlur.
#include "tool_process.hpp"

#include <Velmane>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tool_test::describe;
using tool_test::hiddenFilesIn;
using tool_test::linesOf;
using tool_test::ToolRun;

// ---- Pictures.

// A crop of the sample photograph: real edges and colours, small enough for
// many runs.
cv::Mat samplePhoto() {
    // IMREAD_COLOR yields 8-bit BGR with 3 channels whatever the file stores, which the BGR
    // conversions in the tests rely on. imread signals failure with an empty matrix and not with
    // an exception, so without the check below the crop would fail with a far less clear message.
    const cv::Mat photo = cv::imread(VELMANE_SAMPLE_PICTURE, cv::IMREAD_COLOR);
    if (photo.empty()) {
        throw std::runtime_error("cannot read " + std::string(VELMANE_SAMPLE_PICTURE));
    }
    // The photograph must be at least 314x198 pixels, or the crop rectangle lies outside it and
    // OpenCV throws. The size 64x48 is also spelled out in messages that other tests expect, so
    // change them together. The clone owns its pixels, so the whole photograph is released on
    // return.
    return photo(cv::Rect(250, 150, 64, 48)).clone();
}

// Takes a 3-channel BGR picture. The cases that pass --guide gray compare the tool with this
// conversion, so another formula here would make them fail.
cv::Mat gray(const cv::Mat& colour) {
    cv::Mat result;
    cv::cvtColor(colour, result, cv::COLOR_BGR2GRAY);
    return result;
}

// A picture of the type whose pixels take `levels` distinct values at most:
// random k below levels, as 8-bit values k, 16-bit values spread over the
// 16-bit range, or float values k / 7 - 3.
cv::Mat randomPicture(cv::Size size, int type, int levels, std::uint64_t seed) {
    // The fixed seed makes a picture the same in each run, so a failure can be reproduced.
    cv::RNG rng(seed);
    // The random steps are drawn as integers with the channel count of the wanted type, then
    // scaled once to its depth. The upper bound of a uniform integer fill is exclusive, so k runs
    // from 0 to levels - 1.
    cv::Mat steps(size, CV_MAKETYPE(CV_32S, CV_MAT_CN(type)));
    rng.fill(steps, cv::RNG::UNIFORM, 0, levels);
    cv::Mat picture;
    switch (CV_MAT_DEPTH(type)) {
        case CV_8U:
            steps.convertTo(picture, type);
            break;
        case CV_16U:
            // The division is an integer one, so the values stay whole and in range: 4000 levels
            // give a factor of 65535 / 3999 = 16 and a largest value of 63984, and 200 levels give
            // 329 and 65471. At least 2 levels are needed, since 1 would divide by zero.
            steps.convertTo(picture, type, 65535 / (levels - 1));
            break;
        default:
            // Gives negative and fractional values as well: k = 0 becomes -3 and k = 3999 about
            // 568.29. A float path that clips at zero or rounds to whole numbers would therefore
            // show up in the comparison.
            steps.convertTo(picture, type, 1.0 / 7.0, -3.0);
            break;
    }
    return picture;
}

// TIFFs are written with LZW: OpenCV's default for 3-channel float TIFFs is
// the lossy LogLuv encoding.
void writePicture(const fs::path& path, const cv::Mat& picture) {
    // The extension is compared as written, so a name ending in .TIF would get OpenCV's default
    // compression instead of LZW. Keep the names in the tests in lower case.
    const std::string extension = path.extension().string();
    const std::vector<int> parameters = extension == ".tif" || extension == ".tiff"
                                            ? std::vector<int>{cv::IMWRITE_TIFF_COMPRESSION, 5}
                                            : std::vector<int>{};
    // A picture that could not be written throws here, so the test stops at its setup and does not
    // run the tool on a missing input.
    if (!cv::imwrite(path.string(), picture, parameters)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// IMREAD_UNCHANGED keeps the stored depth and an alpha channel, which the type checks depend on. A
// file that is missing or unreadable gives an empty matrix, which samePicture then finds different
// from the expected picture by its size.
cv::Mat readBack(const fs::path& path) {
    return cv::imread(path.string(), cv::IMREAD_UNCHANGED);
}

bool samePicture(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because cv::compare throws on matrices that do not match. A result
    // with the right values but another depth or channel count thus counts as different.
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    cv::Mat difference;
    // The comparison is exact, with no tolerance, also for float pictures. Both sides are viewed
    // as one channel because countNonZero accepts only single-channel matrices; a 64x48 colour
    // picture becomes 192x48 values.
    cv::compare(a.reshape(1), b.reshape(1), difference, cv::CMP_NE);
    return cv::countNonZero(difference) == 0;
}

// What the library gives for an input as stored: 8-bit directly (or in
// float precision, divided by 255 and multiplied back), other depths in
// float values converted back with rounding.
struct LibraryCall {
    // The defaults of this struct stand for a tool run without options. The cases that pass no
    // arguments use them as they are, so they have to agree with the tool's own defaults.
    float sigma = velmane::defaultSigma;
    std::string kind = "exp";
    // Left empty when a run uses no mask; libraryResult hands it on in either case.
    cv::Mat mask;
    // The radius comes first and the thread count second: {5, 3} goes with --radius 5 --threads 3.
    // The precision is not named here and keeps the library's default unless a test sets it.
    velmane::FilterOptions options{10, 0};
    bool asFloat = false;
};

cv::Mat libraryResult(const cv::Mat& input, const cv::Mat& guide, const LibraryCall& call) {
    // The direct path hands the 8-bit picture to the library untouched. Everything else takes the
    // detour through float below, with the same guide, sigma, kind, mask and options, so the two
    // paths differ only in the input's number format.
    if (input.depth() == CV_8U && !call.asFloat) {
        return velmane::guidedMedianFilter(input, guide, call.sigma, call.kind, call.mask,
                                           call.options);
    }
    cv::Mat working;
    input.convertTo(working, CV_32F);
    if (input.depth() == CV_8U) {
        // Only 8-bit input is scaled, to 0 to 1. A 16-bit value keeps its size, so 40000 becomes
        // 40000.0, which a float holds exactly, and float input passes with its values unchanged.
        working = working / 255.0;
    }
    const cv::Mat filtered =
        velmane::guidedMedianFilter(working, guide, call.sigma, call.kind, call.mask, call.options);
    cv::Mat result;
    // Undoes the scaling above: 8-bit results are multiplied by 255, others by 1. For integer
    // depths convertTo rounds to the nearest value and saturates, so a result that comes back as
    // 99.99999 is stored as 100 and not cut to 99.
    filtered.convertTo(result, input.depth(), input.depth() == CV_8U ? 255.0 : 1.0);
    return result;
}

// The guide the tool takes when none is named: the input itself when it is
// 8-bit with 1 or 3 channels, its gray conversion otherwise, stretched over
// 0 to 255 when it is not 8-bit.
cv::Mat defaultGuide(const cv::Mat& input) {
    // This has to follow the tool's own choice step by step, because the expected pictures of the
    // tests without a named guide are computed with it. Two-channel input has no gray conversion
    // below, so the flow tests name a guide.
    if (input.depth() == CV_8U && (input.channels() == 1 || input.channels() == 3)) {
        return input;
    }
    cv::Mat floating;
    // Deeper input is converted to gray in float, so nothing is rounded before the stretch. For
    // 8-bit input this is a plain copy, and only 4-channel pictures get this far with that depth.
    input.convertTo(floating, input.depth() == CV_8U ? CV_8U : CV_32F);
    cv::Mat grayPicture = floating;
    if (input.channels() == 3) {
        cv::cvtColor(floating, grayPicture, cv::COLOR_BGR2GRAY);
    } else if (input.channels() == 4) {
        cv::cvtColor(floating, grayPicture, cv::COLOR_BGRA2GRAY);
    }
    // An 8-bit picture with alpha ends here: its gray values are used as they are, without a
    // stretch.
    if (input.depth() == CV_8U) {
        return grayPicture;
    }
    cv::Mat stretched;
    // The smallest gray value goes to 0 and the largest to 255, and the result is rounded to 8
    // bits. With values from 0 to 63984, for example, 16000 becomes 63.77 and is stored as 64.
    cv::normalize(grayPicture, stretched, 0, 255, cv::NORM_MINMAX, CV_8U);
    return stretched;
}

// ---- Files and runs.

// The run failed the way a file failure should: exit 1, no crash, and the
// given number of lines on stderr, the first of them naming the problem.
void expectFileFailure(const ToolRun& run, const std::string& phrase, std::size_t lines = 1) {
    // Status 1 is for trouble with a file, while a wrong command line ends with 2, so this check
    // also tells the two kinds of failure apart. The checks are EXPECTs, so a wrong status does
    // not hide what stderr held.
    EXPECT_EQ(run.exitStatus, 1) << describe(run);
    EXPECT_EQ(run.signal, 0);
    // A single run prints one line for its failure. A batch adds its summary line, so callers pass
    // 2 for one bad input with --out-dir, and 3 when another file was done as well.
    EXPECT_EQ(linesOf(run.errors).size(), lines) << run.errors;
    // The phrase is searched for in the whole of stderr and not in a particular line, so a batch
    // can report a finished file before the line that is wanted.
    EXPECT_NE(run.errors.find(phrase), std::string::npos) << "wanted \"" << phrase << "\" in\n"
                                                          << run.errors;
}

// Adds nothing to the base fixture, but gives the tests here a suite name and the parameterized
// suites a common base. googletest builds a new fixture object for each test, so each one starts
// in a fresh folder.
class ToolTest : public tool_test::ToolFolderTest {};

// ---- The tool's result on an 8-bit picture is the library's.

struct LibraryCase {
    const char* name;
    bool grayInput;
    // Nothing derives these words from call or the other way round. Whoever changes an option in a
    // case must change the matching value in call too, or the tool and the library are asked for
    // different things.
    std::vector<std::string> arguments;  // besides INPUT -o OUTPUT
    // Tells which picture the expected result is guided by: the input, its gray conversion, or the
    // mirrored photograph that the test writes as guide.png.
    enum class Guide { input, grayOfInput, file } guide;
    LibraryCall call;
    // The mask's pixels depend on the input's size and are made in the test body, so the table
    // holds only this flag and the test fills in call.mask.
    bool withMask;
};

// googletest finds this function by the type of its argument, so it must stay in the namespace of
// LibraryCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const LibraryCase& c, std::ostream* out) {
    *out << c.name;
}

class ToolMatchesLibrary : public ToolTest, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(ToolMatchesLibrary, ForTheSameArguments) {
    const LibraryCase& c = GetParam();
    const cv::Mat photo = samplePhoto();
    const cv::Mat input = c.grayInput ? gray(photo) : photo;
    cv::Mat otherGuide;
    cv::flip(photo, otherGuide, 1);  // a guide whose edges are not the input's
    // All three files are written for each case, whether its arguments name them or not, so a case
    // can take up a guide or a mask without any change to the setup.
    writePicture(at("in.png"), input);
    writePicture(at("guide.png"), otherGuide);
    cv::Mat mask(input.size(), CV_8U, cv::Scalar(0));
    // Only the left 32 of the 64 columns count under this mask, so a mask that was ignored would
    // give different pixels near and beyond the middle.
    mask(cv::Rect(0, 0, input.cols / 2, input.rows)).setTo(255);
    writePicture(at("mask.png"), mask);

    std::vector<std::string> arguments{"in.png", "-o", "out.png"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ToolRun result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
    // A single successful run is silent: it prints neither progress nor a summary, unlike a batch.
    EXPECT_EQ(result.errors, "");

    LibraryCall call = c.call;
    if (c.withMask) {
        call.mask = mask;
    }
    const cv::Mat guide = c.guide == LibraryCase::Guide::input         ? input
                          : c.guide == LibraryCase::Guide::grayOfInput ? gray(input)
                                                                       : otherGuide;
    // The expected picture is computed from the matrices in memory and not from the files. The
    // comparison therefore also covers the tool's reading of the PNGs, which is possible because
    // PNG is lossless.
    const cv::Mat expected = libraryResult(input, guide, call);
    const cv::Mat written = readBack(at("out.png"));
    EXPECT_TRUE(samePicture(written, expected));
    // Guards the case itself: if the filter left this input as it was, a tool that merely copied
    // the file would pass the check above.
    EXPECT_FALSE(samePicture(written, input)) << "the filter changed nothing";
}

using Guide = LibraryCase::Guide;
// The case names become parts of the test names, so they must be unique and consist of letters,
// digits and underscores. Each case with options repeats them in its LibraryCall: --threads 3
// --kind iv2 --radius 5 --sigma 4 stands beside {4.0f, "iv2", {}, {5, 3}, false}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolMatchesLibrary,
    ::testing::Values(LibraryCase{"ColourDefaults", false, {}, Guide::input, {}, false},
                      LibraryCase{"GrayDefaults", true, {}, Guide::input, {}, false},
                      LibraryCase{"ColourGuidedByGray",
                                  false,
                                  {"--guide", "gray", "--kind", "iv1", "--sigma", "10"},
                                  Guide::grayOfInput,
                                  {10.0f, "iv1", {}, {10, 0}, false},
                                  false},
                      LibraryCase{"GuideFileCos",
                                  false,
                                  {"--guide", "guide.png", "--kind", "cos"},
                                  Guide::file,
                                  {velmane::defaultSigma, "cos", {}, {10, 0}, false},
                                  false},
                      LibraryCase{"MaskJacRadius3",
                                  false,
                                  {"--mask", "mask.png", "--kind", "jac", "--radius", "3"},
                                  Guide::input,
                                  {velmane::defaultSigma, "jac", {}, {3, 0}, false},
                                  true},
                      LibraryCase{
                          "ThreeThreadsIv2",
                          true,
                          {"--threads", "3", "--kind", "iv2", "--radius", "5", "--sigma", "4"},
                          Guide::input,
                          {4.0f, "iv2", {}, {5, 3}, false},
                          false},
                      LibraryCase{"FloatPrecision",
                                  false,
                                  {"--float"},
                                  Guide::input,
                                  {velmane::defaultSigma, "exp", {}, {10, 0}, true},
                                  false}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) { return info.param.name; });

// ---- Every input kind goes through and comes back in its own type.

struct RoundTripCase {
    const char* name;
    int type;
    // Chosen with the type, since the format must store it unchanged: float pictures use TIFF or
    // PFM and 16-bit ones PNG or TIFF. The test verifies this before it runs the tool.
    const char* extension;
    bool guideFile;  // otherwise the tool's default guide
    // Given to the tool as the word after --precision and to the library through precisionNamed,
    // so it must be a name both know.
    const char* precision = "levels";
};

void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.name;
}

class RoundTrip : public ToolTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, KeepsTypeAndMatchesLibrary) {
    const RoundTripCase& c = GetParam();
    // 1200 pixels are enough for more than 256 distinct values when they are drawn from 4000
    // levels. The size must also fit into the 64x48 sample, from which the guide is cut below.
    const cv::Size size(40, 30);
    // More than 256 distinct values for the deeper types, so that the float
    // quantization has to merge values.
    const cv::Mat input =
        randomPicture(size, c.type, CV_MAT_DEPTH(c.type) == CV_8U ? 256 : 4000, 7);
    // The guide is a piece of the photograph while the input is noise, so a tool that ignored
    // --guide and guided the input by itself would give another result.
    const cv::Mat guide = gray(samplePhoto())(cv::Rect(0, 0, size.width, size.height)).clone();
    const std::string inName = std::string("in") + c.extension;
    const std::string outName = std::string("out") + c.extension;
    writePicture(at(inName), input);
    writePicture(at("guide.png"), guide);
    // Tests the format and not the tool: if OpenCV changed depth, channels or values on the way
    // through the file, the later comparison would blame the tool for it.
    ASSERT_TRUE(samePicture(readBack(at(inName)), input)) << "the format does not keep the type";

    std::vector<std::string> arguments{inName, "-o",          outName,    "--radius",
                                       "3",    "--precision", c.precision};
    if (c.guideFile) {
        arguments.insert(arguments.end(), {"--guide", "guide.png"});
    }
    const ToolRun result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << describe(result);

    LibraryCall call;
    call.options.radius = 3;
    // The result is dereferenced without a check, so the table may only hold precision names that
    // the library knows.
    call.options.precision = *velmane::precisionNamed(c.precision);
    const cv::Mat expected = libraryResult(input, c.guideFile ? guide : defaultGuide(input), call);
    const cv::Mat written = readBack(at(outName));
    // samePicture would fail on a wrong type or size as well. The separate checks make the failure
    // message say which of them was wrong.
    EXPECT_EQ(written.type(), c.type);
    EXPECT_EQ(written.size(), size);
    EXPECT_TRUE(samePicture(written, expected));
}

// Where the guide flag is false the expected result rests on defaultGuide, so those cases test the
// tool's choice of guide along with the filter. Gray16Png and Gray16Default differ in nothing but
// that flag. The last four cases ask for the precision "values".
INSTANTIATE_TEST_SUITE_P(
    Kinds, RoundTrip,
    ::testing::Values(RoundTripCase{"Gray8", CV_8UC1, ".png", false},
                      RoundTripCase{"Colour8", CV_8UC3, ".png", false},
                      RoundTripCase{"Alpha8", CV_8UC4, ".png", false},
                      RoundTripCase{"Alpha8GuideFile", CV_8UC4, ".png", true},
                      RoundTripCase{"Gray16Png", CV_16UC1, ".png", true},
                      RoundTripCase{"Gray16Default", CV_16UC1, ".png", false},
                      RoundTripCase{"Colour16Tiff", CV_16UC3, ".tif", true},
                      RoundTripCase{"FloatTiff", CV_32FC1, ".tif", true},
                      RoundTripCase{"FloatTiffDefault", CV_32FC1, ".tif", false},
                      RoundTripCase{"ColourFloatTiff", CV_32FC3, ".tiff", true},
                      RoundTripCase{"FloatPfm", CV_32FC1, ".pfm", true},
                      RoundTripCase{"Gray16Values", CV_16UC1, ".png", true, "values"},
                      RoundTripCase{"Colour16ValuesDefaultGuide", CV_16UC3, ".tif", false,
                                    "values"},
                      RoundTripCase{"ColourFloatValues", CV_32FC3, ".tiff", true, "values"},
                      RoundTripCase{"Colour8Values", CV_8UC3, ".png", false, "values"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// ---- With equal weights the tool gives the plain median, cv::medianBlur's,
// wherever the window lies inside the picture.

struct MedianCase {
    const char* name;
    int type;
    const char* extension;
};

void PrintTo(const MedianCase& c, std::ostream* out) {
    *out << c.name;
}

class EqualWeights : public ToolTest, public ::testing::WithParamInterface<MedianCase> {};

TEST_P(EqualWeights, GiveTheMedianOfTheWindow) {
    const MedianCase& c = GetParam();
    // The radius is written again as the word "2" in the arguments, so change both together. It
    // cannot grow past 2: cv::medianBlur takes 16-bit and float pictures only with an aperture of
    // 3 or 5.
    const int radius = 2;
    // At most 256 distinct values, so that float levels lose nothing.
    const cv::Mat input = randomPicture(cv::Size(37, 29), c.type, 200, 11);
    const std::string inName = std::string("in") + c.extension;
    const std::string outName = std::string("out") + c.extension;
    writePicture(at(inName), input);

    const ToolRun result = run({inName, "-o", outName, "--kind", "off", "--radius", "2"});
    ASSERT_EQ(result.exitStatus, 0) << describe(result);

    cv::Mat median;
    // The aperture is the full width of the window: radius 2 reaches two pixels to each side of
    // the centre, which makes 2 * 2 + 1 = 5.
    cv::medianBlur(input, median, 2 * radius + 1);
    // Leaves out a border of 2 pixels, so 33x25 of the 37x29 pixels are compared. There the window
    // would reach outside the picture, where medianBlur repeats the edge pixels, and the tool is
    // not held to that rule.
    const cv::Rect inside(radius, radius, input.cols - 2 * radius, input.rows - 2 * radius);
    const cv::Mat written = readBack(at(outName));
    ASSERT_EQ(written.type(), c.type);
    EXPECT_TRUE(samePicture(written(inside), median(inside)));
}

INSTANTIATE_TEST_SUITE_P(Depths, EqualWeights,
                         ::testing::Values(MedianCase{"Gray8", CV_8UC1, ".png"},
                                           MedianCase{"Colour8", CV_8UC3, ".png"},
                                           MedianCase{"Gray16", CV_16UC1, ".png"},
                                           MedianCase{"Float", CV_32FC1, ".tif"}),
                         [](const ::testing::TestParamInfo<MedianCase>& info) {
                             return info.param.name;
                         });

// ---- Guides.

TEST_F(ToolTest, FourChannelGuideFileLosesAlphaWithANote) {
    const cv::Mat photo = samplePhoto();
    cv::Mat guideWithAlpha;
    // The conversion adds an opaque alpha channel and leaves the colours alone. A guide whose
    // alpha is dropped must therefore act exactly like the photograph, which the last check of
    // this test uses.
    cv::cvtColor(photo, guideWithAlpha, cv::COLOR_BGR2BGRA);
    writePicture(at("in.png"), gray(photo));
    writePicture(at("guide.png"), guideWithAlpha);

    const ToolRun result = run({"in.png", "-o", "out.png", "--guide", "guide.png"});
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
    // The run succeeds and still prints one line. A note on stderr is thus not a sign of failure,
    // and the exit status is what tells.
    EXPECT_EQ(linesOf(result.errors).size(), 1u);
    EXPECT_NE(result.errors.find("4 channels"), std::string::npos) << result.errors;
    EXPECT_TRUE(samePicture(readBack(at("out.png")), libraryResult(gray(photo), photo, {})));
}

TEST_F(ToolTest, UnusableGuidesAreRefusedWithTheReason) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("in.png"), photo);
    cv::Mat deep;
    // The factor 257 spreads 8-bit values over the whole 16-bit range, since 255 * 257 = 65535.
    // The guide has the right size and one channel, so its depth is the only thing to refuse.
    gray(photo).convertTo(deep, CV_16U, 257.0);
    writePicture(at("deep.png"), deep);
    writePicture(at("small.png"), photo(cv::Rect(0, 0, 20, 20)));
    {
        // The block closes the stream, and so writes its buffer to disk, before the tool reads the
        // file.
        std::ofstream text(at("text.png"));
        text << "not a picture\n";
    }
    cv::Mat alpha;
    cv::cvtColor(photo, alpha, cv::COLOR_BGR2BGRA);
    writePicture(at("alpha.png"), alpha);

    struct Case {
        std::vector<std::string> arguments;
        std::string phrase;
    };
    const std::vector<Case> cases = {
        {{"in.png", "-o", "out.png", "--guide", "deep.png"}, "must be an 8-bit picture"},
        {{"in.png", "-o", "out.png", "--guide", "small.png"}, "is 20x20 but the input is 64x48"},
        {{"in.png", "-o", "out.png", "--guide", "missing.png"}, "no such file"},
        {{"in.png", "-o", "out.png", "--guide", "text.png"}, "not a picture"},
        {{"alpha.png", "-o", "out.png", "--guide", "self"}, "cannot guide itself"},
    };
    for (const Case& c : cases) {
        // Index 4 is the word after --guide, so each case must keep this order of arguments for
        // the trace to name the guide.
        SCOPED_TRACE(c.arguments[4]);
        const ToolRun result = run(c.arguments);
        expectFileFailure(result, c.phrase);
        // No case creates out.png, so a single file left by any of them would show here, also in
        // the cases that follow.
        EXPECT_FALSE(fs::exists(at("out.png")));
    }
}

TEST_F(ToolTest, UnusableMasksAreRefusedWithTheReason) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("in.png"), photo);
    writePicture(at("colour-mask.png"), photo);
    // One channel of 8 bits, so the kind is acceptable and only the size can be the reason for the
    // refusal.
    writePicture(at("small-mask.png"), cv::Mat(10, 10, CV_8U, cv::Scalar(1)));
    expectFileFailure(run({"in.png", "-o", "out.png", "--mask", "colour-mask.png"}),
                      "8-bit gray picture");
    expectFileFailure(run({"in.png", "-o", "out.png", "--mask", "small-mask.png"}),
                      "is 10x10 but the input is 64x48");
    expectFileFailure(run({"in.png", "-o", "out.png", "--mask", "none.png"}), "no such file");
    EXPECT_FALSE(fs::exists(at("out.png")));
}

// ---- Masks of the input's own non-zero pixels.

// The pixels where no channel of the picture is 0: the smallest of each
// pixel's "channel is non-zero" bytes.
cv::Mat everyChannelNonZero(const cv::Mat& picture) {
    // The reshape gives one row for each pixel and one column for each channel; as it changes the
    // number of rows, the picture must be continuous in memory, not a crop of a larger one. The
    // comparison then yields 255 for non-zero and 0 for zero.
    const cv::Mat nonZero = picture.reshape(1, static_cast<int>(picture.total())) != 0;
    cv::Mat all;
    // The smallest byte of a row is 255 only if no channel is 0. A pixel (3, 0, 2) gives 255, 0,
    // 255 and so 0, while (3, 1, 2) gives 255.
    cv::reduce(nonZero, all, 1, cv::REDUCE_MIN);
    return all.reshape(1, picture.rows);
}

TEST_F(ToolTest, MaskNonZeroCountsThePixelsWhereEveryChannelIsNonZero) {
    cv::Mat depth = randomPicture(cv::Size(40, 30), CV_16UC1, 1000, 21);
    // A solid hole of 12x8 pixels, wider than the 7x7 window of radius 3. Some windows thus hold
    // no counted pixel at all, besides the scattered zeros that the random values bring.
    depth(cv::Rect(5, 5, 12, 8)).setTo(0);
    // Four values per channel: a quarter of the channel values are 0.
    const cv::Mat colour = randomPicture(cv::Size(40, 30), CV_8UC3, 4, 22);
    for (const cv::Mat& input : {depth, colour}) {
        SCOPED_TRACE(cv::typeToString(input.type()));
        writePicture(at("in.png"), input);
        const ToolRun result =
            run({"in.png", "-o", "out.png", "--mask", "nonzero", "--radius", "3"});
        ASSERT_EQ(result.exitStatus, 0) << describe(result);
        LibraryCall call;
        call.options = {3, 0};
        // Must be computed before call.mask is set on the next line, because the same call object
        // then serves for the masked result.
        const cv::Mat unmasked = libraryResult(input, defaultGuide(input), call);
        call.mask = everyChannelNonZero(input);
        const cv::Mat written = readBack(at("out.png"));
        EXPECT_TRUE(samePicture(written, libraryResult(input, defaultGuide(input), call)));
        EXPECT_FALSE(samePicture(written, unmasked)) << "the mask changed nothing";
    }
}

TEST_F(ToolTest, MaskFileNamedNonzeroIsGivenWithItsFolder) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("in.png"), photo);
    cv::Mat mask(photo.size(), CV_8U, cv::Scalar(0));
    mask(cv::Rect(0, 0, photo.cols / 2, photo.rows)).setTo(255);
    writePicture(at("nonzero.png"), mask);
    // The picture is written under a name with .png first because imwrite picks the format by the
    // extension. After the rename the file has none, and the tool has to recognize it by its
    // content.
    fs::rename(at("nonzero.png"), at("nonzero"));
    // The bare word nonzero asks for a mask made from the input. With ./ in front it is a path,
    // and the expected result below uses the file's left-half mask.
    const ToolRun result = run({"in.png", "-o", "out.png", "--mask", "./nonzero", "--radius", "3"});
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
    LibraryCall call;
    call.options = {3, 0};
    call.mask = mask;
    EXPECT_TRUE(samePicture(readBack(at("out.png")), libraryResult(photo, photo, call)));
}

// ---- Batches.

TEST_F(ToolTest, BatchDoesTheGoodFilesAndReportsEachBadOne) {
    const cv::Mat photo = samplePhoto();
    const cv::Mat guide = gray(photo);
    cv::Mat flipped;
    cv::flip(photo, flipped, 0);
    cv::Mat deep;
    // The factor 100 keeps the values at or below 25500, inside the 16-bit range, and gives the
    // batch an input of another depth and format than its neighbours.
    guide.convertTo(deep, CV_16U, 100.0);
    fs::create_directory(at("in"));
    fs::create_directory(at("out"));
    writePicture(at("in/a.png"), photo);
    writePicture(at("in/b.png"), flipped);
    writePicture(at("in/c.tif"), deep);
    writePicture(at("guide.png"), guide);
    {
        std::ofstream bad(at("in/bad.png"));
        bad << "this is text\n";
    }

    // The bad files stand between good ones, so the run shows that a failure does not end the
    // batch: b.png and c.tif come after one and must still be done.
    const ToolRun result = run({"in/a.png", "in/bad.png", "in/b.png", "in/missing.png", "in/c.tif",
                                "--out-dir", "out", "--guide", "guide.png", "--time"});
    EXPECT_EQ(result.exitStatus, 1) << describe(result);
    const std::vector<std::string> lines = linesOf(result.errors);
    // Five files give one line each, in the order of the command line, and the summary is the
    // sixth. This is an ASSERT because the lines are indexed below.
    ASSERT_EQ(lines.size(), 6u) << result.errors;
    // rfind with position 0 can only match at the start, so this checks a prefix. The rest of the
    // line holds times, which differ from run to run.
    EXPECT_EQ(lines[0].rfind("in/a.png -> out/a.png  64x48  ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" filter "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("velmane: in/bad.png: not a picture", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("in/b.png -> out/b.png", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "velmane: in/missing.png: no such file");
    EXPECT_EQ(lines[4].rfind("in/c.tif -> out/c.tif", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "velmane: 3 of 5 files done, 2 failed");

    // One guide indexed once serves every file, as the plain call would.
    EXPECT_TRUE(samePicture(readBack(at("out/a.png")), libraryResult(photo, guide, {})));
    EXPECT_TRUE(samePicture(readBack(at("out/b.png")), libraryResult(flipped, guide, {})));
    EXPECT_TRUE(samePicture(readBack(at("out/c.tif")), libraryResult(deep, guide, {})));
    EXPECT_FALSE(fs::exists(at("out/bad.png")));
    EXPECT_FALSE(fs::exists(at("out/missing.png")));
    EXPECT_TRUE(hiddenFilesIn(at("out")).empty());
}

TEST_F(ToolTest, BatchOfGoodFilesEndsWithTheirCount) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("a.png"), photo);
    writePicture(at("b.png"), gray(photo));
    fs::create_directory(at("out"));
    const ToolRun result = run({"a.png", "b.png", "--out-dir", "out", "--radius", "2"});
    EXPECT_EQ(result.exitStatus, 0) << describe(result);
    const std::vector<std::string> lines = linesOf(result.errors);
    ASSERT_EQ(lines.size(), 3u) << result.errors;
    // The counterpart of the batch above, which passes --time and expects this word in its line.
    EXPECT_EQ(lines[0].find(" filter "), std::string::npos) << "filter time without --time";
    EXPECT_EQ(lines[2], "velmane: 2 files done");
    EXPECT_TRUE(fs::exists(at("out/a.png")));
    EXPECT_TRUE(fs::exists(at("out/b.png")));
}

TEST_F(ToolTest, BatchRefusesASecondInputOfTheSameName) {
    const cv::Mat photo = samplePhoto();
    fs::create_directory(at("one"));
    fs::create_directory(at("two"));
    fs::create_directory(at("out"));
    writePicture(at("one/x.png"), photo);
    writePicture(at("two/x.png"), gray(photo));
    const ToolRun result = run({"one/x.png", "two/x.png", "--out-dir", "out", "--radius", "1"});
    // Three lines are expected: the one for the first file, the refusal of the second, and the
    // summary.
    expectFileFailure(result, "velmane: two/x.png: output out/x.png was already written", 3);
    // The two inputs differ in their channels for this check: the colour photograph leaves 3, and
    // the gray one would leave 1 had it replaced the first result.
    EXPECT_EQ(readBack(at("out/x.png")).channels(), 3) << "the first result was replaced";
}

// ---- Thread counts far beyond the cores.

// Any thread count gives the one-thread result: the sample photograph
// whole, and a batch whose every output is written and no temporary left.
TEST_F(ToolTest, HugeThreadCountsGiveTheOneThreadResult) {
    const cv::Mat photo = cv::imread(VELMANE_SAMPLE_PICTURE, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    cv::Mat flipped;
    cv::flip(photo, flipped, 1);
    fs::create_directory(at("out"));
    writePicture(at("a.png"), photo);
    writePicture(at("b.png"), flipped);
    struct Case {
        std::vector<std::string> arguments;
        int radius;
        std::vector<std::pair<std::string, cv::Mat>> results;  // output, input
    };
    // The first count is 2^31 - 1, the largest the option accepts, and the second is 2^29, used
    // with more than one file. Neither can be started as real threads. The first case names no
    // radius, so its 10 is the tool's default.
    const std::vector<Case> cases = {
        {{"a.png", "-o", "out/big.png", "--threads", "2147483647"}, 10, {{"out/big.png", photo}}},
        {{"a.png", "b.png", "--out-dir", "out", "--threads", "536870912", "--radius", "3"},
         3,
         {{"out/a.png", photo}, {"out/b.png", flipped}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.results.size() == 1 ? "one picture" : "a batch");
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.exitStatus, 0) << describe(result);
        EXPECT_EQ(result.signal, 0);
        LibraryCall call;
        // The second value is the thread count, so the library computes the reference on one
        // thread while the tool was given a huge number.
        call.options = {c.radius, 1};
        for (const auto& [output, input] : c.results) {
            EXPECT_TRUE(samePicture(readBack(at(output)), libraryResult(input, input, call)))
                << output;
        }
        EXPECT_TRUE(hiddenFilesIn(at("out")).empty());
    }
}

// ---- Flow fields and frame sequences.

std::string littleEndian32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // Shifting takes the bytes from the value and not from memory, so the order is the same on
        // any machine. 100000 is 0x000186A0 and gives A0 86 01 00.
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// A Middlebury flow file: "PIEH", width, height, then u and v of each pixel
// row by row, every number little-endian.
std::string flowBytes(const cv::Mat& flow) {
    // The header takes 12 bytes and each pixel 8, so a field of 8x6 pixels makes 12 + 48 * 8 = 396
    // bytes. The broken-file test spells this number out in its expected messages.
    std::string bytes = "PIEH" + littleEndian32(static_cast<std::uint32_t>(flow.cols)) +
                        littleEndian32(static_cast<std::uint32_t>(flow.rows));
    for (int row = 0; row < flow.rows; ++row) {
        // The two channels lie side by side in a row, so 2 * cols floats are u and v in turn. The
        // field must be CV_32FC2.
        for (int i = 0; i < 2 * flow.cols; ++i) {
            std::uint32_t bits = 0;
            // Copies the bit pattern instead of converting the number, so fractions and a NaN
            // reach the file unchanged.
            std::memcpy(&bits, flow.ptr<float>(row) + i, sizeof bits);
            bytes += littleEndian32(bits);
        }
    }
    return bytes;
}

// A smooth flow field with outliers, as a flow estimate has them.
cv::Mat flowField(cv::Size size, std::uint64_t seed) {
    cv::Mat flow(size, CV_32FC2);
    cv::RNG rng(seed);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // About one pixel in ten becomes an outlier. Only those draw a second random number,
            // so the sequence depends on the earlier draws, but a given seed and size still
            // produce the same field.
            const bool outlier = rng.uniform(0, 10) == 0;
            // Away from the outliers u rises by 0.25 per column, from -3 to 12.75 over 64 columns,
            // and v jumps from -1.5 to 2.5 halfway down. The field thus has both a slope and an
            // edge to keep.
            flow.at<cv::Vec2f>(y, x) =
                outlier ? cv::Vec2f(rng.uniform(-40.f, 40.f), 17.25f)
                        : cv::Vec2f(x * 0.25f - 3, y < size.height / 2 ? -1.5f : 2.5f);
        }
    }
    return flow;
}

TEST_F(ToolTest, FlowFilesAreReadAndWrittenAsTwoFloatChannels) {
    const cv::Mat photo = samplePhoto();
    const cv::Mat flow = flowField(photo.size(), 5);
    tool_test::writeBytes(at("in.flo"), flowBytes(flow));
    writePicture(at("guide.png"), photo);
    const ToolRun result =
        run({"in.flo", "-o", "out.flo", "--guide", "guide.png", "--radius", "3"});
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
    LibraryCall call;
    call.options.radius = 3;
    const cv::Mat expected = libraryResult(flow, photo, call);
    ASSERT_EQ(expected.type(), CV_32FC2);
    // Compares whole files, so the header, the byte order and each bit of the floats must agree,
    // not just the values after a read.
    EXPECT_EQ(tool_test::fileBytes(at("out.flo")), flowBytes(expected));
    EXPECT_NE(tool_test::fileBytes(at("out.flo")), flowBytes(flow)) << "the filter changed nothing";

    // A flow field keeps its two channels only in a format that stores them.
    expectFileFailure(run({"in.flo", "-o", "out.png"}),
                      "cannot store the result (float, 2 channels) unchanged; use .flo or .tif");
    expectFileFailure(run({"guide.png", "-o", "out.flo", "--radius", "1"}),
                      "cannot store the result (8-bit, 3 channels) unchanged");
}

TEST_F(ToolTest, BrokenFlowFilesAreRefusedWithTheReason) {
    const cv::Mat flow = flowField(cv::Size(8, 6), 9);
    const std::string good = flowBytes(flow);
    cv::Mat holes = flow.clone();
    // Spoils only the second component of one pixel, at row 2 and column 3, so a check that looked
    // at the first channel alone would miss it.
    holes.at<cv::Vec2f>(2, 3)[1] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> options;
        const char* phrase;
    };
    // The sizes follow from the good file's 396 bytes: 4 fewer are 392 and 1 more is 397. Nine
    // bytes end inside the 12-byte header. 0xFFFFFFFE reads as -2 when taken as signed. The huge
    // file is a header alone, yet must be refused for its 10^10 pixels and not for the missing
    // data. 8x6 is 48 pixels, one more than the limit of 47.
    const std::vector<Case> cases = {
        {"short.flo",
         good.substr(0, good.size() - 4),
         {},
         "is a truncated Middlebury flow file (392 bytes where its header of 8x6 pixels needs "
         "396)"},
        {"long.flo", good + "x", {}, "is a damaged Middlebury flow file (397 bytes where"},
        {"header.flo", good.substr(0, 9), {}, "is a truncated Middlebury flow file (its header"},
        {"zero.flo",
         "PIEH" + littleEndian32(0) + littleEndian32(6),
         {},
         "is a damaged Middlebury flow file (a size of 0x6)"},
        {"negative.flo",
         "PIEH" + littleEndian32(8) + littleEndian32(0xFFFFFFFE),
         {},
         "is a damaged Middlebury flow file (a size of 8x-2)"},
        {"huge.flo",
         "PIEH" + littleEndian32(100000) + littleEndian32(100000),
         {},
         "is a Middlebury flow picture of 100000x100000 pixels, more than --max-pixels"},
        {"limit.flo",
         good,
         {"--max-pixels", "47"},
         "is a Middlebury flow picture of 8x6 pixels, more than --max-pixels 47"},
        {"nan.flo", flowBytes(holes), {}, "holds NaN or infinite values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool_test::writeBytes(at(c.name), c.bytes);
        std::vector<std::string> arguments{c.name, "-o", "out.flo"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // The phrase starts with the program and the file name, so the test also fixes the form of
        // the message up to the reason.
        expectFileFailure(run(arguments), std::string("velmane: ") + c.name + ": " + c.phrase);
        EXPECT_FALSE(fs::exists(at("out.flo")));
    }
}

// Each input of a batch takes its own guide from the guide folder: the file
// of its name, or of its name with another extension.
TEST_F(ToolTest, GuideFolderGivesEachInputItsOwnGuide) {
    const cv::Mat photo = samplePhoto();
    cv::Mat flipped;
    cv::flip(photo, flipped, 1);
    cv::Mat depth;
    gray(photo).convertTo(depth, CV_16U, 100.0);
    const cv::Mat flow = flowField(photo.size(), 3);
    fs::create_directories(at("maps"));
    fs::create_directories(at("frames"));
    fs::create_directories(at("out"));
    writePicture(at("maps/f1.png"), depth);
    tool_test::writeBytes(at("maps/f2.flo"), flowBytes(flow));
    writePicture(at("maps/f3.png"), depth);
    writePicture(at("maps/f4.png"), depth);
    writePicture(at("frames/f1.png"), photo);
    writePicture(at("frames/f2.png"), flipped);
    writePicture(at("frames/f1.jpg"), flipped);  // f1.png is of f1.png's name: it guides
    writePicture(at("frames/f4.bmp"), photo);
    writePicture(at("frames/f4.jpg"), photo);

    // The four inputs cover the ways of the search: f1.png has a file of its exact name, f2.flo is
    // matched by f2.png, f3.png finds nothing, and f4.png finds two files with other extensions
    // and neither is preferred.
    const ToolRun result = run({"maps/f1.png", "maps/f2.flo", "maps/f3.png", "maps/f4.png",
                                "--out-dir", "out", "--guide-dir", "frames", "--radius", "3"});
    EXPECT_EQ(result.exitStatus, 1) << describe(result);
    const std::vector<std::string> lines = linesOf(result.errors);
    // Two files done, two refused and the summary make five lines; the indexes below depend on it.
    ASSERT_EQ(lines.size(), 5u) << result.errors;
    EXPECT_EQ(lines[2],
              "velmane: maps/f3.png: has no guide in frames: give it one named f3.png, or f3 "
              "with another extension");
    EXPECT_EQ(lines[3], "velmane: maps/f4.png: has 2 guides in frames (f4.bmp, f4.jpg): keep one");
    EXPECT_EQ(lines[4], "velmane: 2 of 4 files done, 2 failed");

    LibraryCall call;
    call.options.radius = 3;
    // The frames for f1 and f2 mirror each other, so a mix-up of guides, or the use of one guide
    // for both, changes the result.
    EXPECT_TRUE(samePicture(readBack(at("out/f1.png")), libraryResult(depth, photo, call)));
    EXPECT_EQ(tool_test::fileBytes(at("out/f2.flo")),
              flowBytes(libraryResult(flow, flipped, call)));
    EXPECT_FALSE(fs::exists(at("out/f3.png")));

    // The guide folder is checked with the command line; guides are files
    // the tool reads, so no output replaces one.
    const ToolRun missing = run({"maps/f1.png", "-o", "out.png", "--guide-dir", "nowhere"});
    EXPECT_EQ(missing.exitStatus, 2) << describe(missing);
    EXPECT_EQ(linesOf(missing.errors).front(), "velmane: guide folder nowhere does not exist");
    // Read before the run, so that the last check can prove the guide was left as it was byte for
    // byte.
    const std::string guide = tool_test::fileBytes(at("frames/f1.png"));
    expectFileFailure(run({"maps/f1.png", "-o", "frames/f1.png", "--guide-dir", "frames"}),
                      "refusing to write frames/f1.png: it is the guide frames/f1.png");
    EXPECT_EQ(tool_test::fileBytes(at("frames/f1.png")), guide);
}

// ---- Usage.

TEST_F(ToolTest, EveryUsageErrorExitsWith2AndTheUsage) {
    writePicture(at("in.png"), samplePhoto());
    writePicture(at("in2.png"), samplePhoto());
    fs::create_directory(at("out"));
    // The files these lines name exist, so the command line is the only thing wrong. 99999999999
    // is above the largest int, 1e-60 is too small for a float, EXP shows that kind names are
    // case-sensitive, and two cases end right after an option that needs a value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"in.png"},
        {"-o", "out.png"},
        {"in.png", "in2.png", "-o", "out.png"},
        {"in.png", "-o", "out.png", "--out-dir", "out"},
        {"in.png", "-o"},
        {"in.png", "-o", "out.png", "--kind", "gauss"},
        {"in.png", "-o", "out.png", "--kind", "EXP"},
        {"in.png", "-o", "out.png", "--radius", "-1"},
        {"in.png", "-o", "out.png", "--radius", "1.5"},
        {"in.png", "-o", "out.png", "--radius", "99999999999"},
        {"in.png", "-o", "out.png", "--threads", "-2"},
        {"in.png", "-o", "out.png", "--threads", "two"},
        {"in.png", "-o", "out.png", "--sigma", "0"},
        {"in.png", "-o", "out.png", "--sigma", "-3"},
        {"in.png", "-o", "out.png", "--sigma", "nan"},
        {"in.png", "-o", "out.png", "--sigma", "inf"},
        {"in.png", "-o", "out.png", "--sigma", "1e-60"},
        {"in.png", "-o", "out.png", "--sigma", "abc"},
        {"in.png", "-o", "out.png", "--precision", "exact"},
        {"in.png", "-o", "out.png", "--precision"},
        {"in.png", "-o", "out.png", "--frobnicate"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string line;
        for (const std::string& word : arguments) {
            line += word + " ";
        }
        SCOPED_TRACE(line);
        const ToolRun result = run(arguments);
        // The checks do not stop the loop, so one wrongly accepted command line does not hide the
        // others; the trace shows which one it was.
        EXPECT_EQ(result.exitStatus, 2) << describe(result);
        EXPECT_EQ(result.errors.rfind("velmane: ", 0), 0u) << result.errors;
        EXPECT_NE(result.errors.find("usage: velmane INPUT -o OUTPUT"), std::string::npos)
            << result.errors;
        EXPECT_FALSE(fs::exists(at("out.png")));
        EXPECT_TRUE(fs::is_empty(at("out")));
    }
}

// Each usage error's message says what was wrong with the word given (a
// negative number after an option of a number is that option's value), or
// which option was likely meant, and shows every value as one line of
// plain text.
TEST_F(ToolTest, UsageMessagesNameTheProblemOrTheMeantOption) {
    writePicture(at("in.png"), samplePhoto());
    struct Case {
        std::vector<std::string> words;  // besides in.png -o out.png
        std::string message;             // the first line
    };
    const std::string wholeNumber = "must be a whole number from 0 to 2147483647, got ";
    // Control characters, direction marks and Unicode line separators must come out as escapes in
    // quotes: a raw line break would add a line of its own and an escape sequence would act on the
    // terminal. The bytes E2 80 AE are U+202E and E2 80 A8 are U+2028. In these literals a hex
    // escape takes in all the hex digits after it, so the text that follows must not begin with
    // one.
    const std::vector<Case> cases = {
        {{"--radius", "-1"}, "--radius: " + wholeNumber + "-1"},
        {{"--threads", "-2"}, "--threads: " + wholeNumber + "-2"},
        {{"--max-pixels", "-5"},
         "--max-pixels: must be a whole number of pixels (0 for no limit), got -5"},
        {{"--gudie", "g.png"}, "unknown option --gudie; did you mean --guide?"},
        {{"--rad", "3"}, "unknown option --rad; did you mean --radius?"},
        {{"-r", "3"}, "unknown option -r; did you mean --radius?"},
        {{"-t"}, "unknown option -t; did you mean --threads or --time?"},
        {{"--radius", "1\nvelmane: forged line"},
         "--radius: " + wholeNumber + "\"1\\nvelmane: forged line\""},
        {{"--kind", "e\x1b[2Jxp"},
         "--kind: must be one of exp, iv1, iv2, cos, jac, off, got \"e\\x1B[2Jxp\""},
        {{"--precision", "\xE2\x80\xAEsulav"},
         "--precision: must be one of levels, values, got \"\\u202Esulav\""},
        {{"--sigma", "1\xE2\x80\xA8x"}, "--sigma: must be a number, got \"1\\u2028x\""},
        {{"--threads", "\x1b]0;title\x07"}, "--threads: " + wholeNumber + "\"\\x1B]0;title\\x07\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> arguments{"in.png", "-o", "out.png"};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.exitStatus, 2) << describe(result);
        const std::vector<std::string> lines = linesOf(result.errors);
        // The message and the usage text together take five lines. A line break that slipped
        // through from a value would make it six.
        EXPECT_EQ(lines.size(), 5u) << result.errors;
        // at throws when the line is not there, which fails the test cleanly; the size check above
        // is an EXPECT and would go on to an invalid index.
        EXPECT_EQ(lines.at(0), "velmane: " + c.message);
        EXPECT_EQ(lines.at(1), "usage: velmane INPUT -o OUTPUT [OPTIONS]");
        EXPECT_FALSE(fs::exists(at("out.png")));
    }
}

TEST_F(ToolTest, SigmaIsAcceptedAndRefusedAsByTheLibraryForTheKind) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("in.png"), photo);
    struct Case {
        const char* sigma;
        const char* kind;
    };
    // The table does not say which pairs are valid. The library decides for each, and the tool
    // must agree, so a change of the library's rules needs no change here unless the wording of
    // its remark changes.
    for (const Case& c :
         {Case{"0", "off"}, Case{"0", "cos"}, Case{"-3", "jac"}, Case{"nan", "off"},
          Case{"1e39", "cos"}, Case{"0", "exp"}, Case{"0", "iv1"}, Case{"-1.5", "iv2"},
          Case{"nan", "exp"}, Case{"inf", "iv2"}, Case{"1e20", "exp"}, Case{"1e-60", "iv1"},
          Case{"1e-10", "iv2"}, Case{"1e10", "exp"}}) {
        SCOPED_TRACE(std::string("--sigma ") + c.sigma + " --kind " + c.kind);
        LibraryCall call;
        // Turned into a float as the library takes it: 1e39 is beyond the largest float and
        // becomes infinity, and 1e-60 becomes 0.
        call.sigma = std::strtof(c.sigma, nullptr);
        call.kind = c.kind;
        call.options = {2, 0};
        std::string refusal;
        cv::Mat expected;
        try {
            expected = libraryResult(photo, photo, call);
        } catch (const cv::Exception& error) {
            // err holds just the message, whereas what() would add OpenCV's version, source file
            // and function, which the tool does not print.
            refusal = error.err;
        }
        // An earlier accepted pair leaves its output behind. Without the removal the check that a
        // refused run writes nothing would find that old file.
        fs::remove(at("out.png"));
        const ToolRun result =
            run({"in.png", "-o", "out.png", "--sigma", c.sigma, "--kind", c.kind, "--radius", "2"});
        if (refusal.empty()) {
            EXPECT_EQ(result.exitStatus, 0) << describe(result);
            EXPECT_TRUE(samePicture(readBack(at("out.png")), expected));
        } else {
            // The library's words, but for what they say of unknown kind
            // names, which the tool refuses before it looks at sigma.
            const std::string remark = " (and for unknown kind names, which act as \"exp\")";
            // The remark is cut from the expected text, and a later check makes sure that the tool
            // does not print it either.
            if (refusal.find(remark) != std::string::npos) {
                refusal.erase(refusal.find(remark), remark.size());
            }
            EXPECT_EQ(result.exitStatus, 2) << describe(result);
            // Only the first line is compared, because the usage text follows it.
            EXPECT_EQ(result.errors.substr(0, result.errors.find('\n')),
                      "velmane: --sigma: " + refusal);
            EXPECT_EQ(result.errors.find("unknown kind"), std::string::npos) << result.errors;
            EXPECT_FALSE(fs::exists(at("out.png")));
        }
    }
}

TEST_F(ToolTest, HelpAndVersionExitWith0) {
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* word :
         {"Usage: velmane INPUT -o OUTPUT", "--out-dir", "--guide", "--guide-dir", "--sigma",
          "--kind", "--mask", "--radius", "--threads", "--float", "--time"}) {
        // The help is looked for on stdout, unlike the usage text after an error, which goes to
        // stderr.
        EXPECT_NE(help.output.find(word), std::string::npos) << word;
    }
    const ToolRun version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // The macro must be a string literal, since it is joined with its neighbours when compiled.
    // The comparison is exact, so nothing else may be printed on stdout.
    EXPECT_EQ(version.output, "velmane " VELMANE_VERSION_STRING "\n");
}

// ---- The tool never writes onto a file it reads.

TEST_F(ToolTest, OutputsThatAreInputsAreRefusedAndTheInputsKept) {
    const cv::Mat photo = samplePhoto();
    fs::create_directory(at("sub"));
    writePicture(at("in.png"), photo);
    writePicture(at("guide.png"), gray(photo));
    writePicture(at("mask.png"), cv::Mat(photo.size(), CV_8U, cv::Scalar(1)));
    // The target is relative and is resolved from the folder of the link, so it means the in.png
    // beside it.
    fs::create_symlink("in.png", at("link.png"));
    // A hard link has a path of its own that leads to no other name, so comparing paths, even
    // resolved ones, cannot reveal that it is the input. The identity of the file has to be
    // compared.
    fs::create_hard_link(at("in.png"), at("hard.png"));
    // Taken before the first run; each case is then compared with these same bytes, so damage done
    // by one case also shows in the ones after it.
    const std::vector<std::string> originals = {tool_test::fileBytes(at("in.png")),
                                                tool_test::fileBytes(at("guide.png")),
                                                tool_test::fileBytes(at("mask.png"))};

    // The input is reached as itself, by a detour, by its absolute path and through both links,
    // then the guide and the mask are named as outputs. With --out-dir the input's own name is
    // appended, so "." and "sub/.." both lead back to in.png.
    const std::vector<std::vector<std::string>> cases = {
        {"in.png", "-o", "in.png"},
        {"in.png", "-o", "./sub/../in.png"},
        {"in.png", "-o", (folder / "in.png").string()},
        {"in.png", "-o", "link.png"},
        {"in.png", "-o", "hard.png"},
        {"in.png", "-o", "guide.png", "--guide", "guide.png"},
        {"in.png", "-o", "mask.png", "--mask", "mask.png"},
        {"in.png", "--out-dir", "."},
        {"in.png", "--out-dir", "sub/.."},
    };
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(arguments[1] + " " + arguments[2]);
        expectFileFailure(run(arguments), "refusing to write", arguments[1] == "--out-dir" ? 2 : 1);
        EXPECT_EQ(tool_test::fileBytes(at("in.png")), originals[0]);
        EXPECT_EQ(tool_test::fileBytes(at("guide.png")), originals[1]);
        EXPECT_EQ(tool_test::fileBytes(at("mask.png")), originals[2]);
        // Replacing the link by a regular file would leave in.png intact and pass the byte checks,
        // so the link itself is checked too.
        EXPECT_TRUE(fs::is_symlink(at("link.png")));
    }
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

// A missing --out-dir folder is found before any file is read, as the
// command line's own problems are: a usage error. A missing folder of -o
// is found for its file, after the input.
TEST_F(ToolTest, MissingOutputFolderIsReported) {
    writePicture(at("in.png"), samplePhoto());
    fs::create_directory(at("folder"));
    expectFileFailure(run({"in.png", "-o", "nowhere/out.png"}),
                      "output folder nowhere does not exist; create it first");
    // The same missing folder gives status 2 here and 1 above, because --out-dir is judged with
    // the command line and -o with its file.
    const ToolRun batch = run({"in.png", "--out-dir", "nowhere"});
    EXPECT_EQ(batch.exitStatus, 2) << describe(batch);
    EXPECT_EQ(linesOf(batch.errors).front(),
              "velmane: output folder nowhere does not exist; create it first (mkdir -p nowhere)");
    EXPECT_NE(batch.errors.find("usage: velmane INPUT -o OUTPUT"), std::string::npos);
    expectFileFailure(run({"in.png", "-o", "folder"}), "is a folder");
    // The tool only reports the missing folder and must not create it, in either form of the
    // command.
    EXPECT_FALSE(fs::exists(at("nowhere")));
}

// ---- Inputs that are no pictures.

TEST_F(ToolTest, BrokenInputsGetOneLineAndNoOutput) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("good.png"), photo);
    const std::string png = tool_test::fileBytes(at("good.png"));
    const auto makeFile = [&](const std::string& name, const std::string& bytes) {
        // The stream is closed when the lambda returns, so the file is complete before the tool
        // opens it. Binary mode keeps the PNG bytes as they are.
        std::ofstream file(at(name), std::ios::binary);
        file << bytes;
    };
    makeFile("truncated.png", png.substr(0, png.size() / 2));
    // The PNG signature and the header chunk take 8 + 25 = 33 bytes, so 40 bytes still tell the
    // picture's size but hold no complete pixel data.
    makeFile("header-only.png", png.substr(0, 40));
    makeFile("text.png", "hello\n");
    makeFile("empty.png", "");
    fs::create_directory(at("dir.png"));
    cv::Mat holes(8, 8, CV_32F, cv::Scalar(1.0f));
    // A single NaN among 64 values, away from the border and the first pixel, so the tool has to
    // look through the whole picture to find it.
    holes.at<float>(3, 4) = std::numeric_limits<float>::quiet_NaN();
    writePicture(at("nan.tif"), holes);
    // A picture that can be read but whose depth is none of 8-bit, 16-bit or float, so it is
    // refused for its type and not as damaged.
    cv::Mat integers(8, 8, CV_32S, cv::Scalar(5));
    writePicture(at("int.tif"), integers);
    fs::create_directory(at("out"));

    struct Case {
        const char* input;
        const char* phrase;
    };
    for (const Case& c : {Case{"truncated.png", "truncated or damaged"},
                          Case{"header-only.png", "truncated or damaged"},
                          Case{"text.png", "not a picture in a format the tool reads"},
                          Case{"empty.png", "is empty"}, Case{"dir.png", "is a folder"},
                          Case{"missing.png", "no such file"}, Case{"nan.tif", "NaN"},
                          Case{"int.tif", "convert it"}}) {
        SCOPED_TRACE(c.input);
        const ToolRun result = run({c.input, "-o", "out/result.png"});
        // First the line must name the program and the file, then the reason is looked for
        // separately, because some phrases do not follow the name directly.
        expectFileFailure(result, std::string("velmane: ") + c.input + ": ");
        EXPECT_NE(result.errors.find(c.phrase), std::string::npos) << result.errors;
        EXPECT_TRUE(fs::is_empty(at("out")));
    }
}

TEST_F(ToolTest, InputProblemsAreReportedBeforeOutputProblems) {
    fs::create_directory(at("in"));
    fs::create_directory(at("out"));
    struct Case {
        const char* input;
        const char* phrase;
    };
    // In a batch the output takes the input's name, here out/in or out/nothing, which has no
    // extension and could be complained about too. The message must still be the one about the
    // input.
    for (const Case& c : {Case{"in", "is a folder"}, Case{"nothing", "no such file"}}) {
        for (const char* output : {"--out-dir", "-o"}) {
            SCOPED_TRACE(std::string(c.input) + " " + output);
            const bool batch = std::string(output) == "--out-dir";
            const ToolRun result = run({c.input, output, batch ? "out" : "out/result.png"});
            // The phrase must follow the input's name at once. The batch prints its summary as a
            // second line.
            expectFileFailure(result, std::string("velmane: ") + c.input + ": " + c.phrase,
                              batch ? 2 : 1);
            EXPECT_TRUE(fs::is_empty(at("out")));
        }
    }
}

// ---- Outputs replace old files in one step.

TEST_F(ToolTest, OutputReplacesAnOldFileWholeAndKeepsItsPermissions) {
    const cv::Mat photo = samplePhoto();
    writePicture(at("in.png"), photo);
    {
        // The old content is no picture, so reading the photograph's size back proves that it was
        // replaced and not added to.
        std::ofstream old(at("out.png"));
        old << "old content\n";
    }
    // The mode 0640 differs from the 0644 that a new file gets under the common umask 022, so a
    // replacement that did not carry the old mode over would be noticed there.
    fs::permissions(at("out.png"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const ToolRun result = run({"in.png", "-o", "out.png", "--radius", "2"});
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
    EXPECT_EQ(readBack(at("out.png")).size(), photo.size());
    EXPECT_EQ(fs::status(at("out.png")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

TEST_F(ToolTest, NewOutputGetsThePermissionsOfTheUmask) {
    writePicture(at("in.png"), samplePhoto());
    // The umask belongs to the whole process and is inherited by the tool, so it is set just for
    // the run. It is restored before the ASSERT, which would otherwise leave the test early and
    // pass the mask on to later tests.
    const mode_t previous = umask(027);
    const ToolRun result = run({"in.png", "-o", "new.png", "--radius", "1"});
    umask(previous);
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
    struct stat info {};
    ASSERT_EQ(stat(at("new.png").c_str(), &info), 0);
    // A new file asks for 0666, and the umask 027 takes away the group's write bit and all bits of
    // others, which leaves 0640. The mask 0777 drops the file type bits of st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ToolTest, FormatsThatWouldLoseTheTypeAreRefusedBeforeWriting) {
    // The value 40000 does not fit into 8 bits, so a JPEG could only hold it changed.
    cv::Mat deep(20, 20, CV_16U, cv::Scalar(40000));
    writePicture(at("deep.png"), deep);
    cv::Mat floating(20, 20, CV_32FC3, cv::Scalar::all(0.25));
    writePicture(at("float.tif"), floating);
    writePicture(at("alpha.png"), cv::Mat(20, 20, CV_8UC4, cv::Scalar::all(9)));
    {
        std::ofstream old(at("old.jpg"));
        old << "old\n";
    }
    // Kept to show that a refusal comes before the existing file is touched.
    const std::string old = tool_test::fileBytes(at("old.jpg"));

    // Each pair asks a format for something it cannot hold: 16 bits in JPEG, float in PNG, alpha
    // in JPEG. The last two have no usable format at all, one with an unknown extension and one
    // with none.
    expectFileFailure(run({"deep.png", "-o", "old.jpg"}),
                      "cannot store the result (16-bit, 1 channel)");
    expectFileFailure(run({"float.tif", "-o", "out.png"}),
                      "cannot store the result (float, 3 channels)");
    expectFileFailure(run({"alpha.png", "-o", "out.jpg"}),
                      "cannot store the result (8-bit, 4 channels)");
    expectFileFailure(run({"deep.png", "-o", "out.xyz"}), "OpenCV cannot write .xyz");
    expectFileFailure(run({"deep.png", "-o", "out"}), "has no extension");
    EXPECT_EQ(tool_test::fileBytes(at("old.jpg")), old);
    EXPECT_FALSE(fs::exists(at("out.png")));
    EXPECT_FALSE(fs::exists(at("out.jpg")));
    // A refusal must not leave a half-made temporary file behind either.
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

}  // namespace
