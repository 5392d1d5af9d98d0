// Flow-division desk: the busiest-hosts settings and the rule list go back
// only on OK; manual divert and release queue a job and raise an alarm at
// once; the diverted hosts are listed and refreshed every second.

#include "core/address.h"
#include "core/stores.h"
#include "dialogs/flow_division_dlg.h"
#include "dialogs/script_dlg.h"
#include "tests/dialogs/flowdiv_fixture.h"

using namespace dlgtest;

namespace {

enum { kTrigger = 1015, kLower = 1019, kMaxHosts = 1016, kRelease = 1017, kRuleCombo = 1072, kRuleSeconds = 1014,
       kAddRule = 1024, kDeleteRule = 1025, kAddress = 1127, kNetmask = 1128, kNexthop = 1129, kSeconds = 1018,
       kDivert = 1022, kCancelDivert = 1023, kScriptConfig = 1068 };

class FlowDivisionDlgTest : public FlowDivisionFixture {
protected:
    void SetUp() override {
        FlowDivisionFixture::SetUp();
        ChangeSettings([](Settings& s) {
            SetText(s.GlobalFlowDivisionTrigger, "500");
            SetText(s.GlobalFlowDivisionThreshold, "20.5");
            s.GlobalFlowDivisionHosts = 4;
            s.GlobalFlowDivisionReleaseTime = 300;
        });
        // Each rule is a threshold in Mbps and a release time in seconds, with the highest
        // threshold first, the order the dialog keeps.
        g_FlowDivisionRules = {{100, 300}, {50, 60}};
    }
    void TearDown() override {
        // The base fixture does not know the rules, so they are emptied here.
        g_FlowDivisionRules.clear();
        FlowDivisionFixture::TearDown();
    }
    // What the main window does around the dialog.
    INT_PTR Open(std::function<void(CDialog_FlowDivision&)> step) {
        // The dialog edits its own copy of the rules. The global list is passed to it again only
        // after OK, which is why Cancel can drop every edit.
        CDialog_FlowDivision dlg;
        dlg.LoadSettings(*CurrentSettings(), g_FlowDivisionRules);
        const INT_PTR result = RunModal<CDialog_FlowDivision>(dlg, std::move(step));
        if (result == IDOK) ChangeSettings([&](Settings& s) { dlg.StoreSettings(s, g_FlowDivisionRules); });
        return result;
    }
};

// Reads the items through the dialog's own combo member, so it sees what the dialog's code would
// see.
std::vector<std::string> ComboItems(CDialog_FlowDivision& d) {
    std::vector<std::string> items;
    for (int i = 0; i < d.m_ruleCombo.GetCount(); ++i) {
        CString text;
        d.m_ruleCombo.GetLBText(i, text);
        items.push_back(text.str());
    }
    return items;
}

// The operator picks an item from the drop-down.
void ChooseRule(CDialog_FlowDivision& d, int index) {
    QComboBox* box = Combo(d, kRuleCombo);
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}

// The rule combo is editable, and its text part doubles as the threshold field.
void AddRule(CDialog_FlowDivision& d, const char* threshold, const char* seconds) {
    SetEditText(d, kRuleCombo, threshold);
    SetEditText(d, kRuleSeconds, seconds);
    Click(d, kAddRule);
}

// The cells are the network with its prefix length, the start time and the seconds left.
std::vector<std::string> Row(CDialog_FlowDivision& d, int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < 3; ++c) cells.push_back(d.m_divertedList.GetItemText(row, c).str());
    return cells;
}

}  // namespace

TEST(FlowDivisionHelpers, PrefixLengthAndAddressText) {
    const struct {
        const char* mask;
        int prefix;
    } cases[] = {{"255.255.255.0", 24}, {"0.0.0.0", 0}, {"255.255.255.255", 32}, {"255.0.255.0", 8},
                 {"255.255.128.0", 17}, {"128.0.0.0", 1}};
    for (const auto& c : cases) EXPECT_EQ(MaskToPrefixLength(inet_addr(c.mask)), c.prefix) << c.mask;
    // Address 0 means none and gives an empty text instead of 0.0.0.0.
    EXPECT_EQ(AddressToTextOrEmpty(0), CString(""));
    EXPECT_EQ(AddressToTextOrEmpty(ParseIPv4("10.0.0.9")), CString("10.0.0.9"));
}

