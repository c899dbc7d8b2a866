// The command-line tool under attack: files that decode to far more than
// they weigh, damaged JPEGs. Each case is local and small.
#include "tool_process.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tool_test::fileBytes;
using tool_test::linesOf;
using tool_test::runTool;
using tool_test::TemporaryFolder;
using tool_test::ToolRun;

std::string describe(const ToolRun& run) {
    return "exit " + std::to_string(run.exitStatus) + ", signal " + std::to_string(run.signal) +
           ", stderr:\n" + run.errors;
}

void expectOneFailure(const ToolRun& run, const std::string& phrase, int status = 1) {
    EXPECT_EQ(run.exitStatus, status) << describe(run);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(linesOf(run.errors).size(), status == 2 ? 5u : 1u) << run.errors;
    EXPECT_NE(run.errors.find(phrase), std::string::npos) << "wanted \"" << phrase << "\" in\n"
                                                          << run.errors;
}

void writePicture(const fs::path& path, const cv::Mat& picture) {
    if (!cv::imwrite(path.string(), picture)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

cv::Mat smallPicture() {
    cv::Mat picture(48, 64, CV_8UC3);
    cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

std::string encoded(const cv::Mat& picture, const std::string& extension,
                    const std::vector<int>& parameters = {}) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, picture, bytes, parameters)) {
        throw std::runtime_error("cannot encode " + extension);
    }
    return std::string(bytes.begin(), bytes.end());
}

class HostileRuns : public ::testing::Test {
protected:
    TemporaryFolder folder;
    fs::path at(const std::string& name) const { return folder / name; }
    ToolRun run(const std::vector<std::string>& arguments) const {
        return runTool(arguments, folder.path());
    }
};

// ---- Files that decode to far more than they weigh.

std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
           bigEndian(crc32(type + data));
}

// Each format OpenCV writes, a 64 x 48 picture in it: the tool must read
// the size from each header, and refuse one pixel more than the limit.
TEST_F(HostileRuns, EveryFormatsSizeIsReadFromItsHeaderAgainstTheLimit) {
    const cv::Mat colour = smallPicture();
    cv::Mat gray;
    cv::extractChannel(colour, gray, 0);
    cv::Mat floating;
    colour.convertTo(floating, CV_32F, 1.0 / 255);
    struct Case {
        const char* name;
        cv::Mat picture;
    };
    const std::vector<Case> cases = {
        {"p.png", colour}, {"p.jpg", colour},   {"p.tif", colour}, {"p.webp", colour},
        {"p.bmp", colour}, {"p.ppm", colour},   {"p.pgm", gray},   {"p.pbm", gray},
        {"p.pam", colour}, {"p.pfm", floating}, {"p.ras", colour}, {"p.hdr", floating},
        {"p.jp2", colour},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) {
        writePicture(at(c.name), c.picture);
        names.emplace_back(c.name);
    }
    fs::create_directory(at("out"));
    std::vector<std::string> arguments = names;
    arguments.insert(arguments.end(), {"--out-dir", "out", "--radius", "1", "--max-pixels"});

    arguments.emplace_back("3071");
    const ToolRun refused = run(arguments);
    EXPECT_EQ(refused.exitStatus, 1) << describe(refused);
    const std::vector<std::string> lines = linesOf(refused.errors);
    ASSERT_EQ(lines.size(), names.size() + 1) << refused.errors;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("velmane: " + names[i] + ": is a ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(" picture of 64x48 pixels, more than --max-pixels 3,071"),
                  std::string::npos)
            << lines[i];
    }
    EXPECT_TRUE(fs::is_empty(at("out")));

    arguments.back() = "3072";
    const ToolRun accepted = run(arguments);
    EXPECT_EQ(accepted.exitStatus, 0) << describe(accepted);
    for (const std::string& name : names) {
        EXPECT_EQ(cv::imread(at("out/" + name).string(), cv::IMREAD_UNCHANGED).size(),
                  cv::Size(64, 48))
            << name;
    }
}

