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
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

namespace velmane_tool {
namespace {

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

// A picture file opened for reading, with its size. Throws ToolError when
// path names nothing, a folder or a file that cannot be opened or holds no
// bytes; these are told apart so that the message says what to fix.
class PictureFile {
public:
    explicit PictureFile(const std::string& path) {
        // O_NONBLOCK: opening a pipe must not wait for a writer.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT) {
                throw ToolError("no such file");
            }
            throw ToolError(std::string("cannot be opened: ") + std::strerror(errno));
        }
        struct stat status {};
        if (fstat(fd_, &status) != 0) {
            const int error = errno;
            close(fd_);
            throw ToolError(std::string("cannot be read: ") + std::strerror(error));
        }
        const char* problem = S_ISDIR(status.st_mode) ? "is a folder, not a picture"
                              // Reading a pipe or a device could wait or run for ever.
                              : !S_ISREG(status.st_mode)
                                  ? "is not a regular file (a pipe, device or socket); give a "
                                    "picture file"
                              : status.st_size == 0 ? "is empty (0 bytes), not a picture"
                                                    : nullptr;
        if (problem != nullptr) {
            close(fd_);
            throw ToolError(problem);
        }
        size_ = static_cast<std::uint64_t>(status.st_size);
    }
    ~PictureFile() { close(fd_); }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    int descriptor() const { return fd_; }
    std::uint64_t size() const { return size_; }

