// The error type of the command-line tool.
#ifndef VELMANE_TOOL_ERROR_HPP
#define VELMANE_TOOL_ERROR_HPP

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

}  // namespace velmane_tool

#endif  // VELMANE_TOOL_ERROR_HPP
