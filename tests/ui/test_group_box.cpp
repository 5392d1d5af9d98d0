// Group boxes as the templates expect them: the frame's top line through the
// middle of the title, beneath the controls they enclose.
#include <QFontMetrics>
#include <QImage>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"

namespace {

const DialogTemplate kBoxes = {
    502, 200, 120, "分组", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        // Listed before the box and straddling its bottom edge: it must still show on top.
        {ControlKind::Edit, 1001, "", 20, 60, 60, 12, ES_AUTOHSCROLL},
        {ControlKind::GroupBox, 1002, "流量记录", 10, 10, 120, 56},
        {ControlKind::Button, IDOK, "确定", 140, 100, 50, 14, BS_DEFPUSHBUTTON},
    },
};

class BoxDialog : public CDialog {
public:
    BoxDialog() : CDialog(kBoxes) {}
    std::function<void(BoxDialog&)> onInit;
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) QTimer::singleShot(0, m_hWnd, [this] { onInit(*this); });
        return TRUE;
    }
};

bool Dark(const QColor& c) { return qGray(c.rgb()) < 128; }

}  // namespace

TEST(GroupBoxTest, FrameRunsThroughTheTitlesMiddleBeneathTheControls) {
    BoxDialog dlg;
    dlg.onInit = [](BoxDialog& d) {
        QWidget* box = d.GetDlgItem(1002)->m_hWnd;
        QWidget* edit = d.GetDlgItem(1001)->m_hWnd;
        const QRect r = box->geometry();
        ASSERT_EQ(r, QRect(15, 15, 180, 84));  // the rectangle starts at the title's top
        const QFontMetrics fm = box->fontMetrics();
        const int mid = r.top() + fm.height() / 2;
        const QImage img = d.m_hWnd->grab().toImage();
        auto at = [&](int x, int y) { return FromQColor(img.pixelColor(x, y)); };
        const COLORREF face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
        const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);

        // Etched top line at the title's middle row, left of the title and far right of it.
        for (int x : {r.left(), r.left() + 1, r.right() - 10, r.right() - 1}) EXPECT_EQ(at(x, mid), shadow) << "x " << x;
        for (int x : {r.left() + 1, r.right() - 10}) EXPECT_EQ(at(x, mid + 1), light) << "x " << x;
        EXPECT_EQ(at(r.left(), r.bottom() - 20), shadow);  // left side
        EXPECT_EQ(at(r.right(), r.bottom() - 20), light);
        // Nothing of the frame above the middle row.
        for (int y = r.top(); y < mid; ++y)
            for (int x : {r.left(), r.left() + 1, r.right() - 10, r.right() - 1, r.right()})
                EXPECT_EQ(at(x, y), face) << x << "," << y;

        // The title sits a character in from the left, on the dialog's colour, breaking the line.
        const int textLeft = r.left() + fm.averageCharWidth();
        const int textRight = textLeft + fm.horizontalAdvance(QStringLiteral("流量记录"));
        int dark = 0;
        for (int y = r.top(); y < r.top() + fm.height(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (Dark(img.pixelColor(x, y))) {
                    ++dark;
                    EXPECT_GE(x, textLeft) << x << "," << y;
                    EXPECT_LT(x, textRight + 1) << x << "," << y;
                }
        EXPECT_GT(dark, 30);
        EXPECT_EQ(at(textLeft - 1, mid), face);
        EXPECT_EQ(at(textRight + 1, mid), face);

        // The edit covers the box's bottom line, and a click on the box goes to the dialog.
        const QRect e = edit->geometry();
        ASSERT_TRUE(e.contains(e.center().x(), r.bottom() - 1));
        EXPECT_EQ(at(e.center().x(), r.bottom() - 1), GetSysColor(COLOR_WINDOW));
        EXPECT_EQ(d.m_hWnd->childAt(e.center().x(), r.bottom() - 1), edit);
        EXPECT_EQ(d.m_hWnd->childAt(r.left() + 30, r.top() + 3), nullptr);
        EXPECT_EQ(d.m_hWnd->childAt(r.left(), r.top() + 40), nullptr);

        // A new title repaints in place.
        d.SetDlgItemText(1002, "A");
        const QImage after = d.m_hWnd->grab().toImage();
        EXPECT_EQ(FromQColor(after.pixelColor(textLeft + fm.horizontalAdvance('A') + 4, mid)), shadow);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
}
