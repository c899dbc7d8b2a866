// The command-line tool on a corpus of broken files. Each must end the tool
// with exit status 1 and one line on stderr that names the file, and leave
// no output behind.
#include "tool_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tool_test::linesOf;
using tool_test::runTool;
using tool_test::TemporaryFolder;
using tool_test::ToolRun;
using tool_test::writeBytes;

// Encodes the picture in memory, in the format the extension names (leading dot included). The
// result is a std::string rather than a byte vector so that callers can cut it with substr and
// patch single bytes.
std::string encoded(const cv::Mat& picture, const std::string& extension) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(extension, picture, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The checksum that ends each PNG chunk, worked out bit by bit without a table. Empty input gives
// 0, since the start value is inverted straight back.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// PNG stores its integers with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
// The braces build the string from four characters, so zero bytes are kept and the length is
// always 4.
std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The length field counts the data alone, while the checksum covers type and data. An empty chunk
// such as IEND therefore has length 0 but still a checksum over its four letters.
std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
           bigEndian(crc32(type + data));
}

// A well-formed PNG whose header claims width x height colour pixels and
// whose data holds next to nothing.
std::string enormousPng(std::uint32_t width, std::uint32_t height) {
    // The explicit length 5 is needed because the literal holds zero bytes, at which a plain
    // conversion would stop. With the two sizes this makes the 13 bytes an IHDR chunk must have.
    const std::string header =
        bigEndian(width) + bigEndian(height) + std::string("\x08\x02\0\0\0", 5);
    // A zlib stream of a few zero bytes.
    const std::string data("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", data) +
           pngChunk("IEND", "");
}

// A small JPEG whose frame header is changed to claim height x width.
std::string enormousJpeg(const cv::Mat& picture, int height, int width) {
    std::string jpeg = encoded(picture, ".jpg");
    // The bound keeps i + 8, the last byte patched below, inside the string.
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        // FF C0 opens a baseline frame header. Two length bytes and one precision byte follow, so
        // the height sits at i + 5 and the width at i + 7, high byte first; 65535 is written as FF
        // FF.
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
            static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            break;
        }
    }
    return jpeg;
}

cv::Mat samplePicture() {
    // imread reports failure by an empty picture, not by an exception, hence the check that
    // follows.
    const cv::Mat picture = cv::imread(VELMANE_SAMPLE_PICTURE, cv::IMREAD_COLOR);
    if (picture.empty()) {
        throw std::runtime_error("cannot read the sample picture " VELMANE_SAMPLE_PICTURE);
    }
    // At most 160x120 pixels are kept, fewer if the sample is smaller. The clone owns its pixels,
    // so the full picture can be released.
    return picture(cv::Rect(0, 0, std::min(picture.cols, 160), std::min(picture.rows, 120)))
        .clone();
}

