// clean_maps PHOTO MAP...: cleans depth or disparity maps (8- or 16-bit gray)
// guided by one colour photo of the same scene, and writes each result next to
// its map as NAME-clean.EXT. A map value of 0 means "no measurement": such
// pixels count in no window and keep their 0 in the result.
#include <Velmane>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string cleanName(const std::string& path) {
    const std::filesystem::path map(path);
    return (map.parent_path() / (map.stem().string() + "-clean" + map.extension().string()))
        .string();
}

bool cleanMap(const std::string& path, const velmane::PreparedGuide& guide,
              const velmane::FilterOptions& options) {
    const cv::Mat map = cv::imread(path, cv::IMREAD_ANYDEPTH);  // gray, 8 or 16 bits
    if (map.empty()) {
        std::fprintf(stderr, "clean_maps: cannot read %s\n", path.c_str());
        return false;
    }
    // A 16-bit map is filtered on at most 256 levels that adapt to its
    // values, so one with more distinct values comes back with at most 256 of
    // them.
    const cv::Mat valid = map != 0;
    try {
        cv::Mat clean = velmane::guidedMedianFilter(map, guide, valid, options);
        // Where no pixel of the window counted, the filter gives the lowest
        // level; copying the input back keeps the missing pixels at 0.
        map.copyTo(clean, ~valid);
        if (!cv::imwrite(cleanName(path), clean)) {
            std::fprintf(stderr, "clean_maps: cannot write %s\n", cleanName(path).c_str());
            return false;
        }
    } catch (const cv::Exception& error) {
        std::fprintf(stderr, "clean_maps: %s: %s\n", path.c_str(), error.err.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: clean_maps PHOTO MAP...\n");
        return 2;
    }
    const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "clean_maps: cannot read %s\n", argv[1]);
        return 1;
    }
    try {
        // The photo's colours are clustered once and serve every map.
        const velmane::PreparedGuide guide =
            velmane::prepareGuide(photo, velmane::defaultSigma, velmane::WeightKind::exp);
        velmane::FilterOptions options;
        options.radius = 10;
        options.threads = 0;  // all cores; the default, 1, is the caller's thread only
        int failures = 0;
        for (int i = 2; i < argc; ++i) {
            failures += cleanMap(argv[i], guide, options) ? 0 : 1;
        }
        return failures == 0 ? 0 : 1;
    } catch (const cv::Exception& error) {
        std::fprintf(stderr, "clean_maps: %s: %s\n", argv[1], error.err.c_str());
        return 1;
    }
}
