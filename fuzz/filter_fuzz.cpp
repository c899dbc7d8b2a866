// libFuzzer entry: every input is decoded into one filter call, and a call
// whose outcome breaks what must always hold aborts with a description.
#include "fuzz_case.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // OpenCV's own worker threads would only blur the picture of a finding.
    cv::setNumThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmane_fuzz::FilterCase filterCase = velmane_fuzz::decodeCase(data, size);
    const std::string problem = velmane_fuzz::checkOutcome(filterCase);
    if (!problem.empty()) {
        std::fprintf(stderr, "velmane fuzz finding: %s\n  call: %s\n", problem.c_str(),
                     velmane_fuzz::describeCase(filterCase).c_str());
        std::abort();
    }
    return 0;
}
