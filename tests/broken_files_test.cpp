// The command-line tool on a corpus of broken files. Each must end the tool
// with exit status 1 and one line on stderr that names the file, and leave
// no output behind. The tool is looked up next to this test binary
// (<build>/tools/velmane); a build without the tool skips these tests.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Follows the link to the running binary, drops the file name and its folder, then appends the
// tool's place. An unreadable link gives an empty path, which SetUp treats like an absent tool.
fs::path toolPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path().parent_path() / "tools" / "velmane";
}

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class Folder {
public:
    // The process id keeps test programs running at once apart, and the counter keeps folders of
    // one process apart even when they share a name.
    explicit Folder(const std::string& name)
        : path_(fs::temp_directory_path() / ("velmane-" + name + "-" + std::to_string(getpid()) +
                                             "-" + std::to_string(counter()++))) {
        fs::create_directories(path_);
    }
    // The error_code overload reports a failed removal through its argument, since an exception
    // leaving a destructor would end the test program.
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would name the same folder, and the first of the two to go would remove it under the
    // other.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    static int& counter() {
        static int next = 0;
        return next;
    }
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a log that was never created looks
// like a silent run.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are handed over before the
// tool is started.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The defaults for exitStatus and signal stay in place when the run was killed for lack of time or
// when fork failed; in the latter case errors holds the reason and ended is false too.
struct ToolRun {
    bool ended = false;  // false: still running when the patience ran out, then killed
    int exitStatus = -1;
    int signal = 0;
    std::string output;
    std::string errors;
};

// Runs the tool in workDir with its stdout and stderr in logDir. A run that
// has not ended after patience is killed: the guard against a tool that
// hangs, not a measure of its speed.
ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& workDir,
                const fs::path& logDir, std::chrono::seconds patience) {
    // Every string the child needs is built before fork, because allocating memory between fork
    // and exec is not safe.
    const std::string tool = toolPath().string();
    const std::string outPath = (logDir / "stdout").string();
    const std::string errPath = (logDir / "stderr").string();
    std::vector<std::string> strings = {tool};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the elements of strings, which must not grow or change from here
    // until execv.
    for (std::string& s : strings) {
        // cppcheck-suppress useStlAlgorithm
        argv.push_back(s.data());
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const std::string dir = workDir.string();

    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // chdir comes after both logs are opened, so a relative log path would still be resolved
        // against the parent's folder.
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            // _exit leaves out exit handlers and the flushing of stdio buffers copied from the
            // parent, which could otherwise print test output twice.
            _exit(126);
        }
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails. Neither 126 nor 127 is the expected status 1, so a tool
        // that never started cannot pass for one that rejected its input.
        _exit(127);
    }
    ToolRun run;
    if (pid < 0) {
        run.errors = std::string("fork failed: ") + std::strerror(errno);
        return run;
    }
    // A steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs, and its process id once it has
    // ended and status is filled.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The blocking wait collects the killed child, so no zombie stays and the logs are
            // read after its last write.
            waitpid(pid, &status, 0);
            run.output = readFile(outPath);
            run.errors = readFile(errPath);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.ended = true;
    // An exit with 1 gives exitStatus 1 and signal 0; a death by SIGSEGV gives exitStatus -1 and
    // that signal's number.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.output = readFile(outPath);
    run.errors = readFile(errPath);
    return run;
}

// A final newline adds no line: "a\nb" and "a\nb\n" both give two. Empty text gives none, but a
// blank line in between counts.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string encoded(const cv::Mat& picture, const std::string& extension) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(extension, picture, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // The unsigned type matters: a byte of 0x89 read as a negative char would widen to 0xFFFFFF89
    // and disturb the upper bits.
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // Subtracting the low bit from 0 gives all ones or all zeros, so the constant is mixed
            // in only when the bit shifted out is 1.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The highest byte comes first, as PNG stores its integers: 65535 becomes 00 00 FF FF.
std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The length counts the data alone, while the checksum covers type and data. IEND, with no data,
// gets length 0 and still a checksum.
std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
           bigEndian(crc32(type + data));
}

// A well-formed PNG whose header claims width x height colour pixels and
// whose data holds next to nothing.
std::string enormousPng(std::uint32_t width, std::uint32_t height) {
    const std::string header =
        bigEndian(width) + bigEndian(height) + std::string("\x08\x02\0\0\0", 5);
    // A zlib stream of a few zero bytes.
    const std::string data("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", data) +
           pngChunk("IEND", "");
}

// A small JPEG whose frame header is changed to claim height x width.
std::string enormousJpeg(const cv::Mat& picture, int height, int width) {
    std::string jpeg = encoded(picture, ".jpg");
    // The bound keeps i + 8, the last byte changed below, inside the string.
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
            static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
            // Past the two marker bytes lie a two-byte length and one byte of precision, so height
            // starts at offset 5 and width at 7.
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            break;
        }
    }
    return jpeg;
}

cv::Mat samplePicture() {
    cv::Mat picture = cv::imread(VELMANE_SAMPLE_PICTURE, cv::IMREAD_COLOR);
    if (picture.empty()) {
        // Without a readable sample, random noise stands in, so the corpus can still be made.
        picture = cv::Mat(120, 160, CV_8UC3);
        cv::randu(picture, 0, 256);
    }
    // The crop is limited to the picture's own size, and clone gives it storage of its own instead
    // of a view into the larger picture.
    return picture(cv::Rect(0, 0, std::min(picture.cols, 160), std::min(picture.rows, 120)))
        .clone();
}

