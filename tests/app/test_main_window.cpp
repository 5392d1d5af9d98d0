// The main window: initialisation, device management, keys, tray, sound stop,
// resizing and the dialogs its buttons open.
#include <QApplication>
#include <QDialog>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alarm/notify.h"
#include "app/about_dlg.h"
#include "app/main_window.h"
#include "tests/app/app_test_support.h"
#include "app/resources.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"
#include "dialogs/alarm_settings_dlg.h"
#include "dialogs/flow_division_dlg.h"
#include "dialogs/host_group_dlg.h"
#include "dialogs/host_params_dlg.h"
#include "dialogs/hosts_dlg.h"
#include "dialogs/params_dlg.h"
#include "dialogs/view_logs_dlg.h"
#include "platform/ui/gbk.h"
#include "platform/ui/services.h"
#include "tools/fwsim_device.h"

namespace {

// Creates the directory on demand, because QPixmap::save does not create missing folders and the
// tests expect the save to succeed.
QString Screenshot(const char* name) {
    QDir dir(QString(OSTIV_BINARY_DIR) + "/screenshots");
    dir.mkpath(".");
    return dir.filePath(name);
}

// The dialog that is running modally on top, as our class.
template <class T>
T* TopDialog() {
    // The dynamic_cast gives null when the modal window on top is of another class, so callers
    // test the result before touching members.
    return dynamic_cast<T*>(CWnd::FromHandle(QApplication::activeModalWidget()));
}

// Copies the addresses out in list order under g_DevicesLock, so a caller can compare them without
// holding the lock. It takes the lock itself, so the tests call it outside their own locked
// scopes.
std::vector<std::string> DeviceAddresses() {
    std::lock_guard<CLock> lock(g_DevicesLock);
    std::vector<std::string> out;
    for (DeviceInfo* d : g_Devices) out.push_back(d->Address());
    return out;
}

// Counts whole-string matches: the comparison adds 1 for true and 0 for false, so "flash:3" is not
// matched by a longer call that merely starts that way.
int Count(const std::vector<std::string>& calls, const std::string& call) {
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
}

// GoogleTest builds a new fixture for each test, so the window and the recorder start fresh.
// Devices, settings, merged hosts and the service pointer are global and have to be put back by
// SetUp and TearDown.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before a test calls Run, so the message boxes, tray calls and sounds of the
        // running window land in the recorder.
        SetUiServices(&ui);
        ResetSettings();
        // A much shorter step than the 1000 restored in TearDown, which keeps the waits on device
        // polling brief.
        SetPollStepForTesting(20);
        g_MergedHosts.clear();
    }
    void TearDown() override {
        // Has to come before the deletes below, since the poll threads work on the same DeviceInfo
        // objects.
        StopDevices();
        {
            // g_Devices holds raw pointers, so deleting and clearing happen under one lock and
            // nobody who takes the lock can find a pointer to a freed device.
            std::lock_guard<CLock> lock(g_DevicesLock);
            for (DeviceInfo* d : g_Devices) delete d;
            g_Devices.clear();
        }
        g_MergedHosts.clear();
        SetPollStepForTesting(1000);
        // The recorder is a member of this fixture and dies with it, so the global pointer to it
        // is dropped first.
        SetUiServices(nullptr);
        ResetSettings();
    }

    // Runs the window with `body` inside its modal loop; the window is closed
    // after the body unless the body closed it.
    INT_PTR Run(const std::function<void()>& body) {
        // The zero timer is queued first and fires once DoModal runs its event loop, so the body
        // sees an initialised window. A failed ASSERT returns from the body alone, so the closing
        // step after it still runs and DoModal comes back.
        QTimer::singleShot(0, [this, body] {
            body();
            // Not ended by the body (a QDialog's result is 0 until it ends).
            if (auto* d = qobject_cast<QDialog*>(dlg.m_hWnd); d && d->result() == 0) dlg.EndDialog(IDABORT);
        });
        // Returns what EndDialog was given: IDABORT when the closing step above ended the window,
        // otherwise the body's own outcome, such as IDOK from the exit button.
        return dlg.DoModal();
    }

    // The click is delivered synchronously. If the button opens a modal dialog, this call does not
    // return until that dialog ends, so whatever is to close the dialog must be queued beforehand.
    void Click(int id) { QTest::mouseClick(dlg.GetDlgItem(id)->m_hWnd, Qt::LeftButton); }
    // Replaces the whole text of the control, so a second call does not append to the first.
    void Type(int id, const char* text) { dlg.GetDlgItem(id)->SetWindowText(text); }
    QRect Geometry(int id) { return dlg.GetDlgItem(id)->m_hWnd->geometry(); }
    std::string Text(int id) {
        CString t;
        dlg.GetDlgItem(id)->GetWindowText(t);
        return t.str();
    }

    // Members are built in this order and destroyed in reverse: the recorder outlives the window,
    // and the resources are registered before dlg is constructed.
    RecordingUiServices ui;
    bool resources = (RegisterAppResources(), true);  // before the window loads its icon
    CostivDlg dlg;
};

