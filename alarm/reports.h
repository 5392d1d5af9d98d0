#pragma once
// Report texts of device and summary alarms and of the main window.
#include <string>
#include <vector>

#include "core/records.h"

struct DeviceInfo;

// "\nHosts List :\n" and one line for each of the first TopHosts hosts.
std::string FormatHostsList(const std::vector<HostRate>& hosts);
// One line per attack rate of the device's totals, in rate order.
std::string FormatRates(DeviceInfo& device);
