// Runs the built tool as a separate process, as a user would, and collects
// what it reports.
#ifndef VELMANE_TOOL_TEST_PROCESS_HPP
#define VELMANE_TOOL_TEST_PROCESS_HPP

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tool_test {

struct ToolRun {
    bool ended = false;   // false: still running when the patience ran out, then killed
    int exitStatus = -1;  // the status passed to exit
    int signal = 0;       // the signal that ended the process, if any
    std::string output;   // stdout
    std::string errors;   // stderr
};

// How long a run may take before it is killed: the guard against a tool
// that hangs, not a measure of its speed.
inline constexpr std::chrono::seconds defaultPatience{120};

// Runs the tool with the arguments in the folder workDir and waits for it,
// at most for patience.
ToolRun runTool(const std::vector<std::string>& arguments, const std::filesystem::path& workDir,
                std::chrono::seconds patience = defaultPatience);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// The bytes of a file; empty when it cannot be read.
std::string fileBytes(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tool_test

#endif  // VELMANE_TOOL_TEST_PROCESS_HPP
