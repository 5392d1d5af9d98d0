#pragma once
// The process-wide settings, one field per config.ini key.
//
// Scheme: the settings are an immutable snapshot published whole. Only the
// user-interface thread changes them, by copying the current snapshot, editing
// the copy and publishing it; poll threads and the task thread read without any
// lock of ours by taking the current snapshot, which never changes under them.
// So every reader sees each value whole, as it was before or after a change.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/records.h"

struct Settings {
    uint32_t DeviceQueryInterval = 60;  // seconds
    uint32_t NotifyInterval = 300;      // seconds
    uint32_t TopHosts = 10;
    uint32_t SendDelay = 0;             // milliseconds
    int32_t CalcOption_Flow = 0;
    int32_t CalcOption_PPS = 0;
    int32_t CalcOption_Link = 0;
    char SyslogServer[256] = {};

    char Notify_GlobalFlow[256] = {};
    char Notify_GlobalPPS[256] = {};
    char Notify_GlobalLink[256] = {};
    char Notify_DeviceFlow[256] = {};
    char Notify_DevicePPS[256] = {};
    char Notify_DeviceLink[256] = {};
    char Notify_HostFlow[256] = {};
    char Notify_HostPPS[256] = {};
    char Notify_HostLink[256] = {};
    int32_t NotifyMode_GlobalFlow = 0;
    int32_t NotifyMode_GlobalPPS = 0;
    int32_t NotifyMode_GlobalLink = 0;
    int32_t NotifyMode_DeviceFlow = 0;
    int32_t NotifyMode_DevicePPS = 0;
    int32_t NotifyMode_DeviceLink = 0;
    int32_t NotifyMode_HostFlow = 0;
    int32_t NotifyMode_HostPPS = 0;
    int32_t NotifyMode_HostLink = 0;

    char AttackNotify[RATE_COUNT][256] = {};     // AttackNotify_<rate>, rate order
    int32_t AttackNotifyMode[RATE_COUNT] = {};   // AttackNotifyMode_<rate>

    char Ring_Path[256] = {};
    char Mail_Server[256] = {};
    char Mail_Sender[256] = {};
    char Mail_UserName[256] = {};
    char Mail_Password[256] = {};                // plain in memory only
    char Mail_Receivers[4][256] = {};            // Mail_Receivers1..4
    char SMS_Gateway[256] = {};
    char SMS_Channel[256] = {};
    char SMS_Address[256] = {};
    char SMS_Key[256] = {};

    char GlobalFlowDivisionTrigger[256] = {};
    char GlobalFlowDivisionThreshold[256] = {};
    int32_t GlobalFlowDivisionHosts = 3;
    int32_t GlobalFlowDivisionReleaseTime = 100;  // seconds
    char FlowDivisionParam[4096] = {};
    char DatabaseDSN[256] = {};
};

// The current snapshot; any thread. Hold the pointer for as long as one
// consistent view is needed.
std::shared_ptr<const Settings> CurrentSettings();

// Replaces the snapshot; user-interface thread only (tests: the test thread).
void PublishSettings(const Settings& settings);

// Copy, edit, publish.
template <class Edit>
void ChangeSettings(Edit&& edit) {
    Settings copy = *CurrentSettings();
    edit(copy);
    PublishSettings(copy);
}

// Back to the initial values (start of a test).
inline void ResetSettings() { PublishSettings(Settings{}); }

// Copies a text into a fixed field, cut to size - 1 bytes, always terminated.
template <size_t N>
void SetText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}
