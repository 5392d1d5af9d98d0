/*
 * Runs LoadConfig and SaveConfig against a temporary folder and records what they do to devices
 * and error boxes. SetUp installs the functions below as callbacks: a load fills g_FakeDevices
 * through FakeAdd, and a save reads it through FakeCollect and empties it through FakeRemoveAll.
 * The globals are inline, so all files that include this header share one copy, which SetUp clears
 * before each test.
 */
#pragma once
// Fixture of the settings-file tests: a private program folder, initial
// settings, a fake device list behind the config device operations, and the
// error boxes captured instead of printed.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/hosts_groups.h"
#include "core/odbc.h"
#include "core/settings.h"
#include "core/stores.h"
#include "tests/core/test_odbc_support.h"

namespace configtest {

struct FakeDevice {
    std::string address, user, password;
};

inline std::vector<FakeDevice> g_FakeDevices;
inline int g_RemoveAllCalls = 0;
inline std::vector<std::string> g_Boxes;

// The casts matter because tolower is undefined for negative char values, which bytes outside
// ASCII can have.
inline bool SameAddress(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A known address is overwritten in place, so the order of devices, and with it the order of saved
// lines, stays the same.
inline void FakeAdd(const char* address, const char* user, const char* password) {
    for (FakeDevice& d : g_FakeDevices) {
        if (SameAddress(d.address, address)) {
            d = {address, user, password};
            return;
        }
    }
    g_FakeDevices.push_back({address, user, password});
}

// The pointers lead into the list's own strings, so the callback must not change the list.
inline void FakeCollect(void (*each)(void*, const char*, const char*, const char*), void* context) {
    for (const FakeDevice& d : g_FakeDevices) each(context, d.address.c_str(), d.user.c_str(), d.password.c_str());
}

inline void FakeRemoveAll() {
    // Counted because an empty list alone does not show whether the call came once, twice or
    // never.
    ++g_RemoveAllCalls;
    g_FakeDevices.clear();
}

inline int CaptureBox(const char* text) {
    g_Boxes.push_back(text);
    return 1;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        SetModuleDirForTest(dir.path());
        ResetSettings();
        g_FlowDivisionRules.clear();
        g_HostConfigs.clear();
        g_HostGroups.clear();
        g_NextGroupId = 0;
        g_FakeDevices.clear();
        g_RemoveAllCalls = 0;
        g_Boxes.clear();
        ConfigDeviceOps ops;
        ops.addDevice = FakeAdd;
        ops.collectDevices = FakeCollect;
        ops.removeAllDevices = FakeRemoveAll;
        InstallConfigDeviceOps(ops);
        InstallFatalErrorBoxHandler(CaptureBox);
    }
    void TearDown() override {
        // Comes while dir still exists, since a test's database file may lie in it.
        g_Database.Disconnect();
        InstallConfigDeviceOps(ConfigDeviceOps{});
        InstallFatalErrorBoxHandler(nullptr);
        SetBeforeReplaceHookForTest(nullptr);
        SetModuleDirForTest("");
        ResetSettings();
        g_FlowDivisionRules.clear();
        g_HostConfigs.clear();
        g_HostGroups.clear();
        g_NextGroupId = 0;
        // Runs after hosts and groups are cleared, so the rebuild starts from empty lists.
        RebuildGroupAddressMap();
    }
    std::string path(const char* name) const { return dir.file(name); }

    odbctest::TempDir dir;
};

}  // namespace configtest
