// ostiv.log and flowdiv.log keep every line when the process has no descriptor
// to spare, also while the files are moved, removed and the folder changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "alarm_fixture.h"
#include "core/address.h"
#include "flowdiv/script_runner.h"
#include "tests/flowdiv/router_peers.h"
#include "tests/support/descriptors.h"

namespace {

class LogFiles : public AlarmTest {};

// The texts "at-limit P-I" of ostiv.log's entries, in order.
std::vector<std::string> AlarmTexts(const std::string& log) {
    std::vector<std::string> texts;
    for (std::size_t at = log.find("at-limit "); at != std::string::npos; at = log.find("at-limit ", at + 1))
        texts.push_back(log.substr(at, log.find("\r\n", at) - at));
    return texts;
}

// Lines at the descriptor limit, in four phases of 50 lines to each log:
//   0: neither file opened yet in this folder (in a run of this test alone,
//      not in the process at all),
//   1: after both files were moved away,
//   2: after both files were removed (a second name, kept by the test, lets it
//      read what they held),
//   3: after the current folder changed.
// Asserted: each phase's lines, all of them, in order and nothing else, are
// in the file that the log's name named when they were written. The test
// moves the files between lines, so no line races a move.
TEST_F(LogFiles, EveryLineIsKeptAtTheDescriptorLimit) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 0; });
    SetScript("<http 127.0.0.1:" + std::to_string(UnusedPort()) + ">\r\nGET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(mkdir("other", 0755), 0);
    constexpr int kPhases = 4, kLines = 50;
    const auto text = [](int phase, int i) { return "at-limit " + std::to_string(phase) + "-" + std::to_string(i); };
    const auto host = [](int phase, int i) { return "10.0." + std::to_string(phase) + "." + std::to_string(i); };
    const auto writeLines = [&](int phase) {
        for (int i = 0; i < kLines; ++i) {
            // Both writers of ostiv.log: the alarm entry and the line of its own.
            if (i % 2 == 0) Notify(0, "%s", text(phase, i).c_str());
            else AppendLogLine(text(phase, i).c_str());
            // The router is out of reach too: the block says so.
            PlayFlowDivisionScript(ParseIPv4(host(phase, i).c_str()), 0xFFFFFFFFu, 0, true);
        }
    };
    bool full = false, stillFull = false;
    std::vector<std::string> failedSteps;  // reported once the limit is lifted
    {
        DescriptorsExhausted exhausted;
        full = exhausted.Full();
        writeLines(0);
        for (const char* name : {"ostiv.log", "flowdiv.log"})
            if (rename(name, (std::string(name) + ".moved").c_str()) != 0)
                failedSteps.push_back("moving " + std::string(name));
        writeLines(1);
        for (const char* name : {"ostiv.log", "flowdiv.log"})
            if (link(name, (std::string(name) + ".removed").c_str()) != 0 || unlink(name) != 0)
                failedSteps.push_back("removing " + std::string(name));
        writeLines(2);
        if (chdir("other") != 0) failedSteps.push_back("changing the folder");
        writeLines(3);
        stillFull = DescriptorsExhausted::StillFull();
    }
    ASSERT_EQ(chdir(m_Dir.c_str()), 0);
    ASSERT_TRUE(full) << "the descriptors were not all taken";
    EXPECT_TRUE(stillFull) << "a descriptor came free during the lines";
    EXPECT_EQ(failedSteps, std::vector<std::string>{});

    const char* const suffixes[kPhases] = {".moved", ".removed", "", ""};
    int kept = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
        SCOPED_TRACE(phase);
        const std::string folder = phase == 3 ? "other/" : "";
        std::vector<std::string> texts, headings;
        for (int i = 0; i < kLines; ++i) {
            texts.push_back(text(phase, i));
            headings.push_back("HTTP : host " + host(phase, i) + ":255.255.255.255");
        }
        const std::vector<std::string> alarms = AlarmTexts(ReadFile(folder + "ostiv.log" + suffixes[phase]));
        const std::vector<std::string> blocks = LogHeadings(ReadFile(folder + "flowdiv.log" + suffixes[phase]));
        EXPECT_EQ(alarms, texts);
        EXPECT_EQ(blocks, headings);
        for (int i = 0; i < kLines; ++i) {
            kept += std::count(alarms.begin(), alarms.end(), texts[i]) == 1;
            kept += std::count(blocks.begin(), blocks.end(), headings[i]) == 1;
        }
    }
    EXPECT_EQ(kept, 2 * kPhases * kLines) << "lines kept where they belong, of all written";
}

}  // namespace
