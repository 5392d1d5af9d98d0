// Ring, mail and SMS dialogs: choosing and hearing the ring file, the mail
// checks and the test mail through a real SMTP peer, the SMS test through a
// real HTTP gateway peer.
#include <QIcon>
#include <QTest>

#include "alarm/notify.h"
#include "app/resources.h"
#include "core/settings.h"
#include "core/text.h"
#include "dialogs/channel_dlgs.h"
#include "mail/mail_sender.h"
#include "tests/dialogs/dialog_harness.h"
#include "tests/mail/mail_peers.h"
#include "tools/http_peer.h"

using namespace dlgtest;

namespace {

// Does not build on RecordingTest, because it needs the recorder that also keeps the file dialog
// requests.
class ChannelDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetUiServices(&services);
        RegisterAppResources();  // the ring dialog's button images
    }
    // The port override is static in SMailer and would carry over into the next test, so it is set
    // to 0 again.
    void TearDown() override {
        SetUiServices(nullptr);
        SMailer::SetServerPortForTests(0);
    }
    // The texts come in the order shown, so comparing the whole list also proves that no further
    // box appeared.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& b : services.boxes) texts.push_back(b.text);
        return texts;
    }
    FileDialogRecorder services;
};

const char kSentMessage[] = "测试邮件已经发出，请查收";
const char kFailedMessage[] = "测试邮件发送失败\n请确认您的邮件配置正确";

}  // namespace

// ---- ring ----

TEST_F(ChannelDialogTest, RingBrowseProposesTheCurrentPathAndTakesTheChoice) {
    CDialog_SetRing dlg;
    dlg.m_Path = "/sounds/old.wav";
    // The answers are used up in order, one for each browse click. The empty one stands for a
    // cancelled file dialog.
    services.fileAnswers = {"", "/sounds/new alarm.wav"};
    EXPECT_EQ(RunModal<CDialog_SetRing>(dlg,
                                        [&](CDialog_SetRing& d) {
                                            // Typing before the first click makes the field differ
                                            // from m_Path, so the request tells which of the two
                                            // was proposed.
                                            SetEditText(d, 1016, "/sounds/typed.wav");
                                            Click(d, 1017);  // cancelled: nothing changes
                                            EXPECT_EQ(EditText(d, 1016), "/sounds/typed.wav");
                                            Click(d, 1017);
                                            EXPECT_EQ(EditText(d, 1016), "/sounds/new alarm.wav");
                                            Click(d, IDOK);
                                        }),
              IDOK);
    // The recorder stores a request before it answers, so the cancelled call counts as well.
    ASSERT_EQ(services.requests.size(), 2u);
    const FileDialogRequest& r = services.requests[0];
    EXPECT_TRUE(r.open);
    EXPECT_EQ(r.fileName.str(), "/sounds/typed.wav");  // what was typed, not the member's old value
    EXPECT_EQ(r.defaultExt.str(), "");
    // The filter is made of pairs, a description and its pattern, separated by bars and closed by
    // a double bar.
    EXPECT_EQ(r.filter.str(), "wave sound ( *.wav )|*.wav|all files ( *.* )|*.*||");
    EXPECT_EQ(dlg.m_Path.str(), "/sounds/new alarm.wav");
}

TEST_F(ChannelDialogTest, RingPlayStopsAnyLoopingSoundAndPlaysTheTypedFileOnce) {
    CDialog_SetRing dlg;
    dlg.m_Path = "/sounds/a.wav";
    EXPECT_EQ(RunModal<CDialog_SetRing>(dlg,
                                        [&](CDialog_SetRing& d) {
                                            auto* play = qobject_cast<QPushButton*>(Widget(d, 1018));
                                            auto* browse = qobject_cast<QPushButton*>(Widget(d, 1017));
                                            // Both pointers are used below, so a missing button
                                            // has to end the step here.
                                            ASSERT_TRUE(play && browse);
                                            EXPECT_FALSE(play->icon().isNull());
                                            EXPECT_FALSE(browse->icon().isNull());
                                            Screenshot(d, "ring");
                                            // Starts a looping sound so that there is one to stop.
                                            // The Clear after it drops this call from the record,
                                            // and only what the Play button does is compared at
                                            // the end.
                                            UiServices().PlaySoundFile("/sounds/alarm.wav", true);
                                            services.Clear();
                                            SetEditText(d, 1016, "/sounds/b.wav");
                                            Click(d, 1018);
                                            // Enter in the path falls to Cancel, the default button.
                                            Widget(d, 1016)->setFocus();
                                            QTest::keyClick(Widget(d, 1016), Qt::Key_Return);
                                        }),
              IDCANCEL);
    // The order counts: the looping sound has to be silenced before the new file starts.
    EXPECT_EQ(services.Calls(), (std::vector<std::string>{"stop", "play:/sounds/b.wav"}));
    EXPECT_EQ(dlg.m_Path.str(), "/sounds/b.wav");  // Play read the controls
}

// ---- mail ----

