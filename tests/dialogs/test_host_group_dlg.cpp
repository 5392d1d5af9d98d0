// Host groups: the list shows g_HostGroups; add, edit and delete apply at
// once and rebuild the address-to-group map; the form refuses bad input
// silently and a non-integer count with the exchange's message.
#include <QApplication>
#include <QContextMenuEvent>
#include <QTableWidget>

#include "core/address.h"
#include "core/hosts_groups.h"
#include "core/settings.h"
#include "core/stores.h"
#include "dialogs/host_group_dlg.h"
#include "tests/dialogs/dialog_harness.h"

using namespace dlgtest;

namespace {

// kAdd is a button of the list dialog; the ids from kName to kRelease, kHosts and kLower address
// the edits of the form it opens.
enum { kList = 1130, kAdd = 1132, kName = 1052, kTrigger = 1053, kMax = 1054, kRelease = 1055, kHosts = 1134,
       kLower = 1056 };

struct Form {
    std::string name, trigger, lower, max, release, hosts;
};

class HostGroupTest : public RecordingTest {
protected:
    // The groups and the counter are globals that outlive a test. Starting the counter at 1 is
    // what lets tests expect the numbers 1 and 2 for the first two added groups.
    void SetUp() override {
        RecordingTest::SetUp();
        g_HostGroups.clear();
        g_NextGroupId = 1;
    }
    // The map is rebuilt after the clear, so it is derived from an empty store; in the other order
    // it would still hold this test's addresses.
    void TearDown() override {
        g_HostGroups.clear();
        RebuildGroupAddressMap();
        RecordingTest::TearDown();
    }
    // Puts a group straight into the store, past the form's checks, which allows a trigger such as
    // 0.004. It does not rebuild the address map, so map lookups in the tests rely on a change
    // made through the dialog.
    static void AddStored(int id, const char* name, float trigger, float lower = 0) {
        HostGroup& g = g_HostGroups[static_cast<uint32_t>(id)];
        g.group_id = id;
        SetText(g.group_name, name);
        g.trigger = trigger;
        g.threshold = lower;
        g.max_hosts = 2;
        g.release_time = 30;
        g.hosts = "10.0.0.1";
        // Keeps the counter above the highest stored number, whatever the order of the calls:
        // storing 4 and then 7 leaves 8, and storing 7 and then 4 leaves 8 as well.
        if (g_NextGroupId <= static_cast<uint32_t>(id)) g_NextGroupId = static_cast<uint32_t>(id) + 1;
    }
};

// Plays the next form the list dialog opens.
void PlayNextForm(std::function<void(CDialog_SetHostGroup&)> act) { NextModal<CDialog_SetHostGroup>(std::move(act)); }

// Writes all six fields, so an empty string in the Form also clears a value the form started with,
// such as the count of 5.
void Fill(CDialog_SetHostGroup& f, const Form& v) {
    SetEditText(f, kName, v.name);
    SetEditText(f, kTrigger, v.trigger);
    SetEditText(f, kLower, v.lower);
    SetEditText(f, kMax, v.max);
    SetEditText(f, kRelease, v.release);
    SetEditText(f, kHosts, v.hosts);
}

void AddGroup(CDialog_HostGroup& d, const Form& v) {
    // The action has to be queued before the click, because the click is what opens the form. It
    // captures v by value, so the stored function does not depend on the caller's object.
    PlayNextForm([v](CDialog_SetHostGroup& f) {
        Fill(f, v);
        Click(f, IDOK);
    });
    Click(d, kAdd);
}

// Returns the six cells in column order: number, name, trigger, lower limit, maximum hosts and
// release time. The row must exist already.
std::vector<std::string> Row(CDialog_HostGroup& d, int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < 6; ++c) cells.push_back(d.m_list.GetItemText(row, c).str());
    return cells;
}

// The list's m_hWnd is a Qt widget here; qobject_cast gives null if it is not a QTableWidget.
QTableWidget* Table(CDialog_HostGroup& d) { return qobject_cast<QTableWidget*>(d.m_list.m_hWnd); }

