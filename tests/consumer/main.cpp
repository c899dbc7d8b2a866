// Removes an outlier from a small synthetic image through the installed
// header ("off": the unweighted median), and checks that the installed
// package reports the header's version.
#include <Velmane>

#include <cstdio>
#include <cstring>

int main() {
    if (std::strcmp(VELMANE_PACKAGE_VERSION, VELMANE_VERSION_STRING) != 0) {
        std::printf("consumer: package version %s, header version %s\n", VELMANE_PACKAGE_VERSION,
                    VELMANE_VERSION_STRING);
        return 1;
    }
    cv::Mat image(32, 32, CV_8UC3, cv::Scalar(10, 20, 30));
    image.at<cv::Vec3b>(16, 16) = cv::Vec3b(255, 255, 255);
    const cv::Mat out = velmane::guidedMedianFilter(image, image, 25.5f, "off", cv::Mat());
    const bool cleaned = out.at<cv::Vec3b>(16, 16) == cv::Vec3b(10, 20, 30);
    std::printf("%s\n", cleaned ? "consumer ok" : "consumer: unexpected result");
    return cleaned ? 0 : 1;
}
