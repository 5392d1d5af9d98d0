/*
 * Defines the shared stores, which start out empty, with 0 for no host rate written yet.
 */
#include "core/stores.h"

std::vector<DeviceInfo*> g_Devices;
CLock g_DevicesLock;

std::vector<HostRate> g_MergedHosts;
CLock g_MergedHostsLock;

std::map<uint32_t, HostConfig> g_HostConfigs;
std::map<uint32_t, HostGroup> g_HostGroups;
uint32_t g_NextGroupId = 0;
std::vector<FlowDivisionRule> g_FlowDivisionRules;
int64_t g_LastHostRateWrite = 0;

int g_SyslogSocket = -1;
