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
    std::vector<int> noteItems;
    std::vector<UINT> sysCommands;
    int clicks = 0;
    std::function<void(ControlsDialog&)> onInit;

    BOOL OnCommand(WPARAM w, LPARAM l) override {
        if (LOWORD(w) != IDOK && LOWORD(w) != IDCANCEL) commands.emplace_back(LOWORD(w), HIWORD(w));
        return CDialog::OnCommand(w, l);
    }
    BOOL OnNotify(WPARAM w, LPARAM l, LRESULT* r) override {
        auto* hdr = reinterpret_cast<NMHDR*>(l);
        notes.emplace_back(static_cast<UINT>(hdr->idFrom), hdr->code);
        noteItems.push_back(reinterpret_cast<NMLISTVIEW*>(hdr)->iItem);
        return CDialog::OnNotify(w, l, r);
    }
    void OnSysCommand(UINT id, LPARAM) override { sysCommands.push_back(id); }
    void OnLButtonDown(UINT, CPoint) override { ++clicks; }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        GetSystemMenu(FALSE)->AppendMenu(MF_SEPARATOR);
        GetSystemMenu(FALSE)->AppendMenu(MF_STRING, 0x10, "关于 ostiv(&A)...");
        if (onInit) QTimer::singleShot(0, m_hWnd, [this] { onInit(*this); });
        return TRUE;
    }
};

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override { SetUiServices(&services); }
    void TearDown() override { SetUiServices(nullptr); }
    RecordingUiServices services;
};

}  // namespace

TEST_F(ControlsTest, StaticsCombosEditsAndListsReportAsOnWindows) {
    ControlsDialog dlg;
    dlg.onInit = [](ControlsDialog& d) {
        // A notifying static reports its click; a plain one lets it through to the dialog.
        QTest::mouseClick(d.GetDlgItem(1069)->m_hWnd, Qt::LeftButton, {}, QPoint(3, 3));
        QTest::mouseClick(d.m_hWnd, Qt::LeftButton, {}, QPoint(130, 25));  // over the plain static
        EXPECT_EQ(d.clicks, 1);

        // Code changes of the selection are not reported; the operator's choice is.
        auto* combo = dynamic_cast<CComboBox*>(d.GetDlgItem(1072));
        ASSERT_NE(combo, nullptr);
        combo->SetCurSel(2);
        auto* box = qobject_cast<QComboBox*>(combo->m_hWnd);
        emit box->activated(1);

        // Multi-line edits speak CR LF.
        d.SetDlgItemText(1054, "line1\r\nline2");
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
        const QPoint row1 = table->visualRect(table->model()->index(1, 1)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row1);
        EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 1);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          table->visualRect(table->model()->index(2, 0)).center());
        EXPECT_EQ(list->GetSelectedCount(), 2);
        EXPECT_EQ(list->GetNextItem(1, LVNI_SELECTED), 2);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row1);  // the click before the double click
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row1);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.commands, (std::vector<std::pair<UINT, UINT>>{{1069, 0}, {1072, CBN_SELCHANGE}}));
    ASSERT_FALSE(dlg.notes.empty());
    EXPECT_EQ(dlg.notes.front(), std::make_pair(1065u, LVN_ITEMCHANGED));
    EXPECT_EQ(dlg.noteItems.front(), 1);
    EXPECT_EQ(dlg.notes.back(), std::make_pair(1065u, NM_DBLCLK));
    EXPECT_EQ(dlg.noteItems.back(), 1);
}

TEST_F(ControlsTest, WindowMenuItemsPopUpOnRightClickAndAltSpace) {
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
            static const MsgMapEntry entries[] = {MapMessage(0x464, &Window::OnTray)};
            static const MsgMap map{CWnd::GetMessageMap(), entries, std::size(entries)};
            return &map;
        }
    } window;
    ASSERT_TRUE(window.Create("", "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    ASSERT_TRUE(TrayIconAdd(&window, 0x464, 1, 128, "防火墙警报器"));
    ASSERT_TRUE(services.trayClicked);
    services.trayClicked(WM_RBUTTONDOWN);
    QCoreApplication::processEvents();
    ASSERT_EQ(window.got.size(), 1u);
    EXPECT_EQ(window.got[0], std::make_pair(WPARAM{1}, LPARAM{WM_RBUTTONDOWN}));
    TrayIconDelete();
    EXPECT_EQ(services.Calls(), (std::vector<std::string>{"tray-add:防火墙警报器", "tray-remove"}));

    services.trayAvailable = false;  // the caller then keeps its window on minimising
    EXPECT_FALSE(TrayIconAdd(&window, 0x464, 1, 128, "x"));
}