TEST_F(MainWindow, InitialisesListLabelsMenuTrayAndTimer) {
    Run([this] {
        QWidget* w = dlg.m_hWnd;
        EXPECT_EQ(w->windowTitle(), GbkToQt("Quenlor攻击监控软件"));
        EXPECT_EQ(w->size(), QSize(686, 497));
        EXPECT_EQ(g_MainWnd, w);
        EXPECT_FALSE(w->windowIcon().isNull());

        int columns = 0, rows = -1;
        dlg.m_DeviceList.GetSize(&columns, &rows);
        EXPECT_EQ(columns, 3);
        EXPECT_EQ(rows, 0);
        const char* titles[] = {"设备信息", "当前状态", "详细统计"};
        const int widths[] = {150, 150, 220};
        HDITEM item;
        item.mask = HDI_TEXT;
        for (int c = 0; c < 3; ++c) {
            // ASSERT rather than EXPECT, because pszText is read right after and is filled in by a
            // successful GetItem.
            ASSERT_TRUE(dlg.m_DeviceList.Header().GetItem(c, &item));
            EXPECT_STREQ(item.pszText, titles[c]);
            EXPECT_EQ(dlg.m_DeviceList.GetColumnWidth(c), widths[c]);
        }
        EXPECT_EQ(Text(IDC_TOTAL_LABEL), "0.00 / 0.00");
        EXPECT_EQ(Text(IDC_ABNORMAL_LABEL), "0 / 0");
        EXPECT_EQ(Text(IDC_QUEUE_LABEL), "0 / 0");

        // In MFC, FALSE asks for the window's current menu including added items, while TRUE would
        // reset it to the default.
        const auto& menu = dlg.GetSystemMenu(FALSE)->Items();
        ASSERT_EQ(menu.size(), 2u);
        EXPECT_TRUE(menu[0].text.IsEmpty());  // separator
        EXPECT_EQ(menu[1].id, IDM_ABOUTBOX);
        EXPECT_EQ(menu[1].text.str(), "关于 ostiv(&A)...");
        EXPECT_EQ(Count(ui.Calls(), "tray-add:Quenlor防火墙警报器"), 1);

        // The timer runs the evaluation: a device added behind the window's
        // back shows up within a tick.
        AddDevice("127.0.0.1:1", "admin", "pw");
        // The body never calls RefreshAndCheck here, so the row can appear only through the
        // window's own timer; 2500 is the limit for that.
        EXPECT_TRUE(WaitFor([this] {
            int r = 0;
            dlg.m_DeviceList.GetSize(nullptr, &r);
            return r == 1;
        }, 2500));
        // rfind with position 0 can match only at index 0, so a result of 0 means "starts with".
        // The newline in the pattern makes sure the address ends there.
        EXPECT_EQ(dlg.m_DeviceList.GetItemText(0, 0).str().rfind("127.0.0.1:1\n", 0), 0u);
        EXPECT_TRUE(w->grab().save(Screenshot("main_window.png")));
    });
    // Checked after Run has returned, because the icon and g_MainWnd are given up when the window
    // closes.
    EXPECT_EQ(Count(ui.Calls(), "tray-remove"), 1);
    EXPECT_EQ(g_MainWnd, nullptr);
}

