// Runs the built tool as a separate process, as a user would, and collects
// what it reports.
#ifndef VELMANE_TOOL_TEST_PROCESS_HPP
#define VELMANE_TOOL_TEST_PROCESS_HPP

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tool_test {

struct ToolRun {
    bool ended = false;      // false: still running when the patience ran out, then killed
    int exitStatus = -1;     // the status passed to exit
    int signal = 0;          // the signal that ended the process, if any
    std::string output;      // stdout
    std::string errors;      // stderr
    long peakKilobytes = 0;  // the largest resident size the process reached (ru_maxrss)
};

// How long a run may take before it is killed: the guard against a tool
// that hangs, not a measure of its speed.
inline constexpr std::chrono::seconds defaultPatience{120};

// The tool the tests run: the one built beside them, or the one the
// environment variable VELMANE_TOOL_UNDER_TEST names (to check that a test
// fails on an older build).
std::string toolUnderTest();

// Runs the tool with the arguments in the folder workDir and waits for it,
// at most for patience.
ToolRun runTool(const std::vector<std::string>& arguments, const std::filesystem::path& workDir,
                std::chrono::seconds patience = defaultPatience);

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

// A test with a fresh folder of its own, in which the tool runs.
class ToolFolderTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::filesystem::path at(const std::string& name) const { return folder / name; }
    ToolRun run(const std::vector<std::string>& arguments) const {
        return runTool(arguments, folder.path());
    }
};

// How a started tool runs besides its arguments.
struct SpawnOptions {
    std::filesystem::path workDir;
    std::vector<int> ignoredSignals;       // set to SIG_IGN before the tool starts
    long long fileSizeLimit = -1;          // RLIMIT_FSIZE in bytes; -1: unchanged
    long long memoryLimit = -1;            // RLIMIT_AS in bytes; -1: unchanged
    std::vector<std::string> environment;  // NAME=VALUE set besides the test's own
    int user = -1;                         // user id to run as (from root); -1: unchanged
    int group = -1;                        // group id to run as, with user
};

// A tool process that runs while the test acts on it: stops it, changes
// its files, sends it signals. The process is killed and waited for when
// the object goes, if it still runs.
class StartedTool {
public:
    StartedTool(const std::vector<std::string>& arguments, const SpawnOptions& options);
    ~StartedTool();
    StartedTool(const StartedTool&) = delete;
    StartedTool& operator=(const StartedTool&) = delete;

    // Stops the tool with SIGSTOP while it filters: as soon as a file whose
    // name starts with '.' (its temporary output) is in folder, and only if
    // that file is still there and empty once the tool has stopped, so that
    // nothing of the result is written and the output not yet replaced.
    // False when the tool got past that point first (a loaded machine can
    // keep this process waiting), ended, or made no temporary within a
    // minute; a tool that is stopped then still is.
    bool stopWhileFiltering(const std::filesystem::path& folder);

    // Sends the signal (to a stopped tool as well) and waits for the end.
    ToolRun signalAndWait(int signal);
    ToolRun resumeAndWait();
    // Waits for the end, at most for patience; kills the tool then.
    ToolRun wait(std::chrono::seconds patience = defaultPatience);

    pid_t pid() const { return pid_; }

private:
    ToolRun collect();

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    long peakKilobytes_ = 0;
    TemporaryFolder capture_;
};

// The exit status, signal and stderr of a run, for failure messages.
std::string describe(const ToolRun& run);

// The names in folder that start with '.', such as a temporary left behind.
std::vector<std::string> hiddenFilesIn(const std::filesystem::path& folder);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// The bytes of a file; empty when it cannot be read.
std::string fileBytes(const std::filesystem::path& path);

// Writes the bytes as the whole content of the file at path.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tool_test

#endif  // VELMANE_TOOL_TEST_PROCESS_HPP
