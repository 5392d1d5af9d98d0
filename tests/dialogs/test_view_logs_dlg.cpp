// Event log view: newest first, summary and details, saving and clearing.
#include <QPlainTextEdit>
#include <QTableWidget>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/settings.h"
#include "dialogs/view_logs_dlg.h"
#include "tests/dialogs/dialog_harness.h"

using namespace dlgtest;

namespace {

// The record starts value-initialised, so fields other than time and text do not hold leftover
// memory.
EventRecord Event(int64_t time, const std::string& text) {
    EventRecord e{};
    e.time = time;
    SetText(e.text, text);
    return e;
}

constexpr int64_t k1000 = 1797501600;  // Thu Dec 17 10:00:00 2026 UTC
// 300 seconds after k1000, which is 10:05:00.
constexpr int64_t k1005 = 1797501900;

// Most tests fill the dialog's own m_Events and leave the global list alone; only the clearing
// test goes through g_Events.
class EventLogViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetUiServices(&services);
        // The expected times are written in UTC. Without this and tzset the dialog's local times
        // would depend on the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // The path is global and outlives a test. Emptying it makes the first save request start
        // without a file name.
        g_LastLogSavePath[0] = '\0';
        // The process id keeps test processes that run side by side out of each other's folder.
        dir = std::filesystem::temp_directory_path() / ("dlg_logs_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // The services object is a member of this fixture, so its pointer is withdrawn before the
        // fixture is destroyed.
        SetUiServices(nullptr);
        std::lock_guard<CLock> lock(g_EventsLock);
        g_Events.clear();
        g_NotifyLastTimes.clear();
        std::filesystem::remove_all(dir);
    }
    static QTableWidget* Table(CWnd& d) { return qobject_cast<QTableWidget*>(Widget(d, 1019)); }
    // The text as the dialog set it (a cell shows it without line breaks).
    static std::string Cell(CWnd& d, int row, int column) {
        QTableWidgetItem* item = Table(d)->item(row, column);
        return item ? static_cast<CDialog_ViewLogs&>(d).m_List.GetItemText(row, column).str() : "<none>";
    }
    // The widget's plain text separates lines with a single LF, while EditText returns CR LF. That
    // is why the first test expects "S\nT" from one and "S\r\nT" from the other.
    static std::string Detail(CWnd& d) {
        return QtToGbk(qobject_cast<QPlainTextEdit*>(Widget(d, 1045))->toPlainText());
    }
    // A file that is missing also reads as empty, so a test that expects an empty file has to
    // check that it exists.
    static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    FileDialogRecorder services;
    std::filesystem::path dir;
};

}  // namespace

TEST_F(EventLogViewTest, NewestFirstWithOneLineSummariesAndDetailsOfTheTopmostSelection) {
    CDialog_ViewLogs dlg;
    // Events are listed oldest first here, and the view turns them round: the 10:05 event becomes
    // row 0.
    dlg.m_Events = {Event(k1000, "P\tQ\r\nR\n\nS\nT"), Event(k1005, "no details here")};
    RunModal<CDialog_ViewLogs>(dlg, [](CDialog_ViewLogs& d) {
        QTableWidget* t = Table(d);
        ASSERT_EQ(t->rowCount(), 2);
        ASSERT_EQ(t->columnCount(), 2);
        EXPECT_EQ(QtToGbk(t->horizontalHeaderItem(0)->text()), "时间");
        EXPECT_EQ(QtToGbk(t->horizontalHeaderItem(1)->text()), "事件");
        EXPECT_EQ(t->columnWidth(0), 150);
        // The event column takes all the width that the fixed time column leaves.
        EXPECT_EQ(t->columnWidth(0) + t->columnWidth(1), t->viewport()->width());
        EXPECT_EQ(Cell(d, 0, 0), "Thu Dec 17 10:05:00 2026\n");
        EXPECT_EQ(Table(d)->item(0, 0)->text(), "Thu Dec 17 10:05:00 2026");  // shown on one line
        EXPECT_EQ(Cell(d, 0, 1), "no details here");
        EXPECT_EQ(Cell(d, 1, 0), "Thu Dec 17 10:00:00 2026\n");
        // The summary ends at the first blank line. The tab, the CR and the LF before it each
        // become one space, which is why two spaces stand before R.
        EXPECT_EQ(Cell(d, 1, 1), "P Q  R");

        t->selectRow(1);
        EXPECT_EQ(Detail(d), "S\nT");
        EXPECT_EQ(EditText(d, 1045), "S\r\nT");
        t->selectRow(0);
        EXPECT_EQ(Detail(d), "");
        // Both selected: the topmost row decides.
        t->selectAll();
        EXPECT_EQ(Detail(d), "");
        t->clearSelection();
        t->selectRow(1);
        Screenshot(d, "view_logs");
    });
}

