/*
 * Gives the settings-file code plain functions that add, list and delete the monitored devices,
 * with g_Devices walked and emptied under g_DevicesLock.
 */
#include <mutex>

#include "core/config.h"
#include "core/stores.h"
#include "device/device.h"

namespace {

void CollectDevices(void (*each)(void*, const char*, const char*, const char*), void* context) {
    std::lock_guard<CLock> g(g_DevicesLock);
    // Address() returns a temporary string, so the address pointer handed to each is valid only
    // during that call.
    for (DeviceInfo* d : g_Devices) each(context, d->Address().c_str(), d->username, d->password);
}

}  // namespace

void RemoveAllDevices() {
    std::lock_guard<CLock> g(g_DevicesLock);
    // Every device is told to stop before any is waited for.
    for (DeviceInfo* d : g_Devices) d->RequestStop();
    for (DeviceInfo* d : g_Devices) delete d;
    g_Devices.clear();
}

void InstallDeviceConfigOps() {
    ConfigDeviceOps ops;
    ops.addDevice = &AddDevice;
    ops.collectDevices = &CollectDevices;
    ops.removeAllDevices = &RemoveAllDevices;
    InstallConfigDeviceOps(ops);
}
