// What a picture file says about itself before it is decoded: its format,
// its size and, for TIFF, its page count. The tool reads the size from the
// header so that a small file claiming an enormous picture is refused before
// any large allocation.
#ifndef VELMANE_TOOL_PICTURE_HEADER_HPP
#define VELMANE_TOOL_PICTURE_HEADER_HPP

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velmane_tool {

// The formats whose headers the tool reads, for messages.
inline constexpr const char* readableFormats =
    "PNG, JPEG, TIFF, WebP, BMP, PNM/PAM, PFM, Sun raster, Radiance HDR or JPEG 2000";

struct PictureHeader {
    std::string format;  // "PNG", "JPEG", "TIFF", ...
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pages = 1;  // pictures in the file, thumbnails not counted
};

// Reads the header of the file's bytes. Throws ToolError when they are in
// none of the readable formats or the header is cut short or damaged.
PictureHeader readPictureHeader(const std::vector<uchar>& bytes);

// Decodes the JPEG's picture data without keeping it and throws ToolError
// when libjpeg reports it damaged, by an error or by a warning about the
// data (premature end, a corrupt code, a marker inside the data): libjpeg
// decodes such a file with its damaged part filled with gray.
void checkJpegData(const std::vector<uchar>& bytes);

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_PICTURE_HEADER_HPP
