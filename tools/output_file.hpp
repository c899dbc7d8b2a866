// Safe output for the command-line tool: it never writes onto a file it reads,
// and it replaces an output in one step.
#ifndef VELMANE_TOOL_OUTPUT_FILE_HPP
#define VELMANE_TOOL_OUTPUT_FILE_HPP

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace velmane_tool {

// The files a run reads (inputs, guide, mask); none of them may be an output.
class ProtectedFiles {
public:
    // role names the file in messages: "input", "guide" or "mask".
    void add(const std::filesystem::path& path, const std::string& role);

    // Throws ToolError when output is one of the files: the same path, or
    // another path (a link, "..", a hard link) that resolves to it.
    void check(const std::filesystem::path& output) const;

private:
    struct File {
        std::filesystem::path path;
        std::string role;
    };
    std::vector<File> files_;
};

// Throws ToolError unless output names a file (not a folder) in an existing
// folder, with an extension that OpenCV can write.
void checkOutputPath(const std::filesystem::path& output);

// Throws ToolError unless the format of output's extension stores a picture
// of the given type (depth and channels) without converting it; OpenCV would
// otherwise, for example, cut a 16-bit picture down to 8 bits in a JPEG.
void checkFormatStores(const std::filesystem::path& output, int type);

// Writes picture to output through a temporary file in output's folder that
// is renamed over output, so output holds either its old content or the whole
// new picture, never a part. The temporary is removed on failure. A new file
// gets the permissions that the umask allows; a replaced one keeps its own.
void writePictureAtomically(const std::filesystem::path& output, const cv::Mat& picture);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary of a write in
// progress before the process ends as the signal's default would end it.
void removeTemporaryOnSignals();

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_OUTPUT_FILE_HPP
