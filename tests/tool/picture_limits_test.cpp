// The command-line tool against files made to cost more than they weigh:
// headers that tell the tool's reader one size and the decoder another,
// tiles far larger than their picture, progressive JPEGs of endless scans,
// sparse files of gigabytes, and outputs that an encoder refuses only once
// the filter has run. Each fixture is a few bytes to a few kilobytes, made
// here byte by byte.
#include "tool_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <cstdio>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tool_test::describe;
using tool_test::hiddenFilesIn;
using tool_test::linesOf;
using tool_test::SpawnOptions;
using tool_test::StartedTool;
using tool_test::ToolRun;
using tool_test::writeBytes;

class PictureLimits : public tool_test::ToolFolderTest {
protected:
    ToolRun runWith(const std::vector<std::string>& arguments, SpawnOptions options) const {
        options.workDir = folder.path();
        return StartedTool(arguments, options).wait();
    }
};

void expectRefusal(const ToolRun& run, const std::string& phrase) {
    EXPECT_EQ(run.exitStatus, 1) << describe(run);
    EXPECT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
    EXPECT_NE(run.errors.find(phrase), std::string::npos) << "wanted \"" << phrase << "\" in\n"
                                                          << run.errors;
}

std::string littleEndian(std::uint64_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) {
        text += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return text;
}

// Gray pixels of a gentle pattern: the filter changes them, any decoder
// reads them.
std::string grayPixels(std::size_t count) {
    std::string pixels(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        pixels[i] = static_cast<char>((i * 37 + i / 7) % 251);
    }
    return pixels;
}

// ---- TIFF, written entry by entry.

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG, 16 LONG8
    std::uint32_t value;
};

constexpr std::uint32_t pixelData = 0xFFFFFFFF;  // a value replaced by the data's offset

// A little-endian TIFF: its header, an 8-byte value at offset 8 (for an
// entry of type LONG8, whose value does not fit in its entry and is
// pointed to), the directory at 16 with the entries in the order given,
// then the pixel data.
std::string tiffFile(const std::vector<TiffEntry>& entries, std::uint64_t long8Value,
                     const std::string& pixels) {
    const std::uint32_t dataOffset = 16 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    std::string file = std::string("II*\0", 4) + littleEndian(16, 4) + littleEndian(long8Value, 8);
    file += littleEndian(entries.size(), 2);
    for (const TiffEntry& entry : entries) {
        const std::uint32_t value = entry.value == pixelData ? dataOffset : entry.value;
        file += littleEndian(entry.tag, 2) + littleEndian(entry.type, 2) + littleEndian(1, 4);
        file += entry.type == 16  ? littleEndian(8, 4)  // where the LONG8 value lies
                : entry.type == 3 ? littleEndian(value, 2) + std::string(2, '\0')
                                  : littleEndian(value, 4);
    }
    return file + littleEndian(0, 4) + pixels;
}

// The entries of an 8-bit gray picture stored in one strip, besides its
// width, which each case gives in its own way.
std::vector<TiffEntry> stripEntries(std::uint32_t width, std::uint32_t height) {
    return {{257, 3, height},    {258, 3, 8}, {259, 3, 1},      {262, 3, 1},
            {273, 4, pixelData}, {277, 3, 1}, {278, 4, height}, {279, 4, width * height}};
}

// The picture of each case is 300 x 20 (6,000 pixels) to the decoder; the
// tool's header reader once read a size under the limit from each.
struct DisagreementCase {
    const char* name;
    std::string bytes;
    const char* refusal;  // with --max-pixels 1000
};

std::vector<DisagreementCase> disagreementCases() {
    const std::string pixels = grayPixels(300 * 20);
    std::vector<TiffEntry> long8Last = stripEntries(300, 20);
    long8Last.push_back({256, 16, 0});  // ImageWidth as LONG8, last in the directory
    std::vector<TiffEntry> widthTwice = {{256, 3, 300}};
    for (const TiffEntry& entry : stripEntries(300, 20)) {
        widthTwice.push_back(entry);
    }
    widthTwice.push_back({256, 3, 8});  // a second ImageWidth: libtiff keeps the first
    const std::string pnm = "P5\n#\r300 20\n#\n4 4\n";
    const std::string pam =
        "P7\n#\rWIDTH 300\nHEIGHT 20\nDEPTH 1\nMAXVAL 255\n"
        "TUPLTYPE GRAYSCALE\nENDHDR\n";
    std::string small(300 * 20, '\x03');  // within the PGM's maximum value, 4
    return {
        {"long8-width.tif", tiffFile(long8Last, 300, pixels),
         "is a TIFF picture of 300x20 pixels, more than --max-pixels 1,000"},
        {"width-twice.tif", tiffFile(widthTwice, 0, pixels),
         "is a TIFF picture of 300x20 pixels, more than --max-pixels 1,000"},
        {"comment-cr.pgm", pnm + small,
         "is a PNM picture of 300x20 pixels, more than --max-pixels 1,000"},
        {"comment-cr.pam", pam + pixels,
         "is a PAM picture of 300x20 pixels, more than --max-pixels 1,000"},
    };
}