    // The whole content, read once so that the bytes that are decoded are
    // read only after the header was checked.
    std::vector<uchar> content() const {
        std::vector<uchar> bytes(static_cast<std::size_t>(size_));
        // Fewer bytes where the file was shortened while being read.
        bytes.resize(readAt(fd_, 0, bytes.data(), bytes.size()));
        if (bytes.empty()) {
            throw ToolError("is empty (0 bytes), not a picture");
        }
        return bytes;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

std::string withThousands(std::uint64_t number) {
    std::string digits = std::to_string(number);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::uint64_t pixelsOf(std::uint64_t width, std::uint64_t height) {
    const bool tooLarge = height != 0 && width > UINT64_MAX / height;
    return tooLarge ? UINT64_MAX : width * height;
}

std::string tooManyPixels(std::uint64_t maxPixels) {
    return "more than --max-pixels " + withThousands(maxPixels) +
           "; raise --max-pixels (0: no limit) if the machine has the memory";
}

// Refuses what the header says before any decoding: more pixels than the
// limit (a tiled TIFF's decoder holds one tile besides the picture), or a
// TIFF of several pages.
void checkHeader(const PictureHeader& header, std::uint64_t maxPixels) {
    const std::string size = std::to_string(header.width) + "x" + std::to_string(header.height);
    const std::uint64_t pixels = pixelsOf(header.width, header.height);
    if (maxPixels != 0 && pixels > maxPixels) {
        throw ToolError("is a " + header.format + " picture of " + size + " pixels, " +
                        tooManyPixels(maxPixels));
    }
    const std::uint64_t tile = pixelsOf(header.tileWidth, header.tileHeight);
    if (maxPixels != 0 && tile > maxPixels - pixels) {
        throw ToolError(
            "is a " + header.format + " picture of " + size + " pixels in tiles of " +
            std::to_string(header.tileWidth) + "x" + std::to_string(header.tileHeight) +
            ", whose decoder holds the picture and one tile: " + tooManyPixels(maxPixels));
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
        throw ToolError("guide " + quotedName(path) + " is " + typeText(guide.type()) +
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
        throw ToolError("mask " + quotedName(path) + " is " + typeText(mask.type()) +
                        ": the mask must be an 8-bit gray picture (non-zero pixels count)");
    }
    return mask;
}

// The picture the library filters: an 8-bit input as it is, or in float
// precision divided by 255 with asFloat; a 16-bit one as it is (the library
// filters it as its values); any other depth as float values.
cv::Mat workingPicture(const cv::Mat& input, bool asFloat) {
    if ((input.depth() == CV_8U && !asFloat) || input.depth() == CV_16U) {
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

cv::Mat readPicture(const std::string& path, std::uint64_t maxPixels) {
    const PictureFile file(path);
    const PictureHeader header = readPictureHeader(FileBytes(file.descriptor(), file.size()));
    checkHeader(header, maxPixels);
    const std::vector<uchar> bytes = file.content();
    if (header.format == flowFormat) {
        return decodeFlow(bytes, header);
    }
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
    // The decoder reads the header again; a file that tells it another size
    // than the one checked (or that changed meanwhile) is not to be trusted.
    if (static_cast<std::uint64_t>(picture.cols) != header.width ||
        static_cast<std::uint64_t>(picture.rows) != header.height) {
        throw ToolError("is a damaged " + header.format + " file (its header says " +
                        std::to_string(header.width) + "x" + std::to_string(header.height) +
                        " pixels, its picture data " + sizeText(picture) + ")");
    }
    return picture;
}

void limitDecoders(std::uint64_t maxPixels, char** argv) {
    const std::string limit =
        std::to_string(maxPixels == 0 ? std::numeric_limits<std::size_t>::max() : maxPixels);
    bool set = true;
    for (const char* name : {"OPENCV_IO_MAX_IMAGE_PIXELS", "OPENCV_IO_MAX_IMAGE_WIDTH",
                             "OPENCV_IO_MAX_IMAGE_HEIGHT"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || limit != value) {
            set = false;
            setenv(name, limit.c_str(), 1);
        }
    }
    // The tool runs itself again once at most, even where something strips
    // the variables from its environment; without /proc, or then, the
    // header check alone holds the limit.
    const char* const again = "VELMANE_TOOL_LIMITS_SET";
    if (!set && std::getenv(again) == nullptr) {
        setenv(again, "1", 1);
        std::fflush(nullptr);
        execv("/proc/self/exe", argv);
    }
}

void checkFilterable(const cv::Mat& input) {
    const int depth = input.depth();
    if (depth != CV_8U && depth != CV_16U && depth != CV_16S && depth != CV_32F) {
        throw ToolError("is " + typeText(input.type()) +
                        ": the tool filters 8-bit, 16-bit and float pictures; convert it to one");
    }
    if (depth == CV_32F && !velmane::detail::allFinite(input)) {
        throw ToolError(
            "holds NaN or infinite values: the filter needs finite values; replace them first");
    }
}

std::filesystem::path guideInFolder(const std::string& folder, const std::string& input) {
    namespace fs = std::filesystem;
    const fs::path name = fs::path(input).filename();
    fs::path same = fs::path(folder) / name;
    std::error_code error;
    if (fs::exists(same, error)) {
        return same;
    }
    std::vector<fs::path> found;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().stem() == name.stem()) {
            found.push_back(entry->path());
        }
    }
    if (found.size() == 1) {
        return found.front();
    }
    if (found.empty()) {
        throw ToolError("has no guide in " + quotedName(folder) + ": give it one named " +
                        quotedName(name.string()) + ", or " + quotedName(name.stem().string()) +
                        " with another extension");
    }
    std::sort(found.begin(), found.end());
    throw ToolError("has " + std::to_string(found.size()) + " guides in " + quotedName(folder) +
                    " (" + quotedName(found[0].filename().string()) + ", " +
                    quotedName(found[1].filename().string()) + (found.size() > 2 ? ", ..." : "") +
                    "): keep one");
}

PictureFilter::PictureFilter(FilterSettings settings) : settings_(std::move(settings)) {
    if (settings_.guideSource == GuideSource::file) {
        guideFile_ = loadGuideFile(settings_.guidePath, settings_.maxPixels);
    }
    if (!settings_.maskPath.empty()) {
        mask_ = loadMaskFile(settings_.maskPath, settings_.maxPixels);
    }
}

cv::Mat PictureFilter::guideFor(const cv::Mat& input, const PairedGuide& paired) const {
    GuideSource source = settings_.guideSource;
    if (source == GuideSource::automatic) {
        source = canBeOwnGuide(input) ? GuideSource::self : GuideSource::gray;
    }
    if (source == GuideSource::file) {
        checkSameSize(guideFile_, input, "guide " + quotedName(settings_.guidePath));
        return guideFile_;
    }
    if (source == GuideSource::folder) {
        checkSameSize(paired.picture, input, "guide " + quotedName(paired.path));
        return paired.picture;
    }
    if (source == GuideSource::self) {
        if (!canBeOwnGuide(input)) {
            throw ToolError("is " + typeText(input.type()) +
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
        preparedGuide_.emplace(
            velmane::prepareGuide(guide, settings_.sigma, settings_.kind, settings_.options));
    }
    return velmane::guidedMedianFilter(working, *preparedGuide_, mask, settings_.options);
}

PairedGuide PictureFilter::pairedGuide(const std::string& input) const {
    if (settings_.guideSource != GuideSource::folder) {
        return {};
    }
    const std::string path = guideInFolder(settings_.guidePath, input).string();
    return {path, loadGuideFile(path, settings_.maxPixels)};
}

Filtered PictureFilter::filter(const cv::Mat& input, const PairedGuide& paired) {
    const cv::Mat mask = maskFor(input);
    const cv::Mat guide = guideFor(input, paired);
    const cv::Mat working = workingPicture(input, settings_.asFloat);

    const auto start = std::chrono::steady_clock::now();
    const cv::Mat filtered = runFilter(working, guide, mask);
    const double milliseconds = millisecondsSince(start);

    return {restoreDepth(filtered, input.depth()), milliseconds};
}

}  // namespace velmane_tool
