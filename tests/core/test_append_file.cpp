// The log file kept open: where each line lands when the path changes under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/append_file.h"
#include "core/text.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AppendFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        m_Saved = cwd;
        char dir[] = "/tmp/ostiv-append-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Dir = dir;
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(m_Saved.c_str()), 0);
        DeleteTree(m_Dir.c_str(), false);
    }
    std::string m_Dir, m_Saved;
};

// A line, a change to the path, a line, a second change, a line: which file
// holds what, and every file the log made has its mode.
TEST_F(AppendFileTest, EachLineLandsInTheFileThePathNamesWhenItIsWritten) {
    const auto nothing = [] {};
    const struct Case {
        const char* name;
        std::function<void()> change, second;
        std::map<std::string, std::string> files;  // relative to the case's folder
    } cases[] = {
        {"unchanged", nothing, nothing, {{"t.log", "1\n2\n3\n"}}},
        {"moved", [] { ASSERT_EQ(rename("t.log", "t.log.1"), 0); }, nothing, {{"t.log.1", "1\n"}, {"t.log", "2\n3\n"}}},
        {"removed", [] { ASSERT_EQ(unlink("t.log"), 0); }, nothing, {{"t.log", "2\n3\n"}}},
        {"moved, and another file made in its place",
         [] {
             ASSERT_EQ(rename("t.log", "t.log.1"), 0);
             const int fd = open("t.log", O_WRONLY | O_CREAT | O_EXCL, 0640);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "new\n", 4), 4);
             close(fd);
         },
         nothing,
         {{"t.log.1", "1\n"}, {"t.log", "new\n2\n3\n"}}},
        {"current folder changed",
         [] {
             ASSERT_EQ(mkdir("sub", 0755), 0);
             ASSERT_EQ(chdir("sub"), 0);
         },
         nothing,
         {{"t.log", "1\n"}, {"sub/t.log", "2\n3\n"}}},
        // No file can be made at the path: the line goes to the moved file,
        // and the next line, once the path is free again, to the path.
        {"moved, and a folder in its place until the third line",
         [] {
             ASSERT_EQ(rename("t.log", "t.log.1"), 0);
             ASSERT_EQ(mkdir("t.log", 0755), 0);
         },
         [] { ASSERT_EQ(rmdir("t.log"), 0); },
         {{"t.log.1", "1\n2\n"}, {"t.log", "3\n"}}},
    };
    const mode_t savedMask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = m_Dir + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chdir(folder.c_str()), 0);
        CAppendFile log("t.log", 0640);
        EXPECT_TRUE(log.Append("1\n"));
        c.change();
        EXPECT_TRUE(log.Append("2\n"));
        c.second();
        EXPECT_TRUE(log.Append("3\n"));
        ASSERT_EQ(chdir(folder.c_str()), 0);
        for (const auto& [path, text] : c.files) {
            EXPECT_EQ(Read(path), text) << path;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
        }
    }
    umask(savedMask);
}

// Writers on several threads while the file is moved away again and again:
// every line is in one of the files, once and whole.
TEST_F(AppendFileTest, ConcurrentLinesSurviveMovesWhole) {
    CAppendFile log("c.log", 0644);
    constexpr int kThreads = 4, kLines = 2000, kMoves = 20, kAll = kThreads * kLines;
    const std::string tail = " " + std::string(40, 'x');
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                log.Append("thread " + std::to_string(t) + " line " + std::to_string(i) + tail + "\n");
                ++written;
            }
        });
    // Spread over the run; a move the writers have outrun finds no file.
    int moved = 0;
    for (int k = 0; k < kMoves; ++k) {
        while (written < (k + 1) * kAll / (kMoves + 1)) std::this_thread::yield();
        moved += rename("c.log", ("c.log." + std::to_string(k)).c_str()) == 0;
    }
    for (std::thread& w : writers) w.join();
    EXPECT_GT(moved, 0);

    std::set<std::string> seen;
    std::size_t lines = 0;
    for (int k = 0; k <= kMoves; ++k) {
        std::istringstream in(Read(k == kMoves ? "c.log" : "c.log." + std::to_string(k)));
        for (std::string line; std::getline(in, line);) {
            ++lines;
            EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                << "torn: " << line;
            seen.insert(line);
        }
    }
    EXPECT_EQ(lines, std::size_t{kAll});
    EXPECT_EQ(seen.size(), std::size_t{kAll});  // no line twice
}

}  // namespace
