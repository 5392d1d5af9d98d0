// pollwatch: polls the devices given on the command line (address, user and
// password each) and prints their states and busiest hosts once a second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/address.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"

// Returns 0 if every device was running or in alarm in the last round, 1 if not or if no round
// ran, and 2 for wrong arguments.
int main(int argc, char** argv) {
    int seconds = 10;
    int first = 1;
    if (argc > 2 && !strcmp(argv[1], "--seconds")) {
        seconds = atoi(argv[2]);
        first = 3;
    }
    // Devices come in threes after the options: "--seconds 5 A U P" has argc 6 and first 3, which
    // leaves one device.
    if ((argc - first) < 3 || (argc - first) % 3) {
        fprintf(stderr, "usage: pollwatch [--seconds N] ADDRESS USER PASSWORD [ADDRESS USER PASSWORD ...]\n");
        return 2;
    }
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 1; });
    for (int i = first; i + 2 < argc; i += 3) AddDevice(argv[i], argv[i + 1], argv[i + 2]);

    static const char* const names[] = {"Stopped", "Login", "BadAddress", "Failed",
                                        "LoggedIn", "Running", "Alarm"};
    bool allRunning = false;
    for (int t = 0; t < seconds; ++t) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard<CLock> g(g_DevicesLock);
        // Starts afresh each round, so only the last one decides the exit code; an empty list
        // counts as failure.
        allRunning = !g_Devices.empty();
        printf("-- %d s\n", t + 1);
        for (DeviceInfo* d : g_Devices) {
            int state = d->state;
            allRunning = allRunning && (state == DeviceState_Running || state == DeviceState_Alarm);
            // Taken inside the list lock, and held while the hosts and flows are printed so that
            // they can't change in between.
            std::lock_guard<CLock> dl(d->lock);
            printf("%-22s %-10s hosts %4zu  in %.2f out %.2f Mbps\n", d->address,
                   state >= 0 && state <= 6 ? names[state] : "?", d->hosts.size(),
                   static_cast<double>(d->flow[0]), static_cast<double>(d->flow[1]));
            for (size_t i = 0; i < d->hosts.size() && i < 3; ++i)
                printf("    %-15s %.2f/%.2f Mbps\n", IpToText(d->hosts[i].address),
                       static_cast<double>(d->hosts[i].flow[0]),
                       static_cast<double>(d->hosts[i].flow[1]));
        }
        // Shows each round at once even when the output goes to a pipe or file.
        fflush(stdout);
    }
    // Keeps the list locked until the deleted devices are out of it.
    std::lock_guard<CLock> g(g_DevicesLock);
    for (DeviceInfo* d : g_Devices) delete d;
    g_Devices.clear();
    return allRunning ? 0 : 1;
}
