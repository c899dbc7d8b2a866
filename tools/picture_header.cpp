#include "picture_header.hpp"

#include "tool_error.hpp"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include <jerror.h>
#include <jpeglib.h>

namespace velmane_tool {
namespace {

// The header bytes of a file, read with bounds checks: a read past the end
// means the header is cut short.
class HeaderBytes {
public:
    HeaderBytes(const std::vector<uchar>& bytes, std::string format)
        : bytes_(bytes), format_(std::move(format)) {}

    const std::string& format() const { return format_; }
    std::size_t size() const { return bytes_.size(); }
    bool has(std::uint64_t offset, std::uint64_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    bool startsWith(std::string_view text, std::size_t offset = 0) const {
        return has(offset, text.size()) &&
               std::memcmp(bytes_.data() + offset, text.data(), text.size()) == 0;
    }
    unsigned byte(std::uint64_t offset) const {
        require(offset, 1);
        return bytes_[offset];
    }
    std::uint64_t bigEndian(std::uint64_t offset, int count) const {
        require(offset, count);
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 8) | bytes_[offset + i];
        }
        return value;
    }
    std::uint64_t littleEndian(std::uint64_t offset, int count) const {
        require(offset, count);
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | bytes_[offset + i];
        }
        return value;
    }
    [[noreturn]] void damaged(const std::string& what) const {
        throw ToolError("is a damaged " + format_ + " file (" + what + ")");
    }

private:
    void require(std::uint64_t offset, std::uint64_t count) const {
        if (!has(offset, count)) {
            throw ToolError("is a truncated " + format_ + " file (its header is cut short)");
        }
    }

    const std::vector<uchar>& bytes_;
    std::string format_;
};

PictureHeader sized(const HeaderBytes& bytes, std::uint64_t width, std::uint64_t height) {
    return {bytes.format(), width, height, 1};
}

PictureHeader pngHeader(const HeaderBytes& bytes) {
    const std::uint64_t height = bytes.bigEndian(20, 4);
    if (!bytes.startsWith("IHDR", 12)) {
        bytes.damaged("no IHDR chunk first");
    }
    return sized(bytes, bytes.bigEndian(16, 4), height);
}

// A TIFF's chain of image directories; the first gives the size, and every
// directory that is not a reduced-resolution copy (a thumbnail) is a page.
PictureHeader tiffHeader(const HeaderBytes& bytes) {
    const bool little = bytes.startsWith("II");
    const auto number = [&](std::uint64_t offset, int count) {
        return little ? bytes.littleEndian(offset, count) : bytes.bigEndian(offset, count);
    };
    const bool big = number(2, 2) == 43;
    const int offsetSize = big ? 8 : 4;
    const int countSize = big ? 8 : 2;
    const int entrySize = big ? 20 : 12;
    std::uint64_t directory = big ? number(8, 8) : number(4, 4);

    PictureHeader header{bytes.format(), 0, 0, 0};
    std::set<std::uint64_t> seen;
    // A damaged chain (a loop, an offset out of the file) ends the count.
    constexpr std::size_t directoryLimit = 65536;
    while (directory != 0 && seen.size() < directoryLimit && seen.insert(directory).second &&
           bytes.has(directory, countSize)) {
        const std::uint64_t entries = number(directory, countSize);
        if (entries > bytes.size() / entrySize ||
            !bytes.has(directory + countSize, entries * entrySize + offsetSize)) {
            break;
        }
        bool reduced = false;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint64_t entry = directory + countSize + i * entrySize;
            const std::uint64_t tag = number(entry, 2);
            const std::uint64_t type = number(entry + 2, 2);
            const std::uint64_t valueAt = entry + 4 + (big ? 8 : 4);
            const std::uint64_t value = type == 3    ? number(valueAt, 2)
                                        : type == 16 ? number(valueAt, 8)
                                                     : number(valueAt, 4);
            if (seen.size() == 1 && tag == 256) {
                header.width = value;
            } else if (seen.size() == 1 && tag == 257) {
                header.height = value;
            } else if (tag == 254) {
                reduced = (value & 1) != 0;
            }
        }
        header.pages += reduced ? 0 : 1;
        directory = number(directory + countSize + entries * entrySize, offsetSize);
    }
    if (seen.empty() || header.width == 0 || header.height == 0) {
        bytes.damaged("no picture size in its first directory");
    }
    header.pages = std::max<std::uint64_t>(header.pages, 1);
    return header;
}

