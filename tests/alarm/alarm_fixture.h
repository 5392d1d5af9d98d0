#pragma once
// Shared set-up of the alarm tests: fresh settings and stores, a controlled
// clock, and a private current folder for ostiv.log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "alarm/channel_services.h"
#include "alarm/notify.h"
#include "core/mono_clock.h"
#include "core/settings.h"

inline int64_t g_TestNow = 1700000000;
inline int64_t TestClock() { return g_TestNow; }
// The monotonic clock goes with g_TestNow, except for the steps of the wall
// clock that a test records here.
inline int64_t g_TestWallSteps = 0;
inline int64_t TestMonotonicMs() { return (g_TestNow - g_TestWallSteps) * 1000; }

class AlarmTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        {
            std::lock_guard<CLock> g(g_EventsLock);
            g_Events.clear();
            g_NotifyLastTimes.clear();
        }
        g_TestNow = 1700000000;
        g_TestWallSteps = 0;
        SetNotifyClockForTesting(&TestClock);
        SetMonotonicClockForTesting(&TestMonotonicMs);
        char dir[] = "/tmp/ostiv-alarm-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Dir = dir;
        ASSERT_NE(getcwd(m_OldDir, sizeof m_OldDir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override {
        InstallAlarmWindowServices(nullptr);
        InstallAlarmMailer(nullptr);
        SetNotifyClockForTesting(nullptr);
        SetMonotonicClockForTesting(nullptr);
        ASSERT_EQ(chdir(m_OldDir), 0);
        std::string cmd = "rm -rf '" + m_Dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static std::string ReadLog() {
        std::ifstream f("ostiv.log", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static std::vector<std::string> EventTexts() {
        std::lock_guard<CLock> g(g_EventsLock);
        std::vector<std::string> out;
        for (const auto& e : g_Events) out.push_back(e.text);
        return out;
    }

    std::string m_Dir;
    char m_OldDir[4096];
};
