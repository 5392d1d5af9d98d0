// Templates, keyboard and closing, data exchange, timers in nested modal loops,
// messages posted from other threads, the end of every modal run at once.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/gbk.h"
#include "platform/ui/services.h"

namespace {

// Runs dialogs built from one template and checks their layout, key handling, data exchange,
// timers and ways of ending. TestDialog logs its handlers in calls and exchanges its members with
// the controls. A test's steps are queued from OnInitDialog through onInit, so they run inside
// DoModal and must bring about its end. Tests that wait for something poll with a short timer and
// have a 5 s limit that ends the dialog with a different result, so a hang shows up as a failure.
// Further tests use plain windows to check posted messages and timers without a dialog.
const DialogTemplate kTemplate = {
    500, 200, 100, "测试", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::GroupBox, -1, "分组", 4, 4, 120, 60},
        {ControlKind::Static, 1069, "", 10, 14, 84, 12, SS_CENTER | SS_SUNKEN},
        {ControlKind::Edit, 1006, "", 10, 30, 66, 12, ES_AUTOHSCROLL | WS_TABSTOP},
        {ControlKind::Edit, 1005, "", 80, 30, 66, 12, ES_PASSWORD | WS_TABSTOP},
        {ControlKind::Edit, 1007, "", 10, 46, 66, 12, WS_TABSTOP},
        {ControlKind::ComboBox, 1072, "", 130, 10, 60, 60, CBS_DROPDOWNLIST | WS_TABSTOP, nullptr, {"不计", "累计", "平均"}},
        {ControlKind::Button, 2, "设置", 10, 80, 24, 13, WS_TABSTOP},
        {ControlKind::Button, 1008, "删除", 40, 80, 24, 13, WS_TABSTOP},
        {ControlKind::Button, 1, "退出", 150, 80, 42, 18, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

// Records which handlers ran; the values are exchanged with the edits.
class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(kTemplate) {}
    std::vector<std::string> calls;
    CString address;
    // The starting values of the members are what the first exchange writes into the controls: 7
    // appears in edit 1005 and item 1 is selected in the combo.
    int number = 7;
    UINT count = 3;
    int choice = 1;
    std::function<void(TestDialog&)> onInit;

    const MsgMap* GetMessageMap() const override {
        // IDCANCEL is 2, the id of the template's second button. Mapping it to OnSet means that
        // Esc and the close box run that handler and leave the dialog open.
        static const MsgMapEntry entries[] = {
            MapCommand(1008, &TestDialog::OnDelete),
            MapCommand(IDCANCEL, &TestDialog::OnSet),
        };
        static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
        return &map;
    }
    void DoDataExchange(CDataExchange* dx) override {
        CDialog::DoDataExchange(dx);
        // The order counts, because a failing field ends the exchange: if number cannot be read,
        // count and choice keep their old values while address is already stored. The length check
        // comes right after the field it belongs to.
        DDX_Text(dx, 1006, address);
        DDV_MaxChars(dx, address, 5);
        DDX_Text(dx, 1005, number);
        DDX_Text(dx, 1007, count);
        DDX_CBIndex(dx, 1072, choice);
    }
    BOOL OnInitDialog() override {
        // The base class comes first, since it performs the exchange that fills the controls;
        // onInit then finds them filled.
        CDialog::OnInitDialog();
        if (onInit) QTimer::singleShot(0, m_hWnd, [this] { onInit(*this); });
        return TRUE;
    }
    void OnOK() override {
        calls.push_back("ok");
        CDialog::OnOK();
    }
    void OnSet() { calls.push_back("set"); }
    void OnDelete() { calls.push_back("delete"); }
    void OnClose() override {
        calls.push_back("close");
        // The base class turns closing into the cancel command, so one click on the close box logs
        // "close" and then "set".
        CDialog::OnClose();
    }
};

class RecordingFixture : public ::testing::Test {
protected:
    void SetUp() override { SetUiServices(&services); }
    void TearDown() override { SetUiServices(nullptr); }
    // Message boxes raised during an exchange are recorded here, so the tests can check their text
    // and no one has to dismiss them.
    RecordingUiServices services;
};

using DialogTest = RecordingFixture;

// Null when the dialog has no control with this id, so a test can assert on the widget instead of
// crashing.
QWidget* Item(CWnd& dlg, int id) { return dlg.GetDlgItem(id) ? dlg.GetDlgItem(id)->m_hWnd : nullptr; }

}  // namespace

