/*
 * Checks that settings survive the trip between memory and config.ini, and what is left behind
 * when reading, writing or connecting to the database fails. A typical case writes a file, runs
 * LoadConfig, looks at CurrentSettings, g_FlowDivisionRules and g_FakeDevices, then runs
 * SaveConfig and compares the bytes on disk. All of that state is global, so the fixture resets it
 * around each of its tests, and a test that loops over cases must reset what it reuses. SaveConfig
 * also empties the device list, so devices have to be checked before the save. The ConfigText
 * tests call the helpers directly and go without the fixture.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "core/scrambler.h"
#include "tests/core/test_config_support.h"

using namespace configtest;

namespace {

// A config.ini as SaveConfig writes it, every key set away from its initial
// value, GBK texts included.
std::string FullConfig(const std::string& dsn) {
    // The result is compared byte for byte with what SaveConfig writes, so the order of keys, the
    // CRLF ends and the number formats here are all part of the expectation. A key added to the
    // writer needs its line at the same place.
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\r\n"; };
    line("device = 10.0.0.1:80, admin, " + ScrambleText("pa55"));
    line("device = fw.example.test:8080, 操作员, " + ScrambleText(""));
    line("DeviceQueryInterval = 30");
    line("NotifyInterval = 120");
    line("TopHosts = 25");
    line("SendDelay = 500");
    line("CalcOption_Flow = 2");
    line("CalcOption_Link = 4");
    line("CalcOption_PPS = 1");
    line("SyslogServer = 192.168.1.9:514");
    line("Notify_GlobalFlow = 900");
    line("NotifyMode_GlobalFlow = 1");
    line("Notify_GlobalPPS = 100000");
    // 4294967295 is 2^32 - 1, the unsigned 32-bit form of -1, and must load as -1.
    // NotifyMode_HostLink below is written as plain -1, so the byte comparison pins both
    // spellings.
    line("NotifyMode_GlobalPPS = 4294967295");
    line("Notify_GlobalLink = 50000");
    line("NotifyMode_GlobalLink = 3");
    line("Notify_DeviceFlow = 800");
    line("NotifyMode_DeviceFlow = 2");
    line("Notify_DevicePPS = 90000");
    line("NotifyMode_DevicePPS = 4");
    line("Notify_DeviceLink = 40000");
    line("NotifyMode_DeviceLink = 1");
    line("Notify_HostFlow = 100");
    line("NotifyMode_HostFlow = 3");
    line("Notify_HostPPS = 20000");
    line("NotifyMode_HostPPS = 2");
    line("Notify_HostLink = 3000");
    line("NotifyMode_HostLink = -1");
    const char* rates[] = {"SYN", "ACK", "UDP", "ICMP", "Frag", "NonIP", "NewTCP", "NewUDP"};
    // The position in rates is the index in the settings arrays: NewUDP is entry 7 and gets 8000.
    // Modes run 0 to 4 and start again, so Frag, entry 4, gets mode 4.
    for (int i = 0; i < 8; ++i) {
        line(std::string("AttackNotify_") + rates[i] + " = " + std::to_string(1000 * (i + 1)));
        line(std::string("AttackNotifyMode_") + rates[i] + " = " + std::to_string(i % 5));
    }
    line("Ring_Path = /usr/share/sounds/警报.wav");
    line("Mail_Server = smtp.example.test");
    line("Mail_Sender = 监控 <monitor@example.test>");
    line("Mail_Receivers1 = a@example.test");
    line("Mail_Receivers2 = b@example.test");
    // An empty receiver still has its line, with the blank after the equals sign, and the fourth
    // receiver stays in slot 3 instead of moving up.
    line("Mail_Receivers3 = ");
    line("Mail_Receivers4 = d@example.test");
    line("Mail_UserName = monitor");
    line("Mail_Password = " + ScrambleText("m@il pass"));
    line("SMS_Gateway = http://127.0.0.1:8080/sms?a=1");
    line("SMS_Channel = 2");
    line("SMS_Address = 13800000000");
    line("SMS_Key = k=1&x");
    line("GlobalFlowDivisionTrigger = 2000");
    line("GlobalFlowDivisionThreshold = 300.5");
    line("GlobalFlowDivisionHosts = 5");
    line("GlobalFlowDivisionReleaseTime = 600");
    // The rules stand in falling order of threshold with two decimals, as the writer puts them;
    // any other order would fail the byte comparison.
    line("FlowDivision = 50.00, 600");
    line("FlowDivision = 20.50, 300");
    line("FlowDivision = 10.00, 60");
    // The doubled backslashes put a backslash and a letter into the file, so a script of several
    // lines takes up one line of config.ini.
    line("FlowDivisionParam = <telnet 10.0.0.254 23>\\r\\nPassword:<<####!ENCRIPT!:HJXR####>>\\r\\n分流 %ip%\\r\\n");
    line("DatabaseDSN = " + dsn);
    return t;
}

}  // namespace

TEST_F(SettingsFiles, ConfigReadsEveryKeyAndWritesTheFileBackUnchanged) {
    // The database file lies in the test's own folder, so the connection LoadConfig makes from
    // this string can succeed and leaves no file elsewhere.
    std::string dsn = odbctest::SqliteConnectionString(path("rates.db"));
    std::string text = FullConfig(dsn);
    WriteFile(path("config.ini"), text);

    LoadConfig("config.ini");
    auto s = CurrentSettings();
    EXPECT_EQ(s->DeviceQueryInterval, 30u);
    EXPECT_EQ(s->NotifyMode_GlobalPPS, -1);
    EXPECT_EQ(s->NotifyMode_HostLink, -1);
    EXPECT_STREQ(s->AttackNotify[7], "8000");
    EXPECT_EQ(s->AttackNotifyMode[4], 4);
    EXPECT_STREQ(s->Mail_Sender, "监控 <monitor@example.test>");
    EXPECT_STREQ(s->Mail_Receivers[3], "d@example.test");
    EXPECT_STREQ(s->Mail_Password, "m@il pass");
    EXPECT_STREQ(s->SMS_Key, "k=1&x");
    EXPECT_STREQ(s->FlowDivisionParam, "<telnet 10.0.0.254 23>\r\nPassword:<<####!ENCRIPT!:HJXR####>>\r\n分流 %ip%\r\n");
    EXPECT_STREQ(s->DatabaseDSN, dsn.c_str());
    EXPECT_TRUE(g_Database.IsOpen());
    ASSERT_EQ(g_FakeDevices.size(), 2u);
    EXPECT_EQ(g_FakeDevices[0].address, "10.0.0.1:80");
    EXPECT_EQ(g_FakeDevices[0].password, "pa55");
    EXPECT_EQ(g_FakeDevices[1].user, "操作员");
    ASSERT_EQ(g_FlowDivisionRules.size(), 3u);
    EXPECT_FLOAT_EQ(g_FlowDivisionRules[1].threshold, 20.5f);
    EXPECT_EQ(g_FlowDivisionRules[1].release_time, 300);

    // Settings as they stand in memory go back out byte for byte.
    std::filesystem::remove(path("config.ini"));
    // The input file is gone by now, so the text and the mode checked below can only come from
    // this save.
    SaveConfig("config.ini");
    EXPECT_EQ(ReadFile(path("config.ini")), text);
    EXPECT_TRUE(g_Boxes.empty());
    EXPECT_TRUE(g_Database.IsOpen());  // the exit closes it after all three files
    EXPECT_TRUE(g_FakeDevices.empty());
    struct stat st {};
    ASSERT_EQ(stat(path("config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "config.ini holds passwords";
}

TEST_F(SettingsFiles, ConfigReaderTolerance) {
    // Each case holds the text of a whole file and a check on the settings it gives. Together they
    // fix the reader's rules: blanks around key and value are dropped, plain keys match in any
    // case, the last of two equal keys wins, and a number is read up to its first non-digit, so
    // "15x" gives 15. A negative value for an unsigned field ends at the upper limit, not at zero.
    struct Case {
        std::string lines;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"   devicequeryinterval=30   ", [](const Settings& s) { EXPECT_EQ(s.DeviceQueryInterval, 30u); }},
        {"NotifyInterval = abc", [](const Settings& s) { EXPECT_EQ(s.NotifyInterval, 60u); }},
        {"NOTIFYINTERVAL =", [](const Settings& s) { EXPECT_EQ(s.NotifyInterval, 60u); }},
        {"TopHosts = 15x", [](const Settings& s) { EXPECT_EQ(s.TopHosts, 15u); }},
        {"TopHosts = 5\nTopHosts = 7", [](const Settings& s) { EXPECT_EQ(s.TopHosts, 7u); }},
        // Kept within a day and a minute, so "-1" cannot stop polling or the task thread.
        {"DeviceQueryInterval = -1", [](const Settings& s) { EXPECT_EQ(s.DeviceQueryInterval, 86400u); }},
        {"SendDelay = -1", [](const Settings& s) { EXPECT_EQ(s.SendDelay, 60000u); }},
        {"SendDelay = 60000", [](const Settings& s) { EXPECT_EQ(s.SendDelay, 60000u); }},
        {"CalcOption_Link = -3", [](const Settings& s) { EXPECT_EQ(s.CalcOption_Link, -3); }},
        {"GlobalFlowDivisionHosts = many", [](const Settings& s) { EXPECT_EQ(s.GlobalFlowDivisionHosts, 3); }},
        {"GlobalFlowDivisionReleaseTime = x", [](const Settings& s) { EXPECT_EQ(s.GlobalFlowDivisionReleaseTime, 100); }},
        {"DatabaseDSN = DSN=a;UID=b", [](const Settings& s) { EXPECT_STREQ(s.DatabaseDSN, "DSN=a;UID=b"); }},
        {"SyslogServer = x\nSyslogServer =", [](const Settings& s) { EXPECT_STREQ(s.SyslogServer, ""); }},
        {"AttackNotify_syn = 7\nAttackNotifyMode_NEWUDP = 3",
         [](const Settings& s) {
             // After the prefix the rate name matches in any case: "syn" reaches entry 0 and
             // "NEWUDP" entry 7.
             EXPECT_STREQ(s.AttackNotify[0], "7");
             EXPECT_EQ(s.AttackNotifyMode[7], 3);
         }},
        // The prefix of a rate key counts only as written.
        {"attacknotify_SYN = 7\nATTACKNOTIFYMODE_SYN = 3\nAttackNotify_Bogus = 1",
         [](const Settings& s) {
             EXPECT_STREQ(s.AttackNotify[0], "");
             EXPECT_EQ(s.AttackNotifyMode[0], 0);
         }},
        {"; TopHosts = 99\n# TopHosts = 98\n\n   \nTopHosts\n=\n= 5",
         [](const Settings& s) { EXPECT_EQ(s.TopHosts, 10u); }},
        {"Ring_Path = " + std::string(300, 'r'), [](const Settings& s) { EXPECT_EQ(std::strlen(s.Ring_Path), 255u); }},
        // A cut that ends on a blank drops it, as reading the line back would.
        {"Ring_Path = " + std::string(254, 'r') + "  tail",
         [](const Settings& s) { EXPECT_EQ(std::string(s.Ring_Path), std::string(254, 'r')); }},
        {"Mail_Password = " + ScrambleText(" pw "), [](const Settings& s) { EXPECT_STREQ(s.Mail_Password, " pw "); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Without this a key that a case leaves out could keep the value of an earlier one:
        // TopHosts would still be 7 where the commented-out lines expect 10.
        ResetSettings();
        WriteFile(path("config.ini"), c.lines);
        LoadConfig("config.ini");
        c.check(*CurrentSettings());
    }
}

TEST_F(SettingsFiles, ConfigRulesAndDevices) {
    // Three rules survive: 2.5 with 60, 50 with 30 and 1.234 with 30. The line with only "9" lacks
    // a release time, and "nan" is refused as a threshold. Of the devices, three lines are valid
    // but two of them share an address.
    WriteFile(path("config.ini"),
              "FlowDivision = 2.5,60\r\n"
              "FlowDivision = 2.5 ,70\r\n"  // blank before the comma: no rule
              "FlowDivision = 50, 30\r\n"
              "FlowDivision = 1.234,30\r\n"
              "FlowDivision = 9\r\n"
              "FlowDivision = nan,5\r\n"
              "device = 10.0.0.1, admin\r\n"  // two fields: no device
              "device = , , HXQ\r\n"          // no address: no device
              "device = , admin, " + ScrambleText("x") + "\r\n"
              "; device = 10.0.0.2, admin, " + ScrambleText("x") + "\r\n"
              "device = 10.0.0.3:80, a, " + ScrambleText("one") + "\r\n"
              "DEVICE=10.0.0.4:80,b," + ScrambleText("two") + "\r\n"
              "device = 10.0.0.3:80, c, " + ScrambleText("three") + "\r\n");
    LoadConfig("config.ini");
    std::vector<std::pair<float, int>> rules;
    for (const FlowDivisionRule& r : g_FlowDivisionRules) rules.push_back({r.threshold, r.release_time});
    // The file gives 2.5, 50, 1.234 and the list holds 50, 2.5, 1.234, so loading sorts by falling
    // threshold. In memory 1.234 keeps its third decimal.
    EXPECT_EQ(rules, (std::vector<std::pair<float, int>>{{50.f, 30}, {2.5f, 60}, {1.234f, 30}}));
    ASSERT_EQ(g_FakeDevices.size(), 2u);
    EXPECT_EQ(g_FakeDevices[0].user, "c");
    EXPECT_EQ(g_FakeDevices[0].password, "three");
    EXPECT_EQ(g_FakeDevices[1].address, "10.0.0.4:80");

    g_FakeDevices[1].address = "10.0.0.4:8080";  // a poll thread rewrites it
    SaveConfig("config.ini");
    std::string text = ReadFile(path("config.ini"));
    // Position 0 means that nothing comes before the device lines. DeviceQueryInterval follows
    // them directly, so no refused or repeated device line was written either.
    EXPECT_EQ(text.find("device = 10.0.0.3:80, c, " + ScrambleText("three") + "\r\n"
                        "device = 10.0.0.4:8080, b, " + ScrambleText("two") + "\r\n"
                        "DeviceQueryInterval = 60\r\n"),
              0u)
        << text;
    // Thresholds are saved with two decimals, which turns 1.234 into 1.23. The empty script still
    // gets its key.
    EXPECT_NE(text.find("FlowDivision = 50.00, 30\r\nFlowDivision = 2.50, 60\r\nFlowDivision = 1.23, 30\r\n"
                        "FlowDivisionParam = \r\n"),
              std::string::npos)
        << text;

    // Read back: the rewritten address, the rules in threshold order, 1.23 as written.
    g_FlowDivisionRules.clear();
    // The save emptied the device list, so both devices found here were read from the file.
    LoadConfig("config.ini");
    ASSERT_EQ(g_FakeDevices.size(), 2u);
    EXPECT_EQ(g_FakeDevices[1].address, "10.0.0.4:8080");
    ASSERT_EQ(g_FlowDivisionRules.size(), 3u);
    EXPECT_FLOAT_EQ(g_FlowDivisionRules[2].threshold, 1.23f);
}

TEST_F(SettingsFiles, ConfigWithoutDeviceLibraryKeepsDeviceLines) {
    // Empty operations replace the fakes that SetUp installed, so there is no device list for the
    // line to go into or come back from. A save must still write it, or running once without the
    // library would lose the user's devices.
    InstallConfigDeviceOps(ConfigDeviceOps{});
    std::string line = "device = 10.0.0.9:80, root, " + ScrambleText("pw") + "\r\n";
    WriteFile(path("config.ini"), line);
    LoadConfig("config.ini");
    SaveConfig("config.ini");
    // Only the start is compared, because the other settings follow the device line.
    EXPECT_EQ(ReadFile(path("config.ini")).substr(0, line.size()), line);
}

TEST_F(SettingsFiles, ConfigScriptIsReadWhole) {
    // 4095 bytes with many line breaks: its escaped line is far longer than 4095.
    std::string script;
    while (script.size() + 7 <= 4095) script += "cmd 1\r\n";
    // 585 rounds of seven bytes make 4095 exactly, so the padding is empty here; it fills the gap
    // if the repeated line changes length. Escaped, each round takes nine bytes, 5265 in all.
    script += std::string(4095 - script.size(), 'z');
    ChangeSettings([&](Settings& s) { SetText(s.FlowDivisionParam, script); });
    SaveConfig("config.ini");
    // Clears the script in memory, so the comparison below can only pass with text read from the
    // file.
    ResetSettings();
    LoadConfig("config.ini");
    EXPECT_EQ(std::string(CurrentSettings()->FlowDivisionParam), script);

    // A backslash and "n" written in the script itself comes back as a line break.
    ChangeSettings([](Settings& s) { SetText(s.FlowDivisionParam, "echo a\\nb\r\n"); });
    SaveConfig("config.ini");
    // Escaping leaves an existing backslash as it is, so the file shows the same two characters
    // for the script's own "\n" and for an escaped line feed. The reader cannot tell them apart.
    EXPECT_NE(ReadFile(path("config.ini")).find("FlowDivisionParam = echo a\\nb\\r\\n\r\n"), std::string::npos);
    LoadConfig("config.ini");
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "echo a\nb\r\n");

    // A longer script cut on a blank: the blank goes, an escaped line end stays,
    // and what is written reads back the same.
    for (const std::string& tail : {std::string(" \\r\\n"), std::string("\\r\\n ")}) {
        WriteFile(path("config.ini"), "FlowDivisionParam = " + std::string(4094, 'x') + tail + "\r\n");
        LoadConfig("config.ini");
        const std::string first = CurrentSettings()->FlowDivisionParam;
        // The cut comes after unescaping, at 4095 bytes. With the first tail the text is 4094 x,
        // blank, CR, LF: the cut leaves the blank last, and it is dropped, giving 4094. With the
        // second, the final blank goes with the end of the line, and 4094 x, CR, LF is cut to end
        // on the CR, which stays.
        EXPECT_EQ(first, std::string(4094, 'x') + (tail[0] == ' ' ? "" : "\r"));
        SaveConfig("config.ini");
        LoadConfig("config.ini");
        EXPECT_EQ(std::string(CurrentSettings()->FlowDivisionParam), first);
    }
}

// A missing file is no error: no box appears. Rules and script are lists and text that a load
// replaces as a whole, so they are emptied even when there is nothing to read, while single values
// keep what they had.
TEST_F(SettingsFiles, ConfigMissingFileKeepsSettingsButEmptiesRulesAndScript) {
    ChangeSettings([](Settings& s) {
        s.TopHosts = 42;
        SetText(s.FlowDivisionParam, "old script");
    });
    g_FlowDivisionRules.push_back({5.f, 10});
    LoadConfig("config.ini");
    EXPECT_EQ(CurrentSettings()->TopHosts, 42u);
    EXPECT_STREQ(CurrentSettings()->FlowDivisionParam, "");
    EXPECT_TRUE(g_FlowDivisionRules.empty());
    EXPECT_TRUE(g_Boxes.empty());
    EXPECT_FALSE(g_Database.IsOpen());
}

TEST_F(SettingsFiles, ConfigDatabaseConnectFailureShowsTheDiagnostic) {
    WriteFile(path("config.ini"), "DatabaseDSN = DSN=ostiv_no_such_source\r\n");
    LoadConfig("config.ini");
    ASSERT_EQ(g_Boxes.size(), 1u);
    // A search from position 0 that returns 0 is a test for the start of the text. IM002 is the
    // ODBC state for a data source name that is not found.
    EXPECT_EQ(g_Boxes[0].rfind("无法连接数据库\nIM002:", 0), 0u) << g_Boxes[0];
    EXPECT_NE(g_Boxes[0].find("Data source name not found"), std::string::npos);
}

// In both cases the old file must stay as it was, one box must name the file, and the devices must
// be removed exactly once, as after a save that worked.
TEST_F(SettingsFiles, ConfigWriteFailuresKeepTheOldFileAndStillDeleteDevices) {
    const std::string old = "TopHosts = 3\r\n";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> restore;
    } cases[] = {
        {"temporary file cannot be created",
         [&] { std::filesystem::create_directory(path("config.ini.tmp") + "/"); },
         [&] { std::filesystem::remove_all(path("config.ini.tmp")); }},
        {"disk full while writing",
         [] {
             // Writing past the size limit raises SIGXFSZ, which would end the test program. With
             // the signal ignored, the write fails with an error that SaveConfig can report.
             std::signal(SIGXFSZ, SIG_IGN);
             // Only the soft limit drops to 16 bytes. The hard limit stays unlimited, so the
             // restore step can raise the soft one again without privileges.
             rlimit limit{16, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &limit);
         },
         [] {
             rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &limit);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_Boxes.clear();
        WriteFile(path("config.ini"), old);
        g_FakeDevices = {{"10.0.0.1:80", "u", "p"}};
        g_RemoveAllCalls = 0;
        c.arrange();
        SaveConfig("config.ini");
        // Restoring comes before the checks because the size limit covers the whole process,
        // including test output that goes to a file.
        c.restore();
        EXPECT_EQ(ReadFile(path("config.ini")), old);
        EXPECT_EQ(g_RemoveAllCalls, 1);
        EXPECT_TRUE(g_FakeDevices.empty());
        ASSERT_EQ(g_Boxes.size(), 1u);
        EXPECT_NE(g_Boxes[0].find("config.ini"), std::string::npos) << g_Boxes[0];
    }

    // The move fails: the new content stays in the temporary file.
    std::filesystem::remove(path("config.ini"));
    // A file cannot be renamed over a folder, so the temporary file gets written and only the last
    // step fails. The inner folder shows that the target was not cleared to make room.
    std::filesystem::create_directories(path("config.ini") + "/keep");
    g_Boxes.clear();
    ChangeSettings([](Settings& s) { s.TopHosts = 77; });
    SaveConfig("config.ini");
    EXPECT_EQ(g_Boxes.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(path("config.ini") + "/keep"));
    EXPECT_NE(ReadFile(path("config.ini.tmp")).find("TopHosts = 77\r\n"), std::string::npos);
}

TEST_F(SettingsFiles, ConfigCrashBetweenWriteAndMoveLeavesOldFile) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    const std::string old = "TopHosts = 3\r\n";
    WriteFile(path("config.ini"), old);
    ChangeSettings([](Settings& s) { s.TopHosts = 77; });
    // The block runs in a forked child, so the hook is set only there and the parent can save
    // normally later, while the files are shared. The hook fires before the temporary file
    // replaces config.ini. Since _exit flushes no stdio buffers, text found in that file had
    // already left the process.
    EXPECT_EXIT(
        {
            SetBeforeReplaceHookForTest([] { _exit(7); });
            SaveConfig("config.ini");
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(ReadFile(path("config.ini")), old);
    EXPECT_NE(ReadFile(path("config.ini.tmp")).find("TopHosts = 77\r\nSendDelay"), std::string::npos);
    // The next start reads the old file; the next save replaces the leftover.
    LoadConfig("config.ini");
    // The load brings TopHosts back from 77 to the 3 in the old file; the unfinished save has no
    // effect on it.
    EXPECT_EQ(CurrentSettings()->TopHosts, 3u);
    SaveConfig("config.ini");
    EXPECT_FALSE(std::filesystem::exists(path("config.ini.tmp")));
    EXPECT_TRUE(g_Boxes.empty());
}

TEST(ConfigText, EscapeCrLf) {
    struct Case {
        const char* plain;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"a\r\nb", "a\\r\\nb"},
        {"\n\r", "\\n\\r"},
        {"no breaks \\ here", "no breaks \\ here"},
    };
    // Each pair is checked in both directions. A backslash that is not followed by r or n passes
    // through unchanged both ways.
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeCrLf(c.plain), c.escaped);
        EXPECT_EQ(UnescapeCrLf(c.escaped), c.plain);
    }
    // A doubled backslash is no escape of its own: the first one stays, and the second joins the r
    // to make a CR. A backslash at the very end has no partner and stays too.
    EXPECT_EQ(UnescapeCrLf("\\\\r"), "\\\r");
    EXPECT_EQ(UnescapeCrLf("tail\\"), "tail\\");
}

TEST(ConfigText, DecimalTextIgnoresTheLocale) {
    EXPECT_EQ(DecimalText(1.234f), "1.23");
    EXPECT_EQ(DecimalText(12.5f), "12.50");
    // The value rounds to zero but keeps its minus sign.
    EXPECT_EQ(DecimalText(-0.004), "-0.00");
    EXPECT_EQ(DecimalText(1e6), "1000000.00");
}

TEST(ConfigText, ReadLineTakesLinesOfAnyLength) {
    odbctest::TempDir dir;
    std::string big(100000, 'x');
    // One file covers the cases: a comment and an empty line that are skipped, blanks to trim at
    // both ends, a line of 100000 bytes, and a last line without a line end.
    WriteFile(dir.file("f"), "  ; comment\r\n\r\n  key = v  \r\n" + big + "\nlast");
    FILE* f = std::fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string line;
    ASSERT_EQ(ReadConfigLine(line, f), 1);
    EXPECT_EQ(line, "key = v");
    ASSERT_EQ(ReadConfigLine(line, f), 1);
    EXPECT_EQ(line, big);
    ASSERT_EQ(ReadConfigLine(line, f), 1);
    EXPECT_EQ(line, "last");
    // Zero marks the end of the file, while the unfinished last line before it still counted as a
    // line.
    EXPECT_EQ(ReadConfigLine(line, f), 0);
    std::fclose(f);
}

TEST(ConfigText, FatalErrorBoxCutsTextAtACharacter) {
    std::vector<std::string>& boxes = g_Boxes;
    boxes.clear();
    InstallFatalErrorBoxHandler(CaptureBox);
    // 254 ASCII bytes and then a two-byte character that no longer fits.
    EXPECT_EQ(FatalErrorBox("%s%s", std::string(254, 'a').c_str(), "库"), 1);
    // The percent sign arrives as an argument and must come out as it is, which would fail if the
    // finished text were used as a format again.
    EXPECT_EQ(FatalErrorBox("%s", "100%"), 1);
    // Taken out before the assertion that can leave the test early, so the capture handler does
    // not stay installed for later tests.
    InstallFatalErrorBoxHandler(nullptr);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], std::string(254, 'a'));
    EXPECT_EQ(boxes[1], "100%");

    // Without a window layer the text goes to standard error.
    ::testing::internal::CaptureStderr();
    FatalErrorBox("disk %d full", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Fatal Error: disk 3 full\n");
}

TEST(ConfigText, ModuleDirIsTheProgramFolder) {
    std::string dir = GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(dir + "core_tests"));
    SetModuleDirForTest("/tmp/elsewhere");
    // The folder was set without a final slash, and the path still gets one between folder and
    // name.
    EXPECT_EQ(SettingsFilePath("config.ini"), "/tmp/elsewhere/config.ini");
    // Undoes the override, after which the program's own folder is found again.
    SetModuleDirForTest("");
    EXPECT_EQ(GetModuleDir(), dir);
}
