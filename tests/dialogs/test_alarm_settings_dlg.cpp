// Alarm settings: thresholds and channels shown and written back on OK only;
// the ring, mail and SMS buttons write their own settings at once.
#include "dialogs/alarm_settings_dlg.h"
#include "dialogs/channel_dlgs.h"
#include "tests/dialogs/dialog_harness.h"

using namespace dlgtest;

namespace {

// Ties one alarm row's two controls to the two settings behind them. Pointers to members let the
// same loop seed the settings and check the controls.
struct Pair {
    int edit, combo;
    char (Settings::*text)[256];
    int32_t Settings::*mode;
};

// The control ids follow no regular step, hence a table. The position k matters too: the expected
// text and channel of a row are computed from it, so moving a row changes its values.
const Pair kPairs[9] = {
    {1007, 1100, &Settings::Notify_GlobalFlow, &Settings::NotifyMode_GlobalFlow},
    {1052, 1115, &Settings::Notify_GlobalPPS, &Settings::NotifyMode_GlobalPPS},
    {1009, 1101, &Settings::Notify_GlobalLink, &Settings::NotifyMode_GlobalLink},
    {1008, 1102, &Settings::Notify_DeviceFlow, &Settings::NotifyMode_DeviceFlow},
    {1114, 1116, &Settings::Notify_DevicePPS, &Settings::NotifyMode_DevicePPS},
    {1018, 1103, &Settings::Notify_DeviceLink, &Settings::NotifyMode_DeviceLink},
    {1010, 1104, &Settings::Notify_HostFlow, &Settings::NotifyMode_HostFlow},
    {1099, 1117, &Settings::Notify_HostPPS, &Settings::NotifyMode_HostPPS},
    {1019, 1105, &Settings::Notify_HostLink, &Settings::NotifyMode_HostLink},
};

class AlarmSettingsTest : public RecordingTest {
protected:
    // Seeds values that differ from row to row, so a control wired to the wrong setting shows up.
    void SetUp() override {
        RecordingTest::SetUp();
        ChangeSettings([](Settings& s) {
            // Row 5, for example, gets the text "105" and channel 0, since 5 % 5 is 0.
            for (int k = 0; k < 9; ++k) {
                SetText(s.*kPairs[k].text, std::to_string(100 + k));
                s.*kPairs[k].mode = k % 5;
            }
            // The channels are shifted by one against the rows above: rate 2 gets "1002" and
            // channel 3.
            for (int i = 0; i < RATE_COUNT; ++i) {
                SetText(s.AttackNotify[i], std::to_string(1000 + i));
                s.AttackNotifyMode[i] = (i + 1) % 5;
            }
            SetText(s.Mail_Server, "mail.old.test");
            SetText(s.Mail_Sender, "old@old.test");
            SetText(s.Mail_Receivers[0], "r1@old.test");
            SetText(s.Ring_Path, "/old/ring.wav");
            SetText(s.SMS_Gateway, "old-gateway");
            SetText(s.SMS_Key, "old-key");
        });
    }
    // Settings outlive the test, so they go back to their defaults here.
    void TearDown() override {
        ResetSettings();
        RecordingTest::TearDown();
    }
    // What the main window does around the dialog.
    INT_PTR Open(std::function<void(CDialog_Notify&)> step) {
        // StoreSettings runs inside ChangeSettings, on the settings as they are when the dialog
        // closes and not on those it was loaded from. That is how values written meanwhile by the
        // channel dialogs can survive an OK.
        CDialog_Notify dlg;
        dlg.LoadSettings(*CurrentSettings());
        INT_PTR result = RunModal<CDialog_Notify>(dlg, step);
        if (result == IDOK) ChangeSettings([&](Settings& s) { dlg.StoreSettings(s); });
        return result;
    }
};

}  // namespace

