#pragma once
// Stop signals (SIGTERM, SIGINT, SIGHUP) end the program the way OK in the exit
// confirmation does. A further one within 2 s belongs to the same request; a
// later one ends the program at once.

// Blocks the stop signals in this thread and in every thread started from it
// afterwards, and starts the thread that takes them. First thing in main,
// before any other thread starts.
void CatchStopSignals();
// Acts on a stop signal on this, the user-interface thread: every modal run
// ends, the main window's included, so its run returns into the exit. Needs
// the QApplication.
void WatchStopSignals();
// Whether a stop signal ended the run (user-interface thread).
bool StopSignalReceived();
