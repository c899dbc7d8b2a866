// Safe output for the command-line tool: it never writes onto a file it reads,
// and it replaces an output in one step.
#ifndef VELMANE_TOOL_OUTPUT_FILE_HPP
#define VELMANE_TOOL_OUTPUT_FILE_HPP

#include <opencv2/core.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmane_tool {

// The identity of a file: its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};

// A folder opened once by its path. Everything written in it later goes
// through its descriptor, so the folder that was checked is the folder that
// is written, whatever happens to its path meanwhile.
class OutputFolder {
public:
    // Throws ToolError when path is no folder that can be opened.
    explicit OutputFolder(const std::filesystem::path& path);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    FileIdentity identity() const { return identity_; }
    const struct stat& status() const { return status_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    FileIdentity identity_;
    struct stat status_ {};
};

// The files a run reads (inputs, guide, mask); none of them may be an output.
// Their identities are taken when they are added.
class ProtectedFiles {
public:
    // role names the file in messages: "input", "guide" or "mask".
    void add(const std::filesystem::path& path, const std::string& role);

    // Throws ToolError when the entry name in folder is one of the files: the
    // same entry (the same name in the same folder, whatever the path that
    // led there), or an entry (a link, a hard link) of the same file.
    void check(const OutputFolder& folder, const std::string& name) const;

private:
    struct File {
        std::filesystem::path path;
        std::string role;
        bool exists = false;
        FileIdentity identity;  // of the file, links followed
        bool folderKnown = false;
        FileIdentity folder;  // of the folder that holds its entry
        std::string name;     // its entry's name in that folder
    };
    std::vector<File> files_;
};

// Throws ToolError unless output names a file (not a folder) with an
// extension that OpenCV can write.
void checkOutputName(const std::filesystem::path& output);

// The folder of an output path: its parent, or "." for a bare name.
std::filesystem::path folderOf(const std::filesystem::path& output);

// Throws ToolError unless the format of output's extension stores a picture
// of the picture's type (depth and channels) without converting it and of
// its width and height; OpenCV would otherwise, for example, cut a 16-bit
// picture down to 8 bits in a JPEG, and an encoder's size limit would be
// met only once the filter has run.
void checkFormatStores(const std::filesystem::path& output, const cv::Mat& picture);

// One output file in the making: a temporary file ".NAME.XXXXXX.EXT" in the
// output's folder, created at once so that an output that cannot be written
// (no right to write in the folder, a name too long, a file the user may not
// replace) is found before any filtering. commit() writes the picture to the
// temporary and renames it over the output, so the output holds either its
// old content or the whole new picture, never a part. Without a commit the
// temporary is removed.
class PendingOutput {
public:
    // shown is the output as the user named it, for messages. Throws
    // ToolError when the output cannot be written.
    PendingOutput(const OutputFolder& folder, std::string name, std::filesystem::path shown);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // Encodes and writes the picture, gives the file the old output's owner,
    // group and permissions where it may (a new output: those the umask
    // allows; never the set-user-ID, set-group-ID or sticky bits), checks
    // again that the entry it replaces is none of protectedFiles, and renames
    // it into place.
    void commit(const cv::Mat& picture, const ProtectedFiles& protectedFiles);

private:
    void fill(const std::vector<uchar>& bytes);
    void giveOwnerAndMode();

    const OutputFolder& folder_;
    std::string name_;
    std::filesystem::path shown_;
    std::string temporaryName_;
    int fd_ = -1;
    bool renamed_ = false;
};

// Makes the terminating signals remove the temporary of an output in the
// making before the process ends as the signal's default would end it. A
// signal ignored when the tool starts stays ignored. SIGXFSZ is ignored, so
// that a write beyond the file-size limit fails with "File too large" and the
// temporary is removed as after any failed write.
void removeTemporaryOnSignals();

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_OUTPUT_FILE_HPP