TEST_F(HostileRuns, GuideAndMaskFilesAreHeldToTheLimitToo) {
    writePicture(at("in.png"), cv::Mat(8, 8, CV_8U, cv::Scalar(1)));
    writePicture(at("big.png"), cv::Mat(64, 64, CV_8U, cv::Scalar(1)));
    expectOneFailure(run({"in.png", "-o", "out.png", "--guide", "big.png", "--max-pixels", "100"}),
                     "guide big.png: is a PNG picture of 64x64 pixels, more than --max-pixels");
    expectOneFailure(run({"in.png", "-o", "out.png", "--mask", "big.png", "--max-pixels", "100"}),
                     "mask big.png: is a PNG picture of 64x64 pixels, more than --max-pixels");
}

// A small file whose header claims a picture above the default limit:
// without the check the decoder allocates the whole picture first (and a
// file of zero rows, under a megabyte, decodes to gigabytes). The header
// alone decides, so the data is a few bytes of a zlib stream.
TEST_F(HostileRuns, SmallFileOfAnEnormousPictureIsRefusedBeforeDecoding) {
    const std::uint32_t side = 20000;  // 4e8 pixels
    const std::string rows("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    const std::string header = bigEndian(side) + bigEndian(side) + std::string("\x08\x00\0\0\0", 5);
    writeBytes(at("bomb.png"), std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
                                   pngChunk("IDAT", rows) + pngChunk("IEND", ""));
    const auto started = std::chrono::steady_clock::now();
    expectOneFailure(run({"bomb.png", "-o", "out.png"}),
                     "picture of 20000x20000 pixels, more than --max-pixels 268,435,456");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// ---- Damaged JPEGs and multi-page TIFFs.

// The offset of the first byte of entropy-coded data after the start of scan.
std::size_t scanDataStart(const std::string& jpeg) {
    for (std::size_t i = 0; i + 3 < jpeg.size(); ++i) {
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
            static_cast<unsigned char>(jpeg[i + 1]) == 0xDA) {
            const std::size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) |
                                       static_cast<unsigned char>(jpeg[i + 3]);
            return i + 2 + length;
        }
    }
    throw std::runtime_error("no start of scan");
}

TEST_F(HostileRuns, DamagedJpegsAreRefusedAndGoodOnesRead) {
    cv::Mat picture(240, 320, CV_8UC3);
    cv::RNG(11).fill(picture, cv::RNG::NORMAL, 128, 40);
    cv::GaussianBlur(picture, picture, cv::Size(7, 7), 2);
    const std::string jpeg = encoded(picture, ".jpg");
    const std::size_t data = scanDataStart(jpeg);

    std::string flipped = jpeg;
    for (std::size_t i = 0; i < 40; ++i) {
        char& byte = flipped[data + (jpeg.size() - data) / 2 + i];
        byte = static_cast<char>(byte ^ 0x5A);
    }
    const std::string cut = jpeg.substr(0, jpeg.size() / 3) + "\xFF\xD9";
    const std::string unmarked = jpeg.substr(0, jpeg.size() / 2);
    writeBytes(at("flipped.jpg"), flipped);
    writeBytes(at("cut.jpg"), cut);
    writeBytes(at("unmarked.jpg"), unmarked);
    writeBytes(at("good.jpg"), jpeg);
    for (const char* name : {"flipped.jpg", "cut.jpg", "unmarked.jpg"}) {
        SCOPED_TRACE(name);
        expectOneFailure(run({name, "-o", "out.png"}), "is a damaged JPEG file (libjpeg: ");
        EXPECT_FALSE(fs::exists(at("out.png")));
    }
    const ToolRun good = run({"good.jpg", "-o", "out.png", "--radius", "1"});
    EXPECT_EQ(good.exitStatus, 0) << describe(good);
}

TEST_F(HostileRuns, MultiPageTiffIsRefused) {
    const std::vector<cv::Mat> pages = {smallPicture(), smallPicture(), smallPicture()};
    ASSERT_TRUE(cv::imwritemulti(at("pages.tif").string(), pages));
    expectOneFailure(run({"pages.tif", "-o", "out.tif"}), "is a TIFF of 3 pages");
    EXPECT_FALSE(fs::exists(at("out.tif")));
}

}  // namespace
