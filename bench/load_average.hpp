// The machine's load average, printed beside timings taken on a shared
// machine.
#ifndef VELMANE_BENCH_LOAD_AVERAGE_HPP_INCLUDED
#define VELMANE_BENCH_LOAD_AVERAGE_HPP_INCLUDED

#include <fstream>
#include <string>

namespace velmane_bench {

// The 1, 5 and 15 minute load averages, or "unknown" where
// /proc/loadavg cannot be read.
inline std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return file ? one + " " + five + " " + fifteen : std::string("unknown");
}

}  // namespace velmane_bench

#endif  // VELMANE_BENCH_LOAD_AVERAGE_HPP_INCLUDED
