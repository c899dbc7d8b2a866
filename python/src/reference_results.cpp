// Writes the C++ library's results for the Python binding's tests.
//
//     velmane_python_reference PICTURE OUTDIR [CASE ...]
//
// Reads PICTURE as the demonstration does (three 8-bit channels, OpenCV's
// blue-green-red order) and writes into OUTDIR, as .npy files, the pictures
// the calls are made from, so that Python needs no image decoder:
//   colour.npy  uint8 (H, W, 3), the picture as read
//   gray.npy    uint8 (H, W), the picture converted to gray
//   float.npy   float32 (H, W, 3), the picture converted to float and / 255
//   depth16.npy uint16 (H, W), gray * 256 + blue: a 16-bit map of many
//               more than 256 distinct values
// and one NAME.npy per CASE, the result of one filter call. A CASE is
//   NAME,INPUT,GUIDE,SIGMA,KIND,MASK,RADIUS
// with INPUT one of colour, float, gray, depth16; GUIDE one of colour, gray; MASK
// "none" or "gray>N" (the pixels whose gray value is above N). Radius 10
// uses the five-argument call of the demonstration, any other radius the
// call with FilterOptions (one thread). A 16-bit input is filtered as the
// command-line tool does it: as float values, the result turned back to
// 16-bit.
#include <Velmane>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

bool littleEndian() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

std::string npyDescr(int depth) {
    if (depth == CV_8U) {
        return "|u1";
    }
    if (depth == CV_16U) {
        return littleEndian() ? "<u2" : ">u2";
    }
    if (depth == CV_32F) {
        return littleEndian() ? "<f4" : ">f4";
    }
    throw std::runtime_error("only 8-bit, 16-bit and float images are written");
}

// The .npy header: magic, version 1.0, header length, then a Python dict
// padded with spaces to a multiple of 64 bytes and ended by a newline.
std::string npyHeader(const cv::Mat& image) {
    std::ostringstream dict;
    dict << "{'descr': '" << npyDescr(image.depth()) << "', 'fortran_order': False, 'shape': ("
         << image.rows << ", " << image.cols;
    if (image.channels() > 1) {
        dict << ", " << image.channels();
    }
    dict << "), }";
    std::string text = dict.str();
    const std::size_t prefix = 10;
    const std::size_t total = (prefix + text.size() + 1 + 63) / 64 * 64;
    text.append(total - prefix - text.size() - 1, ' ');
    text.push_back('\n');
    const auto length = static_cast<std::uint16_t>(text.size());
    std::string header("\x93NUMPY\x01\x00", 8);
    header.push_back(static_cast<char>(length & 0xFF));
    header.push_back(static_cast<char>(length >> 8));
    return header + text;
}

void writeNpy(const std::string& path, const cv::Mat& image) {
    const cv::Mat continuous = image.isContinuous() ? image : image.clone();
    std::ofstream out(path, std::ios::binary);
    const std::string header = npyHeader(continuous);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(continuous.data),
              static_cast<std::streamsize>(continuous.total() * continuous.elemSize()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

struct Pictures {
    cv::Mat colour;
    cv::Mat gray;
    cv::Mat unitFloat;
    cv::Mat depth16;
};

Pictures readPictures(const std::string& path) {
    Pictures pictures;
    pictures.colour = cv::imread(path, cv::IMREAD_COLOR);
    if (pictures.colour.empty()) {
        throw std::runtime_error("cannot read the picture " + path);
    }
    cv::cvtColor(pictures.colour, pictures.gray, cv::COLOR_BGR2GRAY, 0);
    pictures.colour.convertTo(pictures.unitFloat, CV_32F, 1.0, 0.0);
    pictures.unitFloat = pictures.unitFloat / 255.0;
    cv::Mat blue;
    cv::extractChannel(pictures.colour, blue, 0);
    cv::Mat blue16;
    blue.convertTo(blue16, CV_16U);
    pictures.gray.convertTo(pictures.depth16, CV_16U, 256.0);
    pictures.depth16 += blue16;
    return pictures;
}

const cv::Mat& pictureNamed(const Pictures& pictures, const std::string& name) {
    const std::map<std::string, const cv::Mat*> byName = {{"colour", &pictures.colour},
                                                          {"gray", &pictures.gray},
                                                          {"float", &pictures.unitFloat},
                                                          {"depth16", &pictures.depth16}};
    const auto found = byName.find(name);
    if (found == byName.end()) {
        throw std::runtime_error("unknown picture " + name);
    }
    return *found->second;
}

cv::Mat maskNamed(const Pictures& pictures, const std::string& name) {
    if (name == "none") {
        return cv::Mat();
    }
    const std::string prefix = "gray>";
    if (name.compare(0, prefix.size(), prefix) != 0) {
        throw std::runtime_error("unknown mask " + name);
    }
    cv::Mat mask = pictures.gray > std::stoi(name.substr(prefix.size()));
    return mask;
}

std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) {
        parts.push_back(part);
    }
    return parts;
}

void runCase(const Pictures& pictures, const std::string& line, const std::string& outDir) {
    const std::vector<std::string> f = fields(line);
    if (f.size() != 7) {
        throw std::runtime_error("a case has 7 fields: " + line);
    }
    const cv::Mat& picture = pictureNamed(pictures, f[1]);
    cv::Mat input = picture;
    if (picture.depth() == CV_16U) {
        picture.convertTo(input, CV_32F);
    }
    const cv::Mat& guide = pictureNamed(pictures, f[2]);
    const float sigma = std::stof(f[3]);
    const cv::Mat mask = maskNamed(pictures, f[5]);
    const int radius = std::stoi(f[6]);
    cv::Mat result;
    if (radius == 10) {
        result = velmane::guidedMedianFilter(input, guide, sigma, f[4], mask);
    } else {
        velmane::FilterOptions options;
        options.radius = radius;
        options.threads = 1;
        result = velmane::guidedMedianFilter(input, guide, sigma, f[4], mask, options);
    }
    if (picture.depth() == CV_16U) {
        result.convertTo(result, CV_16U);
    }
    writeNpy(outDir + "/" + f[0] + ".npy", result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s PICTURE OUTDIR [NAME,INPUT,GUIDE,SIGMA,KIND,MASK,RADIUS ...]\n",
                     argv[0]);
        return 2;
    }
    try {
        const std::string outDir = argv[2];
        const Pictures pictures = readPictures(argv[1]);
        writeNpy(outDir + "/colour.npy", pictures.colour);
        writeNpy(outDir + "/gray.npy", pictures.gray);
        writeNpy(outDir + "/float.npy", pictures.unitFloat);
        writeNpy(outDir + "/depth16.npy", pictures.depth16);
        for (int i = 3; i < argc; ++i) {
            runCase(pictures, argv[i], outDir);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