void DoubleClickRow(CDialog_HostGroup& d, int row) {
    QTableWidget* t = Table(d);
    // visualRect answers in viewport coordinates, so the mouse events go to the viewport and not
    // to the table, whose headers would shift the point.
    const QPoint at = t->visualRect(t->model()->index(row, 1)).center();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, at);  // the click before the double click
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// The point is relative to the viewport. The event carries it in global coordinates too, which is
// why it is mapped before sending.
void RightClickAt(CDialog_HostGroup& d, QPoint at) {
    QTableWidget* t = Table(d);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, t->viewport()->mapToGlobal(at));
    QApplication::sendEvent(t->viewport(), &event);
    QCoreApplication::processEvents();  // the menu's command arrives as a posted message
}

}  // namespace

// Adds two groups in one run of the dialog, the first with the form's initial values checked, the
// second through AddGroup. What the list shows is checked while the dialog runs, the stores after
// it has closed.
TEST_F(HostGroupTest, AddEntersANewGroupShowsItAndMapsItsAddresses) {
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [](CDialog_HostGroup& d) {
        PlayNextForm([](CDialog_SetHostGroup& f) {
            // Construction values, focus on the name.
            EXPECT_EQ(EditText(f, kMax), "5");
            EXPECT_EQ(EditText(f, kRelease), "100");
            EXPECT_EQ(EditText(f, kName), "");
            EXPECT_EQ(f.m_hWnd->focusWidget(), Widget(f, kName));
            Fill(f, {"Web服务器", "100", "", "3", "60", "10.0.0.0/24\r\n10.1.0.1-10.1.0.5"});
            Screenshot(f, "set_host_group");
            Click(f, IDOK);
        });
        Click(d, kAdd);
        ASSERT_EQ(d.m_list.GetItemCount(), 1);
        EXPECT_EQ(Row(d, 0), (std::vector<std::string>{"1", "Web服务器", "100.00", "0.00", "3", "60"}));
        AddGroup(d, {"db", "50.5", "7", "1", "10", "10.2.0.9"});
        EXPECT_EQ(Row(d, 1), (std::vector<std::string>{"2", "db", "50.50", "7.00", "1", "10"}));
        Screenshot(d, "host_group");
    });
    ASSERT_EQ(g_HostGroups.size(), 2u);
    const HostGroup& g = g_HostGroups.at(1);
    EXPECT_EQ(g.group_id, 1);
    EXPECT_STREQ(g.group_name, "Web服务器");
    EXPECT_FLOAT_EQ(g.trigger, 100.0f);
    EXPECT_FLOAT_EQ(g.threshold, 0.0f);  // an empty lower limit is accepted as 0
    EXPECT_EQ(g.max_hosts, 3);
    EXPECT_EQ(g.release_time, 60);
    // The address text is stored as typed, line break included; it is not normalised into ranges.
    EXPECT_EQ(g.hosts, CString("10.0.0.0/24\r\n10.1.0.1-10.1.0.5"));
    EXPECT_EQ(g_NextGroupId, 3u);
    EXPECT_EQ(GroupIdOfAddress(ParseIPv4("10.0.0.200")), 1);
    EXPECT_EQ(GroupIdOfAddress(ParseIPv4("10.1.0.5")), 1);
    EXPECT_EQ(GroupIdOfAddress(ParseIPv4("10.2.0.9")), 2);
    EXPECT_TRUE(services.boxes.empty());
}

