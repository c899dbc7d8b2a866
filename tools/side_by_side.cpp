// velmane-side-by-side [--height H] OUTPUT PICTURE...: puts pictures of one
// height next to each other, left to right, as one 8-bit colour picture,
// each first scaled to H rows when --height is given. `make run` uses it to
// show the input beside the results of the examples (and, scaled down, for
// the picture at the top of the README).
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// An 8-bit colour version of any picture: 16-bit and float values are
// scaled to 8 bits (float pictures are taken to run from 0 to 1).
cv::Mat asColour8(const cv::Mat& picture) {
    cv::Mat eightBit = picture;
    if (picture.depth() == CV_16U) {
        picture.convertTo(eightBit, CV_8U, 1.0 / 257.0);
    } else if (picture.depth() != CV_8U) {
        picture.convertTo(eightBit, CV_8U, 255.0);
    }
    cv::Mat colour;
    switch (eightBit.channels()) {
        case 1:
            cv::cvtColor(eightBit, colour, cv::COLOR_GRAY2BGR);
            return colour;
        case 4:
            cv::cvtColor(eightBit, colour, cv::COLOR_BGRA2BGR);
            return colour;
        default:
            return eightBit;
    }
}

// The picture scaled to the given number of rows (area averaging, which
// keeps fine detail from aliasing); unchanged when rows is 0.
cv::Mat scaledToRows(const cv::Mat& picture, int rows) {
    if (rows <= 0 || rows == picture.rows) {
        return picture;
    }
    const double scale = static_cast<double>(rows) / picture.rows;
    const int cols = std::max(1, static_cast<int>(std::lround(picture.cols * scale)));
    cv::Mat scaled;
    cv::resize(picture, scaled, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
    return scaled;
}

}  // namespace

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    int first = 1;
    int height = 0;
    if (argc > 2 && std::strcmp(argv[1], "--height") == 0) {
        height = std::atoi(argv[2]);
        first = 3;
    }
    if (argc < first + 2 || (first == 3 && height <= 0)) {
        std::cerr << "usage: velmane-side-by-side [--height H] OUTPUT PICTURE...\n";
        return 2;
    }
    const char* output = argv[first];
    std::vector<cv::Mat> pictures;
    int firstRows = 0;
    for (int i = first + 1; i < argc; ++i) {
        const cv::Mat picture = cv::imread(argv[i], cv::IMREAD_UNCHANGED);
        if (picture.empty()) {
            std::cerr << "velmane-side-by-side: " << argv[i] << ": cannot read it\n";
            return 1;
        }
        if (!pictures.empty() && picture.rows != firstRows) {
            std::cerr << "velmane-side-by-side: " << argv[i] << ": " << picture.rows
                      << " rows, the first picture has " << firstRows << "\n";
            return 1;
        }
        firstRows = picture.rows;
        pictures.push_back(scaledToRows(asColour8(picture), height));
    }
    cv::Mat row;
    cv::hconcat(pictures, row);
    try {
        // The strongest PNG compression: the pictures are small, and one of
        // them is kept in the repository.
        if (cv::imwrite(output, row, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
            return 0;
        }
    } catch (const cv::Exception&) {
    }
    std::cerr << "velmane-side-by-side: " << output << ": cannot write it\n";
    return 1;
}