TEST_F(MainWindow, EscAddsDeviceEnterAndCloseAskBeforeLeaving) {
    // Used up in order, one per box: Enter gets IDCANCEL, the close box gets IDCANCEL, and the
    // exit button gets IDOK.
    ui.boxAnswers = {IDCANCEL, IDCANCEL, IDOK};
    const INT_PTR result = Run([this] {
        QWidget* w = dlg.m_hWnd;
        Type(IDC_ADDRESS, "127.0.0.1:1");
        Type(IDC_USERNAME, "admin");
        // Esc acts like the set button here, taking the address and user name just typed; the
        // password field is left empty.
        QTest::keyClick(w, Qt::Key_Escape);
        EXPECT_EQ(DeviceCount(), 1u);
        EXPECT_TRUE(dlg.IsRunning());  // Esc never closes it

        // Puts the focus in a text field, so Return does not meet a focused button that it would
        // press instead.
        dlg.GetDlgItem(IDC_ADDRESS)->SetFocus();
        QTest::keyClick(w, Qt::Key_Return);
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, "确定要退出么？");
        EXPECT_EQ(ui.boxes[0].caption, "确认");
        EXPECT_EQ(ui.boxes[0].type, static_cast<UINT>(MB_OKCANCEL | MB_ICONEXCLAMATION));
        EXPECT_TRUE(dlg.IsRunning());

        w->close();  // the title bar's close box
        EXPECT_EQ(ui.boxes.size(), 2u);
        EXPECT_TRUE(dlg.IsRunning());

        Click(IDC_EXIT);
    });
    // IDOK shows that the exit button closed the window; had it stayed open, Run would have ended
    // it with IDABORT.
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(ui.boxes.size(), 3u);
}

TEST_F(MainWindow, SetAddsReplacesOrIgnores) {
    Run([this] {
        // No user name: nothing at all.
        Type(IDC_ADDRESS, "127.0.0.1:1");
        Click(IDC_SET);
        EXPECT_EQ(DeviceCount(), 0u);
        EXPECT_TRUE(ui.boxes.empty());

        // An empty password is allowed.
        Type(IDC_USERNAME, "admin");
        Click(IDC_SET);
        ASSERT_EQ(DeviceCount(), 1u);
        {
            // Scoped so that the lock is free again before the later clicks and DeviceAddresses,
            // which need the device list too.
            std::lock_guard<CLock> lock(g_DevicesLock);
            EXPECT_STREQ(g_Devices[0]->username, "admin");
            EXPECT_STREQ(g_Devices[0]->password, "");
        }
        int rows = 0;
        dlg.m_DeviceList.GetSize(nullptr, &rows);
        EXPECT_EQ(rows, 1);  // refreshed at once

        // The address as the list shows it replaces that device.
        ASSERT_TRUE(WaitFor([] { return DeviceAddresses() == std::vector<std::string>{"127.0.0.1:1"}; }));
        CString shown = dlg.m_DeviceList.GetItemText(0, 0);
        Type(IDC_ADDRESS, shown.Left(shown.Find('\n')));
        Type(IDC_USERNAME, "operator");
        Type(IDC_PASSWORD, "secret");
        Click(IDC_SET);
        ASSERT_EQ(DeviceCount(), 1u);
        // Held until the body returns, which is before Run ends the dialog.
        std::lock_guard<CLock> lock(g_DevicesLock);
        EXPECT_STREQ(g_Devices[0]->username, "operator");
        EXPECT_STREQ(g_Devices[0]->password, "secret");
    });
}