// A dialog unit is a quarter of the base width across and an eighth of the base height down, so
// the pixel results depend on the font.
TEST(DialogUnits, BaseUnitsPerFontAndRounding) {
    EXPECT_EQ(DialogBaseUnits("新宋体", 9).x, 6);
    EXPECT_EQ(DialogBaseUnits("新宋体", 9).y, 12);
    EXPECT_EQ(DialogBaseUnits("MS Shell Dlg", 8).x, 6);
    EXPECT_EQ(DialogBaseUnits("MS Shell Dlg", 8).y, 13);
    DialogTemplate shell;
    shell.fontName = "MS Shell Dlg";
    shell.pointSize = 8;
    // 382 x 345 units: 573 x 560.6 -> 561 pixels.
    EXPECT_EQ(DialogUnitsToPixels(shell, 0, 0, 382, 345), CRect(0, 0, 573, 561));
    // With base units 6 and 12 both directions scale by 1.5. 305 gives 457.5 and becomes 458, so
    // halves round up; the size 42 x 18 becomes 63 x 27.
    EXPECT_EQ(DialogUnitsToPixels(kTemplate, 390, 305, 42, 18), CRect(585, 458, 648, 485));
}

TEST_F(DialogTest, TemplateBuildsControlsAtTheirPixelRectangles) {
    TestDialog dlg;
    dlg.onInit = [](TestDialog& d) {
        // All rectangles here are the template's numbers times 1.5: 200 x 100 gives 300 x 150, and
        // the static at 10, 14 with size 84 x 12 gives 15, 21 and 126 x 18.
        EXPECT_EQ(d.m_hWnd->size(), QSize(300, 150));
        EXPECT_EQ(d.m_hWnd->windowTitle(), GbkToQt("测试"));
        auto* sunken = qobject_cast<QLabel*>(Item(d, 1069));
        ASSERT_NE(sunken, nullptr);
        EXPECT_EQ(sunken->geometry(), QRect(15, 21, 126, 18));
        EXPECT_EQ(sunken->frameShadow(), QFrame::Sunken);
        auto* password = qobject_cast<QLineEdit*>(Item(d, 1005));
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(password->geometry(), QRect(120, 45, 99, 18));
        auto* combo = qobject_cast<QComboBox*>(Item(d, 1072));
        ASSERT_NE(combo, nullptr);
        ASSERT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->itemText(2), GbkToQt("平均"));
        EXPECT_EQ(combo->currentIndex(), 1);  // from the member, by the first exchange
        EXPECT_EQ(qobject_cast<QLineEdit*>(Item(d, 1005))->text(), "7");
        auto* exit = qobject_cast<QPushButton*>(Item(d, 1));
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->geometry(), QRect(225, 120, 63, 27));
        d.EndDialog(IDCANCEL);
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // The window is gone once DoModal returns, so anything about its widgets has to be checked
    // inside onInit.
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST_F(DialogTest, EscEnterAndCloseReachTheirHandlers) {
    TestDialog dlg;
    dlg.onInit = [](TestDialog& d) {
        QWidget* w = d.m_hWnd;
        QTest::keyClick(w, Qt::Key_Escape);            // id 2: the "set" handler, dialog stays
        // The focus decides what Enter does: on a button it presses that button, in an edit it
        // presses the default one. Each key press is therefore preceded by setFocus.
        Item(d, 1008)->setFocus();
        QTest::keyClick(Item(d, 1008), Qt::Key_Return);  // the focused button takes Enter
        // The close is turned down, because the cancel handler does not end the dialog. The
        // controls used in the next steps still exist.
        w->close();                                    // close box: OnClose, then id 2
        Item(d, 1006)->setFocus();
        QTest::keyClick(Item(d, 1006), Qt::Key_Return);  // from an edit: the default button (1, OK)
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.calls, (std::vector<std::string>{"set", "delete", "close", "set", "ok"}));
}