// The name decides whether an add creates or replaces. A match that ignores Latin case keeps the
// old number and row, while the spelling and all other values come from the form.
TEST_F(HostGroupTest, AddWithAnExistingNameInAnyLatinCaseReplacesThatGroup) {
    AddStored(4, "Web服务器a", 10);
    AddStored(7, "other", 10);
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [](CDialog_HostGroup& d) {
        AddGroup(d, {"WEB服务器A", "20", "1", "9", "99", "10.5.0.1"});
        EXPECT_EQ(d.m_list.GetItemCount(), 2);
        EXPECT_EQ(Row(d, 0), (std::vector<std::string>{"4", "WEB服务器A", "20.00", "1.00", "9", "99"}));
    });
    EXPECT_EQ(g_HostGroups.size(), 2u);
    EXPECT_STREQ(g_HostGroups.at(4).group_name, "WEB服务器A");
    EXPECT_EQ(g_HostGroups.at(4).hosts, CString("10.5.0.1"));
    // AddStored left the counter at 7 + 1 = 8; a replacement uses no number, so it stays there.
    EXPECT_EQ(g_NextGroupId, 8u);
    EXPECT_EQ(GroupIdOfAddress(ParseIPv4("10.5.0.1")), 4);
}

TEST_F(HostGroupTest, InvalidFormsAndCancelChangeNothingSilently) {
    // This form is acceptable as it stands, empty lower limit and hosts included. Each bad copy
    // differs in one field, so a refusal can only come from that field.
    const Form good{"g", "10", "", "1", "1", ""};
    std::vector<Form> bad(5, good);
    bad[0].name = "";
    bad[1].trigger = "0";
    bad[2].trigger = "abc";
    bad[3].max = "0";
    bad[4].release = "-5";
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [&](CDialog_HostGroup& d) {
        for (const Form& f : bad) AddGroup(d, f);
        // The same good values are typed and then dropped with Escape, which shows that nothing is
        // applied before OK.
        PlayNextForm([good](CDialog_SetHostGroup& f) {
            Fill(f, good);
            QTest::keyClick(f.m_hWnd, Qt::Key_Escape);
        });
        Click(d, kAdd);
        EXPECT_EQ(d.m_list.GetItemCount(), 0);
    });
    EXPECT_TRUE(g_HostGroups.empty());
    // A refused or cancelled form must not use up a number either.
    EXPECT_EQ(g_NextGroupId, 1u);
    EXPECT_TRUE(services.boxes.empty());
}

TEST_F(HostGroupTest, NonIntegerCountShowsTheMessageOnceAndKeepsTheFormOpen) {
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [this](CDialog_HostGroup& d) {
        PlayNextForm([this](CDialog_SetHostGroup& f) {
            Fill(f, {"g", "10", "", "5x", "1", ""});
            Click(f, IDOK);
            // The form is still running after the first OK, so the same form can be corrected and
            // accepted below without being opened again.
            EXPECT_TRUE(f.IsRunning());
            ASSERT_EQ(services.boxes.size(), 1u);
            EXPECT_EQ(services.boxes[0].text, kMsgParseInt);
            EXPECT_EQ(f.m_hWnd->focusWidget(), Widget(f, kMax));
            SetEditText(f, kMax, "5");
            Click(f, IDOK);
        });
        Click(d, kAdd);
    });
    // The second OK adds no box. The group also gets number 1, so the failed attempt took none.
    EXPECT_EQ(services.boxes.size(), 1u);
    ASSERT_EQ(g_HostGroups.size(), 1u);
    EXPECT_EQ(g_HostGroups.at(1).max_hosts, 5);
}

