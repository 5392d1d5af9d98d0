#pragma once
// Whether the window can be shown at all, asked before Qt starts: where no
// platform can be opened Qt ends the process with an abort and a list of its
// plugins, which tells an operator nothing.
#include <string>

// Empty where Qt may go ahead: an X display answers, a Wayland display is
// named, or -platform or QT_QPA_PLATFORM chose a platform that needs no display
// server (offscreen, for one). Otherwise the message to print instead: what is
// missing and how to see the monitor anyway.
std::string NoDisplayMessage(int argc, char** argv);