TEST_F(ChannelDialogTest, MailChecksComeInOrderAndStopTheTest) {
    // Nothing listens here, so a check that wrongly passed would show the
    // failure message instead of the expected one.
    std::uint16_t closedPort;
    {
        mailtest::ScriptedServer closed;
        closedPort = closed.Port();
    }
    SMailer::SetServerPortForTests(closedPort);
    // The cases follow the order of the checks: sender, filled receivers, at least one receiver,
    // then the server name. The fourth case breaks two rules at once, with no receiver and a bad
    // host, and must report the receiver. In the last two only the server is wrong, and one
    // receiver in the fourth field is enough to get that far.
    const struct {
        const char* sender;
        const char* receivers[4];
        const char* server;
        const char* message;
    } cases[] = {
        {"bad sender", {"a@x.test", "", "", ""}, "127.0.0.1", "邮件发送收者地址错误，请检查您的输入"},
        {"", {"a@x.test", "", "", ""}, "127.0.0.1", "邮件发送收者地址错误，请检查您的输入"},
        {"me@x.test", {"a@x.test", "b@x.test", "no at sign", ""}, "127.0.0.1", "邮件接收者地址错误，请检查您的输入"},
        {"me@x.test", {"", "", "", ""}, "no such host!", "必须设置至少一个邮件接收地址"},
        {"me@x.test", {"", "", "", "d@x.test"}, "no such host!", "无法解析邮件服务器地址"},
        {"me@x.test", {"", "", "", "d@x.test"}, "", "无法解析邮件服务器地址"},
    };
    for (const auto& c : cases) {
        // The recorder lives through the whole loop, so each case starts with no boxes.
        services.boxes.clear();
        CDialog_SetMail dlg;
        RunModal<CDialog_SetMail>(dlg, [&](CDialog_SetMail& d) {
            SetEditText(d, 1036, c.sender);
            // The receiver fields are not numbered in sequence; this is their order from first to
            // fourth.
            const int ids[4] = {1035, 1052, 1092, 1093};
            for (int i = 0; i < 4; ++i) SetEditText(d, ids[i], c.receivers[i]);
            SetEditText(d, 1037, c.server);
            Click(d, 1018);
            EXPECT_TRUE(d.IsRunning());
        });
        // Comparing with a list of one shows that the checks stop at the first failure.
        EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.message}) << c.sender << " / " << c.server;
    }
}

// The settings file keeps at most 127 password bytes: typing stops there, and
// a longer password reaching the field otherwise is refused on OK.
TEST_F(ChannelDialogTest, MailPasswordIsKeptWithinWhatTheSettingsFileStores) {
    CDialog_SetMail dlg;
    const INT_PTR result = RunModal<CDialog_SetMail>(dlg, [&](CDialog_SetMail& d) {
        // Simulated keys pass through the field's own input limit, so 73 of the 200 are dropped.
        QTest::keyClicks(Edit(d, 1039), QString(200, QChar('k')));
        EXPECT_EQ(EditText(d, 1039), std::string(127, 'k'));

        // Text set by code is not cut by that limit, and 128 is the smallest length that OK has to
        // refuse.
        SetEditText(d, 1039, std::string(128, 'p'));
        Click(d, IDOK);
        EXPECT_TRUE(d.IsRunning());
        EXPECT_EQ(BoxTexts(), std::vector<std::string>{"请输入不超过 127 个字符。"});

        // 127 is the largest length accepted, so the two tries fix the limit from both sides.
        SetEditText(d, 1039, std::string(127, 'p'));
        Click(d, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.m_Password.str(), std::string(127, 'p'));
}

TEST_F(ChannelDialogTest, MailTestGoesThroughARealServerToTheFilledReceivers) {
    // The user and password given to the peer are the ones typed below.
    mailtest::SmtpPeer peer({true, "ops", "pa55", false});
    ASSERT_TRUE(peer.Started());
    SMailer::SetServerPortForTests(peer.Port());
    CDialog_SetMail dlg;
    EXPECT_EQ(RunModal<CDialog_SetMail>(dlg,
                                        [&](CDialog_SetMail& d) {
                                            SetEditText(d, 1037, "127.0.0.1");
                                            SetEditText(d, 1036, "monitor@x.test");
                                            // Only the second of the four receiver fields is
                                            // filled. The recipient list checked below must hold
                                            // that address alone, with no empty entries for the
                                            // others.
                                            SetEditText(d, 1052, "second@x.test");
                                            SetEditText(d, 1038, "ops");
                                            SetEditText(d, 1039, "pa55");
                                            EXPECT_EQ(Edit(d, 1039)->echoMode(), QLineEdit::Password);
                                            Screenshot(d, "mail");
                                            Click(d, 1018);
                                            // The test button leaves the dialog open. As the step
                                            // does not close it, RunModal cancels it, hence the
                                            // expected result.
                                            EXPECT_TRUE(d.IsRunning());
                                        }),
              IDCANCEL);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kSentMessage});
    std::string data, info;
    // Wait until the peer has the mail before reading it; data and info are filled by this call.
    ASSERT_TRUE(peer.WaitMail(1, data, info));
    EXPECT_NE(info.find("\"mail_from\": \"monitor@x.test\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"rcpt_tos\": [\"second@x.test\"]"), std::string::npos) << info;
    EXPECT_EQ(peer.MailCount(), 1);
}