// The settings file keeps at most 127 password bytes; a longer password would
// come back empty after a restart, so it is refused before the device is added.
TEST_F(MainWindow, SetRefusesAPasswordTheSettingsFileCannotKeep) {
    Run([this] {
        Type(IDC_ADDRESS, "127.0.0.1:1");
        Type(IDC_USERNAME, "admin");
        // One byte over the limit: the refusal must show one box and leave the list empty.
        Type(IDC_PASSWORD, std::string(128, 'p').c_str());
        Click(IDC_SET);
        EXPECT_EQ(DeviceCount(), 0u);
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, "请输入不超过 127 个字符。");

        // Exactly at the limit. Only the password is typed again, so this also relies on the
        // refusal leaving the address and user name in their fields.
        Type(IDC_PASSWORD, std::string(127, 'p').c_str());
        Click(IDC_SET);
        ASSERT_EQ(DeviceCount(), 1u);
        std::lock_guard<CLock> lock(g_DevicesLock);
        EXPECT_EQ(std::string(g_Devices[0]->password), std::string(127, 'p'));
    });
}

TEST_F(MainWindow, DeleteStopsExactlyTheSelectedDevice) {
    Run([this] {
        Click(IDC_DELETE);  // nothing selected: only a refresh
        AddDevice("127.0.0.1:1", "a", "");
        AddDevice("127.0.0.10:1", "b", "");
        // Fills the rows at once instead of waiting for the timer, because the selection below
        // goes by row number.
        dlg.RefreshAndCheck();
        ASSERT_EQ(dlg.m_DeviceList.GetItemText(0, 0).str().rfind("127.0.0.1:1\n", 0), 0u);

        dlg.m_DeviceList.SetSelectedRow(0);
        Click(IDC_DELETE);
        {
            // Removed by a later pass once stopped, which a stop now reaches at
            // once: the selected device may already be gone, the other runs on.
            std::lock_guard<CLock> lock(g_DevicesLock);
            ASSERT_GE(g_Devices.size(), 1u);
            for (DeviceInfo* d : g_Devices) EXPECT_EQ(d->stop.load(), d->Address() == "127.0.0.1:1" ? 1 : 0);
            // The surviving device was added second, so it is the last entry whether the list
            // still holds two devices or already one.
            EXPECT_EQ(g_Devices.back()->Address(), "127.0.0.10:1");
        }
        EXPECT_TRUE(WaitFor([] { return DeviceAddresses() == std::vector<std::string>{"127.0.0.10:1"}; }));
        // The device leaves g_Devices first and the list control follows on a later refresh, so
        // the row is waited for separately.
        EXPECT_TRUE(WaitFor([this] {
            int rows = 0;
            dlg.m_DeviceList.GetSize(nullptr, &rows);
            return rows == 1 && dlg.m_DeviceList.GetItemText(0, 0).str().rfind("127.0.0.10:1\n", 0) == 0;
        }));
    });
}

