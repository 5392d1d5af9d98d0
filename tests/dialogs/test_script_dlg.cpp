// Script editor: default script, help, secrets scrambled on every read, a
// script that cannot be stored whole is refused, and the test run plays the
// edited script against a router for 1.1.1.1 and restores the setting.
#include "core/scrambler.h"
#include "dialogs/script_dlg.h"
#include "tests/dialogs/flowdiv_fixture.h"

using namespace dlgtest;

namespace {

// Control ids count only within their own dialog: 1054 is the script edit here, but a number field
// in the general parameters dialog.
enum { kScript = 1054, kExample = 1055, kHelp = 1056, kTest = 1018 };

// Runs the editor the way its caller does and sets the script directly. Tests judge the outcome by
// reading FlowDivisionParam back from the settings.
class ScriptDlgTest : public FlowDivisionFixture {
protected:
    // What the flow-division dialog does around the editor.
    INT_PTR Open(std::function<void(CDialog_FlowDivisionConfig&)> step) {
        CDialog_FlowDivisionConfig dlg;
        // The dialog gets the script through m_script and returns the edited text there. The
        // setting changes only when Open passes that text to StoreFlowDivisionScript after IDOK.
        dlg.m_script = CurrentSettings()->FlowDivisionParam;
        const INT_PTR result = RunModal<CDialog_FlowDivisionConfig>(dlg, std::move(step));
        if (result == IDOK) StoreFlowDivisionScript(dlg.m_script);
        return result;
    }
    // Writes the setting without going through the editor or StoreFlowDivisionScript, so a test
    // can start from any text.
    static void SetScript(const std::string& script) {
        ChangeSettings([&](Settings& s) { SetText(s.FlowDivisionParam, script); });
    }
};

}  // namespace

TEST_F(ScriptDlgTest, ExampleReplacesTheScriptOnlyWhenConfirmed) {
    // Pins the length of the built-in script, so an accidental edit to it fails here.
    EXPECT_EQ(std::string(kDefaultFlowDivisionScript).size(), 397u);
    SetScript("<telnet 10.0.0.1>\r\nmine\r\n");
    // Used in order: the first click on the example button gets No and must leave the text alone,
    // the second gets Yes and replaces it.
    services.boxAnswers = {IDNO, IDYES};
    EXPECT_EQ(Open([this](CDialog_FlowDivisionConfig& d) {
                  EXPECT_EQ(EditText(d, kScript), "<telnet 10.0.0.1>\r\nmine\r\n");
                  Click(d, kExample);
                  EXPECT_EQ(EditText(d, kScript), "<telnet 10.0.0.1>\r\nmine\r\n");
                  Click(d, kExample);
                  EXPECT_EQ(EditText(d, kScript), kDefaultFlowDivisionScript);
                  ASSERT_EQ(services.boxes.size(), 2u);
                  EXPECT_EQ(services.boxes[0].text, "您确认放弃修改，将参数设置为默认吗？");
                  EXPECT_EQ(services.boxes[0].caption, "确认");
                  // The low four bits of a message box type hold the button set, so the mask
                  // leaves icon and other flags out of the comparison.
                  EXPECT_EQ(services.boxes[0].type & 0xF, static_cast<UINT>(MB_YESNO));
                  Screenshot(d, "flow_division_script");
                  // The default script is in the edit by now, and leaving with Cancel must still
                  // keep it out of the setting.
                  Click(d, IDCANCEL);
              }),
              IDCANCEL);
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "<telnet 10.0.0.1>\r\nmine\r\n");
}

TEST_F(ScriptDlgTest, HelpShowsTheKeywords) {
    Open([this](CDialog_FlowDivisionConfig& d) {
        Click(d, kHelp);
        ASSERT_EQ(services.boxes.size(), 1u);
        EXPECT_EQ(services.boxes[0].text, kFlowDivisionScriptHelp);
        EXPECT_EQ(services.boxes[0].type & 0xF, static_cast<UINT>(MB_OK));
    });
    EXPECT_NE(std::string(kFlowDivisionScriptHelp).find("<FLOWDIV_CANCEL_KEYWORD>及</FLOWDIV_CANCEL_KEYWORD>\n"),
              std::string::npos);
}

