// The command line of the tool `velmane`.
#ifndef VELMANE_TOOL_COMMAND_LINE_HPP
#define VELMANE_TOOL_COMMAND_LINE_HPP

#include "pictures.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmane_tool {

// What one run of the tool does.
struct ToolSettings {
    std::vector<std::string> inputs;
    std::string output;     // with a single input
    std::string outputDir;  // with any number of inputs
    FilterSettings filter;
    bool time = false;  // report each file's filter time
};

// Exit statuses of the tool.
inline constexpr int exitDone = 0;
inline constexpr int exitSomeFailed = 1;
inline constexpr int exitUsage = 2;

// The settings, or none when the run ends after parsing: after --help or
// --version (exitStatus exitDone) or after a usage error, which has been
// reported on stderr with the usage lines (exitStatus exitUsage).
struct ParsedCommandLine {
    std::optional<ToolSettings> settings;
    int exitStatus = exitDone;
};

ParsedCommandLine parseCommandLine(int argc, char** argv);

// Reports a usage error on stderr: the message, escaped to stay one line,
// and the usage lines.
void reportUsageError(const std::string& message);

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_COMMAND_LINE_HPP