// Double click on a device row: the host list of exactly that device, copied
// while its poll thread goes on replacing it.
TEST_F(MainWindow, DoubleClickShowsThatDevicesHosts) {
    FwSimOptions options;
    options.devices = 2;
    options.hosts = 5;
    options.changing = true;
    FwSim sim(options);
    // The simulator has to be running before the devices are added, since their addresses are made
    // from its ports.
    ASSERT_TRUE(sim.Start());
    Run([&] {
        for (int i = 0; i < 2; ++i)
            AddDevice(("127.0.0.1:" + std::to_string(sim.Device(i).Port())).c_str(), "admin", "admin");
        // Waits until both devices have hosts. The list lock is taken before a device's own lock,
        // here and further down; keep that order, as taking them the other way round elsewhere
        // could deadlock.
        ASSERT_TRUE(WaitFor([] {
            std::lock_guard<CLock> lock(g_DevicesLock);
            for (DeviceInfo* d : g_Devices) {
                std::lock_guard<CLock> hosts(d->lock);
                if (d->hosts.empty()) return false;
            }
            return true;
        }));
        dlg.RefreshAndCheck();

        // The list's own click selects the row, then the double click opens.
        CRect data;
        dlg.m_DeviceList.GetDataRect(&data);
        // One row height below the top of the data area, plus 5 pixels, lands inside the second
        // row, which is row index 1.
        const QPoint second(data.left + 20, data.top + dlg.m_DeviceList.GetCachedRowHeight(0) + 5);
        std::vector<HostRate> shown;
        bool opened = false;
        // Queued before the clicks because the double click stays inside the host dialog's modal
        // loop. The timer fires in that loop, copies the hosts and ends the dialog.
        QTimer::singleShot(0, [&] {
            if (auto* hosts = TopDialog<CDialog_Hosts>()) {
                opened = true;
                shown = hosts->m_Hosts;
                hosts->EndDialog(IDOK);
            }
        });
        QTest::mouseClick(dlg.m_DeviceList.m_hWnd, Qt::LeftButton, {}, second);
        QTest::mouseDClick(dlg.m_DeviceList.m_hWnd, Qt::LeftButton, {}, second);
        ASSERT_TRUE(opened);
        EXPECT_EQ(dlg.m_DeviceList.GetSelectedRow(), 1);
        ASSERT_EQ(shown.size(), 5u);
        uint32_t firstOfDevice0 = 0;
        {
            std::lock_guard<CLock> lock(g_DevicesLock);
            std::lock_guard<CLock> hosts(g_Devices[0]->lock);
            firstOfDevice0 = g_Devices[0]->hosts.front().address;
        }
        // An address of the first device must not turn up in the list shown, which proves that the
        // hosts came from the second one.
        for (const HostRate& h : shown) EXPECT_NE(h.address, firstOfDevice0);

        // Below the last row nothing opens.
        opened = false;
        QTimer::singleShot(0, [&] {
            if (auto* hosts = TopDialog<CDialog_Hosts>()) {
                opened = true;
                hosts->EndDialog(IDOK);
            }
        });
        const QPoint below(data.left + 20, data.bottom - 3);
        QTest::mouseClick(dlg.m_DeviceList.m_hWnd, Qt::LeftButton, {}, below);
        QTest::mouseDClick(dlg.m_DeviceList.m_hWnd, Qt::LeftButton, {}, below);
        // With no dialog there is no nested loop to fire the timer, so it runs during this wait.
        // It has to run before the body returns, as it refers to local variables. The main window
        // is then the modal one on top, so the cast gives null.
        QTest::qWait(50);
        EXPECT_FALSE(opened);
    });
    sim.Stop();
}

TEST_F(MainWindow, MinimiseHidesTrayClickRestoresFlashesAndSilences) {
    Run([this] {
        QWidget* w = dlg.m_hWnd;
        w->setWindowState(Qt::WindowMinimized);  // as the window manager does it
        // Lets the event loop handle the state change, after which the window is expected to have
        // hidden itself.
        QTest::qWait(20);
        EXPECT_FALSE(w->isVisible());

        // Drops the calls recorded so far, so the counts below cover the tray clicks alone.
        ui.Clear();
        ASSERT_TRUE(ui.trayClicked);
        // Button up is ignored and button down restores, so one physical click acts once.
        ui.trayClicked(WM_RBUTTONUP);  // not a click that acts
        QTest::qWait(20);
        EXPECT_FALSE(w->isVisible());
        ui.trayClicked(WM_RBUTTONDOWN);
        QTest::qWait(20);
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(w->isMinimized());
        EXPECT_EQ(Count(ui.Calls(), "flash:3"), 1);
        EXPECT_EQ(Count(ui.Calls(), "stop"), 1);
    });
}

