// The tool's memory against the bounds its help states. Each case filters a
// picture of a megapixel and a 16 x 16 one of the same kind with the same
// options, on one thread; the difference of their peak resident sizes (what
// the pixels cost, without the program and its libraries) divided by the
// pixels must stay within the stated bytes per pixel. A second run on two
// threads must add no more than the help allows a further thread. The check
// is on memory alone, so the machine's load cannot change its outcome.
#include "tool_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using tool_test::describe;
using tool_test::ToolRun;

enum class PictureKind { gray, colour, floatColourAlpha };

// What the help promises, read from the help itself so that the test checks
// the statement users see.
struct StatedMemory {
    double gray = 0;  // bytes per pixel on one thread
    double colour = 0;
    double floatColourAlpha = 0;
    double floatColourAlphaValues = 0;  // with --precision values
    double threadMegabytes = 0;         // what each further thread adds, at any radius
};

StatedMemory statedMemory() {
    tool_test::TemporaryFolder folder;
    const ToolRun help = tool_test::runTool({"--help"}, folder.path());
    // The help breaks its lines anywhere; the figures are read from one line.
    const std::string text = std::regex_replace(help.output, std::regex("\\s+"), " ");
    const std::regex perPixel(
        "at most (\\d+) bytes per pixel for 8-bit gray, (\\d+) for 8-bit colour and (\\d+) for "
        "float colour with alpha \\((\\d+) with --precision values\\), whatever the radius");
    const std::regex perThread(
        "each further thread adds up to (\\d+) MB, whatever the precision and radius");
    std::smatch pixels;
    std::smatch threads;
    StatedMemory stated;
    if (!std::regex_search(text, pixels, perPixel) ||
        !std::regex_search(text, threads, perThread)) {
        ADD_FAILURE() << "the help states no memory per pixel and per thread:\n" << help.output;
        return stated;
    }
    stated.gray = std::stod(pixels[1]);
    stated.colour = std::stod(pixels[2]);
    stated.floatColourAlpha = std::stod(pixels[3]);
    stated.floatColourAlphaValues = std::stod(pixels[4]);
    stated.threadMegabytes = std::stod(threads[1]);
    return stated;
}

// A smooth picture (a few random values interpolated), so that the filter
// is quick; its memory does not depend on what the pixels hold.
cv::Mat pictureOf(PictureKind kind, cv::Size size) {
    const int channels = kind == PictureKind::gray ? 1 : kind == PictureKind::colour ? 3 : 4;
    cv::Mat coarse(std::max(size.height / 64, 2), std::max(size.width / 64, 2), CV_8UC(channels));
    cv::RNG(11).fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat picture;
    cv::resize(coarse, picture, size, 0, 0, cv::INTER_LINEAR);
    if (kind == PictureKind::floatColourAlpha) {
        picture.convertTo(picture, CV_32F, 1.0 / 255);
    }
    return picture;
}

// Tall and narrow: of the shapes measured it costs the most per pixel, and a
// window spanning all of it is still quick to filter.
const cv::Size measuredSize(256, 4096);
const cv::Size tinySize(16, 16);
// At least the picture's larger side: every window spans the whole picture.
constexpr int wholePicture = 100000;

struct MemoryCase {
    const char* name;
    PictureKind kind;
    int radius;
    bool values;  // --precision values
};

void PrintTo(const MemoryCase& c, std::ostream* out) {
    *out << c.name;
}

class MemoryBounds : public tool_test::ToolFolderTest,
                     public ::testing::WithParamInterface<MemoryCase> {
protected:
    // The tool's peak resident size in bytes on the picture, which is
    // written first.
    double peakBytes(const cv::Mat& picture, int threads) const {
        const MemoryCase& c = GetParam();
        const std::string extension = c.kind == PictureKind::floatColourAlpha ? ".tif" : ".png";
        const std::string input = "in" + extension;
        EXPECT_TRUE(cv::imwrite(at(input).string(), picture));
        std::vector<std::string> arguments = {input,
                                              "-o",
                                              "out" + extension,
                                              "--radius",
                                              std::to_string(c.radius),
                                              "--threads",
                                              std::to_string(threads)};
        if (c.values) {
            arguments.insert(arguments.end(), {"--precision", "values"});
        }
        const ToolRun run = this->run(arguments);
        EXPECT_EQ(run.exitStatus, 0) << describe(run);
        return static_cast<double>(run.peakKilobytes) * 1024;
    }
};

TEST_P(MemoryBounds, StayWithinTheHelpsBytesPerPixelAndPerThread) {
    const MemoryCase& c = GetParam();
    const StatedMemory stated = statedMemory();
    const double bound = c.kind == PictureKind::gray     ? stated.gray
                         : c.kind == PictureKind::colour ? stated.colour
                         : c.values                      ? stated.floatColourAlphaValues
                                                         : stated.floatColourAlpha;
    const double pixels = static_cast<double>(measuredSize.area());
    const cv::Mat picture = pictureOf(c.kind, measuredSize);
    const double baseline = peakBytes(pictureOf(c.kind, tinySize), 1);
    const double oneThread = peakBytes(picture, 1);
    EXPECT_LE((oneThread - baseline) / pixels, bound)
        << "bytes per pixel on one thread; peak " << oneThread / 1048576 << " MiB, of which "
        << baseline / 1048576 << " MiB on a 16 x 16 picture";

    // On a machine of one core the tool runs one thread whatever it is
    // asked, and the two runs cost the same.
    const double twoThreads = peakBytes(picture, 2);
    EXPECT_LE(twoThreads - oneThread, stated.threadMegabytes * 1e6)
        << "one thread " << oneThread / 1048576 << " MiB, two " << twoThreads / 1048576 << " MiB";
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, MemoryBounds,
    ::testing::Values(
        MemoryCase{"GrayRadius10", PictureKind::gray, 10, false},
        MemoryCase{"GrayWholePicture", PictureKind::gray, wholePicture, false},
        MemoryCase{"ColourRadius10", PictureKind::colour, 10, false},
        MemoryCase{"ColourWholePicture", PictureKind::colour, wholePicture, false},
        MemoryCase{"FloatColourAlphaRadius10", PictureKind::floatColourAlpha, 10, false},
        MemoryCase{"FloatColourAlphaWholePicture", PictureKind::floatColourAlpha, wholePicture,
                   false},
        MemoryCase{"FloatColourAlphaValuesRadius10", PictureKind::floatColourAlpha, 10, true},
        MemoryCase{"FloatColourAlphaValuesWholePicture", PictureKind::floatColourAlpha,
                   wholePicture, true}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

}  // namespace
