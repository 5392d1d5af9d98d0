// The main window on a real X server with a window manager and a tray
// (scripts/desktop.sh): minimising into the tray and back through a click on
// the icon, the ring stopped from the tray, minimising without a tray, and the
// layout after the window manager maximises, restores, moves and resizes it.
// Everything that acts on the window goes through the X server and the window
// manager, as an operator's actions do.
#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/resources.h"
#include "core/settings.h"
#include "core/stores.h"
#include "tests/app/app_test_support.h"
#include "platform/ui/services.h"

// Rectangles in failure messages.
inline void PrintTo(const QRect& r, std::ostream* out) {
    *out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace {

// Boxes and sound recorded; the tray and flashing are the real ones (and
// recorded too), so a click on the icon comes from the X server.
class DesktopServices : public RecordingUiServices {
public:
    explicit DesktopServices(IUiServices& real) : m_real(real) {}
    bool IsTrayAvailable() override { return trayAvailable && m_real.IsTrayAvailable(); }
    BOOL TrayAdd(const QImage& icon, const CString& tip, std::function<void(UINT)> clicked) override {
        if (!IsTrayAvailable()) return FALSE;
        RecordingUiServices::TrayAdd(icon, tip, clicked);
        return m_real.TrayAdd(icon, tip, std::move(clicked));
    }
    void TrayRemove() override {
        RecordingUiServices::TrayRemove();
        m_real.TrayRemove();
    }
    void Flash(HWND window, int count) override {
        RecordingUiServices::Flash(window, count);
        m_real.Flash(window, count);
    }

private:
    IUiServices& m_real;
};

// Counts the timer ticks that drive the evaluation.
class CountingDlg : public CostivDlg {
public:
    void OnTimer(UINT_PTR id) override {
        ++ticks;
        CostivDlg::OnTimer(id);
    }
    int ticks = 0;
};

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Hex(WId id) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(id));
    return text;
}

int Count(const std::vector<std::string>& calls, const std::string& call) {
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
}

QRect Designed(int id) {
    for (const ControlTemplate& c : kMainTemplate.controls)
        if (c.id == id) {
            const CRect r = DialogUnitsToPixels(kMainTemplate, c.x, c.y, c.cx, c.cy);
            return QRect(r.left, r.top, r.Width(), r.Height());
        }
    return QRect();
}