TEST_F(DialogTest, ExchangeRoundTripsAndStopsAtTheFailingField) {
    struct Case {
        const char* number;
        const char* count;
        // When false, message also tells which field failed: kMsgParseInt stands for number in
        // edit 1005, the other one for count in edit 1007.
        bool ok;
        const char* message;
    };
    // The pairs test both sides of each limit: 2147483647 is the largest int and 4294967295 the
    // largest unsigned value, and one more fails. Blanks around a number are accepted, a blank
    // inside it or an empty text is not.
    const Case cases[] = {
        {" -12 ", "4294967295", true, nullptr},
        {"2147483647", "0", true, nullptr},
        {"2147483648", "1", false, kMsgParseInt},
        {"1 2", "1", false, kMsgParseInt},
        {"", "1", false, kMsgParseInt},
        {"5", "-1", false, kMsgParseUInt},
        {"5", "4294967296", false, kMsgParseUInt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number + std::string(" / ") + c.count);
        // The fixture's services live through all cases, so boxes left from the previous one would
        // spoil the count of exactly one.
        services.Clear();
        TestDialog dlg;
        dlg.onInit = [&c](TestDialog& d) {
            d.m_hWnd->show();
            d.SetDlgItemText(1006, "设备");
            d.SetDlgItemText(1005, c.number);
            d.SetDlgItemText(1007, c.count);
            // Differs from the member's 1, so the member shows afterwards whether the exchange got
            // as far as the combo.
            qobject_cast<QComboBox*>(Item(d, 1072))->setCurrentIndex(2);
            EXPECT_EQ(d.UpdateData(TRUE), c.ok ? TRUE : FALSE);
            if (!c.ok) {
                // The failing edit has the focus; the fields after it were not read.
                EXPECT_EQ(d.m_hWnd->focusWidget(), Item(d, c.message == kMsgParseInt ? 1005 : 1007));
                EXPECT_EQ(d.choice, 1);
            }
            d.EndDialog(IDCANCEL);
        };
        dlg.DoModal();
        // The address is the first field, so it is stored in the failing cases too.
        EXPECT_EQ(dlg.address, "设备");
        if (c.ok) {
            EXPECT_EQ(dlg.choice, 2);
            EXPECT_TRUE(services.boxes.empty());
        } else {
            ASSERT_EQ(services.boxes.size(), 1u);
            EXPECT_EQ(services.boxes[0].text, c.message);
            EXPECT_EQ(services.boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION));
        }
    }
}

// A Chinese character takes two bytes in GBK: three of them make 6 and fail, two and a letter make
// 5 and just fit.
TEST_F(DialogTest, MaxCharsCountsGbkBytes) {
    TestDialog dlg;
    dlg.onInit = [](TestDialog& d) {
        d.SetDlgItemText(1006, "设备地");  // 6 bytes, limit 5
        EXPECT_FALSE(d.UpdateData(TRUE));
        d.SetDlgItemText(1006, "设备a");    // 5 bytes
        EXPECT_TRUE(d.UpdateData(TRUE));
        d.EndDialog(IDOK);
    };
    dlg.DoModal();
    // One box for two exchanges: the first was refused, the second passed silently.
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_NE(services.boxes[0].text.find("5"), std::string::npos);
    EXPECT_EQ(dlg.address, "设备a");
}

