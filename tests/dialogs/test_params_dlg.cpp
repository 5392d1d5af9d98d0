// General parameters: the fields show the settings, OK writes all eight back,
// Cancel none, a bad number keeps the dialog open at that field.
#include "dialogs/params_dlg.h"
#include "tests/dialogs/dialog_harness.h"

using namespace dlgtest;

namespace {

// Gives the eight settings values that all differ, so a field tied to the wrong setting shows up
// in the comparisons. The three list options hold 1, 2 and 4, each a valid index in its own list.
class ParamsDialogTest : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        ChangeSettings([](Settings& s) {
            s.DeviceQueryInterval = 15;
            s.NotifyInterval = 120;
            s.TopHosts = 25;
            s.SendDelay = 300;
            s.CalcOption_Flow = 1;
            s.CalcOption_PPS = 2;
            s.CalcOption_Link = 4;
            SetText(s.SyslogServer, "192.168.1.9");
        });
    }
    void TearDown() override {
        ResetSettings();
        RecordingTest::TearDown();
    }
    // What the main window does around the dialog.
    INT_PTR Open(std::function<void(CDialog_Params&)> step) {
        // Each call builds a fresh dialog and fills it from the current settings, so a second Open
        // in the same test shows whatever the first one left stored.
        CDialog_Params dlg;
        dlg.LoadSettings(*CurrentSettings());
        INT_PTR result = RunModal<CDialog_Params>(dlg, step);
        // The only place where a test moves dialog values into the settings. Any result other than
        // IDOK skips it, and nothing is written while the dialog is still open.
        if (result == IDOK) ChangeSettings([&](Settings& s) { dlg.StoreSettings(s); });
        return result;
    }
};

}  // namespace

TEST_F(ParamsDialogTest, ShowsSettingsAndOkWithoutChangesKeepsThem) {
    // A copy taken before the dialog opens, so the later comparison does not depend on what OK
    // writes.
    const Settings before = *CurrentSettings();
    EXPECT_EQ(Open([](CDialog_Params& d) {
                  EXPECT_EQ(EditText(d, 1048), "15");
                  EXPECT_EQ(EditText(d, 1054), "300");
                  EXPECT_EQ(EditText(d, 1051), "120");
                  EXPECT_EQ(EditText(d, 1042), "25");
                  // For the lists the selected index is the setting itself, with no mapping
                  // between them: CalcOption_Flow is 1, so item 1 is selected.
                  EXPECT_EQ(Combo(d, 1049)->currentIndex(), 1);
                  EXPECT_EQ(Combo(d, 1053)->currentIndex(), 2);
                  EXPECT_EQ(Combo(d, 1050)->currentIndex(), 4);
                  EXPECT_EQ(EditText(d, 1052), "192.168.1.9");
                  Screenshot(d, "params");
                  Click(d, IDOK);
              }),
              IDOK);
    auto s = CurrentSettings();
    EXPECT_EQ(s->DeviceQueryInterval, before.DeviceQueryInterval);
    EXPECT_EQ(s->NotifyInterval, before.NotifyInterval);
    EXPECT_EQ(s->TopHosts, before.TopHosts);
    EXPECT_EQ(s->SendDelay, before.SendDelay);
    EXPECT_EQ(s->CalcOption_Flow, 1);
    EXPECT_EQ(s->CalcOption_PPS, 2);
    EXPECT_EQ(s->CalcOption_Link, 4);
    EXPECT_STREQ(s->SyslogServer, "192.168.1.9");
}

TEST_F(ParamsDialogTest, ListsHoldTheFixedItems) {
    Open([](CDialog_Params& d) {
        // The order matters as much as the wording, because the settings hold the index. The value
        // 4 from SetUp means "TCP+UDP" in list 1050.
        const std::vector<std::pair<int, std::vector<const char*>>> lists = {
            {1049, {"IN", "OUT", "IN+OUT"}},
            {1053, {"IN", "OUT", "IN+OUT"}},
            {1050, {"TCP in", "TCP out", "TCP", "UDP", "TCP+UDP"}},
        };
        for (const auto& [id, items] : lists) {
            QComboBox* box = Combo(d, id);
            // Leaves the step when the counts differ, so the loop below cannot index past the end
            // of items.
            ASSERT_EQ(box->count(), static_cast<int>(items.size())) << id;
            for (int i = 0; i < box->count(); ++i) EXPECT_EQ(box->itemText(i), QString(items[i])) << id;
            EXPECT_FALSE(box->isEditable());
        }
    });
}

