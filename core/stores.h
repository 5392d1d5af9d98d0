#pragma once
// Process-wide stores and the locks that guard them. Stores of records owned by
// another subsystem live there: the event list in alarm/, the diverted hosts in
// flowdiv/, the status field table in device/, the database connection and the
// address-to-group map beside the settings-file code in core/.
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "core/lock.h"
#include "core/records.h"

struct DeviceInfo;

// All devices; each pointer owned by the list. Guarded by g_DevicesLock.
extern std::vector<DeviceInfo*> g_Devices;
extern CLock g_DevicesLock;

// The busiest TopHosts hosts of the last evaluation, in host order.
extern std::vector<HostRate> g_MergedHosts;
extern CLock g_MergedHostsLock;

// User-interface thread only, no lock.
extern std::map<uint32_t, HostConfig> g_HostConfigs;     // by address, network order
extern std::map<uint32_t, HostGroup> g_HostGroups;       // by group number
extern uint32_t g_NextGroupId;
extern std::vector<FlowDivisionRule> g_FlowDivisionRules;  // rule order
extern int64_t g_LastHostRateWrite;                       // monotonic seconds; 0: none yet

// UDP socket for syslog; -1 (INVALID_SOCKET) until start-up creates it.
extern int g_SyslogSocket;