TEST_F(MainWindow, WithoutTrayMinimisingKeepsTheWindow) {
    // Set before Run, because the window adds its tray icon while it initialises.
    ui.trayAvailable = false;
    Run([this] {
        dlg.m_hWnd->setWindowState(Qt::WindowMinimized);
        QTest::qWait(20);
        EXPECT_FALSE(dlg.m_hWnd->isHidden());
    });
    EXPECT_EQ(Count(ui.Calls(), "tray-remove"), 1);  // harmless without an icon
}

TEST_F(MainWindow, ClickOnEmptyAreaStopsTheRingButNotOnAButton) {
    Run([this] {
        ui.Clear();
        // Nothing is selected, so this click merely refreshes the list; a "stop" recorded here
        // would have come from the click itself.
        Click(IDC_DELETE);
        EXPECT_EQ(Count(ui.Calls(), "stop"), 0);
        // Right of the status strip's frame, an empty spot of the window.
        QTest::mouseClick(dlg.m_hWnd, Qt::LeftButton, {}, QPoint(681, 4));
        EXPECT_EQ(Count(ui.Calls(), "stop"), 1);
    });
}

// Against the template's places: the window frame, which exists only once the
// window shows (the offscreen platform draws a 2-pixel one), must not shift
// anything.
TEST_F(MainWindow, ResizeMovesDeviceColumnAndStretchesList) {
    // Looks up a control's designed place in the template and converts it to pixels; an unknown id
    // gives an empty rectangle.
    auto designed = [](int id) {
        for (const ControlTemplate& c : kMainTemplate.controls)
            if (c.id == id) {
                const CRect r = DialogUnitsToPixels(kMainTemplate, c.x, c.y, c.cx, c.cy);
                // Built from width and height because the two classes differ on the right edge:
                // with left 10 and width 5, CRect has right 15 while QRect::right() returns 14.
                return QRect(r.left, r.top, r.Width(), r.Height());
            }
        return QRect();
    };
    Run([&] {
        const int moving[] = {IDC_DEVICE_GROUP, IDC_ADDRESS, IDC_PASSWORD, IDC_SET, IDC_DELETE, IDC_PARAMS, IDC_EXIT};
        // Uses QRect::right() just as the check in the loop does, so the one-pixel convention
        // cancels out in the comparison.
        const int gap = designed(IDC_DEVICE_GROUP).left() - designed(IDC_LIST_FRAME).right();

        // A shrink, one large step, then back: the same rules each time.
        for (QSize delta : {QSize(-60, -40), QSize(400, 300), QSize(0, 0)}) {
            // The delta is applied to the design size, not to the previous size, giving 626x457,
            // then 1086x797, then 686x497. Rounding or accumulated shifts would show up as a
            // mismatch in the last step.
            dlg.m_hWnd->resize(QSize(686, 497) + delta);
            QTest::qWait(10);
            // The device column follows the right edge only; a change of height must not move it.
            for (int id : moving) EXPECT_EQ(Geometry(id), designed(id).translated(delta.width(), 0)) << id;
            // The top left corner stays put while the right and bottom edges follow the window, so
            // the list takes up all the extra space.
            for (int id : {IDC_LIST_FRAME, IDC_DEVICE_LIST})
                EXPECT_EQ(Geometry(id), designed(id).adjusted(0, 0, delta.width(), delta.height())) << id;
            EXPECT_EQ(Geometry(IDC_DEVICE_GROUP).left() - Geometry(IDC_LIST_FRAME).right(), gap);
            for (int id : {IDC_TOTAL_LABEL, IDC_ABNORMAL_LABEL, IDC_QUEUE_LABEL})
                EXPECT_EQ(Geometry(id), designed(id)) << id;
            if (delta.width() > 0) {
                EXPECT_TRUE(dlg.m_hWnd->grab().save(Screenshot("main_window_large.png")));
            }
        }
    });
}

