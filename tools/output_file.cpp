#include "output_file.hpp"

#include "picture_header.hpp"
#include "tool_error.hpp"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <random>
#include <system_error>

namespace velmane_tool {
namespace {

namespace fs = std::filesystem;

// The temporary being written, for the signal handler: its folder's
// descriptor and its name there; pendingFolder is -1 when there is none.
char pendingName[NAME_MAX + 1] = {};
volatile std::sig_atomic_t pendingFolder = -1;

// The signals whose default ends the process and that come from outside it.
constexpr std::array<int, 11> terminatingSignals = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM,
                                                    SIGUSR1, SIGUSR2, SIGALRM,  SIGPIPE,
                                                    SIGPROF, SIGXCPU, SIGVTALRM};

extern "C" void removeTemporaryAndEnd(int signal) {
    const int folder = pendingFolder;
    if (folder >= 0) {
        unlinkat(folder, pendingName, 0);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    raise(signal);
    // The signal is blocked while its handler runs; unblocking it delivers it.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// Holds back the terminating signals while it lives, so that the handler
// never sees a temporary that exists but is not registered, or registered
// but renamed already.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : terminatingSignals) {
            sigaddset(&held, signal);
        }
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_{};
};

std::string systemError() {
    return std::strerror(errno);
}

std::string shown(const fs::path& path) {
    return quotedName(path.string());
}

FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino};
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

// ".NAME.XXXXXX.EXT" with six random letters and digits, NAME shortened
// (at a character's start) where the whole would be longer than longest,
// so that any output name the folder takes has a temporary it takes too.
std::string temporaryNameFor(const std::string& name, std::size_t longest) {
    static std::mt19937_64 random{std::random_device{}()};
    const fs::path path(name);
    const char* const letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = letters[random() % 62];
    }
    const std::string extension = path.extension().string();
    std::string stem = path.stem().string();
    const std::size_t added = 2 + suffix.size() + extension.size();
    if (stem.size() + added > longest) {
        std::size_t keep = longest > added ? longest - added : 0;
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        stem.resize(keep);
    }
    return "." + stem + "." + suffix + extension;
}

// Permissions for a new output: those that the umask leaves of 0666, as for
// any file the user creates.
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Whether this process may replace an entry owned by owner in a folder with
// the sticky bit set (such as /tmp): only the owner of the entry or of the
// folder may, or a privileged process, which is found out by the rename.
bool stickyFolderForbids(const struct stat& folder, uid_t owner) {
    const uid_t self = geteuid();
    return (folder.st_mode & S_ISVTX) != 0 && self != 0 && owner != self && folder.st_uid != self;
}

std::string formatsFor(int type) {
    switch (CV_MAT_DEPTH(type)) {
        case CV_8U:
        case CV_16U:
            return ".png or .tif";
        case CV_32F:
            return CV_MAT_CN(type) == 2 ? ".flo or .tif" : ".tif (or .pfm for 1 or 3 channels)";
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

// Middlebury flow files, which the tool writes itself.
bool isFlowFile(const std::string& extension) {
    return lowerCase(extension) == ".flo";
}

// Encodes a small picture of the type and decodes it again: the format
// stores the type when the type comes back. The probe is no larger than the
// picture, which passed the decoders' pixel limit.
bool formatKeepsType(const std::string& extension, int type, cv::Size size) {
    if (isFlowFile(extension)) {
        return type == CV_32FC2;
    }
    try {
        const cv::Mat probe(std::min(size.height, 64), std::min(size.width, 64), type,
                            cv::Scalar::all(100));
        std::vector<uchar> bytes;
        if (!cv::imencode(extension, probe, bytes, encoderParameters(extension))) {
            return false;
        }
        return cv::imdecode(bytes, cv::IMREAD_UNCHANGED).type() == type;
    } catch (const cv::Exception&) {
        return false;
    }
}

// The widest and tallest picture a format's encoder writes; 0 for no limit
// below the tool's own.
struct SideLimit {
    const char* extension;
    int largest;
    const char* encoder;
};

constexpr std::array<SideLimit, 5> sideLimits = {{{".png", 1000000, "libpng"},
                                                  {".jpg", 65500, "libjpeg"},
                                                  {".jpeg", 65500, "libjpeg"},
                                                  {".jpe", 65500, "libjpeg"},
                                                  {".webp", 16383, "libwebp"}}};

std::vector<uchar> encoded(const fs::path& output, const cv::Mat& picture) {
    const std::string extension = output.extension().string();
    if (isFlowFile(extension)) {
        return encodeFlow(picture);
    }
    std::vector<uchar> bytes;
    try {
        if (!cv::imencode(extension, picture, bytes, encoderParameters(extension))) {
            throw ToolError("cannot encode the result as " + extension);
        }
    } catch (const cv::Exception& error) {
        throw ToolError("cannot encode the result as " + extension + ": " + error.err);
    }
    return bytes;
}

}  // namespace

OutputFolder::OutputFolder(const fs::path& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (error == ENOENT) {
            throw ToolError("output folder " + shown(path) +
                            " does not exist; create it first (mkdir -p " + shown(path) + ")");
        }
        if (error == ENOTDIR) {
            throw ToolError("output folder " + shown(path) + " is not a folder");
        }
        throw ToolError("cannot open output folder " + shown(path) + ": " + std::strerror(error));
    }
    if (fstat(fd_, &status_) != 0) {
        const int error = errno;
        close(fd_);
        throw ToolError("cannot open output folder " + shown(path) + ": " + std::strerror(error));
    }
    identity_ = identityOf(status_);
}