TEST_F(DialogTest, TimerFiresInsideANestedModalLoop) {
    CWnd owner;
    ASSERT_TRUE(owner.Create("", "", WS_VISIBLE, CRect(0, 0, 50, 50), nullptr, 0));
    struct Counter : CWnd {
        int ticks = 0;
        void OnTimer(UINT_PTR id) override { if (id == 1) ++ticks; }
    } counting;
    ASSERT_TRUE(counting.Create("", "", 0, CRect(0, 0, 10, 10), &owner, 5));
    // The timer starts before the dialog and no event loop runs in between, so the ticks counted
    // are delivered by the dialog's own loop.
    counting.SetTimer(1, 10);
    TestDialog dlg;
    // Ends once the outer timer has ticked three times inside the dialog's
    // run, or after 5 s without: a loaded machine may delay, not stop, them.
    dlg.onInit = [&counting](TestDialog& d) {
        auto* poll = new QTimer(d.m_hWnd);
        // poll is captured by value, as the local pointer is gone when the timer fires. The dialog
        // and the counter outlive the modal run, so references are enough for them.
        QObject::connect(poll, &QTimer::timeout, [&d, &counting, poll] {
            if (counting.ticks < 3) return;
            poll->stop();
            d.EndDialog(IDOK);
        });
        poll->start(5);
        // Ends with IDCANCEL, so a run that got no ticks fails the check for IDOK.
        QTimer::singleShot(5000, d.m_hWnd, [&d] { d.EndDialog(IDCANCEL); });
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_GE(counting.ticks, 3);
    EXPECT_TRUE(counting.KillTimer(1));
}

TEST(PostMessage, FromAnotherThreadRunsLaterOnTheUserInterfaceThread) {
    struct Target : CWnd {
        std::vector<WPARAM> got;
        bool onUiThread = true;
        LRESULT OnPing(WPARAM w, LPARAM) {
            got.push_back(w);
            // Joined with the earlier result, so one message handled on a wrong thread keeps the
            // flag false.
            onUiThread = onUiThread && QThread::currentThread() == qApp->thread();
            return 0;
        }
        const MsgMap* GetMessageMap() const override {
            static const MsgMapEntry entries[] = {MapMessage(WM_USER + 1, &Target::OnPing)};
            static const MsgMap map{CWnd::GetMessageMap(), entries, std::size(entries)};
            return &map;
        }
    } target;
    ASSERT_TRUE(target.Create("", "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    std::thread poster([&target] {
        for (WPARAM i = 0; i < 100; ++i) target.PostMessage(WM_USER + 1, i, 0);
    });
    poster.join();  // posting never waits for the user-interface thread
    // All 100 messages are posted by now, yet none has been handled: posting only queues them.
    // Reading got needs no lock because the poster thread has been joined.
    EXPECT_TRUE(target.got.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(target.got.size(), 100u);
    EXPECT_EQ(target.got[0], 0u);
    // First in, first out: the first and last values show that the order of posting was kept.
    EXPECT_EQ(target.got[99], 99u);
    EXPECT_TRUE(target.onUiThread);

    // A window gone before its posted message runs gets nothing.
    target.PostMessage(WM_USER + 1, 7, 0);
    target.DestroyWindow();
    QCoreApplication::processEvents();
    // Message 7 was still queued when the window was destroyed, so the count stays at 100 and the
    // handler did not run on a dead window.
    EXPECT_EQ(target.got.size(), 100u);
}

TEST_F(DialogTest, EndOfModalRunsOnDestroyAndTheSameObjectRunsAgain) {
    struct Timed : TestDialog {
        CEdit edit;
        int ticks = 0;
        int destroys = 0;
        bool controlsAtDestroy = false;
        BOOL killedAtDestroy = FALSE;
        void DoDataExchange(CDataExchange* dx) override {
            TestDialog::DoDataExchange(dx);
            DDX_Control(dx, 1006, edit);
        }
        BOOL OnInitDialog() override {
            TestDialog::OnInitDialog();
            SetTimer(1, 5);
            SetTimer(2, 5);
            return TRUE;
        }
        void OnTimer(UINT_PTR id) override {
            // Only timer 1 is counted, as the test of the id stops the increment for timer 2. The
            // count is not reset between runs, so they end at 3 and at 6.
            if (id == 1 && ++ticks % 3 == 0) EndDialog(IDOK);
        }
        void OnDestroy() override {
            ++destroys;
            // Still whole: the controls and the timers are there to be cleaned up.
            controlsAtDestroy = GetDlgItem(1006) == &edit && IsWindow(edit.m_hWnd);
            // Only timer 2 is killed by hand. Timer 1 is left running on purpose, so that the end
            // of the window has to stop it.
            killedAtDestroy = KillTimer(2);
            TestDialog::OnDestroy();
        }
    } dlg;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.destroys, run);
        EXPECT_TRUE(dlg.controlsAtDestroy);
        EXPECT_TRUE(dlg.killedAtDestroy);
        EXPECT_EQ(dlg.m_hWnd, nullptr);
        // The bound edit must let go of its widget, or the second run could not attach it to the
        // new one.
        EXPECT_EQ(dlg.edit.m_hWnd, nullptr);
        // FALSE means there is no such timer any more, although nobody killed timer 1.
        EXPECT_FALSE(dlg.KillTimer(1));
        // Nothing of the ended run fires any more.
        QTest::qWait(40);
        // The wait lasts eight periods of 5 ms, enough for a timer left over from the run to raise
        // the count.
        EXPECT_EQ(dlg.ticks, 3 * run);
    }
}