TEST_F(ChannelDialogTest, MailTestCutsLongReceiversAndReportsAFailedDialogue) {
    // The server refuses the mail at its end; the receiver goes out cut to 255.
    mailtest::ScriptedServer server(std::map<std::string, std::string>{{".", "554 rejected"}});
    SMailer::SetServerPortForTests(server.Port());
    // Two characters and 298 more make 300.
    const std::string longReceiver = "r@" + std::string(298, 'x');
    CDialog_SetMail dlg;
    RunModal<CDialog_SetMail>(dlg, [&](CDialog_SetMail& d) {
        SetEditText(d, 1037, "127.0.0.1");
        SetEditText(d, 1036, "monitor@x.test");
        SetEditText(d, 1092, longReceiver);
        Click(d, 1018);
    });
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kFailedMessage});
    const std::string data = server.Data();
    // The first 255 characters must appear and the first 256 must not, which together prove the
    // exact place of the cut.
    EXPECT_NE(data.find(longReceiver.substr(0, 255)), std::string::npos);
    EXPECT_EQ(data.find(longReceiver.substr(0, 256)), std::string::npos);
}

// ---- SMS ----

TEST_F(ChannelDialogTest, SmsTestSendsTheAlarmQueryAndReportsTheGatewayAnswer) {
    PeerLog log;
    // The handler reads status by reference at each request, so changing it between two clicks
    // changes the gateway's answer.
    int status = 200;
    HttpPeer gateway([&](const PeerRequest& r) {
        log.Add(r);
        PeerResponse response;
        response.status = status;
        response.body = "ok";
        return response;
    });
    ASSERT_TRUE(gateway.Start());
    const std::string gatewayText = "127.0.0.1:" + std::to_string(gateway.Port());

    CDialog_SetSMS dlg;
    RunModal<CDialog_SetSMS>(dlg, [&](CDialog_SetSMS& d) {
        Screenshot(d, "sms");
        // Without a gateway or a message nothing is sent and nothing shown.
        SetEditText(d, 1053, "hello");
        // First a message without a gateway, then a gateway without a message: either one missing
        // is enough to send nothing.
        Click(d, 1018);
        SetEditText(d, 1052, gatewayText);
        SetEditText(d, 1053, "");
        Click(d, 1018);
        EXPECT_EQ(log.Count(), 0u);
        EXPECT_TRUE(services.boxes.empty());

        // The values contain a space, dots, & and =, which would break the query if they went out
        // unescaped.
        SetEditText(d, 1054, "ch 1");
        SetEditText(d, 1055, "10.0.0.1");
        SetEditText(d, 1056, "k&ey=x");
        SetEditText(d, 1053, "a b&c");
        Click(d, 1018);
        status = 500;
        Click(d, 1018);
        EXPECT_TRUE(d.IsRunning());
    });
    // Both clicks reached the gateway, also the one answered with 500. The count must hold before
    // the first request is taken from the log.
    ASSERT_EQ(log.Count(), 2u);
    // The very request an alarm with these settings sends.
    Settings s;
    SetText(s.SMS_Channel, "ch 1");
    SetText(s.SMS_Address, "10.0.0.1");
    SetText(s.SMS_Key, "k&ey=x");
    const PeerRequest r = log.All()[0];
    EXPECT_EQ(r.method, "GET");
    // Comparing with BuildSmsQuery shows that test and alarm share one format. The next line pins
    // that format itself: a space becomes %20, a dot %2E, & becomes %26 and = becomes %3D.
    EXPECT_EQ(r.target, "/sms.ashx?" + BuildSmsQuery(s, "a b&c"));
    EXPECT_EQ(r.target, "/sms.ashx?channel=ch%201&ip=10%2E0%2E0%2E1&key=k%26ey%3Dx&message=a%20b%26c");
    // Status 200 gives the success message and 500 the failure one, in the order of the clicks.
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"测试成功！", "测试失败，请检查配置！"}));
    EXPECT_EQ(services.boxes[0].type, static_cast<UINT>(MB_OK));
}

TEST_F(ChannelDialogTest, SmsTestOfAnUnreachableGatewayFails) {
    std::uint16_t closedPort;
    {
        // As in the mail checks, the peer only lends its port number and is gone before the dialog
        // connects.
        HttpPeer closed([](const PeerRequest&) { return PeerResponse(); });
        ASSERT_TRUE(closed.Start());
        closedPort = closed.Port();
    }
    CDialog_SetSMS dlg;
    RunModal<CDialog_SetSMS>(dlg, [&](CDialog_SetSMS& d) {
        SetEditText(d, 1052, "127.0.0.1:" + std::to_string(closedPort));
        SetEditText(d, 1053, "hello");
        Click(d, 1018);
    });
    // No connection at all gives the same message as an error status from the gateway.
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"测试失败，请检查配置！"});
}
