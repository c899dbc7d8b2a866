// Finds out whether the program's windows can be shown at all.
#ifndef VELMANE_DEMO_DISPLAY_CHECK_HPP
#define VELMANE_DEMO_DISPLAY_CHECK_HPP

#include <string>

namespace velmane_demo {

// Returns an empty string when the windowing system that OpenCV's windows use
// can be reached, else a one-line reason. Opens no window.
std::string displayProblem();

}  // namespace velmane_demo

#endif
