// What the controls report to their dialog, the window menu and the tray.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/ui/dialog.h"
#include "platform/ui/gbk.h"
#include "platform/ui/services.h"

namespace {

// Simulates mouse, keyboard and tray input on real Qt widgets and checks which commands,
// notifications and messages reach the window classes. The dialog tests start DoModal and run
// their steps in the onInit callback, which a zero timer queues so that it starts inside the modal
// loop. The steps end with EndDialog, without which DoModal would keep waiting. Handlers only
// append to vectors, which the test compares after the run. ControlsDialog overrides the raw
// OnCommand and OnNotify, while BoundDialog goes through a message map, so both routes are
// covered.
const DialogTemplate kControls = {
    501, 300, 200, "控件", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Static, 1069, "总计", 10, 10, 60, 12, SS_NOTIFY | SS_SUNKEN},
        {ControlKind::Static, -1, "说明", 80, 10, 60, 12},
        {ControlKind::ComboBox, 1072, "", 10, 30, 80, 60, CBS_DROPDOWNLIST, nullptr, {"a", "b", "c"}},
        {ControlKind::Edit, 1054, "", 10, 50, 120, 40, ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL},
        {ControlKind::ListView, 1065, "", 140, 30, 150, 100, LVS_REPORT},
        {ControlKind::Button, IDOK, "确定", 240, 180, 50, 14, BS_DEFPUSHBUTTON},
    },
};

class ControlsDialog : public CDialog {
public:
    ControlsDialog() : CDialog(kControls) {}
    std::vector<std::pair<UINT, UINT>> commands;  // (id, code)
    std::vector<std::pair<UINT, UINT>> notes;     // (id, code)
    // Runs parallel to notes: OnNotify appends one entry to both, so the same index speaks of the
    // same notification.
    std::vector<int> noteItems;
    std::vector<UINT> sysCommands;
    int clicks = 0;
    std::function<void(ControlsDialog&)> onInit;

    BOOL OnCommand(WPARAM w, LPARAM l) override {
        // The low word is the control id and the high word the notification code. OK and Cancel
        // are left out so that closing the dialog adds nothing to the expected list; they still
        // reach the base class.
        if (LOWORD(w) != IDOK && LOWORD(w) != IDCANCEL) commands.emplace_back(LOWORD(w), HIWORD(w));
        return CDialog::OnCommand(w, l);
    }
    BOOL OnNotify(WPARAM w, LPARAM l, LRESULT* r) override {
        auto* hdr = reinterpret_cast<NMHDR*>(l);
        notes.emplace_back(static_cast<UINT>(hdr->idFrom), hdr->code);
        // Reads every notification as an NMLISTVIEW, which holds because the list view is the
        // control that notifies here. A control sending a shorter structure would need a check of
        // idFrom first.
        noteItems.push_back(reinterpret_cast<NMLISTVIEW*>(hdr)->iItem);
        return CDialog::OnNotify(w, l, r);
    }
    // Records the id without calling the base class, so a chosen menu item has no further effect.
    void OnSysCommand(UINT id, LPARAM) override { sysCommands.push_back(id); }
    // Counts the clicks that arrive at the dialog itself rather than at one of its controls.
    void OnLButtonDown(UINT, CPoint) override { ++clicks; }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // The separator counts as an entry: the menu test finds two entries and the text at index
        // 1.
        GetSystemMenu(FALSE)->AppendMenu(MF_SEPARATOR);
        GetSystemMenu(FALSE)->AppendMenu(MF_STRING, 0x10, "关于 ostiv(&A)...");
        // With m_hWnd as the context object, Qt drops the call if the window is destroyed before
        // the timer fires.
        if (onInit) QTimer::singleShot(0, m_hWnd, [this] { onInit(*this); });
        return TRUE;
    }
};

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override { SetUiServices(&services); }
    // The global pointer is reset while the services member still exists; the fixture destroys it
    // only after TearDown.
    void TearDown() override { SetUiServices(nullptr); }
    RecordingUiServices services;
};

}  // namespace

