// The demonstration: filters the sample picture "./imgs/image1.png" in three
// ways (8-bit input with a colour guide, float input with a colour guide,
// 8-bit colour input with a gray guide), prints how long each filter call
// took, shows the three results side by side and waits for a key.
//
// Run it from the repository root (`make demo`), where ./imgs/image1.png is.
#include "display_check.hpp"

#include <Velmane>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* picturePath = "./imgs/image1.png";
// Room between two windows, so that window frames do not overlap either.
constexpr int windowGap = 24;

std::string workingDirectory() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string("(unknown)") : path.string();
}

int failWith(const std::string& message) {
    std::fprintf(stderr, "velmane-demo: %s\n", message.c_str());
    return 1;
}

int elapsedMilliseconds(std::clock_t start, std::clock_t end) {
    return static_cast<int>(1000.0 * static_cast<double>(end - start) / CLOCKS_PER_SEC);
}

// One timed example: only the filter call lies between the two clock readings.
cv::Mat runExample(int number, const cv::Mat& input, const cv::Mat& guide) {
    const std::clock_t start = std::clock();
    cv::Mat result =
        velmane::guidedMedianFilter(input, guide, velmane::defaultSigma, "exp", cv::Mat());
    const std::clock_t end = std::clock();
    std::printf("Time of Example %d: %d ms\n", number, elapsedMilliseconds(start, end));
    std::fflush(stdout);
    return result;
}

// Shows a result in its own window, the slot-th from the left; without a
// window manager every window would otherwise open at the same place. The
// plain window (no tool bar) is as wide as its picture, so the three fit.
void showInSlot(const char* windowName, const cv::Mat& result, int slot) {
    cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    cv::moveWindow(windowName, slot * (result.cols + windowGap), 0);
    cv::imshow(windowName, result);
}

// Reads a colour picture; an empty image when it cannot be read. OpenCV's own
// warning about the file is kept quiet, the caller reports the failure.
cv::Mat readPicture(const char* path) {
    using namespace cv::utils::logging;
    const LogLevel previous = setLogLevel(LOG_LEVEL_ERROR);
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    setLogLevel(previous);
    return picture;
}

cv::Mat floatPicture(const cv::Mat& colour) {
    cv::Mat picture;
    colour.convertTo(picture, CV_32F, 1.0, 0.0);
    picture = picture / 255.0;
    return picture;
}

cv::Mat grayPicture(const cv::Mat& colour) {
    cv::Mat picture;
    cv::cvtColor(colour, picture, cv::COLOR_BGR2GRAY, 0);
    return picture;
}

}  // namespace

int main() {
    const cv::Mat colour = readPicture(picturePath);
    if (colour.empty())
        return failWith(std::string("cannot read the picture ") + picturePath +
                        " (working directory: " + workingDirectory() +
                        "); run the program from the repository root");
    const std::string displayProblem = velmane_demo::displayProblem();
    if (!displayProblem.empty())
        return failWith(displayProblem);

    showInSlot("res1", runExample(1, colour, colour), 0);
    showInSlot("res2", runExample(2, floatPicture(colour), colour), 1);
    showInSlot("res3", runExample(3, colour, grayPicture(colour)), 2);

    cv::waitKey(0);
    return 0;
}
