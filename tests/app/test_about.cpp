// The About box and a device list bound from a template, with screenshots
// written to the build tree for review.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/about_dlg.h"
#include "app/multiline_list.h"
#include "app/resources.h"
#include "platform/ui/gbk.h"

namespace {

// mkpath also succeeds when the folder is already there, so the tests can call this in any order.
QString ScreenshotPath(const char* name) {
    QDir dir(QString(OSTIV_BINARY_DIR) + "/screenshots");
    dir.mkpath(".");
    return dir.filePath(name);
}

// The device part of the main window: the group box and the list, bound by class name.
const DialogTemplate kDeviceListTemplate = {
    9100, 372, 330, "设备列表", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::GroupBox, 1029, "流量记录", 6, 48, 360, 276},
        {ControlKind::Custom, 1022, "", 12, 54, 352, 270, WS_TABSTOP, "CMultilineList"},
    },
};

class DeviceListDlg : public CDialog {
public:
    DeviceListDlg() : CDialog(kDeviceListTemplate) {}
    CMultilineList list;  // constructed first: registers the window class
    void DoDataExchange(CDataExchange* dx) override {
        CDialog::DoDataExchange(dx);
        DDX_Control(dx, 1022, list);
    }
    BOOL OnInitDialog() override {
        // The base call has to come first: it runs the data exchange that binds list to control
        // 1022, and the calls below need that window.
        CDialog::OnInitDialog();
        list.SetSize(3, 0);
        const char* titles[] = {"设备信息", "当前状态", "详细统计"};
        const int widths[] = {150, 150, 220};
        for (int c = 0; c < 3; ++c) {
            list.SetColumnText(c, titles[c]);
            list.SetColumnWidth(c, widths[c]);
        }
        list.SetSize(3, 3);
        // Indexed [row][column], while SetItemText takes the column first. Each line break adds a
        // text line, so the three lines of the middle column set the height of row 0.
        const char* cells[3][3] = {
            {"10.0.0.1:80\r\n运行", "流量 12.50 Mbps\r\n包数 3200 pps\r\n连接 1500", "SYN 0\tACK 0\tUDP 0"},
            {"10.0.0.2:80\r\n报警", "流量 812.00 Mbps\r\n包数 95000 pps\r\n连接 42000", "SYN 38000\tACK 12\tUDP 5"},
            {"10.0.0.3:8080\r\n登录失败", "流量 0.00 Mbps\r\n包数 0 pps\r\n连接 0", " "},
        };
        // The colour is 0x00BBGGRR, so the low byte FF is red; 0xFFFFFFFF as background keeps the
        // window colour.
        list.SetRowColor(1, 0x000000FF, 0xFFFFFFFF);  // the device in alarm: red text
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) list.SetItemText(c, r, cells[r][c]);
        // The selection's highlight overrides a row's own colours, so it goes on row 2 and leaves
        // the red of row 1 visible.
        list.SetSelectedRow(2);
        return TRUE;
    }
};

}  // namespace

TEST(AboutBox, TemplateControlsKeysAndScreenshot) {
    RegisterAppResources();
    CAboutDlg about;
    // DoModal blocks until the dialog ends, so the checks are queued beforehand and run inside its
    // event loop, once the window exists.
    QTimer::singleShot(0, [&about] {
        QWidget* w = about.m_hWnd;
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->windowTitle(), GbkToQt("关于"));
        EXPECT_EQ(w->size(), QSize(333, 104));
        auto* ok = qobject_cast<QPushButton*>(about.GetDlgItem(IDOK)->m_hWnd);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->geometry(), QRect(243, 9, 75, 24));
        EXPECT_EQ(ok->text(), GbkToQt("确定"));
        // Labels are told apart by content, not by order. The flags make the test fail if the loop
        // meets no matching label.
        bool textFound = false, iconFound = false;
        for (QLabel* label : w->findChildren<QLabel*>()) {
            if (label->text() == GbkToQt("Quenlor攻击监控软件 v3.6")) {
                textFound = true;
                // 8 dialog units tall, grown to one 16-px line of the layer's face.
                EXPECT_EQ(label->geometry(), QRect(63, 18, 174, 16));
            }
            if (!label->pixmap().isNull()) {
                iconFound = true;
                EXPECT_EQ(label->geometry(), QRect(17, 26, 32, 32));
            }
        }
        EXPECT_TRUE(textFound);
        EXPECT_TRUE(iconFound);
        EXPECT_TRUE(w->grab().save(ScreenshotPath("about.png")));
        // Comes last because it closes the dialog: Return ends it with IDOK, which DoModal hands
        // back below.
        QTest::keyClick(w, Qt::Key_Return);
    });
    EXPECT_EQ(about.DoModal(), IDOK);

    CAboutDlg again;
    QTimer::singleShot(0, [&again] { QTest::keyClick(again.m_hWnd, Qt::Key_Escape); });
    EXPECT_EQ(again.DoModal(), IDCANCEL);
}

TEST(DeviceList, BoundByClassNameAndScreenshot) {
    DeviceListDlg dlg;
    QTimer::singleShot(0, [&dlg] {
        CMultilineList& list = dlg.list;
        ASSERT_NE(list.m_hWnd, nullptr);
        EXPECT_EQ(list.m_hWnd, dlg.GetDlgItem(1022)->m_hWnd);
        // The template gives this control WS_TABSTOP only, so the border comes from the control
        // class.
        EXPECT_TRUE(list.GetStyle() & WS_BORDER);
        EXPECT_EQ(list.Header().GetItemCount(), 3);
        // Dialog units become pixels at 6/4 across and 12/8 down: 12, 54, 352, 270 times 1.5 is
        // 18, 81, 528, 405.
        EXPECT_EQ(list.m_hWnd->geometry(), QRect(18, 81, 528, 405));
        EXPECT_TRUE(dlg.m_hWnd->grab().save(ScreenshotPath("device_list.png")));
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.list.m_hWnd, nullptr);  // gone with the dialog
}