TEST_F(MainWindow, AboutFromTheWindowMenu) {
    Run([this] {
        bool about = false;
        QTimer::singleShot(0, [&] {
            if (auto* box = TopDialog<CAboutDlg>()) {
                about = true;
                box->EndDialog(IDOK);
            }
        });
        // The answer the recorder gives when the window shows its menu, as if the user had picked
        // the About entry.
        ui.menuAnswers = {IDM_ABOUTBOX};
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(681, 4), dlg.m_hWnd->mapToGlobal(QPoint(681, 4)));
        // sendEvent is synchronous and returns after the About box has closed, so the flag can be
        // checked straight away.
        QApplication::sendEvent(dlg.m_hWnd, &menu);
        EXPECT_TRUE(about);
    });
}

// The settings dialogs: copies in, copies back on OK only.
TEST_F(MainWindow, ParamsCancelKeepsAndOkCopiesBack) {
    ChangeSettings([](Settings& s) { s.TopHosts = 7; SetText(s.SyslogServer, "127.0.0.1"); });
    Run([this] {
        // Cancel goes first on purpose: it must leave 7 in place, which the second pass then
        // expects to find again when the dialog opens.
        for (int answer : {IDCANCEL, IDOK}) {
            QTimer::singleShot(0, [answer] {
                auto* params = TopDialog<CDialog_Params>();
                ASSERT_NE(params, nullptr);
                EXPECT_EQ(params->m_TopHosts, 7u);
                params->m_TopHosts = 25;
                params->m_SyslogServer = "127.0.0.2";
                // Writes the members into the controls. In MFC the OK handling reads the controls
                // back into the members, so without this the new values would be overwritten by
                // the old text.
                params->UpdateData(FALSE);  // as if typed
                // Sends the button's command instead of calling EndDialog, so the dialog's own OK
                // or Cancel handling runs.
                params->SendMessage(WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
            });
            Click(IDC_PARAMS);
            auto s = CurrentSettings();
            EXPECT_EQ(s->TopHosts, answer == IDOK ? 25u : 7u);
            EXPECT_STREQ(s->SyslogServer, answer == IDOK ? "127.0.0.2" : "127.0.0.1");
        }
    });
}

TEST_F(MainWindow, AlarmThresholdsComeBackCutTo255) {
    Run([this] {
        QTimer::singleShot(0, [] {
            auto* alarm = TopDialog<CDialog_Notify>();
            ASSERT_NE(alarm, nullptr);
            // 300 characters go in and 255 must come back, while the short text in slot 7 returns
            // unchanged in the same slot.
            alarm->m_GlobalFlow = std::string(300, '7');
            alarm->m_AttackNotify[7] = "123";
            alarm->m_AttackNotifyMode[7] = 4;
            alarm->UpdateData(FALSE);
            alarm->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        Click(IDC_ALARM_SETTINGS);
        auto s = CurrentSettings();
        EXPECT_EQ(std::string(s->Notify_GlobalFlow), std::string(255, '7'));
        EXPECT_STREQ(s->AttackNotify[7], "123");
        EXPECT_EQ(s->AttackNotifyMode[7], 4);
    });
}

TEST_F(MainWindow, FlowDivisionCopiesRulesBackOnOkOnly) {
    // This global is not reset by the fixture, so the test seeds it here and clears it at the end.
    g_FlowDivisionRules = {{500.0f, 60}};
    ChangeSettings([](Settings& s) { SetText(s.GlobalFlowDivisionTrigger, "800"); });
    Run([this] {
        for (int answer : {IDCANCEL, IDOK}) {
            QTimer::singleShot(0, [answer] {
                auto* flow = TopDialog<CDialog_FlowDivision>();
                ASSERT_NE(flow, nullptr);
                EXPECT_EQ(flow->m_trigger.str(), "800");
                // One rule in both passes: the rule pushed during the cancelled pass must not have
                // reached the global list.
                ASSERT_EQ(flow->m_rules.size(), 1u);
                flow->m_trigger = "900";
                flow->m_maxHosts = 9;
                flow->m_rules.push_back({100.0f, 30});
                flow->UpdateData(FALSE);
                flow->SendMessage(WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
            });
            Click(IDC_FLOW_DIVISION);
            auto s = CurrentSettings();
            EXPECT_STREQ(s->GlobalFlowDivisionTrigger, answer == IDOK ? "900" : "800");
            // The test never sets the host count, so the 3 kept after Cancel is the value that
            // ResetSettings left.
            EXPECT_EQ(s->GlobalFlowDivisionHosts, answer == IDOK ? 9 : 3);
            EXPECT_EQ(g_FlowDivisionRules.size(), answer == IDOK ? 2u : 1u);
        }
    });
    g_FlowDivisionRules.clear();
}

TEST_F(MainWindow, HostListAndLogViewGetCopies) {
    Run([this] {
        HostRate h;
        h.address = 0x0100007F;
        g_MergedHosts = {h};
        size_t hostsShown = 0;
        QTimer::singleShot(0, [&] {
            auto* hosts = TopDialog<CDialog_Hosts>();
            ASSERT_NE(hosts, nullptr);
            hostsShown = hosts->m_Hosts.size();
            hosts->EndDialog(IDOK);
        });
        Click(IDC_HOST_LIST);
        EXPECT_EQ(hostsShown, 1u);

        {
            // Scoped so that the lock is free again before the click that opens the log view.
            std::lock_guard<CLock> lock(g_EventsLock);
            // Emptied first, so that the record added below is the one at the front.
            g_Events.clear();
            EventRecord e{};
            e.time = 1;
            std::snprintf(e.text, sizeof e.text, "%s", "Host 127.0.0.1 is over-flowed");
            g_Events.push_back(e);
        }
        std::string logShown;
        QTimer::singleShot(0, [&] {
            auto* logs = TopDialog<CDialog_ViewLogs>();
            ASSERT_NE(logs, nullptr);
            // With no events the string stays empty and the comparison below fails, instead of
            // front() being called on an empty vector.
            if (!logs->m_Events.empty()) logShown = logs->m_Events.front().text;
            logs->EndDialog(IDCANCEL);
        });
        Click(IDC_VIEW_LOGS);
        EXPECT_EQ(logShown, "Host 127.0.0.1 is over-flowed");
        std::lock_guard<CLock> lock(g_EventsLock);
        // The fixture does not reset g_Events, so the record is removed here to keep it out of
        // later tests.
        g_Events.clear();
    });
}

TEST_F(MainWindow, GroupAndHostParameterButtonsOpenTheirDialogs) {
    Run([this] {
        // Pairs a button with a type check; the check is a function because a class cannot be
        // stored as a value in the table.
        struct Case {
            int button;
            std::function<bool(CWnd*)> isExpected;
        };
        const Case cases[] = {
            {IDC_HOST_GROUPS, [](CWnd* w) { return dynamic_cast<CDialog_HostGroup*>(w) != nullptr; }},
            {IDC_HOST_PARAMS, [](CWnd* w) { return dynamic_cast<CDialog_HostParams*>(w) != nullptr; }},
        };
        for (const Case& c : cases) {
            bool opened = false;
            QTimer::singleShot(0, [&] {
                // Asks for the base class, so a wrong dialog is found and closed as well. The
                // click then returns and the case fails on the flag instead of hanging.
                auto* top = TopDialog<CDialog>();
                opened = top && c.isExpected(top);
                if (top) top->EndDialog(IDCANCEL);
            });
            Click(c.button);
            EXPECT_TRUE(opened) << c.button;
        }
    });
}

}  // namespace