TEST_F(ControlsTest, StaticsCombosEditsAndListsReportAsOnWindows) {
    ControlsDialog dlg;
    dlg.onInit = [](ControlsDialog& d) {
        // A notifying static reports its click; a plain one lets it through to the dialog.
        QTest::mouseClick(d.GetDlgItem(1069)->m_hWnd, Qt::LeftButton, {}, QPoint(3, 3));
        // In pixels the plain static starts at 80 * 6 / 4 = 120 and 10 * 13 / 8 = 16, and is 90
        // wide and 20 high, so (130, 25) lies inside it.
        QTest::mouseClick(d.m_hWnd, Qt::LeftButton, {}, QPoint(130, 25));  // over the plain static
        EXPECT_EQ(d.clicks, 1);

        // Code changes of the selection are not reported; the operator's choice is.
        auto* combo = dynamic_cast<CComboBox*>(d.GetDlgItem(1072));
        ASSERT_NE(combo, nullptr);
        combo->SetCurSel(2);
        auto* box = qobject_cast<QComboBox*>(combo->m_hWnd);
        // Qt emits activated for a choice by the user, so emitting it stands in for the operator.
        // SetCurSel above must leave no entry in commands.
        emit box->activated(1);

        // Multi-line edits speak CR LF.
        d.SetDlgItemText(1054, "line1\r\nline2");
        // The Qt widget holds a bare LF between lines. The CR is dropped on the way in and put
        // back by GetDlgItemText, so callers see the text they set.
        EXPECT_EQ(qobject_cast<QPlainTextEdit*>(d.GetDlgItem(1054)->m_hWnd)->toPlainText(), "line1\nline2");
        CString text;
        d.GetDlgItemText(1054, text);
        EXPECT_EQ(text, "line1\r\nline2");

        auto* list = dynamic_cast<CListCtrl*>(d.GetDlgItem(1065));
        ASSERT_NE(list, nullptr);
        list->SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
        list->InsertColumn(0, "地址", HDF_LEFT, 80);
        list->InsertColumn(1, "流量", HDF_LEFT, 60);
        for (int i = 0; i < 3; ++i) {
            list->InsertItem(i, "10.0.0.1");
            list->SetItemText(i, 1, "5");
        }
        list->SetItemText(2, 0, "10.0.0.3");
        EXPECT_EQ(list->GetItemText(2, 0), "10.0.0.3");
        auto* table = qobject_cast<QTableWidget*>(list->m_hWnd);
        EXPECT_TRUE(table->showGrid());
        // visualRect gives viewport coordinates, which is why the clicks go to the viewport and
        // not to the table. The point is in the second column, so the click also checks that a row
        // can be chosen away from its first cell.
        const QPoint row1 = table->visualRect(table->model()->index(1, 1)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row1);
        EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 1);
        // Control adds row 2 to the selection instead of replacing row 1. With rows 1 and 2
        // selected, a search from -1 finds 1 and a search from 1 finds 2, because it starts after
        // the given row.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          table->visualRect(table->model()->index(2, 0)).center());
        EXPECT_EQ(list->GetSelectedCount(), 2);
        EXPECT_EQ(list->GetNextItem(1, LVNI_SELECTED), 2);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row1);  // the click before the double click
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row1);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // Just two entries: the click on the notifying static with code 0 and the operator's combo
    // choice. The plain static, SetCurSel and the text set in the edit add none.
    EXPECT_EQ(dlg.commands, (std::vector<std::pair<UINT, UINT>>{{1069, 0}, {1072, CBN_SELCHANGE}}));
    // front and back on an empty vector are undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(dlg.notes.empty());
    EXPECT_EQ(dlg.notes.front(), std::make_pair(1065u, LVN_ITEMCHANGED));
    // The first notification belongs to the click on row 1. Had filling the list reported its
    // rows, row 0 would stand here.
    EXPECT_EQ(dlg.noteItems.front(), 1);
    EXPECT_EQ(dlg.notes.back(), std::make_pair(1065u, NM_DBLCLK));
    EXPECT_EQ(dlg.noteItems.back(), 1);
}