const QSize kTemplateSize(686, 497);

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "needs an X server with a window manager and a tray: run under scripts/desktop.sh";
        ASSERT_TRUE(Shell("wmctrl -m")) << "no window manager";
        RegisterAppResources();
        ResetSettings();
        g_MergedHosts.clear();
        ui = std::make_unique<DesktopServices>(UiServices());
        SetUiServices(ui.get());
    }
    void TearDown() override {
        SetUiServices(nullptr);
        ResetSettings();
    }

    // Runs the window with `body` inside its run, once the window manager
    // shows it; the window is ended after the body.
    void Run(const std::function<void()>& body) {
        QTimer::singleShot(0, [this, body] {
            if (WaitFor([this] { return Managed(); }, 10000)) body();
            else ADD_FAILURE() << "the window manager did not show the window";
            if (dlg.IsRunning()) dlg.EndDialog(IDABORT);
        });
        dlg.DoModal();
    }

    std::string Id() const { return Hex(dlg.m_hWnd->winId()); }
    // Mapped and given a normal state by the window manager.
    bool Managed() const {
        return Shell("xwininfo -id " + Id() + " | grep -q IsViewable") &&
               Shell("xprop -id " + Id() + " WM_STATE | grep -q Normal");
    }
    bool OnTaskBar() const { return Shell("xprop -root _NET_CLIENT_LIST | grep -qw " + Id()); }

    // The X window of our tray icon, once the tray has embedded it.
    std::string TrayIcon() const {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (std::string(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible()) {
                const std::string id = Hex(w->winId());
                if (Shell("xwininfo -id " + id + " | grep -q IsViewable")) return id;
            }
        return "";
    }
    void ClickTray(int button) {
        std::string icon;
        ASSERT_TRUE(WaitFor([&] { return !(icon = TrayIcon()).empty(); }, 5000)) << "no tray icon";
        ASSERT_TRUE(Shell("xdotool mousemove --window " + icon + " 8 8 click " + std::to_string(button)));
    }

    // The template's arrangement at the window's present size: the device
    // column keeps its distance from the right border, the list and its frame
    // grow both ways with the template's gap to the device group, and the
    // status strip stays.
    void ExpectTemplateArrangement(const char* when) {
        SCOPED_TRACE(when);
        QWidget* w = dlg.m_hWnd;
        const int dx = w->width() - kTemplateSize.width(), dy = w->height() - kTemplateSize.height();
        auto place = [this](int id) { return dlg.GetDlgItem(id)->m_hWnd->geometry(); };
        for (int id : {IDC_DEVICE_GROUP, IDC_ADDRESS, IDC_USERNAME, IDC_PASSWORD, IDC_SET, IDC_DELETE, IDC_PARAMS,
                       IDC_HOST_LIST, IDC_VIEW_LOGS, IDC_EXIT})
            EXPECT_EQ(place(id), Designed(id).translated(dx, 0)) << id;
        for (int id : {IDC_LIST_FRAME, IDC_DEVICE_LIST})
            EXPECT_EQ(place(id), Designed(id).adjusted(0, 0, dx, dy)) << id;
        EXPECT_EQ(place(IDC_DEVICE_GROUP).left() - place(IDC_LIST_FRAME).right(),
                  Designed(IDC_DEVICE_GROUP).left() - Designed(IDC_LIST_FRAME).right());
        for (int id : {IDC_TOTAL_LABEL, IDC_ABNORMAL_LABEL, IDC_QUEUE_LABEL}) EXPECT_EQ(place(id), Designed(id)) << id;
        EXPECT_LE(place(IDC_EXIT).right(), w->width());
    }

    std::unique_ptr<DesktopServices> ui;
    CountingDlg dlg;
};

}  // namespace

// Minimised, the window leaves the screen and the task bar while its run and
// the evaluation go on; a right click on the icon brings it back where it
// was, flashing, and silences the ring.
TEST_F(Desktop, MinimiseIntoTheTrayAndBackWithATrayClick) {
    Run([this] {
        // Somewhere the window manager would not place a new window.
        const QRect placed = dlg.m_hWnd->geometry();
        ASSERT_TRUE(Shell("xdotool windowmove " + Id() + " 140 90"));
        ASSERT_TRUE(WaitFor([&] { return dlg.m_hWnd->geometry() != placed; }, 5000));
        QTest::qWait(200);
        const QRect before = dlg.m_hWnd->geometry();
        ASSERT_TRUE(OnTaskBar());

        ASSERT_TRUE(Shell("xdotool windowminimize " + Id()));
        ASSERT_TRUE(WaitFor([this] { return dlg.m_hWnd->isHidden(); }, 5000));
        EXPECT_TRUE(WaitFor([this] { return !OnTaskBar(); }, 5000));
        EXPECT_TRUE(Shell("xwininfo -id " + Id() + " | grep -q IsUnMapped"));
        const int ticks = dlg.ticks;
        EXPECT_TRUE(WaitFor([&] { return dlg.ticks >= ticks + 2; }, 5000)) << "the evaluation stopped";
        EXPECT_TRUE(dlg.IsRunning());
        EXPECT_TRUE(dlg.m_hWnd->isHidden());

        ui->Clear();
        ClickTray(3);
        ASSERT_TRUE(WaitFor([this] { return Managed() && !dlg.m_hWnd->isMinimized(); }, 5000));
        EXPECT_TRUE(WaitFor([&] { return dlg.m_hWnd->geometry() == before; }, 3000))
            << "back at " << dlg.m_hWnd->x() << "," << dlg.m_hWnd->y() << " " << dlg.m_hWnd->width() << "x"
            << dlg.m_hWnd->height();
        EXPECT_TRUE(OnTaskBar());
        EXPECT_EQ(Count(ui->Calls(), "flash:3"), 1);
        EXPECT_EQ(Count(ui->Calls(), "stop"), 1);
        ExpectTemplateArrangement("restored from the tray");
    });
    EXPECT_TRUE(ui->boxes.empty());  // never asked to exit: the run ended only here
}

