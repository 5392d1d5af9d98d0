// The main window on a real X server with a window manager and a tray
// (scripts/desktop.sh): minimising into the tray and back through a click on
// the icon, the ring stopped from the tray, minimising without a tray, the
// layout after the window manager maximises, restores, moves and resizes it,
// and the flash of the window wherever it is. Everything that acts on the
// window goes through the X server and the window manager, as an operator's
// actions do.
#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "alarm/channel_services.h"
#include "alarm/notify.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "core/settings.h"
#include "core/stores.h"
#include "platform/ui/alarm_window_services.h"
#include "platform/ui/display.h"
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

// One window's attention state as the X server passes it on, seen from a
// connection of its own: the requests to the window manager (client messages
// on the root window; "+" to set, "-" to clear), whether the window manager
// put the state on the window, and whether it drew the title bar otherwise.
class AttentionWatch {
public:
    explicit AttentionWatch(WId window) : m_window(static_cast<xcb_window_t>(window)) {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_state = Atom("_NET_WM_STATE");
        m_attention = Atom("_NET_WM_STATE_DEMANDS_ATTENTION");
        // Requests come with either mask (EWMH asks for the first, Qt's own use the second).
        const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        const uint32_t windowMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &rootMask);
        xcb_change_window_attributes(m_c, m_window, XCB_CW_EVENT_MASK, &windowMask);
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));  // in force from here
    }
    ~AttentionWatch() { xcb_disconnect(m_c); }
    bool Ok() const { return xcb_connection_has_error(m_c) == 0 && m_attention != XCB_ATOM_NONE; }

    // From here on, a title-bar pixel (left of the caption) that leaves its
    // present colour counts as drawn; the window must be in view and stay so.
    void WatchTitle() {
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            m_c, xcb_translate_coordinates(m_c, m_window, m_root, 0, 0), nullptr);
        xcb_get_property_reply_t* extents = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, m_window, Atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
        if (at && extents && xcb_get_property_value_length(extents) == 16) {
            const uint32_t top = static_cast<const uint32_t*>(xcb_get_property_value(extents))[2];
            m_titleX = static_cast<int16_t>(at->dst_x + 40);
            m_titleY = static_cast<int16_t>(at->dst_y - static_cast<int>(top) / 2);
            m_title = Pixel();
        }
        std::free(at);
        std::free(extents);
    }
    bool WatchingTitle() const { return m_title != 0; }

    // Takes in what has arrived; true once `requests` holds `expected`.
    bool Saw(const std::string& expected) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
            const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && m->window == m_window && m->type == m_state &&
                m->format == 32 && (m->data.data32[1] == m_attention || m->data.data32[2] == m_attention))
                requests += m->data.data32[0] == 1 ? '+' : m->data.data32[0] == 0 ? '-' : '~';
            if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == m_window && p->atom == m_state)
                shown = shown || IsSet();
            std::free(e);
        }
        if (m_title && Pixel() != m_title) drawn = true;
        return requests == expected;
    }

    bool IsSet() {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, m_window, m_state, XCB_ATOM_ATOM, 0, 64), nullptr);
        bool set = false;
        if (r && r->format == 32)
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i)
                set = set || static_cast<const xcb_atom_t*>(xcb_get_property_value(r))[i] == m_attention;
        std::free(r);
        return set;
    }

    std::string requests;
    bool shown = false;  // the window manager put the state on the window
    bool drawn = false;  // and drew the title bar in another colour

private:
    // 0xRRGGBB with the top byte set, so 0 means none.
    uint32_t Pixel() {
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, m_titleX, m_titleY, 1, 1, ~0u), nullptr);
        uint32_t pixel = 0;
        if (r && xcb_get_image_data_length(r) >= 4) std::memcpy(&pixel, xcb_get_image_data(r), 4);
        std::free(r);
        return pixel | 0xff000000u;
    }
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return atom;
    }
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window, m_root = 0;
    xcb_atom_t m_state = XCB_ATOM_NONE, m_attention = XCB_ATOM_NONE;
    int16_t m_titleX = 0, m_titleY = 0;
    uint32_t m_title = 0;
};

