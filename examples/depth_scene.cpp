// velmane-depth-scene FOLDER: writes the synthetic scene of
// synthetic_scene.hpp into FOLDER as colour.png (the colour picture) and
// depth.png (the measured depth map: 16-bit millimetres, 0 where the sensor
// measured nothing). `make run` cleans the map with the tool, guided by the
// colour picture, and shows the results side by side.
#include "synthetic_scene.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <utility>

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmane-depth-scene FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::mt19937 rng(3);
    const scene::Scene s = scene::makeScene(1.0);
    const cv::Mat colour = scene::colourPicture(s, rng);
    const cv::Mat measured = scene::measuredDepth(s, scene::trueDepth(s), rng);
    for (const auto& [name, picture] :
         {std::pair{"/colour.png", colour}, {"/depth.png", measured}}) {
        const std::string path = folder + name;
        bool written = false;
        try {
            written = cv::imwrite(path, picture);
        } catch (const cv::Exception&) {
        }
        if (!written) {
            std::fprintf(stderr, "velmane-depth-scene: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