TEST_F(FlowDivisionDlgTest, ShowsSettingsAndRulesAndOkStoresTheEditedCopies) {
    EXPECT_EQ(Open([](CDialog_FlowDivision& d) {
                  EXPECT_EQ(EditText(d, kTrigger), "500");
                  EXPECT_EQ(EditText(d, kLower), "20.5");
                  EXPECT_EQ(EditText(d, kMaxHosts), "4");
                  EXPECT_EQ(EditText(d, kRelease), "300");
                  EXPECT_EQ(EditText(d, kNetmask), "255.255.255.255");
                  EXPECT_EQ(EditText(d, kSeconds), "0");
                  // The items show thresholds with two decimals whatever was entered; other tests
                  // rely on that rounding.
                  EXPECT_EQ(ComboItems(d), (std::vector<std::string>{"100.00 Mbps, 300 sec", "50.00 Mbps, 60 sec"}));
                  EXPECT_TRUE(Combo(d, kRuleCombo)->isEditable());

                  AddRule(d, "80", "120");  // sorted in by threshold
                  EXPECT_EQ(ComboItems(d), (std::vector<std::string>{"100.00 Mbps, 300 sec", "80.00 Mbps, 120 sec",
                                                                     "50.00 Mbps, 60 sec"}));
                  AddRule(d, "50", "90");  // an equal threshold takes the new time
                  EXPECT_EQ(ComboItems(d), (std::vector<std::string>{"100.00 Mbps, 300 sec", "80.00 Mbps, 120 sec",
                                                                     "50.00 Mbps, 90 sec"}));
                  EXPECT_EQ(EditText(d, kRuleCombo), "");  // the combo is refilled, its text emptied
                  SetEditText(d, kTrigger, "  800abc");     // stored as typed
                  // A negative count is a valid integer and is stored as it is; only text that is
                  // no integer stops OK.
                  SetEditText(d, kMaxHosts, "-2");
                  Screenshot(d, "flow_division");
                  Click(d, IDOK);
              }),
              IDOK);
    auto s = CurrentSettings();
    EXPECT_STREQ(s->GlobalFlowDivisionTrigger, "  800abc");
    EXPECT_STREQ(s->GlobalFlowDivisionThreshold, "20.5");
    EXPECT_EQ(s->GlobalFlowDivisionHosts, -2);
    EXPECT_EQ(s->GlobalFlowDivisionReleaseTime, 300);
    // Two rules were loaded and one was added. The second try with 50 replaced a time, so there
    // are three, and the last one holds 90.
    ASSERT_EQ(g_FlowDivisionRules.size(), 3u);
    EXPECT_FLOAT_EQ(g_FlowDivisionRules[1].threshold, 80.0f);
    EXPECT_EQ(g_FlowDivisionRules[2].release_time, 90);
}

TEST_F(FlowDivisionDlgTest, RejectedRulesChangeNothingAndCancelKeepsTheStore) {
    EXPECT_EQ(Open([this](CDialog_FlowDivision& d) {
                  // Each pair has one bad half: a threshold that is no number or not above zero,
                  // or seconds that are not a positive integer. "nan" needs its own case, because
                  // it compares false with everything and would slip past a plain test for zero or
                  // less.
                  const std::pair<const char*, const char*> bad[] = {
                      {"abc", "10"}, {"0", "10"}, {"-5", "10"}, {"", "10"}, {"30", "0"}, {"30", "x"}, {"nan", "5"},
                  };
                  for (const auto& [threshold, seconds] : bad) {
                      AddRule(d, threshold, seconds);
                      EXPECT_EQ(d.m_rules.size(), 2u) << threshold << " " << seconds;
                      // A refused rule still empties the combo's text, and no message box tells
                      // the operator why.
                      EXPECT_EQ(EditText(d, kRuleCombo), "") << threshold;
                  }
                  // One good rule shows that adding does work here, and it gives Cancel something
                  // to discard.
                  AddRule(d, "70", "5");
                  EXPECT_EQ(d.m_rules.size(), 3u);
                  EXPECT_TRUE(services.boxes.empty());
                  Click(d, IDCANCEL);
              }),
              IDCANCEL);
    ASSERT_EQ(g_FlowDivisionRules.size(), 2u);
    EXPECT_STREQ(CurrentSettings()->GlobalFlowDivisionTrigger, "500");
}

