// Debian's OpenCV shows its windows through Qt, and Qt aborts the whole
// process (SIGABRT, nothing to catch) when it cannot reach its display. So
// the program asks the display itself first. Kept in a file of its own
// because Xlib's macros (Status, None, Bool, ...) clash with C++ headers.
#include "display_check.hpp"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmane_demo {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Qt's platform plugin: QT_QPA_PLATFORM up to its first option (":") or
// fallback (";"), else X11 ("xcb"), Qt's default on Linux.
std::string qtPlatform() {
    const std::string setting = environmentValue("QT_QPA_PLATFORM");
    const std::string name = setting.substr(0, setting.find_first_of(":;"));
    return name.empty() ? std::string("xcb") : name;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

std::string x11Problem() {
    const std::string name = environmentValue("DISPLAY");
    if (name.empty())
        return "no display: DISPLAY is not set; run it in a desktop session or under Xvfb";
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name.c_str()));
    if (!display)
        return "cannot open the X display \"" + name + "\"; is an X server running there?";
    return std::string();
}

// A Wayland display is a Unix socket: WAYLAND_DISPLAY itself when it is an
// absolute path, else that name inside XDG_RUNTIME_DIR.
std::string waylandSocketPath() {
    const std::string name = environmentValue("WAYLAND_DISPLAY");
    if (name.empty() || name[0] == '/')
        return name;
    const std::string runtimeDir = environmentValue("XDG_RUNTIME_DIR");
    return runtimeDir.empty() ? std::string() : runtimeDir + "/" + name;
}

bool canConnectUnixSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

std::string waylandProblem() {
    const std::string path = waylandSocketPath();
    if (path.empty())
        return "no display: QT_QPA_PLATFORM asks for Wayland but WAYLAND_DISPLAY or "
               "XDG_RUNTIME_DIR is not set";
    if (!canConnectUnixSocket(path))
        return "cannot reach the Wayland display at " + path;
    return std::string();
}

}  // namespace

std::string displayProblem() {
    const std::string platform = qtPlatform();
    if (platform == "xcb")
        return x11Problem();
    if (platform.compare(0, 7, "wayland") == 0)
        return waylandProblem();
    // Any other platform (offscreen, vnc, eglfs, ...) was chosen on purpose
    // and needs no desktop display.
    return std::string();
}

}  // namespace velmane_demo