TEST_F(AlarmSettingsTest, ShowsEveryThresholdAndChannelWithTheFiveNames) {
    Open([](CDialog_Notify& d) {
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(EditText(d, kPairs[k].edit), std::to_string(100 + k)) << k;
            EXPECT_EQ(Combo(d, kPairs[k].combo)->currentIndex(), k % 5) << k;
        }
        for (int i = 0; i < RATE_COUNT; ++i) {
            EXPECT_EQ(EditText(d, 1057 + i), std::to_string(1000 + i)) << i;
            EXPECT_EQ(Combo(d, 1106 + i)->currentIndex(), (i + 1) % 5) << i;
        }
        // Ids 1100 to 1117 are 18 numbers, but 1114 is the edit field of the device PPS row. That
        // leaves 17 combos: nine from kPairs and the eight from 1106 to 1113.
        int combos = 0;
        for (int id = 1100; id <= 1117; ++id) {
            if (id == 1114) continue;
            QComboBox* box = Combo(d, id);
            // A failed ASSERT only leaves this step; RunModal then cancels the dialog, so the loop
            // still ends.
            ASSERT_NE(box, nullptr) << id;
            ++combos;
            ASSERT_EQ(box->count(), 5) << id;
            for (int n = 0; n < 5; ++n) EXPECT_EQ(box->itemText(n), GbkToQt(kNotifyModeNames[n])) << id;
        }
        EXPECT_EQ(combos, 17);
        // The loop above compares the combos with the name table itself. These two lines pin the
        // table's first and last entries to fixed text.
        EXPECT_EQ(GbkToQt(kNotifyModeNames[0]), QString::fromUtf16(u"忽略"));
        EXPECT_EQ(GbkToQt(kNotifyModeNames[4]), QString::fromUtf16(u"短信提醒"));
        Screenshot(d, "alarm_settings");
    });
}

TEST_F(AlarmSettingsTest, OkStoresTextsUnparsedAndChannels) {
    // The setting is a char[256], so 255 of the 300 digits fit beside the terminator.
    const std::string longText(300, '9');
    // Channel 7 lies outside the five items, so the combo shows no selection. OK then stores that
    // as -1; the 7 is not kept.
    ChangeSettings([](Settings& s) { s.NotifyMode_HostLink = 7; });  // selects nothing
    EXPECT_EQ(Open([&](CDialog_Notify& d) {
                  EXPECT_EQ(Combo(d, 1105)->currentIndex(), -1);
                  SetEditText(d, 1007, "abc");
                  Choose(d, 1100, 4);
                  SetEditText(d, 1099, "");
                  // Rate 7 has its text at 1064 and its channel at 1113, the last of the eight.
                  SetEditText(d, 1057 + 7, longText);
                  Choose(d, 1106 + 7, 0);
                  Click(d, IDOK);
              }),
              IDOK);
    auto s = CurrentSettings();
    EXPECT_STREQ(s->Notify_GlobalFlow, "abc");
    EXPECT_EQ(s->NotifyMode_GlobalFlow, 4);
    EXPECT_STREQ(s->Notify_HostPPS, "");
    EXPECT_EQ(s->NotifyMode_HostLink, -1);
    EXPECT_EQ(std::string(s->AttackNotify[7]), longText.substr(0, 255));
    EXPECT_EQ(s->AttackNotifyMode[7], 0);
    EXPECT_STREQ(s->Notify_DeviceLink, "105");  // untouched fields keep their values
    // Rate 2 was seeded with (2 + 1) % 5 and was not touched.
    EXPECT_EQ(s->AttackNotifyMode[2], 3);
}

