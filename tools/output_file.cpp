#include "output_file.hpp"

#include "tool_error.hpp"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velmane_tool {
namespace {

namespace fs = std::filesystem;

// The temporary being written, for the signal handler; empty when none.
char temporaryForSignals[PATH_MAX] = {};
volatile std::sig_atomic_t temporaryPending = 0;

extern "C" void removeTemporaryAndEnd(int signal) {
    if (temporaryPending != 0) {
        unlink(temporaryForSignals);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::string systemError() {
    return std::strerror(errno);
}

std::string folderOf(const fs::path& output) {
    const fs::path parent = output.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Permissions for a new output: those that the umask leaves of 0666, as for
// any file the user creates; a replaced output keeps its own.
mode_t outputMode(const fs::path& output) {
    struct stat existing {};
    if (stat(output.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        return existing.st_mode & 07777;
    }
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void writeAll(int fd, const std::vector<uchar>& bytes, const std::string& name) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw ToolError("cannot write " + name + ": " + systemError());
        }
        done += static_cast<std::size_t>(written);
    }
}

// A uniquely named file ".NAME.XXXXXX.EXT" next to the output. It is removed
// when it goes out of scope unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& output) {
        const std::string extension = output.extension().string();
        const fs::path pattern =
            fs::path(folderOf(output)) / ("." + output.stem().string() + ".XXXXXX" + extension);
        std::string name = pattern.string();
        fd_ = mkstemps(name.data(), static_cast<int>(extension.size()));
        if (fd_ < 0) {
            throw ToolError("cannot create a file in folder " + folderOf(output) + ": " +
                            systemError());
        }
        path_ = name;
        registerForSignals();
    }
    ~TemporaryFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!renamed_) {
            unlink(path_.c_str());
        }
        temporaryPending = 0;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Writes the bytes and flushes them to the disk, so that a crash after
    // the rename cannot leave a short file under the output's name.
    void fill(const std::vector<uchar>& bytes, mode_t mode) {
        writeAll(fd_, bytes, path_.string());
        if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) {
            throw ToolError("cannot write " + path_.string() + ": " + systemError());
        }
        const int result = close(fd_);
        fd_ = -1;
        if (result != 0) {
            throw ToolError("cannot write " + path_.string() + ": " + systemError());
        }
    }

    void renameTo(const fs::path& output) {
        if (std::rename(path_.c_str(), output.c_str()) != 0) {
            throw ToolError("cannot rename " + path_.string() + " to " + output.string() + ": " +
                            systemError());
        }
        renamed_ = true;
        temporaryPending = 0;
    }

private:
    void registerForSignals() {
        const std::string& name = path_.native();
        if (name.size() < sizeof temporaryForSignals) {
            std::memcpy(temporaryForSignals, name.c_str(), name.size() + 1);
            temporaryPending = 1;
        }
    }

    fs::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// Makes the rename itself durable; a failure here loses nothing, so it is
// not reported.
void syncFolder(const fs::path& output) {
    const int fd = open(folderOf(output).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

std::string typeText(int type) {
    const int depth = CV_MAT_DEPTH(type);
    const int channels = CV_MAT_CN(type);
    const std::string depthName = depth == CV_8U    ? "8-bit"
                                  : depth == CV_16U ? "16-bit"
                                  : depth == CV_16S ? "signed 16-bit"
                                  : depth == CV_32F ? "float"
                                                    : cv::depthToString(depth);
    return depthName + " " + std::to_string(channels) + "-channel";
}

std::string formatsFor(int type) {
    switch (CV_MAT_DEPTH(type)) {
        case CV_8U:
            return ".png or .tif";
        case CV_16U:
            return ".png or .tif";
        case CV_32F:
            return ".tif (or .pfm for 1 or 3 channels)";
        default:
            return ".tif";
    }
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// OpenCV writes a 3-channel float TIFF in the lossy LogLuv encoding unless
// told otherwise; LZW keeps every TIFF exact.
std::vector<int> encoderParameters(const std::string& extension) {
    const std::string lower = lowerCase(extension);
    if (lower == ".tif" || lower == ".tiff") {
        const int lzw = 5;
        return {cv::IMWRITE_TIFF_COMPRESSION, lzw};
    }
    return {};
}

// Encodes a small picture of the type and decodes it again: the format
// stores the type when the type comes back.
bool formatKeepsType(const std::string& extension, int type) {
    try {
        const cv::Mat probe(64, 64, type, cv::Scalar::all(100));
        std::vector<uchar> bytes;
        if (!cv::imencode(extension, probe, bytes, encoderParameters(extension))) {
            return false;
        }
        return cv::imdecode(bytes, cv::IMREAD_UNCHANGED).type() == type;
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

void ProtectedFiles::add(const fs::path& path, const std::string& role) {
    files_.push_back({path, role});
}

void ProtectedFiles::check(const fs::path& output) const {
    std::error_code outputError;
    const fs::path resolvedOutput = fs::weakly_canonical(output, outputError);
    for (const File& file : files_) {
        // equivalent() catches links to an existing file; the resolved paths
        // catch other spellings of a path where one of the two is missing.
        std::error_code sameError;
        std::error_code fileError;
        const fs::path resolvedFile = fs::weakly_canonical(file.path, fileError);
        const bool same = fs::equivalent(output, file.path, sameError) ||
                          (!outputError && !fileError && resolvedOutput == resolvedFile);
        if (same) {
            throw ToolError("refusing to write " + output.string() + ": it is the " + file.role +
                            " " + file.path.string() + "; choose another output");
        }
    }
}

void checkOutputPath(const fs::path& output) {
    std::error_code error;
    if (!output.has_filename() || fs::is_directory(output, error)) {
        throw ToolError("output " + output.string() +
                        " is a folder; give a file name such as result.png");
    }
    const std::string folder = folderOf(output);
    if (!fs::exists(folder, error)) {
        throw ToolError("output folder " + folder + " does not exist; create it first (mkdir -p " +
                        folder + ")");
    }
    if (!fs::is_directory(folder, error)) {
        throw ToolError("output folder " + folder + " is not a folder");
    }
    if (!output.has_extension()) {
        throw ToolError("output " + output.string() +
                        " has no extension; end it in .png, .tif or .jpg to choose the format");
    }
    if (!cv::haveImageWriter(output.string())) {
        throw ToolError("output " + output.string() + ": OpenCV cannot write " +
                        output.extension().string() + " files; use .png, .tif or .jpg");
    }
}

void checkFormatStores(const fs::path& output, int type) {
    const std::string extension = output.extension().string();
    if (!formatKeepsType(extension, type)) {
        throw ToolError("output " + output.string() + ": " + extension + " cannot store " +
                        typeText(type) + " pictures unchanged; use " + formatsFor(type));
    }
}

void writePictureAtomically(const fs::path& output, const cv::Mat& picture) {
    std::vector<uchar> bytes;
    try {
        const std::string extension = output.extension().string();
        if (!cv::imencode(extension, picture, bytes, encoderParameters(extension))) {
            throw ToolError("cannot encode the result as " + output.extension().string());
        }
    } catch (const cv::Exception& error) {
        throw ToolError("cannot encode the result as " + output.extension().string() + ": " +
                        error.err);
    }
    const mode_t mode = outputMode(output);
    TemporaryFile temporary(output);
    temporary.fill(bytes, mode);
    temporary.renameTo(output);
    syncFolder(output);
}

void removeTemporaryOnSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, removeTemporaryAndEnd);
    }
}

}  // namespace velmane_tool