PictureHeader webpHeader(const HeaderBytes& bytes) {
    if (bytes.startsWith("VP8 ", 12)) {
        return sized(bytes, bytes.littleEndian(26, 2) & 0x3FFF, bytes.littleEndian(28, 2) & 0x3FFF);
    }
    if (bytes.startsWith("VP8L", 12)) {
        const std::uint64_t bits = bytes.littleEndian(21, 4);
        return sized(bytes, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (bytes.startsWith("VP8X", 12)) {
        return sized(bytes, bytes.littleEndian(24, 3) + 1, bytes.littleEndian(27, 3) + 1);
    }
    bytes.damaged("an unknown first chunk");
}

std::uint64_t magnitude(std::uint64_t value, int bits) {
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return (value & sign) != 0 ? (std::uint64_t{1} << bits) - value : value;
}

PictureHeader bmpHeader(const HeaderBytes& bytes) {
    if (bytes.littleEndian(14, 4) == 12) {
        return sized(bytes, bytes.littleEndian(18, 2), bytes.littleEndian(20, 2));
    }
    // Height (and, in damaged files, width) is signed: a negative height
    // stores the rows top down.
    return sized(bytes, magnitude(bytes.littleEndian(18, 4), 32),
                 magnitude(bytes.littleEndian(22, 4), 32));
}

PictureHeader sunRasterHeader(const HeaderBytes& bytes) {
    return sized(bytes, bytes.bigEndian(4, 4), bytes.bigEndian(8, 4));
}

// The words of a text header (PNM, PAM, PFM, Radiance HDR), '#' comments
// skipped; a number too large for the tool counts as the largest number.
class HeaderWords {
public:
    HeaderWords(const HeaderBytes& bytes, std::size_t start) : bytes_(bytes), at_(start) {}

    std::string next() {
        skipSpaceAndComments();
        std::string word;
        while (bytes_.has(at_, 1) && !isSpace(bytes_.byte(at_)) && word.size() < 64) {
            word += static_cast<char>(bytes_.byte(at_++));
        }
        if (word.empty()) {
            bytes_.byte(at_);  // reports the cut
        }
        return word;
    }
    std::uint64_t number() {
        const std::string word = next();
        if (word.find_first_not_of("0123456789") != std::string::npos) {
            // The word is the file's bytes: escaped, it cannot split the line.
            const std::string shown = quotedName(word);
            bytes_.damaged((shown.front() == '"' ? shown : "\"" + shown + "\"") +
                           " where a number belongs");
        }
        return word.size() > 18 ? UINT64_MAX : std::strtoull(word.c_str(), nullptr, 10);
    }
    // Moves past the next empty line; the Radiance header ends with one.
    void skipPastEmptyLine() {
        while (!(bytes_.byte(at_) == '\n' && bytes_.byte(at_ + 1) == '\n')) {
            ++at_;
        }
        at_ += 2;
    }

private:
    static bool isSpace(unsigned c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    void skipSpaceAndComments() {
        while (bytes_.has(at_, 1) && (isSpace(bytes_.byte(at_)) || bytes_.byte(at_) == '#')) {
            if (bytes_.byte(at_) == '#') {
                while (bytes_.has(at_, 1) && bytes_.byte(at_) != '\n') {
                    ++at_;
                }
            } else {
                ++at_;
            }
        }
    }

    const HeaderBytes& bytes_;
    std::size_t at_;
};

PictureHeader netpbmHeader(const HeaderBytes& bytes) {
    HeaderWords words(bytes, 2);
    const std::uint64_t width = words.number();
    return sized(bytes, width, words.number());
}

PictureHeader pamHeader(const HeaderBytes& bytes) {
    HeaderWords words(bytes, 2);
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    for (std::string word = words.next(); word != "ENDHDR"; word = words.next()) {
        if (word == "WIDTH") {
            width = words.number();
        } else if (word == "HEIGHT") {
            height = words.number();
        }
    }
    return sized(bytes, width, height);
}

// The resolution line after the header: "-Y rows +X columns" or another
// order of the two axes.
PictureHeader radianceHeader(const HeaderBytes& bytes) {
    HeaderWords words(bytes, 0);
    words.skipPastEmptyLine();
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    for (int axis = 0; axis < 2; ++axis) {
        const std::string name = words.next();
        const std::uint64_t value = words.number();
        if (name == "-Y" || name == "+Y") {
            height = value;
        } else if (name == "-X" || name == "+X") {
            width = value;
        } else {
            bytes.damaged("no resolution line");
        }
    }
    return sized(bytes, width, height);
}

// JPEG 2000: the image header box inside the JP2 header box, or the SIZ
// marker of a bare codestream.
PictureHeader jpeg2000Header(const HeaderBytes& bytes) {
    if (bytes.startsWith("\xFF\x4F\xFF\x51")) {
        const std::uint64_t right = bytes.bigEndian(8, 4);
        const std::uint64_t bottom = bytes.bigEndian(12, 4);
        const std::uint64_t left = bytes.bigEndian(16, 4);
        const std::uint64_t top = bytes.bigEndian(20, 4);
        if (left >= right || top >= bottom) {
            bytes.damaged("an empty image area");
        }
        return sized(bytes, right - left, bottom - top);
    }
    std::uint64_t box = 0;
    std::uint64_t end = bytes.size();
    while (bytes.has(box, 8)) {
        std::uint64_t length = bytes.bigEndian(box, 4);
        std::uint64_t header = 8;
        if (length == 1) {
            length = bytes.bigEndian(box + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = end - box;
        }
        if (length < header || length > end - box) {
            bytes.damaged("a box longer than the file");
        }
        if (bytes.startsWith("jp2h", box + 4)) {
            box += header;  // into the superbox
            end = box + length - header;
            continue;
        }
        if (bytes.startsWith("ihdr", box + 4)) {
            return sized(bytes, bytes.bigEndian(box + header + 4, 4),
                         bytes.bigEndian(box + header, 4));
        }
        box += length;
    }
    bytes.damaged("no image header box");
}

// ---- JPEG through libjpeg, which reports damage by errors and warnings.

struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf failed{};
    std::string firstDamage;  // the first warning about damaged data
};

// Warnings that say the picture data is damaged; libjpeg goes on and fills
// what it could not decode. Other warnings (an unknown JFIF revision, an
// odd colour transform code) concern metadata and are let pass.
bool isDataDamage(int code) {
    switch (code) {
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
            return true;
        default:
            return false;
    }
}

std::string jpegMessage(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    return text;
}

extern "C" void jpegFailed(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (errors->firstDamage.empty()) {
        errors->firstDamage = jpegMessage(info);
    }
    std::longjmp(errors->failed, 1);
}

extern "C" void jpegMessageEmitted(j_common_ptr info, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (level < 0 && isDataDamage(info->err->msg_code) && errors->firstDamage.empty()) {
        errors->firstDamage = jpegMessage(info);
    }
}

// A libjpeg decompressor on the bytes. libjpeg leaves a failing call by
// longjmp, so the functions that use it keep no C++ objects with
// destructors between setjmp and the calls.
class JpegReader {
public:
    explicit JpegReader(const std::vector<uchar>& bytes) : bytes_(bytes) {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = jpegFailed;
        errors_.manager.emit_message = jpegMessageEmitted;
        jpeg_create_decompress(&info_);
    }
    ~JpegReader() { jpeg_destroy_decompress(&info_); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Reads the header; false when libjpeg failed.
    bool readHeader() {
        if (setjmp(errors_.failed) != 0) {
            return false;
        }
        jpeg_mem_src(&info_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
        jpeg_read_header(&info_, TRUE);
        return true;
    }

    // Decodes every scan at an eighth of the size, which still decodes all
    // the compressed data, into one reused row; false when libjpeg failed.
    bool decodeAll(std::vector<JSAMPLE>& row) {
        if (setjmp(errors_.failed) != 0) {
            return false;
        }
        info_.scale_num = 1;
        info_.scale_denom = 8;
        info_.dct_method = JDCT_IFAST;
        info_.do_fancy_upsampling = FALSE;
        info_.do_block_smoothing = FALSE;
        jpeg_start_decompress(&info_);
        row.resize(static_cast<std::size_t>(info_.output_width) * info_.output_components);
        JSAMPROW rows[1] = {row.data()};
        while (info_.output_scanline < info_.output_height) {
            jpeg_read_scanlines(&info_, rows, 1);
        }
        jpeg_finish_decompress(&info_);
        return true;
    }

    const jpeg_decompress_struct& info() const { return info_; }
    const std::string& damage() const { return errors_.firstDamage; }

private:
    const std::vector<uchar>& bytes_;
    jpeg_decompress_struct info_{};
    JpegErrors errors_;
};

[[noreturn]] void damagedJpeg(const std::string& message) {
    throw ToolError("is a damaged JPEG file (libjpeg: " + message + ")");
}

PictureHeader jpegHeader(const HeaderBytes& bytes, const std::vector<uchar>& data) {
    JpegReader reader(data);
    if (!reader.readHeader()) {
        damagedJpeg(reader.damage());
    }
    return sized(bytes, reader.info().image_width, reader.info().image_height);
}

}  // namespace

PictureHeader readPictureHeader(const std::vector<uchar>& data) {
    const auto is = [&](std::string_view signature, std::size_t offset = 0) {
        return HeaderBytes(data, "").startsWith(signature, offset);
    };
    using namespace std::string_view_literals;
    if (is("\x89PNG\r\n\x1A\n")) {
        return pngHeader(HeaderBytes(data, "PNG"));
    }
    if (is("\xFF\xD8\xFF")) {
        return jpegHeader(HeaderBytes(data, "JPEG"), data);
    }
    if (is("II*\0"sv) || is("MM\0*"sv) || is("II+\0"sv) || is("MM\0+"sv)) {
        return tiffHeader(HeaderBytes(data, "TIFF"));
    }
    if (is("RIFF") && is("WEBP", 8)) {
        return webpHeader(HeaderBytes(data, "WebP"));
    }
    if (is("BM")) {
        return bmpHeader(HeaderBytes(data, "BMP"));
    }
    if (is("\x59\xA6\x6A\x95")) {
        return sunRasterHeader(HeaderBytes(data, "Sun raster"));
    }
    if (is("#?RADIANCE") || is("#?RGBE")) {
        return radianceHeader(HeaderBytes(data, "Radiance HDR"));
    }
    if (is("\0\0\0\x0CjP  \r\n\x87\n"sv) || is("\xFF\x4F\xFF\x51")) {
        return jpeg2000Header(HeaderBytes(data, "JPEG 2000"));
    }
    // The Netpbm family: "P" and a letter or digit, then white space.
    const bool netpbm = data.size() > 2 && data[0] == 'P' && std::isspace(data[2]) != 0;
    if (netpbm && data[1] == '7') {
        return pamHeader(HeaderBytes(data, "PAM"));
    }
    if (netpbm && (data[1] == 'F' || data[1] == 'f')) {
        return netpbmHeader(HeaderBytes(data, "PFM"));
    }
    if (netpbm && data[1] >= '1' && data[1] <= '6') {
        return netpbmHeader(HeaderBytes(data, "PNM"));
    }
    throw ToolError(std::string("not a picture in a format the tool reads (") + readableFormats +
                    ")");
}

void checkJpegData(const std::vector<uchar>& bytes) {
    JpegReader reader(bytes);
    std::vector<JSAMPLE> row;
    if (!reader.readHeader() || !reader.decodeAll(row) || !reader.damage().empty()) {
        damagedJpeg(reader.damage());
    }
}

}  // namespace velmane_tool
