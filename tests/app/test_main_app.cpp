// The whole run of the application object: start-up, the main window, and the
// shut-down that stops the task thread and writes the settings files.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "alarm/host_rate.h"
#include "alarm/notify.h"
#include "app/main_window.h"
#include "tests/app/app_test_support.h"
#include "app/ostiv_app.h"
#include "app/resources.h"
#include "core/config.h"
#include "core/hosts_groups.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/thread.h"
#include "device/device.h"
#include "mail/mail_sender.h"
#include "platform/ui/services.h"
#include "tests/app/locked_database.h"
#include "tests/support/bounds.h"
#include "tests/support/silent_listener.h"
#include "tools/fwsim_device.h"

namespace {

std::string g_Dir;
std::vector<std::string> g_ReplaceOrder;  // the temporary files present at each replace
std::vector<int> g_RunsAtReplace;
std::atomic<int> g_JobRuns{0};

// Stays queued for ever (a result above 0 queues it again), so it shows
// whether the task thread still runs.
int32_t CountingJob(uint32_t, uint32_t, uint32_t, uint32_t) {
    ++g_JobRuns;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

void RecordReplace() {
    for (const char* name : {"groups.ini.tmp", "hosts.ini.tmp", "config.ini.tmp"}) {
        struct stat st;
        if (stat((g_Dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) g_ReplaceOrder.push_back(name);
    }
    g_RunsAtReplace.push_back(g_JobRuns.load());
}

int FailingSocket() { return -1; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

CostivDlg* MainWindow() { return dynamic_cast<CostivDlg*>(theApp.m_pMainWnd); }

// Leaves the main window through its exit confirmation.
void Leave(RecordingUiServices& ui) {
    ui.boxAnswers.push_back(IDOK);
    MainWindow()->SendMessage(WM_CLOSE);
}

class Application : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAppResources();
        char dir[] = "/tmp/ostiv_app_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_Dir = std::string(dir) + "/";
        SetModuleDirForTest(g_Dir);
        SetUiServices(&ui);
        ResetSettings();
        g_HostConfigs.clear();
        g_HostGroups.clear();
        g_FlowDivisionRules.clear();
        g_ReplaceOrder.clear();
        g_RunsAtReplace.clear();
        g_JobRuns = 0;
    }
    void TearDown() override {
        SetBeforeReplaceHookForTest(nullptr);
        SetSyslogSocketOpenerForTest(nullptr);
        InstallFatalErrorBoxHandler(nullptr);
        SetUiServices(nullptr);
        SetModuleDirForTest("");
        ResetSettings();
        std::system(("rm -rf '" + g_Dir + "'").c_str());
    }

    RecordingUiServices ui;
};

TEST_F(Application, WithoutSettingsFilesStartsEmptyAndWritesAllThreeAfterTheTaskThreadStopped) {
    SetBeforeReplaceHookForTest(&RecordReplace);
    bool ran = false;
    QTimer::singleShot(0, [&] {
        CostivDlg* main = MainWindow();
        ASSERT_NE(main, nullptr);
        ran = true;
        EXPECT_TRUE(main->m_hWnd->isVisible());
        EXPECT_EQ(DeviceCount(), 0u);
        EXPECT_TRUE(g_HostConfigs.empty());
        EXPECT_TRUE(g_HostGroups.empty());
        EXPECT_EQ(CurrentSettings()->NotifyInterval, 300u);
        EXPECT_GE(g_SyslogSocket, 0);
        g_TaskThread.AddTask(&CountingJob, 0, 0, 0, 0);
        EXPECT_TRUE(WaitFor([] { return g_JobRuns > 0; }));
        EXPECT_TRUE(ui.boxes.empty());
        Leave(ui);
    });
    EXPECT_FALSE(theApp.InitInstance());
    ASSERT_TRUE(ran);
    EXPECT_FALSE(theApp.StartupFailed());
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
    EXPECT_EQ(g_SyslogSocket, -1);

    EXPECT_EQ(g_ReplaceOrder, (std::vector<std::string>{"groups.ini.tmp", "hosts.ini.tmp", "config.ini.tmp"}));
    // The task thread had stopped before the first file was written.
    const int runs = g_JobRuns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_JobRuns.load(), runs);
    for (int r : g_RunsAtReplace) EXPECT_EQ(r, runs);
    EXPECT_EQ(g_TaskThread.GetPendingCount(), 0);

    EXPECT_EQ(ReadFile(g_Dir + "groups.ini"), "");
    EXPECT_EQ(ReadFile(g_Dir + "hosts.ini"), "");
    const std::string config = ReadFile(g_Dir + "config.ini");
    for (const char* key : {"DeviceQueryInterval = 60", "NotifyInterval = 300", "TopHosts = 10", "Notify_GlobalFlow"})
        EXPECT_NE(config.find(key), std::string::npos) << key;
    EXPECT_EQ(config.find("device ="), std::string::npos);
    EXPECT_EQ(ui.boxes.size(), 1u);  // only the exit confirmation
}

TEST_F(Application, NoSocketShowsTheBoxAndTouchesNothing) {
    SetSyslogSocketOpenerForTest(&FailingSocket);
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_TRUE(theApp.StartupFailed());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "无法初始化SOCKET");
    EXPECT_EQ(ui.boxes[0].type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(ui.Calls(), std::vector<std::string>{"box:无法初始化SOCKET"});  // no tray, no window
    EXPECT_EQ(QDir(QString::fromStdString(g_Dir)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
    EXPECT_EQ(g_SyslogSocket, -1);
}

// The devices of config.ini poll the simulator while the window shows them;
// at exit they are written back, their passwords scrambled.
TEST_F(Application, DevicesFromConfigArePolledShownAndWrittenBack) {
    FwSimOptions options;
    options.devices = 2;
    options.hosts = 8;
    options.changing = true;
    FwSim sim(options);
    ASSERT_TRUE(sim.Start());
    std::vector<std::string> addresses;
    {
        std::ofstream config(g_Dir + "config.ini", std::ios::binary);
        for (int i = 0; i < 2; ++i) {
            addresses.push_back("127.0.0.1:" + std::to_string(sim.Device(i).Port()));
            config << "device = " << addresses.back() << ", admin, " << ScrambleText("admin") << "\r\n";
        }
        config << "TopHosts = 12\r\n";
    }

    QTimer::singleShot(0, [&] {
        CostivDlg* main = MainWindow();
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(CurrentSettings()->TopHosts, 12u);
        EXPECT_TRUE(WaitFor([] {
            std::lock_guard<CLock> lock(g_DevicesLock);
            if (g_Devices.size() != 2) return false;
            for (DeviceInfo* d : g_Devices)
                if (d->state.load() != DeviceState_Running) return false;
            return true;
        }));
        main->RefreshAndCheck();
        int rows = 0;
        main->m_DeviceList.GetSize(nullptr, &rows);
        EXPECT_EQ(rows, 2);
        for (int r = 0; r < rows; ++r) {
            const std::string cell = main->m_DeviceList.GetItemText(0, r).str();
            EXPECT_EQ(cell.rfind(addresses[static_cast<size_t>(r)] + "\n", 0), 0u) << cell;
            EXPECT_NE(cell.find("运行中"), std::string::npos) << cell;
        }
        EXPECT_EQ(g_MergedHosts.size(), 12u);
        CString total;
        main->GetDlgItem(IDC_TOTAL_LABEL)->GetWindowText(total);
        EXPECT_NE(total.str(), "0.00 / 0.00");
        QDir shots(QString(OSTIV_BINARY_DIR) + "/screenshots");
        shots.mkpath(".");
        EXPECT_TRUE(main->m_hWnd->grab().save(shots.filePath("main_window_devices.png")));
        Leave(ui);
    });
    theApp.InitInstance();
    sim.Stop();

    EXPECT_EQ(DeviceCount(), 0u);
    const std::string config = ReadFile(g_Dir + "config.ini");
    for (const std::string& a : addresses)
        EXPECT_NE(config.find("device = " + a + ", admin, " + ScrambleText("admin")), std::string::npos) << config;
    EXPECT_EQ(config.find(", admin, admin"), std::string::npos);
}

// config.ini cannot be replaced: the other files are still written, the old
// config.ini stays, and no poll thread outlives the run.
TEST_F(Application, UnwritableConfigStillEndsEveryDevice) {
    const std::string original = "device = 127.0.0.1:1, admin, " + ScrambleText("pw") + "\r\n";
    std::ofstream(g_Dir + "config.ini", std::ios::binary) << original;
    ASSERT_EQ(mkdir((g_Dir + "config.ini.tmp").c_str(), 0700), 0);

    QTimer::singleShot(0, [&] {
        EXPECT_EQ(DeviceCount(), 1u);
        Leave(ui);
    });
    theApp.InitInstance();

    EXPECT_EQ(DeviceCount(), 0u);
    EXPECT_TRUE(Exists(g_Dir + "groups.ini"));
    EXPECT_TRUE(Exists(g_Dir + "hosts.ini"));
    EXPECT_EQ(ReadFile(g_Dir + "config.ini"), original);
    ASSERT_EQ(ui.boxes.size(), 2u);  // the exit confirmation, then the failed save
    EXPECT_NE(ui.boxes[1].text.find("config.ini"), std::string::npos);
}

// No settings file can be written: one box names each with its reason, and
// every file keeps its old content.
TEST_F(Application, NoFileWritableGivesOneBoxNamingEach) {
    const char* names[] = {"groups.ini", "hosts.ini", "config.ini"};
    for (const char* name : names) {
        std::ofstream(g_Dir + name, std::ios::binary) << "old " << name << "\r\n";
        // Where the new content would go, something that cannot be replaced.
        ASSERT_EQ(mkdir((g_Dir + name + ".tmp").c_str(), 0700), 0);
    }
    QTimer::singleShot(0, [&] { Leave(ui); });
    theApp.InitInstance();

    for (const char* name : names) EXPECT_EQ(ReadFile(g_Dir + name), std::string("old ") + name + "\r\n");
    ASSERT_EQ(ui.boxes.size(), 2u);  // the exit confirmation, then one box for all three
    const RecordingUiServices::Box& box = ui.boxes[1];
    EXPECT_EQ(box.caption, "Fatal Error");
    EXPECT_EQ(box.text.rfind("无法保存设置文件\n", 0), 0u) << box.text;
    for (const char* name : names) {
        const std::string line = std::string("\n") + name + ": " + g_Dir + name + ".tmp: ";
        EXPECT_NE(box.text.find(line), std::string::npos) << name << " in " << box.text;
    }
    EXPECT_NE(box.text.find(std::strerror(EEXIST)), std::string::npos) << box.text;
}

}  // namespace

namespace {
std::chrono::steady_clock::time_point g_ConfigReplaced;
// Rows for the database queue, each a statement of its own.
void QueueHostRateRows(int count) {
    HostRate host;
    host.address = htonl(0x0A000001);
    host.links[2] = 1;
    for (int i = 0; i < count; ++i) InsertHostRate(host);
}
void RecordConfigReplace() {
    struct stat st;
    if (stat((g_Dir + "config.ini.tmp").c_str(), &st) == 0) g_ConfigReplaced = std::chrono::steady_clock::now();
}
}  // namespace

// Another program holds the database locked while rows wait in the queue: the
// settings files are written first, the queue gets a few seconds, and what is
// left is dropped with one line in ostiv.log.
TEST_F(Application, ExitWithALockedDatabaseWritesTheSettingsFirstAndEndsSoon) {
    const std::string db = g_Dir + "rows.db";
    ASSERT_TRUE(dbtest::CreateHostRateTable(db));
    {
        std::ofstream config(g_Dir + "config.ini", std::ios::binary);
        config << "DatabaseDSN = " << dbtest::SqliteConnectionString(db) << "\r\n";
    }
    char oldDir[4096];
    ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
    ASSERT_EQ(chdir(g_Dir.c_str()), 0);  // ostiv.log
    SetBeforeReplaceHookForTest(&RecordConfigReplace);

    std::unique_ptr<dbtest::FileLock> lock;
    std::chrono::steady_clock::time_point left;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(dbtest::DatabaseOpen());
        lock = std::make_unique<dbtest::FileLock>(db);
        ASSERT_TRUE(lock->Held());
        QueueHostRateRows(30);
        left = std::chrono::steady_clock::now();
        Leave(ui);
    });
    EXPECT_FALSE(theApp.InitInstance());
    auto ended = std::chrono::steady_clock::now();
    lock.reset();
    ASSERT_EQ(chdir(oldDir), 0);

    using namespace std::chrono_literals;
    EXPECT_LT(g_ConfigReplaced - left, 2s);  // before the queue had its turn
    EXPECT_GE(ended - left, std::chrono::milliseconds(dbtest::DrainMs() - 500));
    // The drain, the row in progress, and room for a loaded sanitizer run.
    EXPECT_LT(ended - left, std::chrono::milliseconds(dbtest::DrainMs()) +
                                std::chrono::seconds(2 * dbtest::StatementTimeoutSeconds() + 3));
    EXPECT_NE(ReadFile(g_Dir + "config.ini").find("DatabaseDSN = DRIVER="), std::string::npos);
    EXPECT_TRUE(Exists(g_Dir + "hosts.ini"));
    EXPECT_TRUE(Exists(g_Dir + "groups.ini"));
    const std::string log = ReadFile(g_Dir + "ostiv.log");
    EXPECT_NE(log.find(" host_rate rows dropped at exit\r\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_FALSE(dbtest::DatabaseOpen());
}

// A database server that accepts the connection and never answers: start-up
// gives up on it at the login time-out, says so, and shows the window.
TEST_F(Application, SilentDatabaseServerStillReachesTheWindow) {
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    const std::string dsn = dbtest::PostgresConnectionStringAt(silent.port);
    if (dsn.empty()) GTEST_SKIP() << "no PostgreSQL ODBC driver";
    {
        std::ofstream config(g_Dir + "config.ini", std::ios::binary);
        config << "DatabaseDSN = " << dsn << "\r\n";
    }
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration shown{};
    bool ran = false;
    QTimer::singleShot(0, [&] {
        shown = std::chrono::steady_clock::now() - start;
        ran = MainWindow() && MainWindow()->m_hWnd->isVisible();
        Leave(ui);
    });
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_TRUE(ran);
    using namespace std::chrono_literals;
    EXPECT_LT(shown, std::chrono::seconds(dbtest::LoginTimeoutSeconds()) + 3s);
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes[0].caption, "Fatal Error");
    EXPECT_EQ(ui.boxes[0].text.rfind("无法连接数据库\n08001:", 0), 0u) << ui.boxes[0].text;
}

namespace {

// An SMTP server that takes every connection and never says a word.
class MuteSmtpServer {
public:
    MuteSmtpServer() {
        if (m_Listener.port == 0) return;
        m_Thread = std::thread([this] {
            for (;;) {
                const int fd = accept4(m_Listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;  // the listener was shut down
                std::lock_guard<std::mutex> g(m_Lock);
                m_Sessions.push_back(fd);
            }
        });
    }
    ~MuteSmtpServer() {
        shutdown(m_Listener.fd, SHUT_RDWR);
        if (m_Thread.joinable()) m_Thread.join();
        for (int fd : m_Sessions) close(fd);
    }
    MuteSmtpServer(const MuteSmtpServer&) = delete;
    MuteSmtpServer& operator=(const MuteSmtpServer&) = delete;
    uint16_t Port() const { return m_Listener.port; }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Sessions.size();
    }
    // Sessions the client has not closed yet.
    size_t Open() {
        std::lock_guard<std::mutex> g(m_Lock);
        size_t open = 0;
        for (int fd : m_Sessions) {
            char byte;
            if (recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) != 0) ++open;
        }
        return open;
    }

private:
    SilentListener m_Listener;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<int> m_Sessions;
};

}  // namespace

// Ten hosts over their mail threshold, and an SMTP server that never answers:
// the pass raises the alarms and goes on; the mails are tried one after
// another elsewhere, and the window keeps its one-second rhythm. Leaving then
// writes the settings at once and waits for the one mail under way only.
TEST_F(Application, MailAlarmsToAMuteServerLeaveTheWindowOnTime) {
    MuteSmtpServer smtp;
    ASSERT_NE(smtp.Port(), 0);
    SMailer::SetServerPortForTests(smtp.Port());
    constexpr int kMailBoundMs = 2000;
    SMailer::SetDialogueWaitForTests(kMailBoundMs);
    FwSimOptions options;
    options.hosts = 10;
    FwSim sim(options);
    ASSERT_TRUE(sim.Start());
    {
        std::ofstream config(g_Dir + "config.ini", std::ios::binary);
        config << "device = 127.0.0.1:" << sim.Device(0).Port() << ", admin, " << ScrambleText("admin") << "\r\n"
               << "TopHosts = 10\r\nNotify_HostLink = 1\r\nNotifyMode_HostLink = 3\r\n"
               << "Mail_Server = 127.0.0.1\r\nMail_Sender = monitor@x.test\r\nMail_Receivers1 = ops@x.test\r\n";
    }
    char oldDir[4096];
    ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
    ASSERT_EQ(chdir(g_Dir.c_str()), 0);  // ostiv.log
    SetBeforeReplaceHookForTest(&RecordConfigReplace);

    using Clock = std::chrono::steady_clock;
    auto eventCount = [] {
        std::lock_guard<CLock> g(g_EventsLock);
        return g_Events.size();
    };
    // Ticks of the window's thread: a wait inside a pass shows as a gap.
    Clock::time_point lastTick = Clock::now();
    Clock::duration longestGap{};
    bool watching = false;
    size_t mostOpen = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (watching) {
            longestGap = std::max(longestGap, now - lastTick);
            mostOpen = std::max(mostOpen, smtp.Open());
        }
        lastTick = now;
    });
    ticks.start(50);

    Clock::time_point left;
    size_t raised = 0;
    QTimer::singleShot(0, [&] {
        lastTick = Clock::now();
        watching = true;
        ASSERT_TRUE(WaitFor([&] { return eventCount() >= 10; }, 20000));
        raised = eventCount();
        const auto until = Clock::now() + std::chrono::milliseconds(2 * kMailBoundMs + 500);
        while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        watching = false;
        left = Clock::now();
        Leave(ui);
    });
    theApp.InitInstance();
    const auto ended = Clock::now();
    ticks.stop();
    SMailer::SetDialogueWaitForTests(0);
    SMailer::SetServerPortForTests(0);
    ASSERT_EQ(chdir(oldDir), 0);

    using namespace std::chrono_literals;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << raised << " mail alarms; longest wait of the window's thread " << ms(longestGap) << " ms; "
              << smtp.Count() << " mails tried; exit took " << ms(ended - left) << " ms\n";
    EXPECT_GE(raised, 10u);
    EXPECT_LT(longestGap, 500ms);
    // One after another: two or three tried in the time, never two at once.
    EXPECT_GE(smtp.Count(), 2u);
    EXPECT_LE(smtp.Count(), 4u);
    EXPECT_EQ(mostOpen, 1u);
    EXPECT_LT(g_ConfigReplaced - left, 2s);
    EXPECT_LT(ended - left, std::chrono::milliseconds(kMailBoundMs) + 2s);
    const std::string log = ReadFile(g_Dir + "ostiv.log");
    const std::string notSent = "Alarm mail not sent, the program is stopping: Host ";
    size_t named = 0;
    for (size_t at = log.find(notSent); at != std::string::npos; at = log.find(notSent, at + 1)) ++named;
    EXPECT_EQ(named + smtp.Count(), raised) << log;
}

