#include "app/stop_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/mono_clock.h"
#include "core/stop.h"
#include "platform/ui/dialog.h"

namespace {

int g_StopPipe[2] = {-1, -1};
bool g_StopReceived = false;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
    return set;
}

// Signals this soon after the first are the same request: the end of a login
// session sends SIGTERM and SIGHUP at once, and a hang-up can come twice.
constexpr int64_t kSameRequestMs = 2000;

// Blocked everywhere, the signals reach only this thread, so no other thread
// sees a call cut short by one.
void* TakeStopSignals(void*) {
    const sigset_t set = StopSignals();
    bool first = true;
    int64_t firstAt = 0;
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (!first) {
            if (MonotonicMs() - firstAt < kSameRequestMs) continue;
            // The exit may wait on a peer or be stuck: a later signal does not wait for it.
            _exit(128 + signo);
        }
        first = false;
        firstAt = MonotonicMs();
        // At once, not when the window's thread gets to it: it may be inside a pass.
        NoteStopSignal();
        const char byte = static_cast<char>(signo);
        while (write(g_StopPipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

}  // namespace

void CatchStopSignals() {
    if (pipe2(g_StopPipe, O_CLOEXEC) != 0) return;
    const sigset_t set = StopSignals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &TakeStopSignals, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    pthread_detach(thread);
}

void WatchStopSignals() {
    if (g_StopPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(g_StopPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        notifier->setEnabled(false);  // a later signal ends the process by itself
        g_StopReceived = true;
        EndModalRuns();
        // A run that starts later (the main window's, still to come, or a
        // handler's next box) ends at the next tick.
        auto* sweep = new QTimer(notifier);
        QObject::connect(sweep, &QTimer::timeout, &EndModalRuns);
        sweep->start(50);
    });
}

bool StopSignalReceived() { return g_StopReceived; }