// Three flashes: the state set and cleared three times.
const std::string kThreeFlashes = "+-+-+-";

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

    // Where the window is while an alarm or a click flashes it.
    enum class Place { BehindItsDialog, BehindAnotherProgram, InTheTray };
    void At(Place place, const std::function<void()>& body) {
        switch (place) {
        case Place::BehindItsDialog: InItsDialog(body); break;
        case Place::BehindAnotherProgram: BehindAnotherProgram(body); break;
        case Place::InTheTray: InTheTray(body); break;
        }
    }
    // Runs body while the parameters dialog is open and has the focus.
    void InItsDialog(const std::function<void()>& body) {
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            EXPECT_NE(modal, nullptr) << "the parameters dialog did not open";
            if (WaitFor([&] { return modal && QApplication::activeWindow() == modal; }, 5000)) body();
            else ADD_FAILURE() << "the parameters dialog did not get the focus";
            if (CDialog* params = dynamic_cast<CDialog*>(CWnd::FromHandle(modal))) params->EndDialog(IDCANCEL);
        });
        QTest::mouseClick(dlg.GetDlgItem(IDC_PARAMS)->m_hWnd, Qt::LeftButton);
    }
    // Runs body while another program's window has the focus.
    void BehindAnotherProgram(const std::function<void()>& body) {
        QProcess other;
        other.start("xmessage", {"-geometry", "+20+900", "another program"});  // clear of the window
        ASSERT_TRUE(other.waitForStarted(5000));
        // Qt and the window manager both: the window manager shows no
        // attention on the window it still counts as focused.
        auto focused = [this] {
            return QApplication::activeWindow() == nullptr &&
                   Shell("xprop -root _NET_ACTIVE_WINDOW | grep -q 'window id # 0x'") &&
                   !Shell("xprop -root _NET_ACTIVE_WINDOW | grep -qw " + Id());
        };
        if (WaitFor(focused, 5000)) body();
        else ADD_FAILURE() << "the other program did not get the focus";
        other.kill();
        other.waitForFinished(5000);
    }
    // Runs body while the window is hidden in the tray.
    void InTheTray(const std::function<void()>& body) {
        ASSERT_TRUE(Shell("xdotool windowminimize " + Id()));
        ASSERT_TRUE(WaitFor([this] { return dlg.m_hWnd->isHidden(); }, 5000));
        body();
    }

    // Whether Qt counts the window active, as its alert asks.
    enum QtActivity { kQtInactive, kQtActive, kEither };
    struct FlashCase {
        const char* where;
        Place place;
        QtActivity qtActive;
        bool titleInView;  // unfocused and in view from the start: openbox draws the flash
    };
    void ExpectQtActivity(QtActivity expected) {
        if (expected != kEither) {
            EXPECT_EQ(dlg.m_hWnd->windowHandle()->isActive(), expected == kQtActive) << "not the case meant";
        }
    }
    // Three flashes asked for (5 s) and nothing more, and the window left
    // without the attention state it did not have before.
    void ExpectThreeFlashes(AttentionWatch& watch) {
        EXPECT_TRUE(WaitFor([&] { return watch.Saw(kThreeFlashes); }, 15000)) << watch.requests;
        QTest::qWait(1200);  // a fourth flash would have begun
        EXPECT_TRUE(watch.Saw(kThreeFlashes)) << watch.requests;
        EXPECT_FALSE(watch.IsSet());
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

// A channel-1 alarm shows the main window and flashes it three times wherever
// it is: also while one of its own dialogs has the focus, when Qt counts the
// window as active. The window manager shows the flash on the window, which
// is left as it was.
TEST_F(Desktop, AChannelOneAlarmFlashesTheWindowWhereverItIs) {
    QTemporaryDir dir;  // ostiv.log
    ASSERT_TRUE(dir.isValid());
    char oldDir[4096];
    ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
    ASSERT_EQ(chdir(dir.path().toLocal8Bit().constData()), 0);
    AlarmWindowServices alarm;
    dlg.SetAlarmWindowServices(&alarm);
    InstallAlarmWindowServices(&alarm);

    const FlashCase cases[] = {
        {"behind its own dialog", Place::BehindItsDialog, kQtActive, true},
        {"behind another program", Place::BehindAnotherProgram, kQtInactive, true},
        {"in the tray", Place::InTheTray, kEither, false},
    };
    Run([&] {
        int n = 0;
        for (const FlashCase& c : cases) {
            SCOPED_TRACE(c.where);
            At(c.place, [&] {
                AttentionWatch watch(dlg.m_hWnd->winId());
                ASSERT_TRUE(watch.Ok());
                ExpectQtActivity(c.qtActive);
                if (c.titleInView) {
                    watch.WatchTitle();
                    ASSERT_TRUE(watch.WatchingTitle());
                }
                // From another thread, as the evaluation raises it.
                std::thread([&] { Notify(1, "Host 10.0.0.%d is over-flowed to 120.00Mbps", ++n); }).join();
                ExpectThreeFlashes(watch);
                EXPECT_TRUE(watch.shown) << "the window manager showed no flash";
                if (c.titleInView) {
                    EXPECT_TRUE(watch.drawn) << "the title bar never flashed";
                }
                EXPECT_TRUE(dlg.m_hWnd->isVisible());
            });
        }
    });
    InstallAlarmWindowServices(nullptr);
    ASSERT_EQ(chdir(oldDir), 0);
}

// A click on the tray icon restores the window and asks the window manager for
// three flashes, the same whether or not Qt counts the window as active. The
// window has the focus by then, and openbox shows no attention on the window
// with the focus: what it shows is not checked here.
TEST_F(Desktop, ATrayClickAsksForThreeFlashesWhetherOrNotQtCountsTheWindowActive) {
    // Qt counts a window hidden in the tray active while no other window has the focus.
    const FlashCase cases[] = {
        {"in the tray", Place::InTheTray, kQtActive, false},
        {"behind another program", Place::BehindAnotherProgram, kQtInactive, false},
    };
    Run([&] {
        for (const FlashCase& c : cases) {
            SCOPED_TRACE(c.where);
            At(c.place, [&] {
                AttentionWatch watch(dlg.m_hWnd->winId());
                ASSERT_TRUE(watch.Ok());
                ExpectQtActivity(c.qtActive);
                ClickTray(1);
                ExpectThreeFlashes(watch);
                EXPECT_TRUE(Managed());
            });
        }
    });
}

// On a desktop the program finds its display and starts.
TEST_F(Desktop, TheProgramFindsTheDisplay) {
    std::string program = "ostiv";
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(NoDisplayMessage(1, argv), "");
}
