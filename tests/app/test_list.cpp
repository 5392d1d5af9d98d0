// The device list control: data rules, row heights, bars, scrolling, clicks,
// header drags and what the painting puts on the screen.
#include <QAbstractSlider>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include "app/multiline_list.h"
#include "platform/ui/gbk.h"
#include "platform/ui/gdi.h"

namespace {

struct Parent : CWnd {
    std::vector<std::pair<UINT, UINT>> commands;  // (id, code)
    std::vector<UINT> notifications;
    BOOL OnCommand(WPARAM w, LPARAM) override {
        commands.emplace_back(LOWORD(w), HIWORD(w));
        return TRUE;
    }
    BOOL OnNotify(WPARAM, LPARAM l, LRESULT*) override {
        notifications.push_back(reinterpret_cast<NMHDR*>(l)->code);
        return TRUE;
    }
};

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(parent.Create("", "", WS_VISIBLE, CRect(0, 0, 400, 300), nullptr, 0));
        parent.m_hWnd->setFont(LayerFont("新宋体", 12));
        ASSERT_TRUE(list.Create(&parent, CRect(10, 10, 310, 210), 1022, WS_CHILD | WS_VISIBLE | WS_TABSTOP));
        CClientDC dc(&list);
        dc.SelectObject(&list.NormalFont());
        TEXTMETRIC tm;
        dc.GetTextMetrics(&tm);
        t = tm.tmHeight;
        ASSERT_GT(t, 0);
    }
    CRect Data() {
        CRect r;
        list.GetDataRect(&r);
        return r;
    }
    // A client point as the widget sees it (inside the border).
    QPoint W(int x, int y) { return QPoint(x, y) + list.ClientOrigin(); }
    bool VertShown() { return list.VertBar().IsWindowEnabled() && (list.VertBar().GetStyle() & WS_VISIBLE); }

    Parent parent;
    CMultilineList list;
    int t = 0;
};

}  // namespace

TEST_F(ListTest, DefaultsAndWhatSetSizeKeeps) {
    EXPECT_EQ(list.GetItemText(5, 5), " ");
    EXPECT_EQ(list.GetSelectedRow(), -1);
    list.SetSize(3, 5);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 5; ++r) list.SetItemText(c, r, "x");
    list.SetItemText(5, 1, "beyond");  // stored though column 5 does not show yet
    list.SetSelectedRow(4);

    list.SetSize(3, 3);
    EXPECT_EQ(list.GetItemText(0, 2), "x");
    EXPECT_EQ(list.GetItemText(0, 3), " ");
    EXPECT_TRUE(list.HasCachedRowHeight(2));
    EXPECT_FALSE(list.HasCachedRowHeight(3));
    EXPECT_EQ(list.GetSelectedRow(), 4);  // stays selected, shows nothing
    EXPECT_EQ(list.GetItemText(5, 1), " ");  // a shrink cuts every cell outside the counts

    list.SetItemText(5, 1, "beyond");
    list.SetSize(6, 3);
    EXPECT_EQ(list.GetItemText(5, 1), "beyond");
    EXPECT_EQ(list.Header().GetItemCount(), 6);

    list.SetColumnWidth(2, 40);
    list.SetColumnText(2, "地址");
    list.SetSize(2, 3);
    list.SetSize(3, 3);
    EXPECT_EQ(list.GetColumnWidth(2), 100);
    HDITEM item;
    item.mask = HDI_TEXT | HDI_WIDTH;
    ASSERT_TRUE(list.Header().GetItem(2, &item));
    EXPECT_STREQ(item.pszText, " ");
    EXPECT_EQ(item.cxy, 100);
    EXPECT_EQ(list.GetItemText(2, 0), " ");
}

