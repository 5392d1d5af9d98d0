#pragma once
// The one-second evaluation: one pass over what the poll threads gathered.
// It deletes stopped devices, merges the hosts of all devices, fills the host
// groups, runs the summary, host, group and attack-rate checks, the automatic
// diversions and the release of diverted hosts whose time is up, hands the
// hosts to the host_rate writer, and returns what the main window shows.
// No window code here: the window copies the result into its controls.
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

// Colours as the list control takes them (0x00BBGGRR); all ones is the
// system colour.
constexpr uint32_t kEvaluationColorRed = 0x000000FFu;
constexpr uint32_t kEvaluationColorSystem = 0xFFFFFFFFu;

// One row of the device list, in device-list order.
struct DeviceRowDisplay {
    // 0: address, user and state; 1: bandwidth and links; 2: attack rates.
    std::string cells[3];
    uint32_t textColor = kEvaluationColorSystem;        // red for a device in alarm
    uint32_t backgroundColor = kEvaluationColorSystem;
};

// What one pass leaves for the main window. The list gets 3 columns and
// rows.size() rows; each row's cells and colours are set as given.
struct EvaluationDisplay {
    std::vector<DeviceRowDisplay> rows;
    std::string totalLabel;     // beside "流量总计": bandwidth in / out
    std::string abnormalLabel;  // beside "异常主机": abnormal hosts / hosts with '<'
    std::string queueLabel;     // beside "牵引队列": diverted hosts / pending jobs
};

// One pass at the current time. User-interface thread only: it takes
// g_DevicesLock and deletes devices whose poll thread has ended. From the
// window's member of the same name, call it as ::RefreshAndCheck().
EvaluationDisplay RefreshAndCheck();
// The same pass at `now` (seconds since 1970); every release time shown comes
// from it. Release deadlines, the age of a device's figures and the host_rate
// batch's minute are measured on the monotonic clock.
EvaluationDisplay RefreshAndCheck(int64_t now);

// Folds another device's record of the same host into `into`: bandwidth,
// packets and attack rates add up (rates wrap), link counts take the larger;
// group, address, status and prevFlow stay.
void MergeHostRate(HostRate& into, const HostRate& other);