TEST(Timers, ADestroyedWindowsTimersGoWithIt) {
    struct Counter : CWnd {
        int ticks = 0;
        void OnTimer(UINT_PTR) override { ++ticks; }
    } counter;
    ASSERT_TRUE(counter.Create("", "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    counter.SetTimer(1, 5);
    ASSERT_TRUE(counter.DestroyWindow());
    // Carries out deletions that were put off with deleteLater, so a widget waiting for one is
    // gone before the test waits for ticks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(30);
    EXPECT_EQ(counter.ticks, 0);

    // The same object, a new window, the same timer id.
    ASSERT_TRUE(counter.Create("", "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    counter.SetTimer(1, 5);
    QTest::qWait(60);
    // 60 ms has room for twelve periods, but only two ticks are asked for, so a slow machine does
    // not fail the test.
    EXPECT_GE(counter.ticks, 2);
    EXPECT_TRUE(counter.KillTimer(1));
    // The second call finds nothing to stop, which shows that the first really removed the timer.
    EXPECT_FALSE(counter.KillTimer(1));
}

// The runs a stop signal may find open inside the main window's: the exit
// confirmation, a settings dialog, a menu. Each returns its answer for "closed
// without a choice", and the outer run ends too.
TEST(EndModalRuns, EndsTheRunsInsideADialogAndTheDialog) {
    // Declared outside the loop because the dialog case and the 5 s limit hold references to it.
    TestDialog inner;
    // run opens the nested loop and blocks until it is answered; open tells from inside a timer
    // whether it is showing yet; answer is what run must return when ended from outside.
    const struct {
        const char* what;
        std::function<int(TestDialog&)> run;
        std::function<bool()> open;
        int answer;
    } cases[] = {
        {"message box", [](TestDialog& d) { return MessageBoxOn(&d, "确定要退出么？", "确认", MB_OKCANCEL); },
         [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, IDCANCEL},
        {"yes/no box", [](TestDialog& d) { return MessageBoxOn(&d, "测试？", "确认", MB_YESNO); },
         [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, IDNO},
        {"dialog", [&inner](TestDialog&) { return static_cast<int>(inner.DoModal()); },
         [&inner] { return inner.IsRunning(); }, IDCANCEL},
        {"menu", [](TestDialog& d) { return static_cast<int>(UiServices().TrackPopupMenu(d.m_hWnd, {{7, "关于"}}, 5, 5)); },
         [] { return QApplication::activePopupWidget() != nullptr; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDialog outer;
        bool sawOpen = false;
        // No case expects -2, so the check fails if the nested run never returned a value.
        int answer = -2;
        outer.onInit = [&](TestDialog& d) {
            // Belongs to the dialog's window and goes with it, so it cannot fire into the next
            // case.
            auto* poll = new QTimer(d.m_hWnd);
            QObject::connect(poll, &QTimer::timeout, [&, poll] {
                // Ending the runs before the nested one is open would prove nothing about it, so
                // the timer keeps trying until it shows.
                if (!c.open()) return;
                poll->stop();
                sawOpen = true;
                EndModalRuns();
            });
            poll->start(5);
            // Left open after 5 s: closed by other means, and the test fails.
            QTimer::singleShot(5000, d.m_hWnd, [&inner, &d] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w != d.m_hWnd && w->isVisible()) w->hide();
                if (inner.IsRunning()) inner.EndDialog(IDOK);
                d.EndDialog(IDOK);
            });
            // Blocks here while the poll timer fires inside the nested loop. The call to
            // EndModalRuns is made from there, with both runs still open.
            answer = c.run(d);
        };
        // The 5 s limit ends the dialog with IDOK, so IDCANCEL tells that EndModalRuns was what
        // ended it.
        EXPECT_EQ(outer.DoModal(), IDCANCEL);
        EXPECT_TRUE(sawOpen);
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(outer.calls.empty());  // ended from outside, through none of its handlers
    }
}
