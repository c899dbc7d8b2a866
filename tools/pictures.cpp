#include "pictures.hpp"

#include "picture_header.hpp"
#include "tool_error.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

namespace velmane_tool {
namespace {

// A file descriptor, closed when the object goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

private:
    int fd_;
};

// Some decoders (libpng among them) print their own complaints on stderr
// before OpenCV reports an empty picture. The tool reports every failure in
// one line of its own, so stderr is pointed at /dev/null while a file is
// decoded and restored afterwards.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

std::string depthText(int depth) {
    switch (depth) {
        case CV_8U:
            return "8-bit";
        case CV_8S:
            return "signed 8-bit";
        case CV_16U:
            return "16-bit";
        case CV_16S:
            return "signed 16-bit";
        case CV_32S:
            return "32-bit integer";
        case CV_32F:
            return "float";
        case CV_64F:
            return "double";
        default:
            return "depth " + std::to_string(depth);
    }
}

// The whole content of the file at path, read once so that the header that
// is checked and the bytes that are decoded are the same. Throws ToolError
// when path names nothing, a folder or a file that cannot be opened or holds
// no bytes; these are told apart so that the message says what to fix.
std::vector<uchar> fileContent(const std::string& path) {
    // O_NONBLOCK: opening a pipe must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            throw ToolError("no such file");
        }
        throw ToolError(std::string("cannot be opened: ") + std::strerror(errno));
    }
    const FileDescriptor file(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        throw ToolError(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        throw ToolError("is a folder, not a picture");
    }
    if (!S_ISREG(status.st_mode)) {
        // Reading a pipe or a device could wait or run for ever.
        throw ToolError("is not a regular file (a pipe, device or socket); give a picture file");
    }
    std::vector<uchar> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = read(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw ToolError(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (count == 0) {
            break;  // shortened while being read
        }
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    if (bytes.empty()) {
        throw ToolError("is empty (0 bytes), not a picture");
    }
    return bytes;
}

std::string withThousands(std::uint64_t number) {
    std::string digits = std::to_string(number);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

// Refuses what the header says before any decoding: more pixels than the
// limit, or a TIFF of several pages.
void checkHeader(const PictureHeader& header, std::uint64_t maxPixels) {
    const bool tooLarge = header.height != 0 && header.width > UINT64_MAX / header.height;
    const std::uint64_t pixels = tooLarge ? UINT64_MAX : header.width * header.height;
    if (maxPixels != 0 && pixels > maxPixels) {
        throw ToolError("is a " + header.format + " picture of " + std::to_string(header.width) +
                        "x" + std::to_string(header.height) + " pixels, more than --max-pixels " +
                        withThousands(maxPixels) +
                        "; raise --max-pixels (0: no limit) if the machine has the memory");
    }
    if (header.pages > 1) {
        throw ToolError("is a TIFF of " + std::to_string(header.pages) +
                        " pages; the tool filters one picture per file: split it first (e.g. "
                        "tiffsplit) and filter the pages");
    }
}

// The gray conversion of any picture as one channel of its own depth; the
// channels of a picture that is neither gray, colour nor colour with alpha
// are averaged.
cv::Mat grayChannel(const cv::Mat& picture) {
    cv::Mat gray;
    switch (picture.channels()) {
        case 1:
            gray = picture;
            break;
        case 3:
            cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
            break;
        case 4:
            cv::cvtColor(picture, gray, cv::COLOR_BGRA2GRAY);
            break;
        default: {
            const int n = picture.channels();
            cv::transform(picture, gray, cv::Mat(1, n, CV_32F, cv::Scalar(1.0 / n)));
            break;
        }
    }
    return gray;
}

bool canBeOwnGuide(const cv::Mat& input) {
    return input.depth() == CV_8U && (input.channels() == 1 || input.channels() == 3);
}

void checkSameSize(const cv::Mat& picture, const cv::Mat& input, const std::string& what) {
    if (picture.size() != input.size()) {
        throw ToolError(what + " is " + sizeText(picture) + " but the input is " + sizeText(input) +
                        ": it must have the input's size");
    }
}

// Reads and checks the guide file; a 4-channel guide loses its alpha channel,
// with a note, since the filter takes gray or colour guides only.
cv::Mat loadGuideFile(const std::string& path, std::uint64_t maxPixels) {
    cv::Mat guide;
    try {
        guide = readPicture(path, maxPixels);
    } catch (const ToolError& error) {
        throw ToolError("guide " + quotedName(path) + ": " + error.what());
    }
    if (guide.depth() != CV_8U) {
        throw ToolError("guide " + quotedName(path) + " is " + depthText(guide.depth()) +
                        ": the guide must be an 8-bit picture (convert it, or use --guide gray)");
    }
    if (guide.channels() == 4) {
        std::cerr << "velmane: note: guide " << quotedName(path)
                  << " has 4 channels; using its colour channels, ignoring alpha\n";
        cv::Mat colour;
        cv::cvtColor(guide, colour, cv::COLOR_BGRA2BGR);
        return colour;
    }
    if (guide.channels() != 1 && guide.channels() != 3) {
        throw ToolError("guide " + quotedName(path) + " has " + std::to_string(guide.channels()) +
                        " channels: the guide must have 1 (gray) or 3 (colour)");
    }
    return guide;
}

cv::Mat loadMaskFile(const std::string& path, std::uint64_t maxPixels) {
    cv::Mat mask;
    try {
        mask = readPicture(path, maxPixels);
    } catch (const ToolError& error) {
        throw ToolError("mask " + quotedName(path) + ": " + error.what());
    }
    if (mask.type() != CV_8UC1) {
        throw ToolError("mask " + quotedName(path) + " is " + typeText(mask) +
                        ": the mask must be an 8-bit gray picture (non-zero pixels count)");
    }
    return mask;
}

// The picture the library filters: an 8-bit input as it is, or in float
// precision divided by 255 with asFloat; any other depth as float values.
cv::Mat workingPicture(const cv::Mat& input, bool asFloat) {
    if (input.depth() == CV_8U && !asFloat) {
        return input;
    }
    cv::Mat working;
    input.convertTo(working, CV_32F);
    if (input.depth() == CV_8U) {
        working = working / 255.0;
    }
    return working;
}

// Brings the filtered picture back to the input's depth, rounded and
// saturated.
cv::Mat restoreDepth(const cv::Mat& filtered, int depth) {
    if (filtered.depth() == depth) {
        return filtered;
    }
    cv::Mat restored;
    filtered.convertTo(restored, depth, depth == CV_8U ? 255.0 : 1.0);
    return restored;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

std::string sizeText(const cv::Mat& picture) {
    return std::to_string(picture.cols) + "x" + std::to_string(picture.rows);
}

std::string typeText(const cv::Mat& picture) {
    const int channels = picture.channels();
    return depthText(picture.depth()) + ", " + std::to_string(channels) +
           (channels == 1 ? " channel" : " channels");
}

cv::Mat readPicture(const std::string& path, std::uint64_t maxPixels) {
    const std::vector<uchar> bytes = fileContent(path);
    const PictureHeader header = readPictureHeader(bytes);
    checkHeader(header, maxPixels);
    if (header.format == "JPEG") {
        checkJpegData(bytes);
    }
    cv::Mat picture;
    try {
        const QuietStderr quiet;
        picture = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        picture.release();
    }
    if (picture.empty()) {
        throw ToolError(
            "not a picture OpenCV can read (unknown format, or the file is truncated or damaged)");
    }
    return picture;
}

namespace {

// True when no value of a float picture is NaN or an infinity.
bool allFinite(const cv::Mat& picture) {
    const int width = picture.cols * picture.channels();
    for (int row = 0; row < picture.rows; ++row) {
        const float* values = picture.ptr<float>(row);
        if (!std::all_of(values, values + width, [](float v) { return std::isfinite(v); })) {
            return false;
        }
    }
    return true;
}

}  // namespace

void checkFilterable(const cv::Mat& input) {
    const int depth = input.depth();
    if (depth != CV_8U && depth != CV_16U && depth != CV_16S && depth != CV_32F) {
        throw ToolError("is " + typeText(input) +
                        ": the tool filters 8-bit, 16-bit and float pictures; convert it to one");
    }
    if (depth == CV_32F && !allFinite(input)) {
        throw ToolError(
            "holds NaN or infinite values: the filter needs finite values; replace them first");
    }
}

PictureFilter::PictureFilter(FilterSettings settings) : settings_(std::move(settings)) {
    if (settings_.guideSource == GuideSource::file) {
        guideFile_ = loadGuideFile(settings_.guidePath, settings_.maxPixels);
    }
    if (!settings_.maskPath.empty()) {
        mask_ = loadMaskFile(settings_.maskPath, settings_.maxPixels);
    }
}

cv::Mat PictureFilter::guideFor(const cv::Mat& input) const {
    GuideSource source = settings_.guideSource;
    if (source == GuideSource::automatic) {
        source = canBeOwnGuide(input) ? GuideSource::self : GuideSource::gray;
    }
    if (source == GuideSource::file) {
        checkSameSize(guideFile_, input, "guide " + quotedName(settings_.guidePath));
        return guideFile_;
    }
    if (source == GuideSource::self) {
        if (!canBeOwnGuide(input)) {
            throw ToolError("is " + typeText(input) +
                            " and cannot guide itself: a guide must be 8-bit with 1 or 3 "
                            "channels; use --guide gray or --guide FILE");
        }
        return input;
    }
    if (input.depth() == CV_8U) {
        return grayChannel(input);
    }
    // A 16-bit or float gray channel is stretched over the 256 guide levels.
    cv::Mat floating;
    input.convertTo(floating, CV_32F);
    cv::Mat gray;
    cv::normalize(grayChannel(floating), gray, 0, 255, cv::NORM_MINMAX, CV_8U);
    return gray;
}

// The mask file, or with maskNonZero the pixels where no channel of the
// input is 0; empty when every pixel counts.
cv::Mat PictureFilter::maskFor(const cv::Mat& input) const {
    if (!settings_.maskNonZero) {
        if (!mask_.empty()) {
            checkSameSize(mask_, input, "mask " + quotedName(settings_.maskPath));
        }
        return mask_;
    }
    std::vector<cv::Mat> channels;
    cv::split(input, channels);
    cv::Mat mask = channels.front() != 0;
    for (std::size_t c = 1; c < channels.size(); ++c) {
        mask &= channels[c] != 0;
    }
    return mask;
}

cv::Mat PictureFilter::runFilter(const cv::Mat& working, const cv::Mat& guide,
                                 const cv::Mat& mask) {
    if (settings_.guideSource != GuideSource::file) {
        return velmane::guidedMedianFilter(working, guide, settings_.sigma, settings_.kind, mask,
                                           settings_.options);
    }
    if (!preparedGuide_) {
        preparedGuide_.emplace(velmane::prepareGuide(guide, settings_.sigma, settings_.kind));
    }
    return velmane::guidedMedianFilter(working, *preparedGuide_, mask, settings_.options);
}

Filtered PictureFilter::filter(const cv::Mat& input) {
    checkFilterable(input);
    const cv::Mat mask = maskFor(input);
    const cv::Mat guide = guideFor(input);
    const cv::Mat working = workingPicture(input, settings_.asFloat);

    const auto start = std::chrono::steady_clock::now();
    const cv::Mat filtered = runFilter(working, guide, mask);
    const double milliseconds = millisecondsSince(start);

    return {restoreDepth(filtered, input.depth()), milliseconds};
}

}  // namespace velmane_tool