TEST_F(ScriptDlgTest, MarkedSecretsAreStoredScrambledAndShownSoAgain) {
    const std::string plain = "<telnet 10.0.0.1>\r\n<<####s3cret####>>\r\nend\r\n";
    EXPECT_EQ(Open([&](CDialog_FlowDivisionConfig& d) {
                  SetEditText(d, kScript, plain);
                  Click(d, IDOK);
              }),
              IDOK);
    const std::string stored = CurrentSettings()->FlowDivisionParam;
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_NE(stored.find("<<####!ENCRIPT!:"), std::string::npos);
    // A copy to unscramble, because the stored text is needed unchanged for the second round
    // below.
    std::string back = stored;
    std::vector<std::string> secrets;
    UnscrambleMarkedSegments(back, secrets);
    EXPECT_EQ(secrets, (std::vector<std::string>{"s3cret"}));
    Open([&](CDialog_FlowDivisionConfig& d) {
        EXPECT_EQ(EditText(d, kScript), stored);
        Click(d, IDOK);  // scrambled once only
    });
    EXPECT_EQ(std::string(CurrentSettings()->FlowDivisionParam), stored);
}

TEST_F(ScriptDlgTest, ScriptsThatWouldLoseTextAreRefusedWithAMessage) {
    // One byte over the longest secret that can be scrambled, so the secret itself is the reason
    // for the first refusal.
    const std::string longSecret = "<<####" + std::string(kScrambleMaxPlain + 1, 'p') + "####>>\r\n";
    // 100 secret bytes grow to 200 letters plus the tag once scrambled.
    const std::string secret = "<<####" + std::string(100, 'q') + "####>>";
    // Scrambles a copy just to learn how long the segment becomes; only its size is used.
    const std::string scrambled = [&] { std::string s = secret; ScrambleMarkedSegments(s); return s; }();
    // Padded so that the scrambled script is exactly 4095 bytes. The extra "y" in tooLong makes it
    // 4096. As typed, tooLong is far shorter, because the 112-byte segment has not yet grown to
    // more than 200, so a check on the typed length would miss it.
    const std::string fits = std::string(4095 - scrambled.size(), 'x') + secret;
    const std::string tooLong = "y" + fits;
    SetScript("before");
    EXPECT_EQ(Open([&](CDialog_FlowDivisionConfig& d) {
                  for (const std::string& text : {longSecret, tooLong}) {
                      SetEditText(d, kScript, text);
                      Click(d, IDOK);
                      EXPECT_TRUE(d.IsRunning());
                  }
                  ASSERT_EQ(services.boxes.size(), 2u);
                  EXPECT_NE(services.boxes[0].text.find("127"), std::string::npos);
                  EXPECT_NE(services.boxes[1].text.find("4096"), std::string::npos);  // 4096 bytes once scrambled
                  Click(d, kTest);  // the test reads the edit too: refused before it asks
                  EXPECT_EQ(services.boxes.size(), 3u);
                  SetEditText(d, kScript, fits);
                  Click(d, IDOK);
              }),
              IDOK);
    // This is the longest script the setting keeps whole, so the accepted text lost nothing.
    EXPECT_EQ(std::string(CurrentSettings()->FlowDivisionParam).size(), 4095u);
}

TEST_F(ScriptDlgTest, StoringCutsAtTheSettingsSizeWithoutSplittingACharacter) {
    StoreFlowDivisionScript(std::string(5000, 'a'));
    EXPECT_EQ(std::string(CurrentSettings()->FlowDivisionParam), std::string(4095, 'a'));
    // The character takes two bytes in GBK, so the text is 5000 bytes long. A plain cut at 4095
    // would leave half a character at the end; 2047 whole ones make the expected 4094 bytes.
    std::string wide;
    for (int i = 0; i < 2500; ++i) wide += "中";
    StoreFlowDivisionScript(wide);
    EXPECT_EQ(std::string(CurrentSettings()->FlowDivisionParam), wide.substr(0, 4094));
}

