#pragma once
// Records shared by every subsystem: host figures, per-host settings, host groups,
// diversion rules, and the calculation-option selectors through which every check
// and the host order take their figures.
#include <cstdint>
#include <vector>

#include "core/cstring.h"

constexpr int RATE_COUNT = 8;
// Rate order of every array of eight attack rates.
extern const char* const RateNames[RATE_COUNT];

struct HostRate {
    int32_t group = -1;        // covering host group, -1 for none
    uint32_t address = 0;      // IPv4, network byte order
    float flow[2] = {0, 0};    // Mbps in, out
    int32_t pps[2] = {0, 0};   // packets per second in, out
    int32_t links[3] = {0, 0, 0};  // TCP in, TCP out, UDP
    uint32_t rates[RATE_COUNT] = {};
    char status[64] = {};      // non-empty marks the host abnormal
    float prevFlow = 0;        // inbound Mbps at the previous evaluation

    // Host order with the calculation options as they are now. A sort must use
    // HostOrder instead, so that options changed meanwhile cannot reach it.
    bool operator<(const HostRate& other) const;
};

struct HostConfig {
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t nexthop = 0;
    float flow_notify = 0;
    int32_t pps_notify = 0;
    int32_t link_notify = 0;
    float flow_division = 0;
    int32_t release_time = 0;
    int32_t attack_notify[RATE_COUNT] = {};
};

struct HostGroup {
    int32_t group_id = 0;
    char group_name[256] = {};
    int32_t max_hosts = 0;
    float trigger = 0;
    float threshold = 0;
    int32_t release_time = 0;
    CString hosts;             // one entry per line, CR LF between lines
    float total = 0;           // not stored: members' inbound Mbps this evaluation
    std::vector<HostRate> members;  // not stored: members seen this evaluation
};

struct FlowDivisionRule {
    float threshold = 0;       // Mbps
    int32_t release_time = 0;  // seconds

    // Largest threshold first.
    bool operator<(const FlowDivisionRule& other) const { return threshold > other.threshold; }
    // Equal thresholds; release times are not compared.
    bool operator==(const FlowDivisionRule& other) const { return threshold == other.threshold; }
};

// Selectors by explicit option (what a comparator captured at the start of a sort).
float FlowByCalcOption(const float flow[2], int32_t option);
int32_t PpsByCalcOption(const int32_t pps[2], int32_t option);
int32_t LinksByCalcOption(const int32_t links[3], int32_t option);
// Selectors by the current settings.
float FlowByCalcOption(const float flow[2]);
int32_t PpsByCalcOption(const int32_t pps[2]);
int32_t LinksByCalcOption(const int32_t links[3]);

// The host order: larger flow first, then more links (signed), then the lower
// address in host byte order. Holds the options read once at construction.
struct HostOrder {
    int32_t flowOption;
    int32_t linkOption;
    static HostOrder Current();
    bool operator()(const HostRate& a, const HostRate& b) const;
};