TEST_F(ControlsTest, WindowMenuItemsPopUpOnRightClickAndAltSpace) {
    // The answers are used in order: the right click gets 0x10 as the chosen item, Alt+Space gets
    // 0, which means no choice.
    services.menuAnswers = {0x10, 0};
    ControlsDialog dlg;
    dlg.onInit = [](ControlsDialog& d) {
        QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(5, 150), d.m_hWnd->mapToGlobal(QPoint(5, 150)));
        QCoreApplication::sendEvent(d.m_hWnd, &right);
        QTest::keyClick(d.m_hWnd, Qt::Key_Space, Qt::AltModifier);  // dismissed: no command
        d.EndDialog(IDOK);
    };
    dlg.DoModal();
    EXPECT_EQ(dlg.sysCommands, std::vector<UINT>{0x10});
    ASSERT_EQ(services.lastMenu.size(), 2u);
    EXPECT_EQ(services.lastMenu[1].text, "关于 ostiv(&A)...");
    // Two menu calls against one command show that the second menu did open and that its answer 0
    // was not passed on as a command.
    EXPECT_EQ(services.Calls(), (std::vector<std::string>{"menu:2", "menu:2"}));
}

TEST_F(ControlsTest, TrayClicksArriveAsTheCallbackMessage) {
    struct Window : CWnd {
        std::vector<std::pair<WPARAM, LPARAM>> got;
        LRESULT OnTray(WPARAM w, LPARAM l) {
            got.emplace_back(w, l);
            return 0;
        }
        const MsgMap* GetMessageMap() const override {
            // The entries and the map are static because the caller gets a pointer to them. The
            // map links to the base class's map, so messages not listed here are still looked up
            // there.
            static const MsgMapEntry entries[] = {MapMessage(0x464, &Window::OnTray)};
            static const MsgMap map{CWnd::GetMessageMap(), entries, std::size(entries)};
            return &map;
        }
    } window;
    ASSERT_TRUE(window.Create("", "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    // The message 0x464 must match the one in the map above. The 1 comes back as the first
    // parameter of OnTray, the mouse message as the second.
    ASSERT_TRUE(TrayIconAdd(&window, 0x464, 1, 128, "防火墙警报器"));
    ASSERT_TRUE(services.trayClicked);
    services.trayClicked(WM_RBUTTONDOWN);
    // Runs the event loop once before looking, so a message that is queued rather than delivered
    // directly has arrived too.
    QCoreApplication::processEvents();
    ASSERT_EQ(window.got.size(), 1u);
    EXPECT_EQ(window.got[0], std::make_pair(WPARAM{1}, LPARAM{WM_RBUTTONDOWN}));
    TrayIconDelete();
    EXPECT_EQ(services.Calls(), (std::vector<std::string>{"tray-add:防火墙警报器", "tray-remove"}));

    services.trayAvailable = false;  // the caller then keeps its window on minimising
    EXPECT_FALSE(TrayIconAdd(&window, 0x464, 1, 128, "x"));
}

namespace {

// Combo 1072 is a pure list with three items. Combo 1073 can be typed into and starts empty, so
// the tests can compare both kinds.
const DialogTemplate kBound = {
    502, 300, 200, "绑定", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Static, 1069, "总计", 10, 10, 60, 12, SS_NOTIFY},
        {ControlKind::ComboBox, 1072, "", 10, 30, 80, 60, CBS_DROPDOWNLIST, nullptr, {"a", "b", "c"}},
        {ControlKind::ComboBox, 1073, "", 10, 50, 80, 60, CBS_DROPDOWN},
        {ControlKind::Edit, 1006, "", 10, 70, 80, 12, ES_AUTOHSCROLL},
        {ControlKind::Button, 1008, "删除", 10, 90, 40, 14},
        {ControlKind::CheckBox, 1010, "声音", 10, 110, 60, 12},
        {ControlKind::ListView, 1065, "", 140, 30, 150, 100, LVS_REPORT},
        {ControlKind::Button, IDOK, "确定", 240, 180, 50, 14, BS_DEFPUSHBUTTON},
    },
};

// Records what its message map receives; with bind, the controls are members
// taken over by DDX_Control.
class BoundDialog : public CDialog {
public:
    explicit BoundDialog(bool bind) : CDialog(kBound), m_bind(bind) {}
    CStatic m_total;
    CComboBox m_mode;
    CEdit m_name;
    CButton m_delete;
    CButton m_sound;
    CListCtrl m_list;
    std::vector<std::string> got;
    std::function<void(BoundDialog&)> onInit;

    void DoDataExchange(CDataExchange* dx) override {
        CDialog::DoDataExchange(dx);
        // Returning here leaves the objects made from the template under their ids, which gives
        // the same dialog without bound members.
        if (!m_bind) return;
        // Combo 1073 is not taken over, so it keeps the template's object in both kinds of run.
        DDX_Control(dx, 1069, m_total);
        DDX_Control(dx, 1072, m_mode);
        DDX_Control(dx, 1006, m_name);
        DDX_Control(dx, 1008, m_delete);
        DDX_Control(dx, 1010, m_sound);
        DDX_Control(dx, 1065, m_list);
    }
    const MsgMap* GetMessageMap() const override {
        // The entries without a code take the plain clicks; the others name the one code they
        // want. Several entries may share an id, as the two for list 1065 do.
        static const MsgMapEntry entries[] = {
            MapCommand(1069, &BoundDialog::OnTotal),
            MapCommand(1072, &BoundDialog::OnMode, CBN_SELCHANGE),
            MapCommand(1073, &BoundDialog::OnOther, CBN_SELCHANGE),
            MapCommand(1006, &BoundDialog::OnName, EN_CHANGE),
            MapCommand(1008, &BoundDialog::OnDelete),
            MapCommand(1010, &BoundDialog::OnSound),
            MapNotify(1065, LVN_ITEMCHANGED, &BoundDialog::OnListChanged),
            MapNotify(1065, NM_DBLCLK, &BoundDialog::OnListDbl),
        };
        static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
        return &map;
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) QTimer::singleShot(0, m_hWnd, [this] { onInit(*this); });
        return TRUE;
    }
    void OnTotal() { got.push_back("total"); }
    // Reads the selection back from the control instead of from the message, so "mode 1" also
    // proves that the combo had already changed when its handler ran.
    void OnMode() { got.push_back("mode " + std::to_string(Combo(1072)->GetCurSel())); }
    void OnOther() { got.push_back("other"); }
    void OnName() {
        CString text;
        GetDlgItemText(1006, text);
        got.push_back("name " + std::string(text.GetString()));
    }
    void OnDelete() { got.push_back("delete"); }
    // The state is read after the click has toggled the box, so the first click yields 1.
    void OnSound() { got.push_back("sound " + std::to_string(dynamic_cast<CButton*>(GetDlgItem(1010))->GetCheck())); }
    void OnListChanged(NMHDR* hdr, LRESULT*) {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(hdr);
        // The handle in the header must be the widget now found under the id. This would show a
        // bound list that still reports under another window.
        const bool fromList = hdr->hwndFrom == GetDlgItem(1065)->m_hWnd;
        // A row losing its selection would be logged without " selected" and so break the
        // comparison.
        got.push_back("changed " + std::to_string(nm->iItem) + (nm->uNewState & LVIS_SELECTED ? " selected" : "") +
                      (fromList ? "" : " (wrong sender)"));
    }
    void OnListDbl(NMHDR* hdr, LRESULT*) { got.push_back("dbl " + std::to_string(reinterpret_cast<NMLISTVIEW*>(hdr)->iItem)); }
    // Null when the object under the id is not a combo box. The callers pass 1072 and 1073 only.
    CComboBox* Combo(int id) { return dynamic_cast<CComboBox*>(GetDlgItem(id)); }

private:
    bool m_bind;
};

