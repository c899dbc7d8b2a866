// The benchmarks' sample pictures, found by file name.
#ifndef VELMANE_BENCH_PICTURES_HPP_INCLUDED
#define VELMANE_BENCH_PICTURES_HPP_INCLUDED

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace velmane_bench {

inline bool readable(const std::string& path) {
    return std::ifstream(path).good();
}

// A sample picture by file name: in $VELMANE_DATA when that variable is set,
// else in the shared data folder next to the repository (found from the
// source tree, then from the working directory), else in the repository's
// test pictures; coffee.png falls back to the repository's own sample.
// Empty when none is readable. The folders come from the build
// (VELMANE_SHARED_DATA, VELMANE_TEST_PICTURES, VELMANE_SAMPLE_PICTURE).
inline std::string findPicture(const std::string& name = "coffee.png") {
    std::vector<std::string> candidates;
    if (const char* folder = std::getenv("VELMANE_DATA")) {
        candidates.push_back(std::string(folder) + "/" + name);
    }
    candidates.push_back(VELMANE_SHARED_DATA "/" + name);
    candidates.push_back("../shared/data/" + name);
    candidates.push_back(VELMANE_TEST_PICTURES "/" + name);
    if (name == "coffee.png") {
        candidates.push_back(VELMANE_SAMPLE_PICTURE);
        candidates.push_back("imgs/image1.png");
    }
    const auto found = std::find_if(candidates.begin(), candidates.end(), readable);
    return found == candidates.end() ? std::string() : *found;
}

}  // namespace velmane_bench

#endif  // VELMANE_BENCH_PICTURES_HPP_INCLUDED