TEST_F(ScriptDlgTest, TestAnsweredNoContactsNothing) {
    // A working router that the edited script points to, so a run started in spite of the No would
    // leave a request behind.
    HttpRouterPeer router;
    ASSERT_TRUE(router.Start());
    SetScript("before");
    services.boxAnswers = {IDNO};
    Open([&](CDialog_FlowDivisionConfig& d) {
        SetEditText(d, kScript, "<http 127.0.0.1:" + std::to_string(router.port()) + ">\r\nGET / HTTP/1.0\r\n\r\n");
        Click(d, kTest);
        ASSERT_EQ(services.boxes.size(), 1u);
        EXPECT_EQ(services.boxes[0].caption, "确认");
        EXPECT_NE(services.boxes[0].text.find("1.1.1.1"), std::string::npos);
    });
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "before");
    EXPECT_TRUE(router.Requests().empty());
    EXPECT_EQ(ReadLog("flowdiv.log"), "");
}

TEST_F(ScriptDlgTest, TestDivertsAndReleases1111WithTheEditedScriptThenRestoresTheSetting) {
    HttpRouterPeer router;
    ASSERT_TRUE(router.Start());
    // The stored script names a different target from the edited one, so requests reaching the
    // router prove that the edited text was used.
    SetScript("<telnet 127.0.0.1:1>\r\nstored\r\n");
    const std::string edited = "<http 127.0.0.1:" + std::to_string(router.port()) +
                               ">\r\nGET /fw?addr=<HOST_ADDRESS><FLOWDIV_CANCEL_KEYWORD>&action=delete"
                               "</FLOWDIV_CANCEL_KEYWORD> HTTP/1.0\r\n\r\n";
    services.boxAnswers = {IDYES};
    std::vector<std::pair<std::string, size_t>> seen;  // the setting and the diverted count at each box
    // The swapped setting and the diverted entry exist only during the run, so they are recorded
    // while each box is open: at the question, after the diversion and after the release.
    services.whileBoxOpen = [&] { seen.emplace_back(CurrentSettings()->FlowDivisionParam, EntryCount()); };
    EXPECT_EQ(Open([&](CDialog_FlowDivisionConfig& d) {
                  SetEditText(d, kScript, edited);
                  Click(d, kTest);
                  // Leaving with Cancel keeps Open from storing anything, so the old script found
                  // at the end was put back by the test run itself.
                  Click(d, IDCANCEL);
              }),
              IDCANCEL);
    ASSERT_EQ(services.boxes.size(), 3u);
    EXPECT_EQ(services.boxes[1].text, "牵引结束，开始测试取消牵引");
    EXPECT_EQ(services.boxes[2].text, "测试结束");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], std::make_pair(edited, size_t{1}));  // 1.1.1.1 diverted with the edited script
    EXPECT_EQ(seen[2].second, 0u);
    const std::vector<std::string> requests = router.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Only the request line, up to the first CR LF, is compared; the headers are left out.
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /fw?addr=1.1.1.1 HTTP/1.0");
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /fw?addr=1.1.1.1&action=delete HTTP/1.0");
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "<telnet 127.0.0.1:1>\r\nstored\r\n");
    const std::string log = ReadLog("flowdiv.log");
    const std::string heading = "Flow Division by HTTP : host 1.1.1.1:255.255.255.255";
    const size_t first = log.find(heading);
    // Must stop here when nothing is found: npos + 1 wraps to 0, and the next search would start
    // again from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(heading, first + 1), std::string::npos);  // one block per run
}

TEST_F(ScriptDlgTest, TestAgainstAnUnreachableRouterStillRunsBothPartsAndRestores) {
    SetScript("before");
    services.boxAnswers = {IDYES};
    Open([&](CDialog_FlowDivisionConfig& d) {
        SetEditText(d, kScript, "<telnet 127.0.0.1:1>\r\nline\r\n");  // nothing listens on port 1
        Click(d, kTest);
    });
    // The same three boxes as with a working router, so a failed connection does not cut the run
    // short.
    ASSERT_EQ(services.boxes.size(), 3u);
    EXPECT_EQ(services.boxes[2].text, "测试结束");
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "before");
    const std::string log = ReadLog("flowdiv.log");
    // Counts the connection errors, moving one byte past each match. Two are expected, one for the
    // diversion and one for the release.
    size_t failures = 0;
    for (size_t at = log.find("!!! error connecting server"); at != std::string::npos;
         at = log.find("!!! error connecting server", at + 1))
        ++failures;
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(EntryCount(), 0u);
}