// Drives every control through the object the dialog now finds under its id.
void OperateBoundControls(BoundDialog& d) {
    // Sets the starting point without a report, so Down moves from 0 to 1 and "mode 1" is the only
    // entry for this combo.
    d.Combo(1072)->SetCurSel(0);
    QTest::keyClick(d.Combo(1072)->m_hWnd, Qt::Key_Down);  // the operator picks the next one
    // Unlike the selection of a combo, text set by code is reported: this gives "name ab" and the
    // typed letter gives "name abc".
    d.GetDlgItem(1006)->SetWindowText("ab");
    QTest::keyClicks(d.GetDlgItem(1006)->m_hWnd, "c");
    QTest::mouseClick(d.GetDlgItem(1008)->m_hWnd, Qt::LeftButton);
    QWidget* check = d.GetDlgItem(1010)->m_hWnd;
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));  // on the box
    QTest::mouseClick(d.GetDlgItem(1069)->m_hWnd, Qt::LeftButton, {}, QPoint(3, 3));

    auto* list = dynamic_cast<CListCtrl*>(d.GetDlgItem(1065));
    // A failed ASSERT leaves only this function, so the caller still reaches its EndDialog and the
    // modal run ends.
    ASSERT_NE(list, nullptr);
    list->SetExtendedStyle(LVS_EX_FULLROWSELECT);
    list->InsertColumn(0, "地址", HDF_LEFT, 80);
    for (int i = 0; i < 3; ++i) list->InsertItem(i, "10.0.0.1");
    auto* table = qobject_cast<QTableWidget*>(list->m_hWnd);
    ASSERT_NE(table, nullptr);
    const QPoint row1 = table->visualRect(table->model()->index(1, 0)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row1);
    // Row 1 is already selected by the click before, so the double click adds "dbl 1" and no
    // second "changed" entry.
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row1);
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 1);
}

}  // namespace