// The broken files, made in folder; returns the names to give the tool.
std::vector<std::string> makeCorpus(const Folder& folder, bool withPipe) {
    const cv::Mat picture = samplePicture();
    const std::string png = encoded(picture, ".png");
    const std::string jpeg = encoded(picture, ".jpg");
    std::string damaged = png;
    // Flipping all eight bits is sure to change the byte, while the file keeps its length.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0xFF);

    writeFile(folder / "empty.png", "");
    writeFile(folder / "truncated.png", png.substr(0, png.size() / 2));
    // The signature takes 8 bytes and the IHDR chunk 25, so 40 bytes end 7 bytes into the next
    // chunk.
    writeFile(folder / "header-only.png", png.substr(0, 40));
    writeFile(folder / "damaged.png", damaged);
    writeFile(folder / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    writeFile(folder / "header-only.jpg", jpeg.substr(0, 200));
    writeFile(folder / "text.png", "hello, not a picture\n");
    writeFile(folder / "enormous.png", enormousPng(0x7FFFFFFF, 0x7FFFFFFF));
    // 65535 x 65535 is 4294836225 pixels, just below 2^32 but beyond a signed 32-bit count.
    writeFile(folder / "enormous-65535.png", enormousPng(65535, 65535));
    writeFile(folder / "enormous.jpg", enormousJpeg(picture, 65535, 65535));
    fs::create_directory(folder / "folder.png");
    fs::create_directory(folder / "folder");
    // The link's target is never created, so the name exists in the folder but leads to nothing.
    fs::create_symlink(folder / "nowhere.png", folder / "dangling.png");
    std::vector<std::string> names = {"empty.png",    "truncated.png", "header-only.png",
                                      "damaged.png",  "truncated.jpg", "header-only.jpg",
                                      "text.png",     "enormous.png",  "enormous-65535.png",
                                      "enormous.jpg", "folder.png",    "folder",
                                      "dangling.png", "missing.png",   "/dev/zero"};
    if (withPipe) {
        // Opening a pipe for reading normally blocks until a writer comes, and none does here, so
        // a tool that simply opens it runs into the patience limit.
        EXPECT_EQ(mkfifo((folder / "pipe.png").c_str(), 0644), 0);
        names.push_back("pipe.png");
    }
    return names;
}

// Applies to one run of the tool: to each file in the first test, to the whole list in the batch
// test.
constexpr std::chrono::seconds patience(30);

class BrokenFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(toolPath())) {
            // A skip in SetUp keeps the test body from running.
            GTEST_SKIP() << "no tool at " << toolPath() << " (a build without the tool)";
        }
    }
};

TEST_F(BrokenFiles, EachGetsOneLineAndExitStatus1) {
    const Folder work("broken-files");
    // The logs have their own folder so that they do not mix with the corpus or the tool's output.
    const Folder logs("broken-files-logs");
    for (const std::string& name : makeCorpus(work, true)) {
        SCOPED_TRACE(name);
        const ToolRun run = runTool({name, "-o", "result.png"}, work.path(), logs.path(), patience);
        // An assertion, so the first hang ends the test instead of costing the full patience for
        // each later file.
        ASSERT_TRUE(run.ended) << "the tool did not end within " << patience.count()
                               << " s and was killed; stderr: " << run.errors;
        EXPECT_EQ(run.signal, 0) << run.errors;
        EXPECT_EQ(run.exitStatus, 1) << run.errors;
        EXPECT_EQ(run.output, "");
        const std::vector<std::string> lines = linesOf(run.errors);
        EXPECT_EQ(lines.size(), 1u) << run.errors;
        if (!lines.empty()) {
            // rfind with position 0 can match only at the start, which makes this a test for the
            // prefix, such as "velmane: empty.png: ".
            EXPECT_EQ(lines[0].rfind("velmane: " + name + ": ", 0), 0u) << lines[0];
        }
        EXPECT_FALSE(fs::exists(work / "result.png")) << "an output was written";
        std::error_code ignored;
        // A stray output must not be blamed on the next file.
        fs::remove(work / "result.png", ignored);
    }
}

TEST_F(BrokenFiles, BatchReportsEveryFileOnItsOwnLine) {
    const Folder work("broken-batch");
    const Folder logs("broken-batch-logs");
    const std::vector<std::string> names = makeCorpus(work, false);
    // Made beforehand, so the check at the end has a folder to look into even if the tool writes
    // nothing.
    fs::create_directory(work / "out");
    std::vector<std::string> arguments = names;
    arguments.insert(arguments.end(), {"--out-dir", "out"});
    const ToolRun run = runTool(arguments, work.path(), logs.path(), patience);
    ASSERT_TRUE(run.ended) << "the tool did not end within " << patience.count() << " s";
    EXPECT_EQ(run.exitStatus, 1) << run.errors;
    const std::vector<std::string> lines = linesOf(run.errors);
    // One line per file plus the summary: 15 names need 16 lines. It must be an assertion because
    // the loop indexes lines by name.
    ASSERT_EQ(lines.size(), names.size() + 1) << run.errors;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Messages must come in the order of the arguments.
        EXPECT_EQ(lines[i].rfind("velmane: " + names[i] + ": ", 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), "velmane: 0 of " + std::to_string(names.size()) + " files done, " +
                                std::to_string(names.size()) + " failed");
    EXPECT_TRUE(fs::is_empty(work / "out"));
}

}  // namespace