// Each file is refused under the limit by the size its decoder reads, and
// read at that size without a limit: the reader and the decoder agree.
TEST_F(PictureLimits, HeaderReaderReadsTheSizeTheDecoderReads) {
    for (const DisagreementCase& c : disagreementCases()) {
        SCOPED_TRACE(c.name);
        writeBytes(at(c.name), c.bytes);
        expectRefusal(run({c.name, "-o", "out.png", "--radius", "1", "--max-pixels", "1000"}),
                      c.refusal);
        EXPECT_FALSE(fs::exists(at("out.png")));

        const ToolRun read = run({c.name, "-o", "out.png", "--radius", "1", "--max-pixels", "0"});
        ASSERT_EQ(read.exitStatus, 0) << describe(read);
        EXPECT_EQ(cv::imread(at("out.png").string(), cv::IMREAD_UNCHANGED).size(),
                  cv::Size(300, 20));
        fs::remove(at("out.png"));
    }
}

// An 8 x 8 picture in tiles of 256 x 256: its decoder holds a whole tile,
// 1,024 times the picture, which counts against the limit.
TEST_F(PictureLimits, TilesCountAgainstTheLimit) {
    const std::vector<TiffEntry> entries = {
        {256, 3, 8}, {257, 3, 8},   {258, 3, 8},   {259, 3, 1},         {262, 3, 1},
        {277, 3, 1}, {322, 3, 256}, {323, 3, 256}, {324, 4, pixelData}, {325, 4, 65536}};
    writeBytes(at("tiles.tif"), tiffFile(entries, 0, grayPixels(256 * 256)));
    expectRefusal(run({"tiles.tif", "-o", "out.png", "--max-pixels", "65535"}),
                  "is a TIFF picture of 8x8 pixels in tiles of 256x256, whose decoder holds the "
                  "picture and one tile: more than --max-pixels 65,535");
    const ToolRun read = run({"tiles.tif", "-o", "out.png", "--max-pixels", "65600"});
    ASSERT_EQ(read.exitStatus, 0) << describe(read);
    EXPECT_EQ(cv::imread(at("out.png").string(), cv::IMREAD_UNCHANGED).size(), cv::Size(8, 8));
}

// The decoders' own limits are the tool's: set from --max-pixels whatever
// the environment held, so a limit from the environment neither refuses
// what --max-pixels lets pass nor lets pass what it refuses.
TEST_F(PictureLimits, DecoderLimitsComeFromMaxPixels) {
    cv::Mat picture(48, 64, CV_8UC1);
    cv::randu(picture, 0, 256);
    ASSERT_TRUE(cv::imwrite(at("in.png").string(), picture));
    SpawnOptions strict;
    strict.environment = {"OPENCV_IO_MAX_IMAGE_PIXELS=10", "OPENCV_IO_MAX_IMAGE_WIDTH=10"};
    const ToolRun read = runWith({"in.png", "-o", "out.png", "--radius", "1"}, strict);
    EXPECT_EQ(read.exitStatus, 0) << describe(read);
    EXPECT_EQ(read.errors, "");
}

// Sparse files of 4 GiB, as input and as guide, under a memory limit of
// 1 GiB: one whose PNG header claims 100000 x 100000 pixels, one whose PGM
// header is a comment that never ends. The header is read and refused
// before the rest of the file is.
TEST_F(PictureLimits, HeaderIsCheckedBeforeTheFileIsRead) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) +
                            std::string("\0\x01\x86\xa0\0\x01\x86\xa0\x08\x00\0\0\0", 13) +
                            std::string(4, '\0');
    struct Case {
        const char* name;
        std::string start;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"sparse.png", png,
         "is a PNG picture of 100000x100000 pixels, more than --max-pixels 268,435,456"},
        {"comment.pgm", "P5\n# ", "is a damaged PNM file (a header longer than 16 MiB)"},
    };
    cv::Mat small(8, 8, CV_8UC1, cv::Scalar(9));
    ASSERT_TRUE(cv::imwrite(at("small.png").string(), small));
    SpawnOptions limited;
    limited.memoryLimit = 1LL << 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(at(c.name), c.start);
        fs::resize_file(at(c.name), std::uintmax_t{4} << 30);
        expectRefusal(runWith({c.name, "-o", "out.png"}, limited),
                      std::string(c.name) + ": " + c.refusal);
        expectRefusal(runWith({"small.png", "-o", "out.png", "--guide", c.name}, limited),
                      std::string("guide ") + c.name + ": " + c.refusal);
        EXPECT_FALSE(fs::exists(at("out.png")));
        fs::remove(at(c.name));
    }
}

// ---- Progressive JPEGs.