TEST_F(ControlsTest, MembersBoundWithDdxControlReportAsTheTemplateControlsDid) {
    // The entries stand in the order in which OperateBoundControls works through the controls.
    // Moving a step there means moving its entry here.
    const std::vector<std::string> expected = {"mode 1", "name ab",  "name abc", "delete",
                                               "sound 1", "total", "changed 1 selected", "dbl 1"};
    for (bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bound" : "template's own");
        BoundDialog dlg(bind);
        dlg.onInit = [bind](BoundDialog& d) {
            if (bind) {
                // The dialog finds the members under the ids, over the real widgets.
                EXPECT_EQ(d.GetDlgItem(1065), &d.m_list);
                EXPECT_EQ(d.GetDlgItem(1072), &d.m_mode);
                // The three items come from the template, so the member took over the existing
                // widget rather than a new, empty one.
                EXPECT_EQ(d.m_mode.GetCount(), 3);
            }
            OperateBoundControls(d);
            d.EndDialog(IDOK);
        };
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.got, expected);
    }
}

TEST_F(ControlsTest, ComboBoxesChooseNothingByThemselves) {
    BoundDialog dlg(false);
    dlg.onInit = [](BoundDialog& d) {
        // The template's items alone leave the list without a choice.
        EXPECT_EQ(d.Combo(1072)->GetCurSel(), -1);
        for (int id : {1072, 1073}) {
            SCOPED_TRACE(id);
            CComboBox* box = d.Combo(id);
            const bool editable = id == 1073;
            // Clears the template's a, b and c from 1072, so that the indices below are the same
            // for both boxes.
            box->ResetContent();
            if (editable) box->SetWindowText("typed");
            // The list grows from x to w, x and then w, x, y, so the returned positions are 0, 0
            // and 2.
            EXPECT_EQ(box->AddString("x"), 0);  // first item into an empty box
            EXPECT_EQ(box->InsertString(0, "w"), 0);
            EXPECT_EQ(box->AddString("y"), 2);
            // A QComboBox by itself makes the first item added to an empty box current; the
            // control has to prevent that, as the caller chose nothing.
            EXPECT_EQ(box->GetCurSel(), -1);
            CString text;
            box->GetWindowText(text);
            EXPECT_EQ(text, editable ? "typed" : "");

            // Adding or removing around the choice keeps the same item chosen.
            box->SetCurSel(1);
            // With x chosen at 1 in w, x, y, inserting v in front moves it to 2, and deleting v
            // brings it back to 1. The index changes, the chosen item does not.
            box->InsertString(0, "v");
            EXPECT_EQ(box->GetCurSel(), 2);
            box->DeleteString(0);
            EXPECT_EQ(box->GetCurSel(), 1);
            box->GetLBText(box->GetCurSel(), text);
            EXPECT_EQ(text, "x");
            // Removing the chosen item leaves none chosen.
            EXPECT_EQ(box->DeleteString(1), 2);
            EXPECT_EQ(box->GetCurSel(), -1);
        }
        d.EndDialog(IDOK);
    };
    dlg.DoModal();
    EXPECT_TRUE(dlg.got.empty());  // no CBN_SELCHANGE for any of it
}