// A left click on the icon reaches the window, and silences the ring, also
// while one of its dialogs runs.
TEST_F(Desktop, ATrayClickStopsTheRingWhileADialogRuns) {
    Run([this] {
        UiServices().PlaySoundFile("/nonexistent/ring.wav", true);
        bool clicked = false;
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            EXPECT_NE(modal, nullptr) << "the parameters dialog did not open";
            ClickTray(1);
            clicked = WaitFor([this] { return Count(ui->Calls(), "stop") == 1; }, 5000);
            if (CDialog* params = dynamic_cast<CDialog*>(CWnd::FromHandle(modal))) params->EndDialog(IDCANCEL);
        });
        QTest::mouseClick(dlg.GetDlgItem(IDC_PARAMS)->m_hWnd, Qt::LeftButton);
        EXPECT_TRUE(clicked) << "the tray click did not reach the window";
        EXPECT_EQ(Count(ui->Calls(), "loop:/nonexistent/ring.wav"), 1);
    });
}

// Without a tray the window minimises onto the task bar and stays there, to
// be restored through the window manager.
TEST_F(Desktop, WithoutATrayMinimisingKeepsTheWindowOnTheTaskBar) {
    ui->trayAvailable = false;
    Run([this] {
        ASSERT_TRUE(Shell("xdotool windowminimize " + Id()));
        ASSERT_TRUE(WaitFor([this] { return Shell("xprop -id " + Id() + " WM_STATE | grep -q Iconic"); }, 5000));
        QTest::qWait(300);
        EXPECT_FALSE(dlg.m_hWnd->isHidden());
        EXPECT_TRUE(OnTaskBar());
        EXPECT_TRUE(dlg.IsRunning());
        ASSERT_TRUE(Shell("wmctrl -i -a " + Id()));
        EXPECT_TRUE(WaitFor([this] { return Managed() && !dlg.m_hWnd->isMinimized(); }, 5000));
    });
    EXPECT_EQ(Count(ui->Calls(), "tray-add:Quenlor防火墙警报器"), 0);
}

// Maximised (also into the tray and back) and restored by the window manager,
// then moved and resized in one request: the template's arrangement at every size.
TEST_F(Desktop, MaximiseRestoreAndOneMoveAndResizeKeepTheArrangement) {
    Run([this] {
        ASSERT_TRUE(Shell("wmctrl -i -r " + Id() + " -b add,maximized_vert,maximized_horz"));
        ASSERT_TRUE(WaitFor([this] { return dlg.m_hWnd->isMaximized() && dlg.m_hWnd->width() > 1000; }, 5000));
        QTest::qWait(300);
        ExpectTemplateArrangement("maximised");

        // Into the tray and back: maximised as it was.
        const QRect maximised = dlg.m_hWnd->geometry();
        ASSERT_TRUE(Shell("xdotool windowminimize " + Id()));
        ASSERT_TRUE(WaitFor([this] { return dlg.m_hWnd->isHidden(); }, 5000));
        ClickTray(1);
        ASSERT_TRUE(WaitFor([&] { return Managed() && dlg.m_hWnd->geometry() == maximised; }, 5000));
        EXPECT_TRUE(dlg.m_hWnd->isMaximized());
        ExpectTemplateArrangement("maximised, back from the tray");

        ASSERT_TRUE(Shell("wmctrl -i -r " + Id() + " -b remove,maximized_vert,maximized_horz"));
        ASSERT_TRUE(WaitFor([this] { return !dlg.m_hWnd->isMaximized() && dlg.m_hWnd->size() == kTemplateSize; }, 5000));
        QTest::qWait(300);
        ExpectTemplateArrangement("restored");

        const QPoint from = dlg.m_hWnd->pos();
        ASSERT_TRUE(Shell("wmctrl -i -r " + Id() + " -e 0,320,170,940,730"));
        ASSERT_TRUE(WaitFor([&] { return dlg.m_hWnd->pos() != from && dlg.m_hWnd->width() > 800; }, 5000));
        QTest::qWait(300);
        ExpectTemplateArrangement("moved and resized at once");
    });
}
