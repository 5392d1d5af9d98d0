// The program: the window layer, then the application object's whole run.
#include <QApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/ostiv_app.h"
#include "app/resources.h"
#include "app/stop_signals.h"
#include "platform/ui/display.h"
#include "platform/ui/gdi.h"
#include "platform/ui/services.h"

namespace {
// Every device keeps descriptors open (its HTTP client's wake-up pair, its
// connection): several hundred devices pass the usual soft limit of 1024, and
// every wait here uses poll, which takes descriptors of any number.
void RaiseOpenFilesLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    const rlim_t wanted = std::min<rlim_t>(r.rlim_max, 65536);
    if (r.rlim_cur >= wanted) return;
    r.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &r);
}
}  // namespace

int main(int argc, char** argv) {
    if (const std::string message = NoDisplayMessage(argc, argv); !message.empty()) {
        std::fprintf(stderr, "%s: %s\n", AppProgramName(), message.c_str());
        return 1;
    }
    RaiseOpenFilesLimit();
    CatchStopSignals();
    QApplication app(argc, argv);
    // The window hides into the tray; only the exit confirmation or a stop
    // signal ends the run.
    QApplication::setQuitOnLastWindowClosed(false);
    WatchStopSignals();
    InitUiLayer();
    RegisterAppResources();
    SetAppTitle(AppProgramName());
    theApp.InitInstance();
    // Everything is written by now. A thread the exit left behind (a router
    // dialogue, a name lookup, the database's worker, an alarm call) may still
    // run: the process ends here, without the static destructors that would
    // free what it reads.
    std::fflush(nullptr);
    _exit(theApp.StartupFailed() ? 1 : 0);
}
