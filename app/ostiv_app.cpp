#include "app/ostiv_app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "alarm/channel_services.h"
#include "alarm/delivery.h"
#include "alarm/host_rate.h"
#include "app/main_window.h"
#include "app/stop_signals.h"
#include "core/config.h"
#include "core/hosts_groups.h"
#include "core/stop.h"
#include "core/stores.h"
#include "core/thread.h"
#include "device/device.h"
#include "mail/mail_channel.h"
#include "platform/ui/alarm_window_services.h"
#include "platform/ui/services.h"

CostivApp theApp;

namespace {

int OpenSyslogSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int (*g_SocketOpener)() = &OpenSyslogSocket;

// An alarm mail's bound and a little: a delivery thread still busy after
// that is left to the end of the process.
constexpr uint32_t kDeliveryWaitMs = 32000;

}  // namespace

void SetSyslogSocketOpenerForTest(int (*opener)()) { g_SocketOpener = opener ? opener : &OpenSyslogSocket; }

const char* AppProgramName() {
    static const std::string name = [] {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return std::string("ostiv");
        std::string p(path, static_cast<size_t>(n));
        return p.substr(p.rfind('/') + 1);
    }();
    return name.c_str();
}

CostivApp::CostivApp() = default;
CostivApp::~CostivApp() = default;

BOOL CostivApp::InitInstance() {
    m_startupFailed = false;
    ClearProgramStop();
    g_SyslogSocket = g_SocketOpener();
    if (g_SyslogSocket < 0) {
        g_SyslogSocket = -1;
        m_startupFailed = true;
        AfxMessageBox("无法初始化SOCKET", MB_OK);
        return FALSE;
    }

    InstallFatalErrorBoxHandler(&LayerFatalErrorBox);
    // Before config.ini is read: it creates the devices through these.
    InstallDeviceConfigOps();
    m_windowServices = std::make_unique<AlarmWindowServices>();
    InstallAlarmWindowServices(m_windowServices.get());
    InstallAlarmMailer(&MailChannel());

    LoadConfig("config.ini");
    LoadHosts("hosts.ini");
    LoadGroups("groups.ini");
    g_TaskThread.StartThread();
    // The window's alarm mails and SMS go there, so it never waits on their peers.
    StartAlarmDelivery();

    {
        CostivDlg dialog;
        dialog.SetAlarmWindowServices(m_windowServices.get());
        m_pMainWnd = &dialog;
        dialog.DoModal();

        // No new alarm mail or SMS call starts from here, and the poll threads
        // leave their polls; they are waited for only once everything is saved.
        RequestProgramStop();
        StopDevices();
        g_TaskThread.Stop();
        // One box for every file that could not be written (a folder without
        // write access fails all three), each named with its reason.
        std::string failed, error;
        if (!SaveGroups("groups.ini", &error)) failed += "\ngroups.ini: " + error;
        if (!SaveHosts("hosts.ini", &error)) failed += "\nhosts.ini: " + error;
        if (!WriteConfig("config.ini", &error)) failed += "\nconfig.ini: " + error;
        if (!failed.empty()) {
            const std::string text = "无法保存设置文件" + failed;
            // After a stop signal nobody may be there to close a box.
            if (StopSignalReceived()) std::fprintf(stderr, "Fatal Error: %s\n", text.c_str());
            else ShowFatalErrorBox(nullptr, text.c_str());
        }
        // After the files: its queue may wait on the database, the settings
        // files must not.
        CloseHostRateDatabase();
        // Last: each waits at most for the one alarm call under way.
        StopAlarmDelivery();
        RemoveAllDevices();
        WaitAlarmDeliveryEnded(kDeliveryWaitMs);

        // No poll thread is left to raise an alarm through them.
        InstallAlarmWindowServices(nullptr);
        m_windowServices.reset();
        if (g_SyslogSocket >= 0) close(g_SyslogSocket);
        g_SyslogSocket = -1;
        m_pMainWnd = nullptr;
    }
    return FALSE;
}
