#pragma once
// A monitored firewall device and its poll thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/lock.h"
#include "core/records.h"
#include "core/thread.h"

enum DeviceState : int32_t {
    DeviceState_Stopped = 0,
    DeviceState_Login = 1,
    DeviceState_BadAddress = 2,
    DeviceState_Failed = 3,
    DeviceState_LoggedIn = 4,
    DeviceState_Running = 5,
    DeviceState_Alarm = 6,
};

struct DeviceInfo;
struct Settings;

class CDeviceTask : public CMultiThread {
public:
    CDeviceTask() : m_Http("ostiv") {}
    ~CDeviceTask() override = default;
    uint32_t Run(uintptr_t device) override;
    void Cancel() { m_Http.Cancel(); }
    CHttpClient& Http() { return m_Http; }

private:
    CHttpClient m_Http;
};

struct DeviceInfo {
    DeviceInfo(const char* address, const char* user, const char* password);
    ~DeviceInfo();  // stops and joins the poll thread
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

    void StartTask();
    void StopThread();
    // Any thread: sets the stop flag, wakes the poll thread's wait and cancels its
    // request in progress. Whoever deletes several devices calls this on all of
    // them first, so their threads end side by side rather than one after another.
    void RequestStop();
    // Poll thread: one wait step, ended early by RequestStop. False once stopped.
    bool WaitStep(uint32_t milliseconds);

    // The address text, read whole: the poll thread rewrites it once, under the
    // device lock, when it starts. Other threads read it only through these.
    std::string Address();
    void CopyAddress(char (&out)[256]);

    char address[256] = {};   // guarded by lock; use Address() from other threads
    char username[256] = {};
    char password[256] = {};  // plain in memory only
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> state{DeviceState_Login};

    // Totals and hosts of the last poll, replaced together under lock.
    // lastAnswerMs: monotonic time of the last poll that read a status page.
    std::atomic<int64_t> lastAnswerMs{0};
    // The poll thread's wait between two polls as it waits it now (steps):
    // the interval it read at its last poll, or a lower one taken meanwhile.
    // -1 until the thread has started.
    std::atomic<int64_t> pollWaitSteps{-1};
    float flow[2] = {0, 0};
    int32_t pps[2] = {0, 0};
    int32_t links[3] = {0, 0, 0};
    uint32_t rates[RATE_COUNT] = {};
    CLock lock;
    std::vector<HostRate> hosts;

    CDeviceTask task;

private:
    std::mutex m_WaitMutex;
    std::condition_variable m_Wake;
};

// User-interface thread. Replaces a device whose address text is equal ignoring
// the case of ASCII letters (stopping and joining its thread), else appends.
void AddDevice(const char* address, const char* user, const char* password);
// Stops every device with that address text (all when null), see RequestStop.
void StopDevices(const char* address = nullptr);
// Stops (all first, then waits) and deletes every device; the list is empty afterwards.
void RemoveAllDevices();

// Poll-thread steps, each giving the device's next state.
DeviceState DeviceLogin(CDeviceTask& task, DeviceInfo& device);
DeviceState PollDevice(CDeviceTask& task, DeviceInfo& device);

// Figures of one host element of a status page; the totals element has no usable address.
struct StatusFigures {
    uint32_t address = 0xFFFFFFFFu;  // network byte order; all ones: none
    float flow[2] = {0, 0};
    int32_t pps[2] = {0, 0};
    int32_t links[3] = {0, 0, 0};
    uint32_t rates[RATE_COUNT] = {};
    char status[256] = {};
};

// Reads a status page into its hosts, sorted by the host order, and the last
// totals element. True when the page held any host element. The page's bytes
// are used up by the reading.
bool ParseStatusPage(std::string& page, std::vector<HostRate>& hosts, StatusFigures& totals,
                     bool& haveTotals);

// One known child element of a status page's host element.
struct HostStatusField {
    const char* element;
    char label[256];
    int32_t kind;  // 0 ignored, 1 address, 2 bandwidth, 3 packet rate, 4 links, 5 status, 100+ rate slot
};
constexpr int HOST_STATUS_FIELD_COUNT = 22;
extern HostStatusField g_HostStatusFields[HOST_STATUS_FIELD_COUNT];
void InitHostStatusFields();

// Length of one wait step of the poll thread (1000 ms); tests shorten it.
void SetPollStepForTesting(uint32_t milliseconds);

// No status page read for longer than the poll interval the poll thread is
// waiting out plus a grace of 30 s (the interval of the settings before the
// thread starts): the device's figures are stale, and the pass leaves them out.
// nowMs: MonotonicMs() of the pass.
bool DeviceHasGoneDark(const DeviceInfo& device, const Settings& settings, int64_t nowMs);
void SetDarkGraceForTesting(uint32_t milliseconds);

// Hands AddDevice and the removal of every device to the settings-file code
// (config.ini creates the devices and writes them back). Called at start-up.
void InstallDeviceConfigOps();
