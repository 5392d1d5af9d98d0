// The status page as either status path serves it: any bytes, read into hosts
// and totals.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "device/device.h"
#include "tests/fuzz/fuzz_support.h"

// Parses arbitrary bytes as a status page and aborts when the result breaks a rule: without a host
// there are no totals either, addresses are neither 0 nor all ones, and texts are terminated.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string page(reinterpret_cast<const char*>(data), size);
    std::vector<HostRate> hosts;
    StatusFigures totals;
    bool haveTotals = false;
    bool sawHost = ParseStatusPage(page, hosts, totals, haveTotals);
    FUZZ_CHECK(sawHost || (hosts.empty() && !haveTotals));
    const HostOrder order = HostOrder::Current();
    for (size_t i = 0; i < hosts.size(); ++i) {
        FUZZ_CHECK(hosts[i].address != 0 && hosts[i].address != 0xFFFFFFFFu);
        FUZZ_CHECK(strnlen(hosts[i].status, sizeof hosts[i].status) < 64);
        // Neighbours that rank equal pass; only a host that belongs before its predecessor stops
        // the run.
        if (i > 0) FUZZ_CHECK(!order(hosts[i], hosts[i - 1]));
    }
    FUZZ_CHECK(strnlen(totals.status, sizeof totals.status) < sizeof totals.status);
    return 0;
}