// A poll thread inside an SMS alarm to a gateway that trickles its reply, and
// a locked database with rows queued: the exit drains the database while the
// SMS goes on, and waits for the poll thread only after that.
TEST_F(Application, ExitDrainsTheDatabaseBeforeWaitingForAPollThreadInAnAlarmCall) {
    const std::string db = g_Dir + "rows.db";
    ASSERT_TRUE(dbtest::CreateHostRateTable(db));
    FwSimOptions options;
    options.hosts = 4;
    FwSim sim(options);
    ASSERT_TRUE(sim.Start());
    PeerLog smsLog;
    HttpPeer gateway([&](const PeerRequest& r) {
        smsLog.Add(r);
        return TrickledAcceptance();
    });
    ASSERT_TRUE(gateway.Start());
    {
        std::ofstream config(g_Dir + "config.ini", std::ios::binary);
        config << "device = 127.0.0.1:" << sim.Device(0).Port() << ", admin, " << ScrambleText("admin") << "\r\n"
               << "DeviceQueryInterval = 3600\r\nNotify_DeviceFlow = 1.5\r\nNotifyMode_DeviceFlow = 4\r\n"
               << "SMS_Gateway = 127.0.0.1:" << gateway.Port() << "\r\n"
               << "DatabaseDSN = " << dbtest::SqliteConnectionString(db) << "\r\n";
    }
    char oldDir[4096];
    ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
    ASSERT_EQ(chdir(g_Dir.c_str()), 0);  // ostiv.log

    using Clock = std::chrono::steady_clock;
    std::unique_ptr<dbtest::FileLock> lock;
    Clock::time_point left, drained;
    std::atomic<bool> done{false};
    std::thread watcher;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(dbtest::DatabaseOpen());
        ASSERT_TRUE(WaitFor([&] { return smsLog.Count() >= 1; }, 20000));  // the poll thread is inside the SMS
        lock = std::make_unique<dbtest::FileLock>(db);
        ASSERT_TRUE(lock->Held());
        QueueHostRateRows(30);
        left = Clock::now();
        watcher = std::thread([&] {
            while (!done) {
                if (ReadFile(g_Dir + "ostiv.log").find(" host_rate rows dropped at exit\r\n") != std::string::npos) {
                    drained = Clock::now();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        Leave(ui);
    });
    theApp.InitInstance();
    const auto ended = Clock::now();
    done = true;
    if (watcher.joinable()) watcher.join();
    lock.reset();
    ASSERT_EQ(chdir(oldDir), 0);

    using namespace std::chrono_literals;
    ASSERT_NE(drained, Clock::time_point{}) << ReadFile(g_Dir + "ostiv.log");
    EXPECT_LT(drained - left, std::chrono::milliseconds(dbtest::DrainMs()) +
                                  std::chrono::seconds(dbtest::StatementTimeoutSeconds() + 1));
    EXPECT_GT(ended - drained, 1s);  // the SMS was still under way
    EXPECT_LT(ended - left, 12s);    // and kept its bound
    EXPECT_EQ(smsLog.Count(), 1u);
    EXPECT_EQ(DeviceCount(), 0u);
}
