// The log file kept open: where each line lands when the path changes under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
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

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Appends on a thread of its own, so that a log that waits for ever fails the
// case after a second instead of hanging the suite. The thread left behind
// then keeps the log alive.
std::optional<bool> AppendWithin(const std::shared_ptr<CAppendFile>& log, std::string line) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    std::thread appender([log, result, line = std::move(line)] { result->set_value(log->Append(line)); });
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        appender.detach();
        return std::nullopt;
    }
    appender.join();
    return done.get();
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

// Something other than a regular file at the path: the line neither waits nor
// goes there (the path is not even opened; a FIFO's reader gets nothing). It
// goes where it goes after any failed open: to the file held when the log had
// one, which the test kept open to read back, else nowhere.
TEST_F(AppendFileTest, NoLineGoesToAPathThatIsNotARegularFile) {
    const auto fifo = [] { ASSERT_EQ(mkfifo("t.log", 0600), 0); };
    const auto movedForFifo = [&] {
        ASSERT_EQ(rename("t.log", "t.log.1"), 0);
        fifo();
    };
    const auto removedForFifo = [&] {
        ASSERT_EQ(unlink("t.log"), 0);
        fifo();
    };
    const struct Case {
        const char* name;
        bool held;  // a regular t.log took the first line before the change
        std::function<void()> change;
        bool reader;  // the FIFO has a reader
    } cases[] = {
        {"fifo without a reader", false, fifo, false},
        {"fifo with a reader", false, fifo, true},
        {"folder", false, [] { ASSERT_EQ(mkdir("t.log", 0755), 0); }, false},
        {"link to a device", false, [] { ASSERT_EQ(symlink("/dev/null", "t.log"), 0); }, false},
        {"file moved, fifo without a reader in its place", true, movedForFifo, false},
        {"file moved, fifo with a reader in its place", true, movedForFifo, true},
        {"file removed, fifo with a reader in its place", true, removedForFifo, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = m_Dir + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chdir(folder.c_str()), 0);
        const auto log = std::make_shared<CAppendFile>("t.log", 0640);
        Fd held{-1};
        if (c.held) {
            ASSERT_EQ(AppendWithin(log, "1\n"), true);
            held.fd = open("t.log", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held.fd, 0);
        }
        c.change();
        Fd reader{c.reader ? open("t.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1};
        if (c.reader) {
            ASSERT_GE(reader.fd, 0);
        }
        // Made after the reader's open: any event is the log's.
        Fd watch{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        ASSERT_GE(watch.fd, 0);
        ASSERT_GE(inotify_add_watch(watch.fd, "t.log", IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_DONT_FOLLOW), 0);

        const std::optional<bool> appended = AppendWithin(log, "2\n");
        if (!appended) {
            ADD_FAILURE() << "Append did not return within a second";
            continue;
        }
        EXPECT_EQ(*appended, c.held);
        char buf[4096];
        EXPECT_EQ(read(watch.fd, buf, sizeof buf), -1) << "the log opened the path";
        if (c.reader) {
            EXPECT_LE(read(reader.fd, buf, sizeof buf), 0) << "the line went into the fifo";
        }
        if (c.held) {
            const ssize_t n = pread(held.fd, buf, sizeof buf, 0);
            EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "1\n2\n");
        }
    }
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
