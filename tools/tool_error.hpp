// The error type of the command-line tool, and file names, option values
// and picture types as its messages show them.
#ifndef VELMANE_TOOL_ERROR_HPP
#define VELMANE_TOOL_ERROR_HPP

#include <opencv2/core.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace velmane_tool {

// A failure that the user can fix. Its message is one line that says what was
// wrong and, where it is not obvious, what to do; the caller prefixes it with
// the file it concerns.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace quoting {

// The length of the valid UTF-8 sequence of more than one byte at text[i],
// or 0 when there is none.
inline std::size_t utf8SequenceAt(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = i + 1; k < i + length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates, code points above U+10FFFF, and the C1
    // control characters U+0080 to U+009F, which some terminals obey.
    const unsigned char second = byte(i + 1);
    if ((lead == 0xC2 && second < 0xA0) || (lead == 0xE0 && second < 0xA0) ||
        (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

}  // namespace quoting

namespace quoting {

// Whether the code point of the UTF-8 sequence at text[i] (of length bytes)
// changes how a terminal shows the text around it: the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// which can make a line read backwards, and the line and paragraph
// separators U+2028 and U+2029, which some terminals and viewers break a
// line at.
inline bool isDeceptiveCodePoint(const std::string& text, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 2) {
        return byte(0) == 0xD8 && byte(1) == 0x9C;
    }
    if (length != 3 || byte(0) != 0xE2) {
        return false;
    }
    const unsigned second = byte(1);
    const unsigned third = byte(2);
    return (second == 0x80 &&
            (third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE))) ||
           (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// The code point of a valid UTF-8 sequence.
inline unsigned codePoint(const std::string& text, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned value = byte(0) & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        value = (value << 6) | (byte(k) & 0x3F);
    }
    return value;
}

// The text with C escapes for what could split a line or pass for other
// text: \n, \t, \xHH for other control bytes and bytes that are no UTF-8,
// \uHHHH for the deceptive code points; with quoteMarks also \" and \\.
inline std::string escaped(const std::string& text, bool quoteMarks) {
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c >= 0x80 ? utf8SequenceAt(text, i) : 0;
        if (length > 0) {
            if (isDeceptiveCodePoint(text, i, length)) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", codePoint(text, i, length));
                result += escape;
            } else {
                result.append(text, i, length);
            }
            i += length;
            continue;
        }
        if (c == '\n') {
            result += "\\n";
        } else if (c == '\t') {
            result += "\\t";
        } else if (quoteMarks && (c == '"' || c == '\\')) {
            result += '\\';
            result += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            result += escape;
        } else {
            result += static_cast<char>(c);
        }
        ++i;
    }
    return result;
}

}  // namespace quoting

// A file name or an option's value as messages show it: as it is when it
// is plain printable text, else in double quotes with C escapes (\n, \t,
// \", \\, \xHH for other control bytes and bytes that are no UTF-8, \uHHHH
// for bidirectional controls and line separators), so that it can neither
// split a report line nor pass for other text.
inline std::string quotedName(const std::string& name) {
    const bool plain = !name.empty() && quoting::escaped(name, true) == name;
    return plain ? name : "\"" + quoting::escaped(name, true) + "\"";
}

// A message that may hold values it did not quote (CLI11's own messages
// echo what they were given) with the same escapes but for \" and \\, so
// that it stays one line of plain text; a message built with quotedName
// passes unchanged.
inline std::string safeText(const std::string& message) {
    return quoting::escaped(message, false);
}

// A picture's type as messages show it: "8-bit, 3 channels", "16-bit, 1
// channel", "float, 3 channels".
inline std::string typeText(int type) {
    const int depth = CV_MAT_DEPTH(type);
    const int channels = CV_MAT_CN(type);
    const char* const names[] = {"8-bit",          "signed 8-bit", "16-bit", "signed 16-bit",
                                 "32-bit integer", "float",        "double", "half float"};
    const std::string depthName = depth >= 0 && depth < 8 ? names[depth] : cv::depthToString(depth);
    return depthName + ", " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_ERROR_HPP
