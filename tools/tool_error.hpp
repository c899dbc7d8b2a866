// The error type of the command-line tool, and file names as its messages
// show them.
#ifndef VELMANE_TOOL_ERROR_HPP
#define VELMANE_TOOL_ERROR_HPP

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

// A file name as messages show it: as it is when it is plain printable text,
// else in double quotes with C escapes (\n, \t, \", \\, \xHH for other
// control bytes and bytes that are no UTF-8), so that a name can neither
// split a report line nor pass for other text.
inline std::string quotedName(const std::string& name) {
    bool plain = !name.empty();
    for (std::size_t i = 0; i < name.size() && plain;) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            const std::size_t length = quoting::utf8SequenceAt(name, i);
            plain = length > 0;
            i += length;
            continue;
        }
        plain = c >= 0x20 && c != 0x7F && c != '"' && c != '\\';
        ++i;
    }
    if (plain) {
        return name;
    }
    std::string quoted = "\"";
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t length = c >= 0x80 ? quoting::utf8SequenceAt(name, i) : 0;
        if (length > 0) {
            quoted.append(name, i, length);
            i += length;
            continue;
        }
        if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
        ++i;
    }
    return quoted + "\"";
}

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_ERROR_HPP