TEST_F(ParamsDialogTest, OkStoresEditedValues) {
    // Longer than the setting can keep: 300 letters go in, and the last check expects only the
    // first 255 of them.
    const std::string longServer(300, 's');
    EXPECT_EQ(Open([&](CDialog_Params& d) {
                  // This field and the next take the two ends of the unsigned 32-bit range, 0 and
                  // 4294967295, so the parser must accept both.
                  SetEditText(d, 1048, "0");
                  SetEditText(d, 1054, "4294967295");
                  SetEditText(d, 1051, "60");
                  SetEditText(d, 1042, "100");
                  Choose(d, 1049, 0);
                  Choose(d, 1053, 1);
                  Choose(d, 1050, 2);  // "TCP"
                  SetEditText(d, 1052, longServer);
                  Click(d, IDOK);
              }),
              IDOK);
    auto s = CurrentSettings();
    EXPECT_EQ(s->DeviceQueryInterval, 0u);
    EXPECT_EQ(s->SendDelay, 4294967295u);
    EXPECT_EQ(s->NotifyInterval, 60u);
    EXPECT_EQ(s->TopHosts, 100u);
    EXPECT_EQ(s->CalcOption_Flow, 0);
    EXPECT_EQ(s->CalcOption_PPS, 1);
    EXPECT_EQ(s->CalcOption_Link, 2);
    EXPECT_EQ(std::string(s->SyslogServer), longServer.substr(0, 255));
}

TEST_F(ParamsDialogTest, NotANumberKeepsTheDialogOpenUntilCorrected) {
    EXPECT_EQ(Open([this](CDialog_Params& d) {
                  // A good value entered next to the bad one. It must not reach the settings on
                  // its own: they still show 15 after the refused OK, and 30 only after the last
                  // one.
                  SetEditText(d, 1048, "30");
                  SetEditText(d, 1042, "abc");
                  Click(d, IDOK);
                  // Everything after this needs a dialog that is still open, so the step ends here
                  // if the refused OK closed it.
                  ASSERT_TRUE(d.IsRunning());
                  ASSERT_EQ(services.boxes.size(), 1u);
                  EXPECT_EQ(services.boxes[0].text, kMsgParseUInt);
                  EXPECT_EQ(d.m_hWnd->focusWidget(), Widget(d, 1042));
                  EXPECT_EQ(CurrentSettings()->DeviceQueryInterval, 15u);  // nothing stored yet
                  // A minus sign is refused just like letters and is not wrapped round to a large
                  // unsigned number. The box count going from 1 to 2 shows it.
                  SetEditText(d, 1042, "-1");
                  Click(d, IDOK);
                  ASSERT_TRUE(d.IsRunning());
                  EXPECT_EQ(services.boxes.size(), 2u);
                  SetEditText(d, 1042, "40");
                  Click(d, IDOK);
              }),
              IDOK);
    EXPECT_EQ(CurrentSettings()->DeviceQueryInterval, 30u);
    EXPECT_EQ(CurrentSettings()->TopHosts, 40u);
}

TEST_F(ParamsDialogTest, CancelEscAndCloseStoreNothing) {
    // Three ways to leave without OK: the button, the Escape key and closing the window. All of
    // them must end the modal run with IDCANCEL.
    const std::vector<std::function<void(CDialog_Params&)>> cancels = {
        [](CDialog_Params& d) { Click(d, IDCANCEL); },
        [](CDialog_Params& d) { QTest::keyClick(d.m_hWnd, Qt::Key_Escape); },
        [](CDialog_Params& d) { d.m_hWnd->close(); },
    };
    // The settings are not reset between rounds. Each round can still expect the SetUp values
    // because the round before it stored nothing.
    for (const auto& cancel : cancels) {
        EXPECT_EQ(Open([&](CDialog_Params& d) {
                      // All three edits are valid input, so OK would have stored them; only the
                      // way of leaving keeps them out.
                      SetEditText(d, 1048, "99");
                      Choose(d, 1050, 0);
                      SetEditText(d, 1052, "10.0.0.1");
                      cancel(d);
                  }),
                  IDCANCEL);
        EXPECT_EQ(CurrentSettings()->DeviceQueryInterval, 15u);
        EXPECT_EQ(CurrentSettings()->CalcOption_Link, 4);
        EXPECT_STREQ(CurrentSettings()->SyslogServer, "192.168.1.9");
    }
}

TEST_F(ParamsDialogTest, OptionOutsideItsListShowsNoSelectionAndStoresMinusOne) {
    // List 1049 has three items with indexes 0 to 2, so 5 matches none of them and the box has no
    // current item, which Qt reports as index -1.
    ChangeSettings([](Settings& s) { s.CalcOption_Flow = 5; });
    EXPECT_EQ(Open([](CDialog_Params& d) {
                  EXPECT_EQ(Combo(d, 1049)->currentIndex(), -1);
                  Click(d, IDOK);
              }),
              IDOK);
    EXPECT_EQ(CurrentSettings()->CalcOption_Flow, -1);
}
