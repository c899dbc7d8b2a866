#include "picture_header.hpp"

#include "tool_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

namespace velmane_tool {
namespace {

// The header bytes of a file, read with bounds checks: a read past the end
// means the header is cut short.
class HeaderBytes {
public:
    HeaderBytes(const FileBytes& bytes, std::string format)
        : bytes_(bytes), format_(std::move(format)) {}

    const std::string& format() const { return format_; }
    std::uint64_t size() const { return bytes_.size(); }
    bool has(std::uint64_t offset, std::uint64_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    bool startsWith(std::string_view text, std::uint64_t offset = 0) const {
        if (!has(offset, text.size())) {
            return false;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (bytes_.at(offset + i) != static_cast<uchar>(text[i])) {
                return false;
            }
        }
        return true;
    }
    unsigned byte(std::uint64_t offset) const {
        require(offset, 1);
        return bytes_.at(offset);
    }
    std::uint64_t bigEndian(std::uint64_t offset, int count) const {
        require(offset, count);
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 8) | bytes_.at(offset + i);
        }
        return value;
    }
    std::uint64_t littleEndian(std::uint64_t offset, int count) const {
        require(offset, count);
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | bytes_.at(offset + i);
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

    const FileBytes& bytes_;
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

// The bytes of one value of each TIFF field type that can hold a size or
// a flag (BYTE, SHORT, LONG, SBYTE, SSHORT, SLONG, IFD, LONG8, SLONG8,
// IFD8); 0 for the other types.
int tiffTypeSize(std::uint64_t type) {
    switch (type) {
        case 1:
        case 6:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 13:
            return 4;
        case 16:
        case 17:
        case 18:
            return 8;
        default:
            return 0;
    }
}

bool isSignedTiffType(std::uint64_t type) {
    return type == 6 || type == 8 || type == 9 || type == 17;
}

// The tags the tool reads: the picture's size, its tiles' size and the
// flags that mark a thumbnail.
constexpr std::uint64_t tiffImageWidth = 256;
constexpr std::uint64_t tiffImageLength = 257;
constexpr std::uint64_t tiffTileWidth = 322;
constexpr std::uint64_t tiffTileLength = 323;
constexpr std::uint64_t tiffNewSubfileType = 254;

// The TIFF fields of one directory that the tool reads, each as libtiff
// reads it: the first entry of a tag counts (libtiff ignores a repeated
// one), a value that does not fit in its entry is read where the entry
// points, and a size must be one unsigned value below 2^32.
class TiffDirectory {
public:
    TiffDirectory(const HeaderBytes& bytes, bool little, bool big)
        : bytes_(bytes), little_(little), big_(big) {}

    std::uint64_t number(std::uint64_t offset, int count) const {
        return little_ ? bytes_.littleEndian(offset, count) : bytes_.bigEndian(offset, count);
    }

    // Reads the entry at offset when its tag is one the tool reads and has
    // not been seen in this directory.
    void readEntry(std::uint64_t entry) {
        const std::uint64_t tag = number(entry, 2);
        const auto slot = std::find(tags.begin(), tags.end(), tag);
        if (slot == tags.end() || seen_[slot - tags.begin()]) {
            return;
        }
        seen_[slot - tags.begin()] = true;
        values_[slot - tags.begin()] = value(entry, tag);
    }

    std::uint64_t operator[](std::uint64_t tag) const {
        return values_[std::find(tags.begin(), tags.end(), tag) - tags.begin()];
    }

    static constexpr std::array<std::uint64_t, 5> tags = {
        tiffImageWidth, tiffImageLength, tiffTileWidth, tiffTileLength, tiffNewSubfileType};

private:
    std::uint64_t value(std::uint64_t entry, std::uint64_t tag) const {
        const std::uint64_t type = number(entry + 2, 2);
        const std::uint64_t count = number(entry + 4, big_ ? 8 : 4);
        const int size = tiffTypeSize(type);
        const std::string field = "field " + std::to_string(tag);
        if (size == 0) {
            bytes_.damaged(field + " of type " + std::to_string(type));
        }
        if (count != 1) {
            bytes_.damaged(field + " with " + std::to_string(count) + " values");
        }
        const int fieldSize = big_ ? 8 : 4;
        const std::uint64_t fieldAt = entry + 4 + fieldSize;
        const std::uint64_t at = size <= fieldSize ? fieldAt : number(fieldAt, fieldSize);
        const std::uint64_t raw = number(at, size);
        const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
        if ((isSignedTiffType(type) && (raw & sign) != 0) || raw > UINT32_MAX) {
            bytes_.damaged(field + " out of range");
        }
        return raw;
    }

    const HeaderBytes& bytes_;
    bool little_;
    bool big_;
    std::array<bool, tags.size()> seen_{};
    std::array<std::uint64_t, tags.size()> values_{};
};

// A TIFF's chain of image directories; the first gives the size, and every
// directory that is not a reduced-resolution copy (a thumbnail) is a page.
PictureHeader tiffHeader(const HeaderBytes& bytes) {
    const bool little = bytes.startsWith("II");
    const bool big = (little ? bytes.littleEndian(2, 2) : bytes.bigEndian(2, 2)) == 43;
    const TiffDirectory reader(bytes, little, big);
    const int offsetSize = big ? 8 : 4;
    const int countSize = big ? 8 : 2;
    const int entrySize = big ? 20 : 12;
    std::uint64_t directory = big ? reader.number(8, 8) : reader.number(4, 4);

    PictureHeader header{bytes.format(), 0, 0, 0};
    std::set<std::uint64_t> seen;
    // A damaged chain (a loop, an offset out of the file) ends the count.
    constexpr std::size_t directoryLimit = 65536;
    while (directory != 0 && seen.size() < directoryLimit && seen.insert(directory).second &&
           bytes.has(directory, countSize)) {
        const std::uint64_t entries = reader.number(directory, countSize);
        if (entries > bytes.size() / entrySize ||
            !bytes.has(directory + countSize, entries * entrySize + offsetSize)) {
            break;
        }
        TiffDirectory fields(bytes, little, big);
        for (std::uint64_t i = 0; i < entries; ++i) {
            fields.readEntry(directory + countSize + i * entrySize);
        }
        if (seen.size() == 1) {
            header.width = fields[tiffImageWidth];
            header.height = fields[tiffImageLength];
            header.tileWidth = fields[tiffTileWidth];
            header.tileHeight = fields[tiffTileLength];
        }
        header.pages += (fields[tiffNewSubfileType] & 1) != 0 ? 0 : 1;
        directory = reader.number(directory + countSize + entries * entrySize, offsetSize);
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
    HeaderWords(const HeaderBytes& bytes, std::uint64_t start)
        : bytes_(bytes), at_(start), end_(start + longestHeader) {}

    std::string next() {
        skipSpaceAndComments();
        std::string word;
        while (bytes_.has(at_, 1) && !isSpace(look(at_)) && word.size() < 64) {
            word += static_cast<char>(look(at_++));
        }
        if (word.empty()) {
            look(at_);  // reports the cut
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
        while (!(look(at_) == '\n' && look(at_ + 1) == '\n')) {
            ++at_;
        }
        at_ += 2;
    }

private:
    // A text header is a few lines; one that runs on for megabytes (a file
    // of gigabytes of spaces or of one comment) is damage, found without
    // reading the whole file.
    static constexpr std::uint64_t longestHeader = std::uint64_t{1} << 24;

    unsigned look(std::uint64_t offset) const {
        if (offset >= end_) {
            bytes_.damaged("a header longer than 16 MiB");
        }
        return bytes_.byte(offset);
    }
    static bool isSpace(unsigned c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    // A comment ends at the end of its line, '\r' or '\n' as OpenCV's
    // decoders end it.
    void skipSpaceAndComments() {
        while (bytes_.has(at_, 1) && (isSpace(look(at_)) || look(at_) == '#')) {
            if (look(at_) == '#') {
                while (bytes_.has(at_, 1) && look(at_) != '\n' && look(at_) != '\r') {
                    ++at_;
                }
            } else {
                ++at_;
            }
        }
    }

    const HeaderBytes& bytes_;
    std::uint64_t at_;
    std::uint64_t end_;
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

// Middlebury flow: the tag "PIEH", then width and height as little-endian
// 32-bit integers, which must be above 0.
PictureHeader flowHeader(const HeaderBytes& bytes) {
    const std::uint64_t width = bytes.littleEndian(4, 4);
    const std::uint64_t height = bytes.littleEndian(8, 4);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
        bytes.damaged("a size of " + std::to_string(static_cast<std::int32_t>(width)) + "x" +
                      std::to_string(static_cast<std::int32_t>(height)));
    }
    return sized(bytes, width, height);
}

// ---- JPEG through libjpeg, which reports damage by errors and warnings.

// The most scans the tool reads in one progressive JPEG. An encoder needs
// about ten; each scan costs a pass over the whole picture's coefficients,
// so a small file of thousands of scans would cost minutes to read. The
// bound is the one libjpeg-turbo's own tools recommend.
constexpr int jpegScanLimit = 500;

struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf failed{};
    std::string firstDamage;  // what ended the reading: an error or damage
};

// Warnings that say the picture data is damaged; libjpeg would go on and
// fill what it could not decode. A scan that repeats or contradicts the
// ones before it (a bogus progression) is damage too: it is how a small
// file makes libjpeg decode the picture thousands of times. Other warnings
// (an unknown JFIF revision, an odd colour transform code) concern metadata
// and are let pass.
bool isDataDamage(int code) {
    switch (code) {
        case JWRN_BOGUS_PROGRESSION:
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

// Keeps the first reason the reading ended, for the message.
void noteStop(j_common_ptr info, const std::string& why) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (errors->firstDamage.empty()) {
        errors->firstDamage = why;
    }
}

// Leaves libjpeg by the reader's setjmp; called where no C++ object with a
// destructor lives, since longjmp would skip it.
[[noreturn]] void stopReading(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->failed, 1);
}

extern "C" void jpegFailed(j_common_ptr info) {
    noteStop(info, jpegMessage(info));
    stopReading(info);
}

// Damage ends the reading at once, as an error would: the rest of a
// damaged file is not worth decoding.
extern "C" void jpegMessageEmitted(j_common_ptr info, int level) {
    if (level < 0 && isDataDamage(info->err->msg_code)) {
        noteStop(info, jpegMessage(info));
        stopReading(info);
    }
}

extern "C" void jpegProgress(j_common_ptr info) {
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > jpegScanLimit) {
        noteStop(info, "more than " + std::to_string(jpegScanLimit) +
                           " scans, far more than a progressive JPEG needs");
        stopReading(info);
    }
}

// A libjpeg source that reads a file's bytes in blocks as libjpeg asks for
// them, so that the header is read without reading the picture data.
struct FileSource {
    jpeg_source_mgr manager{};
    const FileBytes* bytes = nullptr;
    std::uint64_t next = 0;  // the offset of the next block
    std::array<JOCTET, 4096> buffer{};
};

extern "C" void fileSourceStart(j_decompress_ptr) {}

// At the end of the file libjpeg gets an end-of-image marker, as
// jpeg_mem_src gives it; it then reports the file cut short.
extern "C" boolean fileSourceFill(j_decompress_ptr info) {
    auto* source = reinterpret_cast<FileSource*>(info->src);
    std::size_t count = 0;
    while (count < source->buffer.size() && source->next < source->bytes->size()) {
        source->buffer[count++] = source->bytes->at(source->next++);
    }
    if (count == 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        count = 2;
    }
    source->manager.next_input_byte = source->buffer.data();
    source->manager.bytes_in_buffer = count;
    return TRUE;
}

extern "C" void fileSourceSkip(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<FileSource*>(info->src);
    while (count > static_cast<long>(source->manager.bytes_in_buffer)) {
        count -= static_cast<long>(source->manager.bytes_in_buffer);
        fileSourceFill(info);
    }
    if (count > 0) {
        source->manager.next_input_byte += count;
        source->manager.bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

extern "C" void fileSourceEnd(j_decompress_ptr) {}

// A libjpeg decompressor on a file's bytes or a buffer. libjpeg leaves a
// failing call by longjmp, so the functions that use it keep no C++
// objects with destructors between setjmp and the calls.
class JpegReader {
public:
    JpegReader() {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = jpegFailed;
        errors_.manager.emit_message = jpegMessageEmitted;
        jpeg_create_decompress(&info_);
        // After jpeg_create_decompress, which clears everything but err.
        progress_.progress_monitor = jpegProgress;
        info_.progress = &progress_;
    }
    ~JpegReader() { jpeg_destroy_decompress(&info_); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    void readFrom(const FileBytes& bytes) {
        source_.bytes = &bytes;
        source_.manager.init_source = fileSourceStart;
        source_.manager.fill_input_buffer = fileSourceFill;
        source_.manager.skip_input_data = fileSourceSkip;
        source_.manager.resync_to_restart = jpeg_resync_to_restart;
        source_.manager.term_source = fileSourceEnd;
        info_.src = &source_.manager;
    }
    void readFrom(const std::vector<uchar>& bytes) {
        jpeg_mem_src(&info_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    }

    // Reads the header; false when libjpeg failed.
    bool readHeader() {
        if (setjmp(errors_.failed) != 0) {
            return false;
        }
        jpeg_read_header(&info_, TRUE);
        return true;
    }

    // Decodes every scan at an eighth of the size, which still decodes all
    // the compressed data, into one reused row; false when libjpeg failed
    // or found damage.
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
    jpeg_decompress_struct info_{};
    JpegErrors errors_;
    jpeg_progress_mgr progress_{};
    FileSource source_;
};

[[noreturn]] void damagedJpeg(const std::string& message) {
    throw ToolError("is a damaged JPEG file (libjpeg: " + message + ")");
}

PictureHeader jpegHeader(const HeaderBytes& header, const FileBytes& bytes) {
    JpegReader reader;
    reader.readFrom(bytes);
    if (!reader.readHeader()) {
        damagedJpeg(reader.damage());
    }
    return sized(header, reader.info().image_width, reader.info().image_height);
}

}  // namespace

std::size_t readAt(int fd, std::uint64_t offset, uchar* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t read =
            pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            throw ToolError(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (read == 0) {
            break;
        }
        done += static_cast<std::size_t>(read);
    }
    return done;
}

uchar FileBytes::at(std::uint64_t offset) const {
    const std::uint64_t index = offset / blockSize;
    if (last_ >= blocks_.size() || blocks_[last_].first != index) {
        const auto found = std::find_if(blocks_.begin(), blocks_.end(),
                                        [&](const auto& kept) { return kept.first == index; });
        last_ = static_cast<std::size_t>(found - blocks_.begin());
        if (found == blocks_.end()) {
            last_ = readBlock(index);
        }
    }
    const std::vector<uchar>& bytes = blocks_[last_].second;
    const std::uint64_t within = offset % blockSize;
    if (within >= bytes.size()) {
        throw ToolError("changed while being read (it is shorter than its size said)");
    }
    return bytes[within];
}

// Reads the block into the kept blocks, in place of the oldest once
// keptBlocks are kept; returns its place.
std::size_t FileBytes::readBlock(std::uint64_t index) const {
    std::vector<uchar> bytes(blockSize);
    bytes.resize(readAt(fd_, index * blockSize, bytes.data(), bytes.size()));
    if (blocks_.size() < keptBlocks) {
        blocks_.emplace_back(index, std::move(bytes));
        return blocks_.size() - 1;
    }
    const std::size_t place = oldest_;
    oldest_ = (oldest_ + 1) % keptBlocks;
    blocks_[place] = {index, std::move(bytes)};
    return place;
}

PictureHeader readPictureHeader(const FileBytes& data) {
    const HeaderBytes probe(data, "");
    const auto is = [&](std::string_view signature, std::size_t offset = 0) {
        return probe.startsWith(signature, offset);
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
    if (is("PIEH")) {
        return flowHeader(HeaderBytes(data, flowFormat));
    }
    if (is("\0\0\0\x0CjP  \r\n\x87\n"sv) || is("\xFF\x4F\xFF\x51")) {
        return jpeg2000Header(HeaderBytes(data, "JPEG 2000"));
    }
    // The Netpbm family: "P" and a letter or digit, then white space.
    const bool netpbm = data.size() > 2 && data.at(0) == 'P' && std::isspace(data.at(2)) != 0;
    const uchar kind = data.size() > 1 ? data.at(1) : 0;
    if (netpbm && kind == '7') {
        return pamHeader(HeaderBytes(data, "PAM"));
    }
    if (netpbm && (kind == 'F' || kind == 'f')) {
        return netpbmHeader(HeaderBytes(data, "PFM"));
    }
    if (netpbm && kind >= '1' && kind <= '6') {
        return netpbmHeader(HeaderBytes(data, "PNM"));
    }
    throw ToolError(std::string("not a picture in a format the tool reads (") + readableFormats +
                    ")");
}

namespace {

constexpr std::size_t flowHeaderSize = 12;

// A float from four little-endian bytes, whatever the machine's own order.
float littleEndianFloat(const uchar* bytes) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void appendLittleEndian(std::vector<uchar>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uchar>(value >> (8 * i)));
    }
}

}  // namespace

cv::Mat decodeFlow(const std::vector<uchar>& bytes, const PictureHeader& header) {
    // Each side is below 2^31, so the pixel count is below 2^62 and the
    // byte count below 2^65: counted in saturation, no file holds that many.
    const std::uint64_t pixels = header.width * header.height;
    const std::uint64_t most = (UINT64_MAX - flowHeaderSize) / 8;
    const std::uint64_t expected = pixels > most ? UINT64_MAX : flowHeaderSize + pixels * 8;
    if (bytes.size() != expected) {
        throw ToolError(std::string(bytes.size() < expected ? "is a truncated " : "is a damaged ") +
                        flowFormat + " file (" + std::to_string(bytes.size()) +
                        " bytes where its header of " + std::to_string(header.width) + "x" +
                        std::to_string(header.height) + " pixels needs " +
                        std::to_string(expected) + ")");
    }
    cv::Mat flow(static_cast<int>(header.height), static_cast<int>(header.width), CV_32FC2);
    const uchar* next = bytes.data() + flowHeaderSize;
    for (int row = 0; row < flow.rows; ++row) {
        auto* values = flow.ptr<float>(row);
        for (int i = 0; i < 2 * flow.cols; ++i, next += 4) {
            values[i] = littleEndianFloat(next);
        }
    }
    return flow;
}

std::vector<uchar> encodeFlow(const cv::Mat& flow) {
    CV_Assert(flow.type() == CV_32FC2);
    std::vector<uchar> bytes = {'P', 'I', 'E', 'H'};
    bytes.reserve(flowHeaderSize + flow.total() * 8);
    appendLittleEndian(bytes, static_cast<std::uint32_t>(flow.cols));
    appendLittleEndian(bytes, static_cast<std::uint32_t>(flow.rows));
    for (int row = 0; row < flow.rows; ++row) {
        const auto* values = flow.ptr<float>(row);
        for (int i = 0; i < 2 * flow.cols; ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &values[i], sizeof bits);
            appendLittleEndian(bytes, bits);
        }
    }
    return bytes;
}

void checkJpegData(const std::vector<uchar>& bytes) {
    JpegReader reader;
    reader.readFrom(bytes);
    std::vector<JSAMPLE> row;
    if (!reader.readHeader() || !reader.decodeAll(row) || !reader.damage().empty()) {
        damagedJpeg(reader.damage());
    }
}

}  // namespace velmane_tool
