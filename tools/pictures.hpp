// Reading pictures, choosing the guide and filtering one picture for the
// command-line tool.
#ifndef VELMANE_TOOL_PICTURES_HPP
#define VELMANE_TOOL_PICTURES_HPP

#include <Velmane>

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmane_tool {

// "600x400" (columns x rows).
std::string sizeText(const cv::Mat& picture);

// The default of --max-pixels: 2^28, 16384 x 16384.
inline constexpr std::uint64_t defaultMaxPixels = std::uint64_t{1} << 28;

// Reads a picture as stored, whatever its depth and channel count. Throws
// ToolError when the file is missing, unreadable, empty, no picture that
// OpenCV can decode (a truncated or damaged file included), a TIFF of
// several pages, or when its header claims more than maxPixels pixels (0: no
// limit); the size is checked from the header, read before the rest of the
// file, and again on the decoded picture.
cv::Mat readPicture(const std::string& path, std::uint64_t maxPixels);

// Makes OpenCV's decoders refuse pictures of more than maxPixels pixels (0:
// no limit) themselves, whatever size the tool's own header reading found.
// OpenCV reads its limits from the environment once, when it is loaded, so
// the tool runs itself again with argv and the limits in its environment
// unless they are there already. Call it before any other work.
void limitDecoders(std::uint64_t maxPixels, char** argv);

// Throws ToolError unless the tool can filter the picture: 8-bit, 16-bit or
// float, with finite values.
void checkFilterable(const cv::Mat& input);

// Where the guide comes from.
enum class GuideSource {
    automatic,  // self for an 8-bit input with 1 or 3 channels, gray otherwise
    self,       // the input itself
    gray,       // the input's gray conversion, stretched to 8 bits unless 8-bit
    file,       // a picture of its own, the same for every input
    folder,     // a picture of its own for each input, from a folder
};

// The guide of an input in a folder of guides: the file of the input's
// name, else the one file whose name is the input's but for its extension
// (frame7.flo takes frame7.png). Throws ToolError when there is none, or
// several.
std::filesystem::path guideInFolder(const std::string& folder, const std::string& input);

// An input's own guide, read from the folder of guides, and its path.
struct PairedGuide {
    std::string path;
    cv::Mat picture;
};

// Everything a filter run takes besides the input.
struct FilterSettings {
    GuideSource guideSource = GuideSource::automatic;
    std::string guidePath;     // the file or folder, for GuideSource::file and folder
    std::string maskPath;      // empty: every pixel counts, unless maskNonZero
    bool maskNonZero = false;  // count the pixels where every channel of the input is non-zero
    float sigma = velmane::defaultSigma;
    std::string kind = "exp";
    velmane::FilterOptions options{10, 0};
    bool asFloat = false;                        // filter an 8-bit input in float precision
    std::uint64_t maxPixels = defaultMaxPixels;  // for every file read; 0: no limit
};

// A filtered picture in the input's depth and the time the filter took.
struct Filtered {
    cv::Mat picture;
    double filterMilliseconds = 0;
};

// Filters any number of inputs with one set of settings. A guide file and a
// mask file are read once; a guide file is indexed once, on first use, and
// serves every input of its size.
class PictureFilter {
public:
    // Throws ToolError when the guide or mask file cannot be used.
    explicit PictureFilter(FilterSettings settings);

    // With GuideSource::folder the guide of the input file, read and
    // checked; else none. Throws ToolError when it cannot be used.
    PairedGuide pairedGuide(const std::string& input) const;

    // Filters one input read by readPicture that passed checkFilterable,
    // with its paired guide. Throws ToolError when the input or its guide or
    // mask cannot be used, cv::Exception when the library rejects the call.
    Filtered filter(const cv::Mat& input, const PairedGuide& paired);

    std::uint64_t maxPixels() const { return settings_.maxPixels; }

private:
    cv::Mat guideFor(const cv::Mat& input, const PairedGuide& paired) const;
    cv::Mat maskFor(const cv::Mat& input) const;
    cv::Mat runFilter(const cv::Mat& working, const cv::Mat& guide, const cv::Mat& mask);

    FilterSettings settings_;
    cv::Mat guideFile_;
    cv::Mat mask_;
    std::optional<velmane::PreparedGuide> preparedGuide_;
};

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_PICTURES_HPP