TEST_F(ListTest, OnlyRealChangesRepaint) {
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    list.SetSize(2, 2);
    list.SetItemText(0, 0, "10.0.0.1:80\r\n运行");
    list.m_hWnd->installEventFilter(&counter);
    auto paintsAfter = [&](auto change) {
        QCoreApplication::processEvents();
        counter.paints = 0;
        change();
        QCoreApplication::processEvents();
        return counter.paints;
    };
    EXPECT_EQ(paintsAfter([&] { list.SetItemText(0, 0, "10.0.0.1:80\r\n运行"); }), 0);
    EXPECT_EQ(paintsAfter([&] { list.SetRowColor(0, 0x000000FF, 0xFFFFFFFF); }), 0);
    EXPECT_EQ(paintsAfter([&] { list.SetSize(2, 2); }), 0);
    EXPECT_GT(paintsAfter([&] { list.SetItemText(0, 0, "10.0.0.1:80\r\n报警"); }), 0);
    list.m_hWnd->removeEventFilter(&counter);
}

TEST_F(ListTest, RowIsAsTallAsItsTallestCellPlusFive) {
    list.SetSize(2, 2);
    list.SetItemText(0, 0, "192.168.1.1:80\r\n运行\r\n3 hosts");
    list.SetItemText(1, 0, "one line");
    EXPECT_EQ(list.GetCachedRowHeight(0), 3 * t + 5);
    EXPECT_EQ(list.GetCachedRowHeight(1), t + 5);  // default " " cells
    list.SetItemText(0, 0, "short");
    EXPECT_EQ(list.GetCachedRowHeight(0), t + 5);
    list.SetSize(0, 2);
    EXPECT_EQ(list.GetCachedRowHeight(0), 0);
}

TEST_F(ListTest, VerticalBarAppearsOnePixelPastTheView) {
    list.SetSize(1, 4);
    const int total = 4 * (t + 5);
    CRect client;
    list.GetClientRect(&client);
    const int header = client.Height() - Data().Height() - (list.HorzBar().GetStyle() & WS_VISIBLE ? 17 : 0);
    ASSERT_FALSE(list.HorzBar().GetStyle() & WS_VISIBLE);  // 100 pixels fit the width
    list.MoveWindow(10, 10, 300, total + header + 2);
    EXPECT_EQ(Data().Height(), total);
    EXPECT_FALSE(VertShown());
    list.MoveWindow(10, 10, 300, total + header + 1);
    EXPECT_TRUE(VertShown());
    SCROLLINFO info;
    list.VertBar().GetScrollInfo(&info);
    EXPECT_EQ(info.nMax, total);
    EXPECT_EQ(info.nPage, static_cast<UINT>(total - 1));
    // Three default columns on a new list: no rows, the horizontal bar only past 300 pixels.
    list.SetSize(3, 0);
    EXPECT_FALSE(VertShown());
    EXPECT_EQ(list.HorzBar().IsWindowEnabled(), Data().Width() < 300 ? TRUE : FALSE);
}

TEST_F(ListTest, RowFromPointAndEnsureRowVisible) {
    list.SetSize(1, 3);
    list.SetItemText(0, 1, "a\nb");
    const CRect d = Data();
    EXPECT_EQ(list.RowFromPoint(d.left + 5, d.top), 0);
    EXPECT_EQ(list.RowFromPoint(d.left + 5, d.top + t + 4), 0);
    EXPECT_EQ(list.RowFromPoint(d.left + 5, d.top + t + 5), 1);
    EXPECT_EQ(list.RowFromPoint(d.left + 5, d.top + (t + 5) + (2 * t + 5)), 2);
    EXPECT_EQ(list.RowFromPoint(d.left + 5, d.top + 3 * (t + 5) + t + 5), -1);  // below the last row
    EXPECT_EQ(list.RowFromPoint(d.right, d.top), -1);
    EXPECT_EQ(list.RowFromPoint(d.left, d.top - 1), -1);

    // A row taller than the view is shown from its top.
    std::string tall;
    for (int i = 0; i < 40; ++i) tall += "line\n";
    list.SetItemText(0, 2, tall.c_str());
    ASSERT_GT(list.GetCachedRowHeight(2), Data().Height());
    list.EnsureRowVisible(2);
    EXPECT_EQ(list.GetVertOffset(), list.GetCachedRowHeight(0) + list.GetCachedRowHeight(1));
    list.EnsureRowVisible(0);
    EXPECT_EQ(list.GetVertOffset(), 0);
}

