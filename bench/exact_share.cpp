// How often the median core redoes a row exactly: the share of rows (one
// per output pixel and channel) whose rounding bounds could not decide, for
// the demonstration's three kinds of call on the given pictures (8-bit
// colour guided by itself, the picture / 255 in float guided by its colour,
// 8-bit colour guided by its gray version; "exp", sigma 25.5, radius 10).
//
// Usage: velmane-exact-share picture...
#include "level_maps.hpp"

#include <Velmane>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The rows of all channels that took the exact path, and all rows.
void countExactRows(const std::vector<cv::Mat>& maps, const velmane::PreparedGuide& guide,
                    std::int64_t& exact, std::int64_t& rows) {
    namespace d = velmane::detail;
    const d::SlotWeights weights(guide.weights, guide.nF);
    for (const cv::Mat& levels : maps) {
        const cv::Mat counted(levels.rows, levels.cols, CV_8UC1, cv::Scalar(1));
        cv::Mat result(levels.rows, levels.cols, CV_32SC1);
        d::BandSweep sweep(guide.nF);
        const d::SweepImages images{levels, guide.indices, counted, result};
        sweep.sweep(images, &weights, 10, 0, levels.cols);
        exact += sweep.exactRows();
        rows += static_cast<std::int64_t>(levels.rows) * levels.cols;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("| Picture | Call | exact rows | rows | share |\n|---|---|---:|---:|---:|\n");
    for (int i = 1; i < argc; ++i) {
        const cv::Mat colour = cv::imread(argv[i], cv::IMREAD_COLOR);
        if (colour.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        cv::Mat gray;
        cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
        const struct {
            const char* name;
            const cv::Mat& guide;
            bool asFloat;
        } calls[] = {{"colour-self", colour, false},
                     {"float-colour", colour, true},
                     {"colour-gray", gray, false}};
        for (const auto& call : calls) {
            std::int64_t exact = 0;
            std::int64_t rows = 0;
            countExactRows(velmane_test::levelMaps(colour, call.asFloat),
                           velmane::prepareGuide(call.guide, 25.5f, "exp"), exact, rows);
            std::printf("| %s | %s | %lld | %lld | %.4f %% |\n", argv[i], call.name,
                        static_cast<long long>(exact), static_cast<long long>(rows),
                        100.0 * static_cast<double>(exact) / static_cast<double>(rows));
        }
    }
    return 0;
}
