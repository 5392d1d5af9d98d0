/*
 * Reduces per-direction figures to the one number that a calculation option selects, and ranks
 * hosts by those numbers. The short selector overloads read the option from the current settings
 * and pass it to the explicit ones. HostOrder captures its flow and link options once and uses the
 * explicit selectors, so its comparisons share the same options.
 */
#include "core/records.h"

#include <arpa/inet.h>

#include "core/settings.h"

const char* const RateNames[RATE_COUNT] = {"SYN", "ACK", "UDP", "ICMP", "Frag", "NonIP", "NewTCP", "NewUDP"};

namespace {
// 32-bit sums wrap; done unsigned so the wrap is defined.
int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
}  // namespace

float FlowByCalcOption(const float flow[2], int32_t option) {
    switch (option) {
    case 0: return flow[0];
    case 1: return flow[1];
    // Any option other than 0 or 1, negative ones included, means the sum.
    default: return static_cast<float>(flow[0] + flow[1]);
    }
}

int32_t PpsByCalcOption(const int32_t pps[2], int32_t option) {
    switch (option) {
    case 0: return pps[0];
    case 1: return pps[1];
    default: return WrapAdd(pps[0], pps[1]);
    }
}

int32_t LinksByCalcOption(const int32_t links[3], int32_t option) {
    switch (option) {
    case 0: return links[0];
    case 1: return links[1];
    case 2: return WrapAdd(links[0], links[1]);
    case 3: return links[2];
    // With links {5, 3, 9}, option 2 gives 8, option 3 gives 9 and any other value outside 0 to 3
    // gives 17.
    default: return WrapAdd(WrapAdd(links[0], links[1]), links[2]);
    }
}

float FlowByCalcOption(const float flow[2]) { return FlowByCalcOption(flow, CurrentSettings()->CalcOption_Flow); }
int32_t PpsByCalcOption(const int32_t pps[2]) { return PpsByCalcOption(pps, CurrentSettings()->CalcOption_PPS); }
int32_t LinksByCalcOption(const int32_t links[3]) { return LinksByCalcOption(links, CurrentSettings()->CalcOption_Link); }

HostOrder HostOrder::Current() {
    auto s = CurrentSettings();
    return HostOrder{s->CalcOption_Flow, s->CalcOption_Link};
}

bool HostOrder::operator()(const HostRate& a, const HostRate& b) const {
    float fa = FlowByCalcOption(a.flow, flowOption);
    float fb = FlowByCalcOption(b.flow, flowOption);
    if (fa != fb) return fa > fb;
    int32_t la = LinksByCalcOption(a.links, linkOption);
    int32_t lb = LinksByCalcOption(b.links, linkOption);
    // Signed comparison: two counts of 2000000000 wrap to -294967296 and rank below a host with no
    // links.
    if (la != lb) return la > lb;
    return ntohl(a.address) < ntohl(b.address);
}

bool HostRate::operator<(const HostRate& other) const { return HostOrder::Current()(*this, other); }