TEST_F(EventLogViewTest, DetailsThatCannotAllTakeCrLfKeepTheirLastLineFeeds) {
    std::string details;
    // 2000 lines of two bytes make 4000 bytes, which would grow to 6000 if every LF became CR LF.
    for (int i = 0; i < 2000; ++i) details += "a\n";
    CDialog_ViewLogs dlg;
    dlg.m_Events = {Event(k1000, "head\n\n" + details)};
    RunModal<CDialog_ViewLogs>(dlg, [&](CDialog_ViewLogs& d) {
        Table(d)->selectRow(0);
        // The widget shows line ends alike; every line is there and nothing overran.
        const std::string shown = Detail(d);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2000);
        EXPECT_EQ(shown.find('\r'), std::string::npos);
    });
}

TEST_F(EventLogViewTest, SaveWritesNewestFirstBlocksAndRemembersThePath) {
    const auto first = dir / "first.log";
    // The folder is never created, so opening this file for writing fails.
    const auto blocked = dir / "missing-folder" / "x.log";
    // One answer for each save request, in order; the empty one stands for a cancelled file
    // dialog. The last is used by the second view.
    services.fileAnswers = {first.string(), "", blocked.string(), first.string()};
    CDialog_ViewLogs dlg;
    dlg.m_Events = {Event(k1000, "one\n\ndetail"), Event(k1000 + 60, "two"), Event(k1005, "three\n")};
    RunModal<CDialog_ViewLogs>(dlg, [](CDialog_ViewLogs& d) {
        Click(d, 1021);
        Click(d, 1021);  // cancelled
        Click(d, 1021);  // cannot be created: nothing, no message
        EXPECT_TRUE(d.IsRunning());
    });
    // Line feeds come out as CR LF, and nothing is added after an event's text. "three\n"
    // therefore ends its own line, while "two" runs straight into the next row of dashes.
    const std::string expected =
        "----------\r\n事件时间：Thu Dec 17 10:05:00 2026\r\n\r\n事件描述：three\r\n"
        "----------\r\n事件时间：Thu Dec 17 10:01:00 2026\r\n\r\n事件描述：two"
        "----------\r\n事件时间：Thu Dec 17 10:00:00 2026\r\n\r\n事件描述：one\r\n\r\ndetail";
    EXPECT_EQ(ReadFile(first), expected);
    EXPECT_FALSE(std::filesystem::exists(blocked.parent_path()));
    EXPECT_TRUE(services.boxes.empty());
    // The path is remembered once it is chosen, even though the file could not be created.
    EXPECT_EQ(std::string(g_LastLogSavePath), blocked.string());

    ASSERT_EQ(services.requests.size(), 3u);
    const FileDialogRequest& r = services.requests[0];
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.defaultExt.str(), "log");
    EXPECT_EQ(r.fileName.str(), "");
    EXPECT_EQ(r.filter.str(), "log files ( *.log )|*.log|all files ( *.* )|*.*||");
    EXPECT_EQ(services.requests[1].fileName.str(), first.string());
    EXPECT_EQ(services.requests[2].fileName.str(), first.string());  // the cancel kept it

    // The next view proposes the path that failed, and an empty view writes an empty file.
    CDialog_ViewLogs empty;
    RunModal<CDialog_ViewLogs>(empty, [](CDialog_ViewLogs& d) {
        EXPECT_EQ(Table(d)->rowCount(), 0);
        Click(d, 1021);
    });
    ASSERT_EQ(services.requests.size(), 4u);
    EXPECT_EQ(services.requests[3].fileName.str(), blocked.string());
    EXPECT_TRUE(std::filesystem::exists(first));
    // The three events saved here earlier are gone, so saving replaces the file and does not
    // append to it.
    EXPECT_EQ(ReadFile(first), "");
}

TEST_F(EventLogViewTest, ClearEmptiesTheEventListOnlyAndCloses) {
    {
        // Held only while the two globals are filled, and released at the end of the block before
        // the dialog works with the events.
        std::lock_guard<CLock> lock(g_EventsLock);
        g_Events.push_back(Event(k1000, "old alarm"));
        g_NotifyLastTimes["old alarm"] = k1000;
    }
    CDialog_ViewLogs dlg;
    dlg.CopyEvents();
    ASSERT_EQ(dlg.m_Events.size(), 1u);
    EXPECT_EQ(RunModal<CDialog_ViewLogs>(dlg,
                                         [](CDialog_ViewLogs& d) {
                                             EXPECT_EQ(Table(d)->rowCount(), 1);
                                             // No second click is needed: the clear button closes
                                             // the dialog itself, and the modal run returns
                                             // IDCANCEL.
                                             Click(d, 1020);
                                         }),
              IDCANCEL);
    std::lock_guard<CLock> lock(g_EventsLock);
    EXPECT_TRUE(g_Events.empty());
    EXPECT_EQ(g_NotifyLastTimes.count("old alarm"), 1u);  // repeats stay suppressed
    // Clearing asks for no confirmation.
    EXPECT_TRUE(services.boxes.empty());
}