TEST_F(AlarmSettingsTest, CancelKeepsThresholdsButNotTheMailSettingsConfirmedMeanwhile) {
    EXPECT_EQ(Open([](CDialog_Notify& d) {
                  SetEditText(d, 1007, "555");
                  Choose(d, 1100, 1);
                  // The step must be scheduled before the click: the click opens the mail dialog
                  // and comes back only when that dialog has closed.
                  NextModal<CDialog_SetMail>([](CDialog_SetMail& m) {
                      EXPECT_EQ(EditText(m, 1037), "mail.old.test");
                      EXPECT_EQ(EditText(m, 1036), "old@old.test");
                      EXPECT_EQ(EditText(m, 1035), "r1@old.test");
                      SetEditText(m, 1037, "mail.new.test");
                      SetEditText(m, 1036, "no-at-sign");  // stored without a word
                      SetEditText(m, 1035, "");
                      // 1093 is the fourth receiver field, so its text lands in Mail_Receivers[3]
                      // even though the first one was emptied.
                      SetEditText(m, 1093, "r4@new.test");
                      SetEditText(m, 1038, "user");
                      SetEditText(m, 1039, "secret");
                      Click(m, IDOK);
                  });
                  Click(d, 1016);
                  Click(d, IDCANCEL);
              }),
              IDCANCEL);
    // OK in the mail dialog accepts the sender without an @ and shows no message; the address
    // checks belong to its test button.
    EXPECT_TRUE(services.boxes.empty());
    auto s = CurrentSettings();
    EXPECT_STREQ(s->Mail_Server, "mail.new.test");
    EXPECT_STREQ(s->Mail_Sender, "no-at-sign");
    EXPECT_STREQ(s->Mail_Receivers[0], "");
    EXPECT_STREQ(s->Mail_Receivers[3], "r4@new.test");
    EXPECT_STREQ(s->Mail_UserName, "user");
    EXPECT_STREQ(s->Mail_Password, "secret");
    // The "555" and channel 1 typed in the outer dialog are dropped, leaving the seeded values of
    // row 0.
    EXPECT_STREQ(s->Notify_GlobalFlow, "100");
    EXPECT_EQ(s->NotifyMode_GlobalFlow, 0);
}

TEST_F(AlarmSettingsTest, OkAfterChannelDialogsKeepsWhatTheyWrote) {
    // One slash and 299 letters make 300 characters, again more than the 255 that fit.
    const std::string longPath = "/" + std::string(299, 'p');
    EXPECT_EQ(Open([&](CDialog_Notify& d) {
                  NextModal<CDialog_SetRing>([&](CDialog_SetRing& r) {
                      // Control ids count per dialog: 1016 is the path field here, but the mail
                      // button in the alarm dialog.
                      EXPECT_EQ(EditText(r, 1016), "/old/ring.wav");
                      SetEditText(r, 1016, longPath);
                      Click(r, IDOK);
                  });
                  Click(d, 1015);
                  NextModal<CDialog_SetSMS>([](CDialog_SetSMS& m) {
                      EXPECT_EQ(EditText(m, 1052), "old-gateway");
                      EXPECT_EQ(EditText(m, 1056), "old-key");
                      SetEditText(m, 1052, "gw.new.test");
                      SetEditText(m, 1055, "10.1.1.1");
                      SetEditText(m, 1054, "7");
                      SetEditText(m, 1056, "k&y");
                      SetEditText(m, 1053, "typed for the test only");
                      Click(m, IDOK);
                  });
                  Click(d, 1017);
                  // A channel dialog left with Cancel writes nothing.
                  NextModal<CDialog_SetMail>([](CDialog_SetMail& m) {
                      SetEditText(m, 1037, "never.test");
                      Click(m, IDCANCEL);
                  });
                  Click(d, 1016);
                  SetEditText(d, 1008, "42");
                  Click(d, IDOK);
              }),
              IDOK);
    auto s = CurrentSettings();
    // The outer OK comes after the channel dialogs have written. Had it stored the ring or SMS
    // values it was loaded with, the old ones would be back here.
    EXPECT_EQ(std::string(s->Ring_Path), longPath.substr(0, 255));
    EXPECT_STREQ(s->SMS_Gateway, "gw.new.test");
    EXPECT_STREQ(s->SMS_Address, "10.1.1.1");
    EXPECT_STREQ(s->SMS_Channel, "7");
    EXPECT_STREQ(s->SMS_Key, "k&y");
    EXPECT_STREQ(s->Mail_Server, "mail.old.test");
    // Shows that the outer dialog did store its own fields in the same run.
    EXPECT_STREQ(s->Notify_DeviceFlow, "42");
}