OutputFolder::~OutputFolder() {
    close(fd_);
}

void ProtectedFiles::add(const fs::path& path, const std::string& role) {
    File file;
    file.path = path;
    file.role = role;
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        file.exists = true;
        file.identity = identityOf(status);
    }
    if (path.has_filename() && stat(folderOf(path).c_str(), &status) == 0) {
        file.folderKnown = true;
        file.folder = identityOf(status);
        file.name = path.filename().string();
    }
    files_.push_back(std::move(file));
}

void ProtectedFiles::check(const OutputFolder& folder, const std::string& name) const {
    struct stat followed {};
    struct stat entry {};
    const bool hasFollowed = fstatat(folder.descriptor(), name.c_str(), &followed, 0) == 0;
    const bool hasEntry =
        fstatat(folder.descriptor(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    for (const File& file : files_) {
        const bool sameEntry =
            file.folderKnown && file.folder == folder.identity() && file.name == name;
        const bool sameFile =
            file.exists && ((hasFollowed && identityOf(followed) == file.identity) ||
                            (hasEntry && identityOf(entry) == file.identity));
        if (sameEntry || sameFile) {
            throw ToolError("refusing to write " + shown(folder.path() / name) + ": it is the " +
                            file.role + " " + shown(file.path) + "; choose another output");
        }
    }
}

fs::path folderOf(const fs::path& output) {
    const fs::path parent = output.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

void checkOutputName(const fs::path& output) {
    std::error_code error;
    if (!output.has_filename() || fs::is_directory(output, error)) {
        throw ToolError("output " + shown(output) +
                        " is a folder; give a file name such as result.png");
    }
    if (!output.has_extension()) {
        throw ToolError("output " + shown(output) +
                        " has no extension; end it in .png, .tif or .jpg to choose the format");
    }
    if (!isFlowFile(output.extension().string()) && !cv::haveImageWriter(output.string())) {
        throw ToolError("output " + shown(output) + ": OpenCV cannot write " +
                        quotedName(output.extension().string()) + " files; use .png, .tif or .jpg");
    }
}

void checkFormatStores(const fs::path& output, const cv::Mat& picture) {
    const std::string extension = output.extension().string();
    const int type = picture.type();
    const std::string lower = lowerCase(extension);
    for (const SideLimit& limit : sideLimits) {
        if (lower == limit.extension && std::max(picture.cols, picture.rows) > limit.largest) {
            throw ToolError("output " + shown(output) + ": " + quotedName(extension) +
                            " stores at most " + std::to_string(limit.largest) +
                            " pixels a side (" + limit.encoder + "), the result would be " +
                            std::to_string(picture.cols) + "x" + std::to_string(picture.rows) +
                            "; use .tif");
        }
    }
    if (!formatKeepsType(extension, type, picture.size())) {
        throw ToolError("output " + shown(output) + ": " + quotedName(extension) +
                        " cannot store the result (" + typeText(type) + ") unchanged; use " +
                        formatsFor(type));
    }
}

PendingOutput::PendingOutput(const OutputFolder& folder, std::string name, fs::path shownPath)
    : folder_(folder), name_(std::move(name)), shown_(std::move(shownPath)) {
    struct stat old {};
    if (fstatat(folder_.descriptor(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) {
            throw ToolError("output " + shown(shown_) +
                            " is a folder; give a file name such as result.png");
        }
        if (stickyFolderForbids(folder_.status(), old.st_uid)) {
            throw ToolError("output " + shown(shown_) +
                            " belongs to another user in a folder where only the owner may "
                            "replace a file; choose another output");
        }
        if (S_ISREG(old.st_mode) &&
            faccessat(folder_.descriptor(), name_.c_str(), W_OK, AT_EACCESS) != 0 &&
            errno == EACCES) {
            throw ToolError("output " + shown(shown_) +
                            " is write-protected; make it writable or remove it first");
        }
    }
    // The rename would fail only once the filter has run.
    const long longest = fpathconf(folder_.descriptor(), _PC_NAME_MAX);
    const std::size_t nameLimit = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
    if (name_.size() > nameLimit) {
        throw ToolError("output " + shown(shown_) + ": its name is " +
                        std::to_string(name_.size()) + " bytes long, more than the " +
                        std::to_string(nameLimit) + " its folder takes; choose a shorter name");
    }
    const SignalsHeld held;
    // Several attempts in case a name is taken already.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporaryName_ = temporaryNameFor(name_, std::min<std::size_t>(nameLimit, NAME_MAX));
        fd_ = openat(folder_.descriptor(), temporaryName_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        throw ToolError("cannot create a file in folder " + shown(folder_.path()) + ": " +
                        systemError());
    }
    if (temporaryName_.size() < sizeof pendingName) {
        std::memcpy(pendingName, temporaryName_.c_str(), temporaryName_.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        pendingFolder = folder_.descriptor();
    }
}

PendingOutput::~PendingOutput() {
    const SignalsHeld held;
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!renamed_) {
        unlinkat(folder_.descriptor(), temporaryName_.c_str(), 0);
    }
    pendingFolder = -1;
}

// Writes the bytes and flushes them to the disk, so that a crash after the
// rename cannot leave a short file under the output's name.
void PendingOutput::fill(const std::vector<uchar>& bytes) {
    const std::string shownTemporary = shown(folder_.path() / temporaryName_);
    writeAll(fd_, bytes, shownTemporary);
    giveOwnerAndMode();
    if (fsync(fd_) != 0) {
        throw ToolError("cannot write " + shownTemporary + ": " + systemError());
    }
    const int result = close(fd_);
    fd_ = -1;
    if (result != 0) {
        throw ToolError("cannot write " + shownTemporary + ": " + systemError());
    }
}

// A replaced output keeps its owner and group where this process may give
// them (a user may give a file a group of their own; root any owner) and its
// permissions without the set-user-ID, set-group-ID and sticky bits, which
// a new file must not inherit from an old one.
void PendingOutput::giveOwnerAndMode() {
    struct stat old {};
    mode_t mode = newFileMode();
    if (fstatat(folder_.descriptor(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode)) {
        if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
            static_cast<void>(fchown(fd_, static_cast<uid_t>(-1), old.st_gid));
        }
        mode = old.st_mode & 0777;
    }
    if (fchmod(fd_, mode) != 0) {
        throw ToolError("cannot set the permissions of " + shown(folder_.path() / temporaryName_) +
                        ": " + systemError());
    }
}

void PendingOutput::commit(const cv::Mat& picture, const ProtectedFiles& protectedFiles) {
    fill(encoded(shown_, picture));
    // The entry may have changed since the output was checked.
    protectedFiles.check(folder_, name_);
    const SignalsHeld held;
    if (renameat(folder_.descriptor(), temporaryName_.c_str(), folder_.descriptor(),
                 name_.c_str()) != 0) {
        throw ToolError("cannot rename " + shown(folder_.path() / temporaryName_) + " to " +
                        shown(shown_) + ": " + systemError());
    }
    renamed_ = true;
    pendingFolder = -1;
    // Makes the rename itself durable; a failure here loses nothing, so it
    // is not reported.
    fsync(folder_.descriptor());
}

void removeTemporaryOnSignals() {
    struct sigaction handler {};
    handler.sa_handler = removeTemporaryAndEnd;
    sigfillset(&handler.sa_mask);
    for (const int signal : terminatingSignals) {
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
            sigaction(signal, &handler, nullptr);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace velmane_tool
