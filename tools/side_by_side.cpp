// velmane-side-by-side OUTPUT PICTURE...: puts pictures of one height next to
// each other, left to right, as one 8-bit colour picture. `make run` uses it
// to show the input beside the results of the examples.
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

}  // namespace

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (argc < 3) {
        std::cerr << "usage: velmane-side-by-side OUTPUT PICTURE...\n";
        return 2;
    }
    std::vector<cv::Mat> pictures;
    for (int i = 2; i < argc; ++i) {
        const cv::Mat picture = cv::imread(argv[i], cv::IMREAD_UNCHANGED);
        if (picture.empty()) {
            std::cerr << "velmane-side-by-side: " << argv[i] << ": cannot read it\n";
            return 1;
        }
        if (!pictures.empty() && picture.rows != pictures.front().rows) {
            std::cerr << "velmane-side-by-side: " << argv[i] << ": " << picture.rows
                      << " rows, the first picture has " << pictures.front().rows << "\n";
            return 1;
        }
        pictures.push_back(asColour8(picture));
    }
    cv::Mat row;
    cv::hconcat(pictures, row);
    try {
        if (cv::imwrite(argv[1], row)) {
            return 0;
        }
    } catch (const cv::Exception&) {
    }
    std::cerr << "velmane-side-by-side: " << argv[1] << ": cannot write it\n";
    return 1;
}