TEST_F(FlowDivisionDlgTest, ChoosingARuleFillsItsFieldsForAddAndDelete) {
    // Set before Open, which copies the rules when it loads the dialog. 12.345 is shown rounded,
    // as 12.35.
    g_FlowDivisionRules = {{100, 300}, {12.345f, 60}};
    Open([](CDialog_FlowDivision& d) {
        SetEditText(d, kAddress, "10.0.0.9");  // typed elsewhere: stays
        // Choosing puts the rule's shown threshold and its seconds into the fields that Add reads.
        ChooseRule(d, 0);
        EXPECT_EQ(EditText(d, kRuleSeconds), "300");
        EXPECT_EQ(EditText(d, kAddress), "10.0.0.9");
        Click(d, kAddRule);  // "100.00" finds the 100 rule: no new rule
        EXPECT_EQ(ComboItems(d), (std::vector<std::string>{"100.00 Mbps, 300 sec", "12.35 Mbps, 60 sec"}));

        ChooseRule(d, 1);
        Click(d, kAddRule);  // 12.35 is not 12.345: a second rule beside it
        // The new rule sorts ahead of the older one, as 12.35 is slightly above 12.345, though
        // both read the same in the list.
        EXPECT_EQ(ComboItems(d), (std::vector<std::string>{"100.00 Mbps, 300 sec", "12.35 Mbps, 60 sec",
                                                           "12.35 Mbps, 60 sec"}));

        // Delete works only on a rule that was chosen and whose text still stands. Typing a
        // matching threshold is not a choice, and typing over a choice cancels it, so both tries
        // leave three rules.
        SetEditText(d, kRuleCombo, "100");  // typed, nothing chosen
        Click(d, kDeleteRule);
        EXPECT_EQ(d.m_rules.size(), 3u);
        ChooseRule(d, 0);
        SetEditText(d, kRuleCombo, "5");  // typed over the choice
        Click(d, kDeleteRule);
        EXPECT_EQ(d.m_rules.size(), 3u);
        ChooseRule(d, 0);
        Click(d, kDeleteRule);
        EXPECT_EQ(ComboItems(d), (std::vector<std::string>{"12.35 Mbps, 60 sec", "12.35 Mbps, 60 sec"}));
    });
}

TEST_F(FlowDivisionDlgTest, ManualDivertAndReleaseQueueAJobAndRaiseTheAlarm) {
    Open([](CDialog_FlowDivision& d) {
        SetEditText(d, kAddress, "10.0.0.5");
        SetEditText(d, kSeconds, "0");
        Click(d, kDivert);  // seconds below 1: nothing
        EXPECT_EQ(g_TaskThread.GetPendingCount(), 0);
        // The seconds are valid here, so the address alone is the reason for the refusal. Both
        // buttons are pressed, as each has to check it.
        for (const char* bad : {"abc", "0.0.0.0", "255.255.255.255", ""}) {
            SetEditText(d, kAddress, bad);
            SetEditText(d, kSeconds, "600");
            Click(d, kDivert);
            Click(d, kCancelDivert);
        }
        EXPECT_EQ(g_TaskThread.GetPendingCount(), 0);
        EXPECT_TRUE(EventTexts().empty());

        // A leading space does not make the address invalid.
        SetEditText(d, kAddress, " 10.0.0.5");
        Click(d, kDivert);
        // This test never starts the task thread, so jobs stay in the queue and can be counted.
        EXPECT_EQ(g_TaskThread.GetPendingCount(), 1);
        SetEditText(d, kSeconds, "0");
        Click(d, kCancelDivert);  // a release does not look at the seconds
        EXPECT_EQ(g_TaskThread.GetPendingCount(), 2);
        Click(d, IDCANCEL);
    });
    // The alarms are there although neither job has run, so they come from the click and not from
    // the job.
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"Manually ENABLED Flow Division for host  10.0.0.5",
                                                      "Manually CANCELED Flow Division for host  10.0.0.5"}));
    EXPECT_EQ(g_TaskThread.GetPendingCount(), 2);  // cancelling the dialog undoes nothing
}

