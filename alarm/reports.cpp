/*
 * Turns host figures and a device's attack rates into indented text lines, each formatted in a
 * fixed buffer and appended to the string that is returned.
 */
#include "alarm/reports.h"

#include <cstdio>
#include <mutex>

#include "core/address.h"
#include "core/settings.h"
#include "device/device.h"

std::string FormatHostsList(const std::vector<HostRate>& hosts) {
    std::string text = "\nHosts List :\n";
    // A TopHosts beyond the list's size gives the whole list, and 0 gives the heading alone.
    size_t count = std::min<size_t>(hosts.size(), CurrentSettings()->TopHosts);
    char line[160];
    for (size_t i = 0; i < count; ++i) {
        const HostRate& h = hosts[i];
        snprintf(line, sizeof line, "  %s : %.2f/%.2f Mbps, %d/%d/%d cn\n", IpToText(h.address),
                 static_cast<double>(h.flow[0]), static_cast<double>(h.flow[1]), h.links[0],
                 h.links[1], h.links[2]);
        text += line;
    }
    return text;
}

std::string FormatRates(DeviceInfo& device) {
    uint32_t rates[RATE_COUNT];
    {
        // Held for the copy only; the formatting below works on the local array.
        std::lock_guard<CLock> g(device.lock);
        std::copy(device.rates, device.rates + RATE_COUNT, rates);
    }
    std::string text;
    char line[64];
    for (int i = 0; i < RATE_COUNT; ++i) {
        snprintf(line, sizeof line, "  Rates-%s\t: %u\n", RateNames[i], rates[i]);
        text += line;
    }
    return text;
}