// The form is filled from the text in the list, not from the stored floats, so OK without a change
// stores the rounded values: 12.345 is listed as 12.35 and becomes 12.35.
TEST_F(HostGroupTest, EditStartsFromTheListedCellsAndKeepsTheNumber) {
    AddStored(3, "a", 12.345f, 0.126f);
    AddStored(5, "b", 0.004f);  // listed as 0.00: an unchanged edit is refused
    AddStored(9, "c", 40);
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [](CDialog_HostGroup& d) {
        PlayNextForm([](CDialog_SetHostGroup& f) {
            EXPECT_EQ(EditText(f, kName), "a");
            EXPECT_EQ(EditText(f, kTrigger), "12.35");
            EXPECT_EQ(EditText(f, kLower), "0.13");
            EXPECT_EQ(EditText(f, kMax), "2");
            EXPECT_EQ(EditText(f, kRelease), "30");
            EXPECT_EQ(EditText(f, kHosts), "10.0.0.1");
            Click(f, IDOK);
        });
        DoubleClickRow(d, 0);
        // The trigger arrives as 0.00, which the form refuses like a typed 0, so the stored 0.004
        // survives.
        PlayNextForm([](CDialog_SetHostGroup& f) { Click(f, IDOK); });
        DoubleClickRow(d, 1);
        PlayNextForm([](CDialog_SetHostGroup& f) {
            SetEditText(f, kName, "a");  // an edit may give a name another group has
            SetEditText(f, kHosts, "10.9.0.0/16");
            Click(f, IDOK);
        });
        DoubleClickRow(d, 2);
        EXPECT_EQ(Row(d, 2), (std::vector<std::string>{"9", "a", "40.00", "0.00", "2", "30"}));
    });
    EXPECT_FLOAT_EQ(g_HostGroups.at(3).trigger, 12.35f);
    EXPECT_FLOAT_EQ(g_HostGroups.at(3).threshold, 0.13f);
    EXPECT_FLOAT_EQ(g_HostGroups.at(5).trigger, 0.004f);  // kept
    EXPECT_STREQ(g_HostGroups.at(9).group_name, "a");
    // Unlike an add, an edit does not merge groups of equal name: 3 and 9 are both called "a" now
    // and both remain.
    EXPECT_EQ(g_HostGroups.size(), 3u);
    EXPECT_EQ(GroupIdOfAddress(ParseIPv4("10.9.3.3")), 9);
}

TEST_F(HostGroupTest, MenuDeleteRemovesTheFirstSelectedGroupOnly) {
    // Numbers run from 1 and rows from 0, so row 2 is group 3 and row 5 is group 6.
    for (int id = 1; id <= 6; ++id) AddStored(id, ("g" + std::to_string(id)).c_str(), 10);
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [this](CDialog_HostGroup& d) {
        QTableWidget* t = Table(d);
        // A right click below the rows shows no menu.
        RightClickAt(d, QPoint(20, t->viewport()->height() - 3));
        EXPECT_TRUE(services.lastMenu.empty());

        d.m_list.SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
        d.m_list.SetItemState(5, LVIS_SELECTED, LVIS_SELECTED);
        // The answer must be waiting before the right click, since the menu is shown and answered
        // during that call.
        services.menuAnswers.push_back(ID_GROUP_DELETE);
        // The click lands on row 5, yet the selected row nearest the top, row 2, is the one
        // deleted.
        RightClickAt(d, t->visualRect(t->model()->index(5, 0)).center());
        ASSERT_EQ(services.lastMenu.size(), 1u);
        EXPECT_EQ(services.lastMenu[0].text, CString("删除"));
        EXPECT_EQ(d.m_list.GetItemCount(), 5);
    });
    EXPECT_EQ(g_HostGroups.count(3), 0u);
    EXPECT_EQ(g_HostGroups.count(6), 1u);
    EXPECT_EQ(g_HostGroups.size(), 5u);
}

// Deletes the highest number and adds again. Taking the highest stored number plus one would give
// 2 a second time; the counter gives 3.
TEST_F(HostGroupTest, DeletedNumbersAreNotGivenAgain) {
    AddStored(1, "a", 10);
    AddStored(2, "b", 10);
    CDialog_HostGroup dlg;
    RunModal<CDialog_HostGroup>(dlg, [this](CDialog_HostGroup& d) {
        d.m_list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
        services.menuAnswers.push_back(ID_GROUP_DELETE);
        QTableWidget* t = Table(d);
        RightClickAt(d, t->visualRect(t->model()->index(1, 0)).center());
        AddGroup(d, {"c", "10", "", "1", "1", ""});
        // The deletion left only row 0, so the new group is in row 1, with number 3.
        EXPECT_EQ(Row(d, 1)[0], "3");
    });
    EXPECT_EQ(g_HostGroups.count(2), 0u);
    EXPECT_EQ(g_HostGroups.at(3).group_id, 3);
}