TEST_F(ListTest, LinePageThumbAndWheel) {
    list.SetSize(1, 30);  // 30 rows of t + 5
    const int h = t + 5;
    const int view = Data().Height();
    const int total = 30 * h;
    ASSERT_GT(total, view);

    list.OnVScroll(SB_LINEUP, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), 0);
    list.OnVScroll(SB_LINEDOWN, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), h);
    list.OnMouseWheel(0, -120, CPoint());  // towards the user: down one row
    EXPECT_EQ(list.GetVertOffset(), 2 * h);
    list.OnMouseWheel(0, 120, CPoint());
    EXPECT_EQ(list.GetVertOffset(), h);
    list.OnVScroll(SB_THUMBTRACK, 7, nullptr);
    EXPECT_EQ(list.GetVertOffset(), 7);
    list.OnVScroll(SB_LINEDOWN, 0, nullptr);  // whole row steps from wherever the offset is
    EXPECT_EQ(list.GetVertOffset(), 7 + h);
    list.OnVScroll(SB_PAGEDOWN, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), 7 + h + view);
    for (int i = 0; i < 10; ++i) list.OnVScroll(SB_PAGEDOWN, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), total - view);  // the last row's bottom meets the view's
    list.OnVScroll(SB_LINEDOWN, 0, nullptr);  // the top row still reaches above the view
    EXPECT_EQ(list.GetVertOffset(), total - view + h);
    const int fitting = (30 - view / h) * h;  // the rows from here on fit the view
    list.OnVScroll(SB_THUMBPOSITION, static_cast<UINT>(fitting), nullptr);
    list.OnVScroll(SB_LINEDOWN, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), fitting);
    list.OnVScroll(SB_PAGEUP, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), fitting - view);

    // Content shorter than the view: page down leaves 0; after rows are removed the
    // offset stays until the wheel moves it back.
    list.SetSize(1, 2);
    EXPECT_FALSE(VertShown());
    EXPECT_EQ(list.GetVertOffset(), fitting - view);
    list.OnVScroll(SB_THUMBPOSITION, 0, nullptr);
    list.OnVScroll(SB_PAGEDOWN, 0, nullptr);
    EXPECT_EQ(list.GetVertOffset(), 0);

    // Horizontally: 25-pixel lines, only while there is more to the right.
    list.SetSize(5, 2);
    const int width = Data().Width();
    list.OnHScroll(SB_LINERIGHT, 0, nullptr);
    EXPECT_EQ(list.GetHorzOffset(), 25);
    for (int i = 0; i < 100; ++i) list.OnHScroll(SB_LINERIGHT, 0, nullptr);
    EXPECT_GE(list.GetHorzOffset(), 500 - width);
    EXPECT_LT(list.GetHorzOffset(), 500 - width + 25);
    list.OnHScroll(SB_PAGELEFT, 0, nullptr);
    list.OnHScroll(SB_PAGELEFT, 0, nullptr);
    EXPECT_EQ(list.GetHorzOffset(), 0);
}

TEST_F(ListTest, ScrollBarRequestsReachTheList) {
    list.SetSize(1, 30);
    QTest::qWait(0);
    auto* bar = qobject_cast<QAbstractSlider*>(list.VertBar().m_hWnd);
    ASSERT_NE(bar, nullptr);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(list.GetVertOffset(), t + 5);
    EXPECT_EQ(bar->value(), t + 5);
}

