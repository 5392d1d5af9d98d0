/*
 * Tells whether Qt would have a display to open. The platform choice is settled first, the command
 * line over the environment; then a named Wayland display passes, and only after that is an X
 * connection tried and dropped. An empty result means go ahead.
 */
#include "platform/ui/display.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// "xcb", "wayland-egl", "offscreen:fontengine=freetype", ... separated by ';'.
bool NeedsDisplayServer(std::string_view platforms) {
    while (!platforms.empty()) {
        const size_t end = platforms.find(';');
        std::string_view name = platforms.substr(0, end);
        name = name.substr(0, name.find(':'));
        // One listed platform that needs no server settles the answer: "xcb;offscreen" gives
        // false, since Qt can fall back to the second entry.
        if (!name.empty() && name != "xcb" && !name.starts_with("wayland")) return false;
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
    }
    return true;
}

}  // namespace

std::string NoDisplayMessage(int argc, char** argv) {
    const char* platforms = Env("QT_QPA_PLATFORM");
    const char* display = nullptr;
    // Stops one short of argc because each option reads the word after it; a repeated option
    // overrides the earlier one.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--")) arg.remove_prefix(1);
        if (arg == "-platform") platforms = argv[i + 1];
        else if (arg == "-display") display = argv[i + 1];
    }
    if (platforms && !NeedsDisplayServer(platforms)) return "";
    // Qt may choose Wayland there, and says itself what fails on it.
    if (Env("WAYLAND_DISPLAY")) return "";

    std::string what = "DISPLAY is not set";
    if (!display) display = Env("DISPLAY");
    if (display) {
        xcb_connection_t* c = xcb_connect(display, nullptr);
        const bool open = xcb_connection_has_error(c) == 0;
        // xcb_connect returns an object even when it fails, so it is released on both outcomes.
        xcb_disconnect(c);
        if (open) return "";
        what = std::string("the display \"") + display + "\" cannot be opened";
    }
    return "no display to show the window on: " + what +
           ".\nSet DISPLAY to a running X server, or see the monitor on a desktop of its own"
           " (Xvfb) from the source folder: bash scripts/desktop.sh build/release/app/ostiv";
}
