// Preloaded into the program by a test: holds the process for a while after
// the program's own static destructors ran, as a slow end of a process would,
// so that a thread still running meets what they freed.
#include <unistd.h>

__attribute__((destructor)) static void LingerAtExit() { usleep(1500 * 1000); }
