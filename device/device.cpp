#include "device/device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/mono_clock.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/stores.h"

namespace {

std::atomic<uint32_t> g_PollStepMs{1000};
std::atomic<uint32_t> g_DarkGraceMs{30000};

// Longest pause between two polls, so a huge interval cannot stop polling for good.
constexpr uint32_t kMaxQueryInterval = 86400;

void CopyText(char (&field)[256], const char* text) {
    size_t n = text ? strnlen(text, 255) : 0;
    if (n) memcpy(field, text, n);
    field[n] = '\0';
}

bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

}  // namespace

void SetPollStepForTesting(uint32_t milliseconds) { g_PollStepMs = milliseconds; }

void SetDarkGraceForTesting(uint32_t milliseconds) { g_DarkGraceMs = milliseconds; }

bool DeviceHasGoneDark(const DeviceInfo& device, const Settings& settings, int64_t nowMs) {
    // What the thread waits, not what the settings say now: a lowered interval
    // reaches the thread at its next step, a raised one at its next poll.
    const int64_t waiting = device.pollWaitSteps.load();
    const int64_t steps = waiting >= 0 ? waiting : std::min<int64_t>(settings.DeviceQueryInterval, kMaxQueryInterval);
    const int64_t limit = steps * g_PollStepMs.load() + g_DarkGraceMs.load();
    return nowMs - device.lastAnswerMs.load() > limit;
}

DeviceInfo::DeviceInfo(const char* addressText, const char* user, const char* pass) {
    CopyText(address, addressText);
    CopyText(username, user);
    CopyText(password, pass);
    lastAnswerMs = MonotonicMs();
}

DeviceInfo::~DeviceInfo() {
    RequestStop();
    StopThread();
    std::lock_guard<CLock> g(lock);
    hosts.clear();
}

void DeviceInfo::StartTask() {
    if (!task.GetHandle()) task.Start(nullptr, reinterpret_cast<uintptr_t>(this), 0);
}

void DeviceInfo::StopThread() {
    ThreadHandle handle = task.GetHandle();
    if (handle && !handle->Ended()) {
        task.Cancel();
        handle->Wait(UINT32_MAX);
    }
}

void DeviceInfo::RequestStop() {
    {
        // Under the wait's mutex, so a poll thread about to wait cannot miss it.
        std::lock_guard<std::mutex> g(m_WaitMutex);
        stop = 1;
    }
    m_Wake.notify_all();
    task.Cancel();
}

bool DeviceInfo::WaitStep(uint32_t milliseconds) {
    if (milliseconds == 0) return !stop;
    std::unique_lock<std::mutex> g(m_WaitMutex);
    return !m_Wake.wait_for(g, std::chrono::milliseconds(milliseconds), [this] { return stop != 0; });
}

std::string DeviceInfo::Address() {
    std::lock_guard<CLock> g(lock);
    return address;
}

void DeviceInfo::CopyAddress(char (&out)[256]) {
    std::lock_guard<CLock> g(lock);
    memcpy(out, address, sizeof out);
}

uint32_t CDeviceTask::Run(uintptr_t parameter) {
    DeviceInfo& d = *reinterpret_cast<DeviceInfo*>(parameter);
    // Its alarms start no mail or SMS call once the device is stopping.
    SetThreadStopFlag(&d.stop);
    d.state = DeviceState_Login;
    char text[256];
    d.CopyAddress(text);
    if (m_Http.SetServer(text)) {
        std::lock_guard<CLock> g(d.lock);
        memcpy(d.address, text, sizeof text);
    } else {
        d.state = DeviceState_BadAddress;
    }

    auto interval = [] { return std::min<int64_t>(CurrentSettings()->DeviceQueryInterval, kMaxQueryInterval); };
    d.pollWaitSteps = interval();
    int64_t wait = 0;    // steps left; -1 waits for the stop flag
    int64_t waited = 0;  // steps of this wait done
    bool pollWait = false;  // the wait between two polls, not a login's retry
    bool afterLogin = false;
    while (!d.stop) {
        if (wait != 0) {
            if (!d.WaitStep(g_PollStepMs.load())) break;
            if (wait > 0) {
                --wait;
                ++waited;
            }
            // An interval lowered meanwhile (an attack starting) is taken now,
            // and the check for a dark device follows what is waited.
            const int64_t lowered = std::max(interval(), waited);
            if (pollWait && wait > 0 && lowered < waited + wait) {
                wait = lowered - waited;
                d.pollWaitSteps = lowered;
            }
            continue;
        }
        waited = 0;
        pollWait = false;
        switch (d.state.load()) {
        case DeviceState_Login: {
            DeviceState s = DeviceLogin(*this, d);
            d.state = s;
            if (s < DeviceState_LoggedIn) wait = 30;
            afterLogin = s >= DeviceState_LoggedIn;
            break;
        }
        case DeviceState_BadAddress:
            wait = -1;
            break;
        case DeviceState_Failed:
            d.state = DeviceState_Login;
            break;
        case DeviceState_LoggedIn:
        case DeviceState_Running:
        case DeviceState_Alarm: {
            DeviceState s = PollDevice(*this, d);
            d.state = s;
            const int64_t steps = interval();
            if (s >= DeviceState_Running)
                wait = steps;
            else if (afterLogin)
                // A page that fails right after a fresh login will fail again:
                // only an expired session is worth a login at once.
                wait = std::max<int64_t>(steps, 1);
            if (s >= DeviceState_Running || afterLogin) {
                pollWait = wait != 0;
                d.pollWaitSteps = wait;
            }
            afterLogin = false;
            break;
        }
        default:
            d.stop = 1;
            break;
        }
    }
    d.state = DeviceState_Stopped;
    return 0;
}

void AddDevice(const char* address, const char* user, const char* password) {
    auto* device = new DeviceInfo(address, user, password);
    std::lock_guard<CLock> g(g_DevicesLock);
    bool replaced = false;
    for (DeviceInfo*& slot : g_Devices) {
        if (EqualNoCase(slot->Address().c_str(), device->address)) {
            delete slot;  // joins its thread
            slot = device;
            replaced = true;
            break;
        }
    }
    if (!replaced) g_Devices.push_back(device);
    device->StartTask();
}

void StopDevices(const char* address) {
    std::lock_guard<CLock> g(g_DevicesLock);
    for (DeviceInfo* d : g_Devices)
        if (!address || EqualNoCase(d->Address().c_str(), address)) d->RequestStop();
}