// The [start, end) of each scan of a JPEG: its SOS marker and its data, up
// to the next marker that is neither a stuffed 0xFF nor a restart marker.
std::vector<std::pair<std::size_t, std::size_t>> scansOf(const std::string& jpeg) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    std::vector<std::pair<std::size_t, std::size_t>> scans;
    for (std::size_t i = 2; i + 3 < jpeg.size();) {
        if (at(i) != 0xFF) {
            ++i;
            continue;
        }
        const unsigned marker = at(i + 1);
        const std::size_t length = (at(i + 2) << 8) | at(i + 3);
        if (marker != 0xDA) {
            i += 2 + length;
            continue;
        }
        std::size_t end = i + 2 + length;
        while (end + 1 < jpeg.size() && !(at(end) == 0xFF && at(end + 1) != 0 &&
                                          (at(end + 1) < 0xD0 || at(end + 1) > 0xD7))) {
            ++end;
        }
        scans.emplace_back(i, end);
        i = end;
    }
    return scans;
}

// A gray JPEG whose every AC coefficient has a scan of its own for each of
// its ten bits: 631 scans that each follow the rules of progression.
std::string jpegOfManyScans(const cv::Mat& gray) {
    std::vector<jpeg_scan_info> script;
    script.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
        script.push_back({1, {0, 0, 0, 0}, k, k, 0, 9});
        for (int bit = 9; bit > 0; --bit) {
            script.push_back({1, {0, 0, 0, 0}, k, k, bit, bit - 1});
        }
    }
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(gray.cols);
    info.image_height = static_cast<JDIMENSION>(gray.rows);
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&info, TRUE);
    for (int row = 0; row < gray.rows; ++row) {
        JSAMPROW line = const_cast<JSAMPROW>(gray.ptr<JSAMPLE>(row));
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string jpeg(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return jpeg;
}

TEST_F(PictureLimits, ProgressiveJpegsOfEndlessScansAreRefused) {
    cv::Mat picture(48, 64, CV_8UC3);
    cv::randu(picture, 0, 256);
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".jpg", picture, encoded, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const std::string honest(encoded.begin(), encoded.end());
    const auto scans = scansOf(honest);
    ASSERT_GE(scans.size(), 3u);
    // One scan repeated: each repeat decodes the picture's coefficients again.
    const auto [start, end] = scans[1];
    std::string repeated = honest.substr(0, end);
    for (int i = 0; i < 600; ++i) {
        repeated += honest.substr(start, end - start);
    }
    repeated += honest.substr(end);
    writeBytes(at("honest.jpg"), honest);
    writeBytes(at("repeated.jpg"), repeated);
    cv::Mat gray(16, 16, CV_8UC1);
    cv::randu(gray, 0, 256);
    const std::string many = jpegOfManyScans(gray);
    ASSERT_EQ(scansOf(many).size(), 631u);
    writeBytes(at("many.jpg"), many);

    const ToolRun good = run({"honest.jpg", "-o", "out.png", "--radius", "1"});
    EXPECT_EQ(good.exitStatus, 0) << describe(good);
    fs::remove(at("out.png"));
    expectRefusal(run({"repeated.jpg", "-o", "out.png"}),
                  "repeated.jpg: is a damaged JPEG file (libjpeg: ");
    expectRefusal(run({"many.jpg", "-o", "out.png"}),
                  "many.jpg: is a damaged JPEG file (libjpeg: more than 500 scans, far more "
                  "than a progressive JPEG needs)");
    EXPECT_FALSE(fs::exists(at("out.png")));
}

// ---- Outputs that only the encoder would refuse.

// A 16-bit picture cannot guide itself: an output problem reported for it
// was found before the filter ran.
TEST_F(PictureLimits, OutputsTooLargeForTheirFormatAreRefusedBeforeFiltering) {
    struct Case {
        cv::Size size;
        const char* output;
        const char* phrase;
    };
    for (const Case& c :
         {Case{{1000001, 1}, "wide.png", ".png stores at most 1000000 pixels a side (libpng)"},
          Case{{1, 65501}, "tall.jpg", ".jpg stores at most 65500 pixels a side (libjpeg)"}}) {
        SCOPED_TRACE(c.output);
        const cv::Mat input(c.size, CV_8UC1, cv::Scalar(7));
        ASSERT_TRUE(cv::imwrite(at("in.tif").string(), input));
        const ToolRun run8 = run({"in.tif", "-o", c.output, "--radius", "0"});
        expectRefusal(run8, c.phrase);
        cv::Mat deep;
        input.convertTo(deep, CV_16U);
        ASSERT_TRUE(cv::imwrite(at("deep.tif").string(), deep));
        expectRefusal(run({"deep.tif", "-o", c.output, "--guide", "self"}), "pixels a side");
        EXPECT_FALSE(fs::exists(at(c.output)));
        EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
    }
}

// Any output name its folder takes can be written (the temporary's name is
// longer, and is shortened to fit); one longer is refused before filtering.
TEST_F(PictureLimits, EveryOutputNameTheFolderTakesCanBeWritten) {
    cv::Mat picture(6, 6, CV_8UC1, cv::Scalar(5));
    ASSERT_TRUE(cv::imwrite(at("in.png").string(), picture));
    for (const std::size_t length : {248u, 252u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".png";
        const ToolRun result = run({"in.png", "-o", name, "--radius", "1"});
        EXPECT_EQ(result.exitStatus, 0) << describe(result);
        EXPECT_TRUE(fs::exists(at(name)));
        fs::remove(at(name));
    }
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

}  // namespace
