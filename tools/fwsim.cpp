// fwsim: serves simulated firewall web interfaces on loopback until interrupted.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/fwsim_device.h"

namespace {

// The only state shared between the signal handlers and main's wait loop; volatile sig_atomic_t is
// a type the language lets a handler write.
volatile std::sig_atomic_t g_Quit = 0;

void Usage() {
    fprintf(stderr,
            "usage: fwsim [options]\n"
            "  --port N          first port (default 8080; 0 = free ports)\n"
            "  --devices N       devices on consecutive ports (default 1)\n"
            "  --hosts N         hosts per device (default 20)\n"
            "  --changing        figures change over time (default fixed)\n"
            "  --no-totals       leave out the totals element\n"
            "  --user U --password P   accepted credentials (default admin/admin)\n"
            "  --login PATHS     fwlogin, login, both or none (default both)\n"
            "  --status PATHS    fwstatus, status_host, both or none (default both)\n"
            "  --delay MS        delay before every reply\n"
            "  --cut BYTES       break status bodies off after BYTES\n"
            "  --piece-delay MS  pause between pieces of a status body\n"
            "  --piece-size N    bytes per piece (default 4096; 1 trickles)\n"
            "  --status-file F   serve the file F as the status page\n");
}

// Returns the choice as two bits: 1 for the first name, 2 for the second, 3 for both, 0 for none.
// An unknown word ends the process with status 2, so callers have no error value to check.
int Paths(const char* v, const char* first, const char* second) {
    if (!strcmp(v, first)) return 1;
    if (!strcmp(v, second)) return 2;
    if (!strcmp(v, "both")) return 3;
    if (!strcmp(v, "none")) return 0;
    fprintf(stderr, "fwsim: unknown path choice %s\n", v);
    exit(2);
}

int Number(const char* v) {
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // An empty argument needs its own test, because strtol then leaves end on the terminating
    // zero, just as after a good number. "12x" stops at the x and fails on *end. The upper bound
    // keeps the cast to int lossless and also catches the LONG_MAX that strtol returns on
    // overflow.
    if (!*v || *end || n < 0 || n > 100000000) {
        fprintf(stderr, "fwsim: bad number %s\n", v);
        exit(2);
    }
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    FwSimOptions o;
    o.port = 8080;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own ++i goes on
        // to the next option. With "--hosts 50", i ends on "50". The next word is taken even if it
        // starts with dashes.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                Usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") o.port = static_cast<uint16_t>(Number(value()));
        else if (a == "--devices") o.devices = Number(value());
        else if (a == "--hosts") o.hosts = Number(value());
        else if (a == "--changing") o.changing = true;
        else if (a == "--no-totals") o.totals = false;
        else if (a == "--user") o.user = value();
        else if (a == "--password") o.password = value();
        else if (a == "--login") o.loginPaths = Paths(value(), "fwlogin", "login");
        else if (a == "--status") o.statusPaths = Paths(value(), "fwstatus", "status_host");
        else if (a == "--delay") o.delayMs = Number(value());
        else if (a == "--cut") o.cutStatusAt = Number(value());
        else if (a == "--piece-delay") o.pieceDelayMs = Number(value());
        else if (a == "--piece-size") o.pieceSize = static_cast<size_t>(std::max(Number(value()), 1));
        else if (a == "--status-file") {
            std::ifstream f(value(), std::ios::binary);
            if (!f) {
                // value() has already advanced i, so argv[i] is the file name here, not the
                // option.
                fprintf(stderr, "fwsim: cannot read %s\n", argv[i]);
                return 2;
            }
            std::stringstream s;
            s << f.rdbuf();
            o.statusBody = s.str();
        } else {
            Usage();
            return a == "--help" ? 0 : 2;
        }
    }
    // Port 0 skips the range test, as there are no consecutive ports to count. From 8080, 57456
    // devices still fit, the last on 65535; one more is refused.
    if (o.devices < 1 || (o.port && o.port + o.devices - 1 > 65535)) {
        fprintf(stderr, "fwsim: bad device count or port range\n");
        return 2;
    }

    FwSim sim(o);
    if (!sim.Start()) {
        fprintf(stderr, "fwsim: cannot listen on the ports\n");
        return 1;
    }
    // Ports are asked of the devices after Start, since with port 0 the options don't hold the
    // real numbers.
    for (int i = 0; i < sim.Count(); ++i) printf("device %d: 127.0.0.1:%u\n", i, sim.Device(i).Port());
    // Stdout to a pipe is normally block buffered; without the flush, a script waiting for the
    // ports would see nothing during the run.
    fflush(stdout);
    // The handlers just set the flag; the loop below notices it within about 100 ms, and the
    // shutdown and summary run in main, outside signal context.
    signal(SIGINT, [](int) { g_Quit = 1; });
    signal(SIGTERM, [](int) { g_Quit = 1; });
    while (!g_Quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.Stop();
    long served = 0, logins = 0;
    for (int i = 0; i < sim.Count(); ++i) {
        served += sim.Device(i).Counters().statusServed;
        logins += sim.Device(i).Counters().logins;
    }
    printf("served %ld status pages, %ld logins\n", served, logins);
    return 0;
}
