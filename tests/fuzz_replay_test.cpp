// Replays the inputs the fuzz target found faults with (tests/fuzz_regressions,
// one file per finding): each must now give an outcome that every call may
// have, a rejection or a result made of the input's own values.
#include "fuzz_case.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::filesystem::path regressionFolder() {
    return std::filesystem::path(__FILE__).parent_path() / "fuzz_regressions";
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

TEST(FuzzRegressions, EveryFindingNowGivesAnAllowedOutcome) {
    const std::filesystem::path folder = regressionFolder();
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") {
            continue;
        }
        const std::vector<std::uint8_t> bytes = readBytes(entry.path());
        const velmane_fuzz::FilterCase filterCase =
            velmane_fuzz::decodeCase(bytes.data(), bytes.size());
        EXPECT_EQ(velmane_fuzz::checkOutcome(filterCase), "")
            << entry.path().filename().string() << ": " << velmane_fuzz::describeCase(filterCase);
        ++replayed;
    }
    EXPECT_GT(replayed, 0) << "no finding in " << folder;
}

}  // namespace