TEST_F(FlowDivisionDlgTest, DivertedHostsAreListedRefreshedAndFillTheManualFields) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    {
        // Added before the dialog opens, so the first filling of the list already has to show it.
        // The fields are address, mask, next hop, start and end; an end 20 seconds ago must show 0
        // and not -20.
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        g_FlowDivisionEntries.push_back({ParseIPv4("10.1.0.0"), ParseIPv4("255.255.255.0"), ParseIPv4("192.168.0.1"),
                                         now - 500, now - 20});  // overdue: shows 0
    }
    g_TaskThread.StartThread();  // the job plays the empty script: it only admits the host
    Open([now](CDialog_FlowDivision& d) {
        ASSERT_EQ(d.m_divertedList.GetItemCount(), 1);
        EXPECT_EQ(Row(d, 0)[0], "10.1.0.0/24");
        EXPECT_EQ(Row(d, 0)[2], "0");
        char when[32];
        // The expected start time is formatted in local time, as the list shows it.
        const time_t start = static_cast<time_t>(now - 500);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&start));
        EXPECT_EQ(Row(d, 0)[1], when);

        SetEditText(d, kAddress, "10.0.0.5");
        SetEditText(d, kSeconds, "600");
        Click(d, kDivert);
        // qWaitFor keeps the event loop running, so the refresh timer can fire while the job runs
        // on its own thread. Three seconds leave room for more than one refresh.
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.m_divertedList.GetItemCount() == 2; }, 3000));
        EXPECT_EQ(Row(d, 1)[0], "10.0.0.5/32");
        const int left = std::stoi(Row(d, 1)[2]);
        // Up to five seconds may pass between the click and the reading of the row.
        EXPECT_GE(left, 595);
        EXPECT_LE(left, 600);
        // "yyyy-mm-dd hh:mm:ss": 9 stands for a digit.
        const std::string shape = "9999-99-99 99:99:99";
        const std::string time = Row(d, 1)[1];
        // The lengths are compared first, so the loop cannot read past the end, and it stops at
        // the first character that does not fit.
        bool shaped = time.size() == shape.size();
        for (size_t i = 0; shaped && i < shape.size(); ++i)
            shaped = shape[i] == '9' ? (time[i] >= '0' && time[i] <= '9') : time[i] == shape[i];
        EXPECT_TRUE(shaped) << time;

        // Selecting a row overwrites the address typed before and also brings the mask and next
        // hop of that entry.
        d.m_divertedList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
        EXPECT_EQ(EditText(d, kAddress), "10.1.0.0");
        EXPECT_EQ(EditText(d, kNetmask), "255.255.255.0");
        EXPECT_EQ(EditText(d, kNexthop), "192.168.0.1");
        Screenshot(d, "flow_division_diverted");
        // The release uses the fields that the selection has just filled. Once the network is
        // gone, the host diverted by hand moves up to row 0.
        Click(d, kCancelDivert);  // releases the selected network
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.m_divertedList.GetItemCount() == 1; }, 3000));
        EXPECT_EQ(Row(d, 0)[0], "10.0.0.5/32");
    });
    // Closing the dialog does not release the remaining host.
    EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(FlowDivisionDlgTest, NonIntegerCountsShowTheMessageAndKeepTheDialogOpen) {
    // The fields are tried one at a time, with valid text in the others, so each proves its own
    // check.
    for (int id : {kMaxHosts, kRelease, kSeconds}) {
        // The recorder lives through the whole loop, so the counts below start from zero for each
        // field.
        services.boxes.clear();
        EXPECT_EQ(Open([&](CDialog_FlowDivision& d) {
                      SetEditText(d, id, "5x");
                      Click(d, IDOK);
                      EXPECT_TRUE(d.IsRunning());
                      ASSERT_EQ(services.boxes.size(), 1u) << id;
                      EXPECT_EQ(services.boxes[0].text, kMsgParseInt);
                      SetEditText(d, kAddress, "10.0.0.5");
                      // When the seconds are the field under test they must stay bad; otherwise 60
                      // is valid and the fault lies in a field that diverting does not need. The
                      // read still fails, because it takes in all the controls at once.
                      SetEditText(d, kSeconds, id == kSeconds ? "5x" : "60");
                      Click(d, kDivert);  // the read fails again: nothing is diverted
                      EXPECT_EQ(services.boxes.size(), 2u) << id;
                      Click(d, IDCANCEL);
                  }),
                  IDCANCEL);
        // The address was valid in each round, so a job here would mean that the click went ahead
        // after the failed read.
        EXPECT_EQ(g_TaskThread.GetPendingCount(), 0) << id;
    }
    EXPECT_EQ(CurrentSettings()->GlobalFlowDivisionHosts, 4);
}

TEST_F(FlowDivisionDlgTest, ScriptEditorWritesTheScriptAtOnceOnOk) {
    ChangeSettings([](Settings& s) { SetText(s.FlowDivisionParam, "<telnet 10.0.0.1>\r\nold\r\n"); });
    Open([](CDialog_FlowDivision& d) {
        // Scheduled before the click for the same reason as with the channel dialogs: the click
        // returns only after the editor has closed.
        NextModal<CDialog_FlowDivisionConfig>([](CDialog_FlowDivisionConfig& e) {
            EXPECT_EQ(EditText(e, 1054), "<telnet 10.0.0.1>\r\nold\r\n");
            Click(e, IDCANCEL);
        });
        Click(d, kScriptConfig);
        // The first round leaves the editor with Cancel, so the script must be unchanged.
        EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "<telnet 10.0.0.1>\r\nold\r\n");
        NextModal<CDialog_FlowDivisionConfig>([](CDialog_FlowDivisionConfig& e) {
            SetEditText(e, 1054, "<telnet 10.0.0.2>\r\nnew\r\n");
            Click(e, IDOK);
        });
        Click(d, kScriptConfig);
        // Checked while the outer dialog is still open, which proves that the editor writes
        // without waiting for that dialog's OK.
        EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "<telnet 10.0.0.2>\r\nnew\r\n");
        Click(d, IDCANCEL);
    });
    // Cancelling the outer dialog does not bring the old script back.
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "<telnet 10.0.0.2>\r\nnew\r\n");
}
