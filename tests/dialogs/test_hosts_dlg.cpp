// Host list view: the thirteen columns and one row per record, in the given order.
#include <QHeaderView>
#include <QTableWidget>

#include "core/address.h"
#include "core/settings.h"
#include "dialogs/hosts_dlg.h"
#include "tests/dialogs/dialog_harness.h"

using namespace dlgtest;

namespace {

// Gives null when control 1040 is not a table, so the first test asserts on it before using it.
QTableWidget* Table(CWnd& d) { return qobject_cast<QTableWidget*>(Widget(d, 1040)); }

std::vector<std::string> Row(QTableWidget* t, int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < t->columnCount(); ++c) cells.push_back(t->item(row, c) ? QtToGbk(t->item(row, c)->text()) : "<none>");
    return cells;
}

// Index 0 of flow is the incoming and index 1 the outgoing figure, shown as "12.50/0.25". Callers
// set the other counters themselves.
HostRate Host(const char* address, float in, float out, const char* status = "") {
    HostRate h;
    h.address = ParseIPv4(address);
    h.flow[0] = in;
    h.flow[1] = out;
    SetText(h.status, status);
    return h;
}

}  // namespace

using HostsViewTest = RecordingTest;

TEST_F(HostsViewTest, EmptyListShowsTheThirteenTitles) {
    CDialog_Hosts dlg;
    RunModal<CDialog_Hosts>(dlg, [](CDialog_Hosts& d) {
        QTableWidget* t = Table(d);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rowCount(), 0);
        const std::vector<std::string> titles = {"地址",    "状态",    "流量",     "报文频率",  "连接",
                                                 "SYN频率", "ACK频率", "UDP频率",  "ICMP频率",  "Frag频率",
                                                 "NonIP频率", "NewTCP频率", "NewUDP频率"};
        // Fatal on purpose: the loop below uses 13 header items and would dereference null if a
        // column were missing.
        ASSERT_EQ(t->columnCount(), 13);
        for (int c = 0; c < 13; ++c) {
            EXPECT_EQ(QtToGbk(t->horizontalHeaderItem(c)->text()), titles[c]) << c;
            EXPECT_EQ(t->columnWidth(c), 100) << c;
        }
        EXPECT_TRUE(t->showGrid());
        EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(t->selectionMode(), QAbstractItemView::ExtendedSelection);
        Click(d, IDOK);
    });
}

// Gives each figure its own value, so a swapped column or index would show up in the row
// comparison.
TEST_F(HostsViewTest, RowsShowEveryFigureInTheGivenOrder) {
    CDialog_Hosts dlg;
    HostRate a = Host("10.0.0.2", 12.5f, 0.25f, "SYN攻击");
    a.pps[0] = 1500;
    a.pps[1] = -3;
    a.links[0] = 7;
    a.links[1] = 8;
    a.links[2] = 9;
    // The rates become 1 to 8 and fill the last eight of the thirteen columns, after address,
    // status, flow, packets and links.
    for (int r = 0; r < RATE_COUNT; ++r) a.rates[r] = static_cast<uint32_t>(r + 1);
    // This exceeds 2147483647, the largest signed 32-bit value, so it would print as negative if
    // treated as signed. The -3 above checks the opposite for pps, which is signed.
    a.rates[0] = 3000000000u;
    HostRate b = Host("192.168.1.1", 0, 0);
    std::memset(b.status, 'x', sizeof b.status);  // not terminated: shown up to its end
    dlg.m_Hosts = {b, a};
    EXPECT_EQ(RunModal<CDialog_Hosts>(dlg,
                                      [](CDialog_Hosts& d) {
                                          QTableWidget* t = Table(d);
                                          ASSERT_EQ(t->rowCount(), 2);
                                          EXPECT_EQ(Row(t, 1), (std::vector<std::string>{
                                                                   "10.0.0.2", "SYN攻击", "12.50/0.25", "1500/-3",
                                                                   "7/8/9", "3000000000", "2", "3", "4", "5", "6", "7",
                                                                   "8"}));
                                          EXPECT_EQ(Row(t, 0)[0], "192.168.1.1");
                                          // The status array holds 64 bytes with no terminator, so
                                          // the text must end at the array's size and not run on
                                          // into the next member.
                                          EXPECT_EQ(Row(t, 0)[1], std::string(64, 'x'));
                                          EXPECT_EQ(Row(t, 0)[2], "0.00/0.00");
                                          t->selectRow(1);  // the change notification is harmless
                                          Screenshot(d, "hosts");
                                          QTest::keyClick(d.m_hWnd, Qt::Key_Escape);
                                      }),
              IDCANCEL);
}
