/*
 * Runs the tool as a child process and reports how it ended, what it printed and its peak resident
 * size. StartedTool's constructor forks and execs with stdout and stderr sent to files under
 * capture_; wait reaps the child through waitForChild, and collect turns the stored status and
 * those files into a ToolRun. ended_ records that the child has been reaped, and both wait and the
 * destructor check it before touching pid_. A test that stops the tool halfway calls
 * stopWhileFiltering first, then signalAndWait or resumeAndWait.
 */
#include "tool_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tool_test {
namespace {

namespace fs = std::filesystem;

// Waits for the child until patience runs out; kills it then. Returns
// whether it ended by itself; peakKilobytes is its largest resident size.
bool waitForChild(pid_t child, int& status, long& peakKilobytes, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::chrono::milliseconds pause(1);
    rusage usage{};
    for (;;) {
        // wait4 rather than waitpid, because it also gives the resource usage of this one child.
        // It returns 0 while the child runs; an error other than EINTR ends the loop with a peak
        // of 0.
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child || (done < 0 && errno != EINTR)) {
            peakKilobytes = done == child ? usage.ru_maxrss : 0;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // The killed child must still be reaped, or it stays a zombie and its status and usage
            // are lost.
            while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            peakKilobytes = usage.ru_maxrss;
            return false;
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16, then 20 ms, so a short run is noticed quickly and a long
        // one costs little polling.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string toolUnderTest() {
    const char* chosen = std::getenv("VELMANE_TOOL_UNDER_TEST");
    return chosen != nullptr && *chosen != '\0' ? chosen : VELMANE_TOOL_PATH;
}

ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& workDir,
                std::chrono::seconds patience) {
    SpawnOptions options;
    options.workDir = workDir;
    StartedTool tool(arguments, options);
    return tool.wait(patience);
}

StartedTool::StartedTool(const std::vector<std::string>& arguments, const SpawnOptions& options) {
    const std::string tool = toolUnderTest();
    std::vector<std::string> words{tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into words, which must not change until the exec; the extra last element
    // is the null that ends argv.
    std::vector<char*> argv(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), argv.begin(),
                   [](std::string& word) { return word.data(); });
    const std::string out = (capture_ / "stdout").string();
    const std::string err = (capture_ / "stderr").string();
    const std::string workDir = options.workDir.string();
    std::vector<std::string> variables = options.environment;
    // The test's variables first: a name given twice takes its first value.
    std::vector<char*> environment;
    for (std::string& variable : variables) {
        environment.push_back(variable.data());
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    environment.push_back(nullptr);

    // Between fork and exec the child makes only async-signal-safe calls.
    pid_ = fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // An empty workDir makes chdir fail. Each failure in the child shows up in the parent only
        // as exit status 127.
        if (outFd < 0 || errFd < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
            dup2(errFd, STDERR_FILENO) < 0 || chdir(workDir.c_str()) != 0) {
            _exit(127);
        }
        close(outFd);
        close(errFd);
        // Opened before any change of user: the user the tool runs as may
        // have no right to look into the build folder.
        const int toolFd = open(tool.c_str(), O_RDONLY | O_CLOEXEC);
        // An ignored signal stays ignored across exec, whereas a handler would be reset.
        for (const int signal : options.ignoredSignals) {
            std::signal(signal, SIG_IGN);
        }
        // A negative value means no limit; 0 is a real one. The limit also covers the captured
        // stdout and stderr, which are regular files.
        if (options.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(127);
            }
        }
        // This limits address space, not resident memory, so mappings count even if their pages
        // are never touched.
        if (options.memoryLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.memoryLimit),
                               static_cast<rlim_t>(options.memoryLimit)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(127);
            }
        }
        // The user changes last: once setuid has given up root, the groups could no longer be
        // changed.
        if (options.user >= 0 && (setgroups(0, nullptr) != 0 || setgid(options.group) != 0 ||
                                  setuid(options.user) != 0)) {
            _exit(127);
        }
        fexecve(toolFd, argv.data(), environment.data());
        _exit(127);
    }
}

StartedTool::~StartedTool() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
}

// Returns true only with the child stopped and a single, still empty hidden file in the folder. On
// false the child may have ended, be stopped, or still be running after the minute is over.
bool StartedTool::stopWhileFiltering(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!hiddenFilesIn(folder).empty()) {
            kill(pid_, SIGSTOP);
            int status = 0;
            // Blocks until the stop has taken effect, so the folder cannot change under the second
            // look. A child that ended first is reaped here instead, and its status is kept for
            // wait.
            const pid_t seen = waitpid(pid_, &status, WUNTRACED);
            if (seen != pid_ || !WIFSTOPPED(status)) {
                ended_ = seen == pid_;
                status_ = status;
                return false;
            }
            // Seen before the stop, it may have been filled or renamed since.
            const std::vector<std::string> names = hiddenFilesIn(folder);
            std::error_code error;
            // A file renamed since the listing sets error and gives false instead of throwing.
            return names.size() == 1 && fs::file_size(folder / names.front(), error) == 0 && !error;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = status;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

ToolRun StartedTool::signalAndWait(int signal) {
    // Sent while the child is stopped, the signal stays pending until SIGCONT; the other way
    // round, the tool could run on and finish first.
    kill(pid_, signal);
    kill(pid_, SIGCONT);
    return wait();
}

ToolRun StartedTool::resumeAndWait() {
    kill(pid_, SIGCONT);
    return wait();
}

ToolRun StartedTool::wait(std::chrono::seconds patience) {
    if (!ended_) {
        const bool endedByItself = waitForChild(pid_, status_, peakKilobytes_, patience);
        ended_ = true;
        ToolRun run = collect();
        // collect sets ended to true; only this call knows whether patience ran out.
        run.ended = endedByItself;
        return run;
    }
    return collect();
}

ToolRun StartedTool::collect() {
    ToolRun run;
    run.ended = true;
    if (WIFEXITED(status_)) {
        run.exitStatus = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        run.signal = WTERMSIG(status_);
    }
    run.output = fileBytes(capture_ / "stdout");
    run.errors = fileBytes(capture_ / "stderr");
    run.peakKilobytes = peakKilobytes_;
    return run;
}

std::string describe(const ToolRun& run) {
    return "exit " + std::to_string(run.exitStatus) + ", signal " + std::to_string(run.signal) +
           ", stderr:\n" + run.errors;
}

std::vector<std::string> hiddenFilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string fileBytes(const fs::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TemporaryFolder::TemporaryFolder() {
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "velmane-tool-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // With an error code, remove_all reports a failure without throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace tool_test
