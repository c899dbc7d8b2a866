// What a picture file says about itself before it is decoded: its format,
// its size and, for TIFF, its page count. The tool reads the size from the
// header so that a small file claiming an enormous picture is refused before
// any large allocation.
#ifndef VELMANE_TOOL_PICTURE_HEADER_HPP
#define VELMANE_TOOL_PICTURE_HEADER_HPP

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmane_tool {

// The formats whose headers the tool reads, for messages.
inline constexpr const char* readableFormats =
    "PNG, JPEG, TIFF, WebP, BMP, PNM/PAM, PFM, Sun raster, Radiance HDR, JPEG 2000 or "
    "Middlebury flow (.flo)";

// The format name of Middlebury flow files (two float channels, the motion
// in x and y), which the tool reads and writes itself: OpenCV's codecs do
// not know them.
inline constexpr const char* flowFormat = "Middlebury flow";

struct PictureHeader {
    std::string format;  // "PNG", "JPEG", "TIFF", ...
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pages = 1;  // pictures in the file, thumbnails not counted
    // A tiled TIFF's tile, which its decoder holds besides the picture;
    // 0 x 0 for every other file.
    std::uint64_t tileWidth = 0;
    std::uint64_t tileHeight = 0;
};

// Reads count bytes of the file at offset into bytes, and fewer only where
// the file ends; returns how many. Throws ToolError when the file cannot be
// read.
std::size_t readAt(int fd, std::uint64_t offset, uchar* bytes, std::size_t count);

// The bytes of an open file, read where they are asked for, in blocks that
// are kept for the next look, so that a header is checked without reading
// the whole file (a sparse file of gigabytes costs only its header).
class FileBytes {
public:
    // fd stays the caller's; size is the file's size in bytes.
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }
    // The byte at offset, which must be below size(). Throws ToolError when
    // the file cannot be read there (it was shortened meanwhile, say).
    uchar at(std::uint64_t offset) const;

private:
    static constexpr std::uint64_t blockSize = 4096;
    static constexpr std::size_t keptBlocks = 64;
    std::size_t readBlock(std::uint64_t index) const;

    int fd_;
    std::uint64_t size_;
    mutable std::vector<std::pair<std::uint64_t, std::vector<uchar>>> blocks_;
    mutable std::size_t last_ = 0;    // the place of the block looked at last
    mutable std::size_t oldest_ = 0;  // the place the next block read takes
};

// Reads the header of the file. Throws ToolError when it is in none of the
// readable formats or the header is cut short or damaged.
PictureHeader readPictureHeader(const FileBytes& bytes);

// The picture of a Middlebury flow file's bytes, whose header said
// header's size: CV_32FC2, the motion in x and y of each pixel. Throws
// ToolError when the file holds fewer or more values than its header says.
cv::Mat decodeFlow(const std::vector<uchar>& bytes, const PictureHeader& header);

// A picture of two float channels as a Middlebury flow file.
std::vector<uchar> encodeFlow(const cv::Mat& flow);

// Decodes the JPEG's picture data without keeping it and throws ToolError
// when libjpeg reports it damaged, by an error or by a warning about the
// data (premature end, a corrupt code, a marker inside the data, a scan
// that repeats or contradicts the ones before it): libjpeg decodes such a
// file with its damaged part filled with gray. A progressive JPEG of more
// scans than any encoder makes is refused too, before its scans are
// decoded.
void checkJpegData(const std::vector<uchar>& bytes);

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_PICTURE_HEADER_HPP