// The broken files, made in folder; returns the names to give the tool.
std::vector<std::string> makeCorpus(const TemporaryFolder& folder, bool withPipe) {
    const cv::Mat picture = samplePicture();
    const std::string png = encoded(picture, ".png");
    const std::string jpeg = encoded(picture, ".jpg");
    std::string damaged = png;
    // XOR with 0xFF changes every bit, so the byte is certain to differ while the file keeps its
    // length.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0xFF);

    writeBytes(folder / "empty.png", "");
    writeBytes(folder / "truncated.png", png.substr(0, png.size() / 2));
    // The PNG signature takes 8 bytes and the IHDR chunk 25, so 40 bytes hold the whole header and
    // only 7 bytes of what comes next.
    writeBytes(folder / "header-only.png", png.substr(0, 40));
    writeBytes(folder / "damaged.png", damaged);
    writeBytes(folder / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    writeBytes(folder / "header-only.jpg", jpeg.substr(0, 200));
    writeBytes(folder / "text.png", "hello, not a picture\n");
    // 0x7FFFFFFF is the largest width or height PNG allows; 65535 below is the largest a JPEG
    // frame header can hold.
    writeBytes(folder / "enormous.png", enormousPng(0x7FFFFFFF, 0x7FFFFFFF));
    writeBytes(folder / "enormous-65535.png", enormousPng(65535, 65535));
    writeBytes(folder / "enormous.jpg", enormousJpeg(picture, 65535, 65535));
    fs::create_directory(folder / "folder.png");
    fs::create_directory(folder / "folder");
    // The link's target is never created.
    fs::create_symlink(folder / "nowhere.png", folder / "dangling.png");
    // The names are relative to the folder, in which the tests run the tool. missing.png is
    // deliberately not made, and /dev/zero can be read without ever reaching an end.
    std::vector<std::string> names = {"empty.png",    "truncated.png", "header-only.png",
                                      "damaged.png",  "truncated.jpg", "header-only.jpg",
                                      "text.png",     "enormous.png",  "enormous-65535.png",
                                      "enormous.jpg", "folder.png",    "folder",
                                      "dangling.png", "missing.png",   "/dev/zero"};
    // Opening a pipe that has no writer normally blocks, so a tool that just opens it would hang
    // until the time limit.
    if (withPipe) {
        EXPECT_EQ(mkfifo((folder / "pipe.png").c_str(), 0644), 0);
        names.push_back("pipe.png");
    }
    return names;
}

constexpr std::chrono::seconds patience(30);

TEST(BrokenFiles, EachGetsOneLineAndExitStatus1) {
    const TemporaryFolder work;
    for (const std::string& name : makeCorpus(work, true)) {
        SCOPED_TRACE(name);
        const ToolRun run = runTool({name, "-o", "result.png"}, work.path(), patience);
        // A run that was killed has no meaningful status or messages, so the test stops here
        // instead of checking them.
        ASSERT_TRUE(run.ended) << "the tool did not end within " << patience.count()
                               << " s and was killed; stderr: " << run.errors;
        EXPECT_EQ(run.signal, 0) << run.errors;
        EXPECT_EQ(run.exitStatus, 1) << run.errors;
        EXPECT_EQ(run.output, "");
        const std::vector<std::string> lines = linesOf(run.errors);
        EXPECT_EQ(lines.size(), 1u) << run.errors;
        // The count check above does not stop the test, so lines may be empty here. rfind with
        // position 0 can match only at the start, which makes it a prefix test.
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].rfind("velmane: " + name + ": ", 0), 0u) << lines[0];
        }
        EXPECT_FALSE(fs::exists(work / "result.png")) << "an output was written";
        std::error_code ignored;
        // Clears a stray output so that one failing name does not make the next ones fail as well.
        fs::remove(work / "result.png", ignored);
    }
}

// A small file whose header claims a picture above the default pixel limit
// but within OpenCV's own: without the tool's check the decoder allocates
// the whole picture first (and a file of zero rows, under a megabyte,
// decodes to gigabytes). The header alone decides, before any decoding.
TEST(BrokenFiles, SmallFileOfAnEnormousPictureIsRefusedAtOnce) {
    const TemporaryFolder work;
    // 20000 x 20000 is 400,000,000 pixels, above the limit of 268,435,456 (16384 x 16384).
    writeBytes(work / "bomb.png", enormousPng(20000, 20000));
    const auto started = std::chrono::steady_clock::now();
    const ToolRun run = runTool({"bomb.png", "-o", "result.png"}, work.path(), patience);
    // Five seconds, start of the process included, is far below the 30 the run is allowed, so a
    // slow refusal fails here without being killed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(run.exitStatus, 1) << run.errors;
    EXPECT_EQ(run.errors,
              "velmane: bomb.png: is a PNG picture of 20000x20000 pixels, more than --max-pixels "
              "268,435,456; raise --max-pixels (0: no limit) if the machine has the memory\n");
}

TEST(BrokenFiles, BatchReportsEveryFileOnItsOwnLine) {
    const TemporaryFolder work;
    const std::vector<std::string> names = makeCorpus(work, false);
    fs::create_directory(work / "out");
    std::vector<std::string> arguments = names;
    arguments.insert(arguments.end(), {"--out-dir", "out"});
    const ToolRun run = runTool(arguments, work.path(), patience);
    ASSERT_TRUE(run.ended) << "the tool did not end within " << patience.count() << " s";
    EXPECT_EQ(run.exitStatus, 1) << run.errors;
    const std::vector<std::string> lines = linesOf(run.errors);
    // The extra line is the closing summary. This must be an ASSERT because the loop indexes lines
    // by the position of each name, which also checks that messages keep the order of the
    // arguments.
    ASSERT_EQ(lines.size(), names.size() + 1) << run.errors;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("velmane: " + names[i] + ": ", 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), "velmane: 0 of " + std::to_string(names.size()) + " files done, " +
                                std::to_string(names.size()) + " failed");
    // Hidden entries count too, so a temporary file left behind would also fail this.
    EXPECT_TRUE(fs::is_empty(work / "out"));
}

}  // namespace