TEST_F(ListTest, ClicksPostCommandCodeOneAndDoubleClicksSendNmDblclk) {
    list.SetSize(2, 3);
    const CRect d = Data();
    QTest::mouseClick(list.m_hWnd, Qt::LeftButton, {}, W(d.left + 5, d.top + (t + 5) + 2));
    EXPECT_EQ(list.GetSelectedRow(), 1);
    EXPECT_TRUE(parent.commands.empty());  // posted, not sent
    QCoreApplication::processEvents();
    ASSERT_EQ(parent.commands.size(), 1u);
    EXPECT_EQ(parent.commands[0], std::make_pair(1022u, 1u));

    // Below the last row: the selection clears and the command still comes.
    QTest::mouseClick(list.m_hWnd, Qt::LeftButton, {}, W(d.left + 5, d.top + 3 * (t + 5) + 3));
    EXPECT_EQ(list.GetSelectedRow(), -1);
    QCoreApplication::processEvents();
    EXPECT_EQ(parent.commands.size(), 2u);

    // The platform's sequence: a click, then the double click.
    QTest::mouseClick(list.m_hWnd, Qt::LeftButton, {}, W(d.left + 5, d.top + 2));
    QTest::mouseDClick(list.m_hWnd, Qt::LeftButton, {}, W(d.left + 5, d.top + 2));
    QCoreApplication::processEvents();
    EXPECT_EQ(list.GetSelectedRow(), 0);
    EXPECT_EQ(parent.notifications, std::vector<UINT>{NM_DBLCLK});
}

TEST_F(ListTest, HeaderDragWidensTheColumn) {
    list.SetSize(2, 2);
    QWidget* header = list.Header().m_hWnd;
    QTest::mousePress(header, Qt::LeftButton, {}, QPoint(100, 5));
    QTest::mouseMove(header, QPoint(160, 5));
    EXPECT_EQ(list.GetColumnWidth(0), 160);  // live while dragging
    QTest::mouseRelease(header, Qt::LeftButton, {}, QPoint(170, 5));
    EXPECT_EQ(list.GetColumnWidth(0), 170);
    HDITEM item;
    item.mask = HDI_WIDTH;
    list.Header().GetItem(0, &item);
    EXPECT_EQ(item.cxy, 170);
    EXPECT_TRUE(list.HasCachedRowHeight(1));
    EXPECT_EQ(list.GetColumnWidth(1), 100);
}

TEST_F(ListTest, PaintingShowsColoursHighlightAndGrid) {
    list.SetSize(2, 3);
    for (int r = 0; r < 3; ++r) list.SetItemText(0, r, "WWWW");
    list.SetRowColor(1, RGB(255, 0, 0), 0xFFFFFFFF);           // red text on the window colour
    list.SetItemColor(0, 2, RGB(255, 0, 0), RGB(0, 255, 0));  // overridden by the selection
    list.SetItemColor(1, 0, 0xFFFFFFFF, RGB(255, 255, 0));    // background only
    list.SetSelectedRow(2);
    const QImage image = list.m_hWnd->grab().toImage();
    const CRect d = Data();
    const int h = t + 5;
    auto at = [&](int x, int y) { return FromQColor(image.pixelColor(W(x, y))); };
    auto redPixels = [&](int row) {
        int n = 0;
        for (int y = d.top + row * h + 2; y < d.top + (row + 1) * h; ++y)
            for (int x = d.left + 1; x < d.left + 95; ++x) {
                QColor c = image.pixelColor(W(x, y));
                if (c.red() > 180 && c.green() < 100 && c.blue() < 100) ++n;
            }
        return n;
    };
    EXPECT_EQ(at(d.left + 90, d.top + h / 2), RGB(255, 255, 255));       // plain row: window colour
    EXPECT_EQ(at(d.left + 150, d.top + h / 2), RGB(255, 255, 0));        // background-only cell
    EXPECT_EQ(at(d.left + 90, d.top + 2 * h + h / 2), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_GT(redPixels(1), 0);
    EXPECT_EQ(redPixels(2), 0);  // the highlight wins over the cell's colours
    EXPECT_EQ(redPixels(0), 0);
    EXPECT_EQ(at(d.left + 99, d.top + h / 2), RGB(0, 0, 0));             // vertical grid line
    EXPECT_EQ(at(d.left + 50, d.top + h + 1), RGB(0, 0, 0));             // horizontal grid line
    EXPECT_EQ(at(d.left + 250, d.top + h / 2), RGB(255, 255, 255));      // right of the columns
}
