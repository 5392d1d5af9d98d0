// Where no display can be opened the program says so in one message and ends
// with an exit status, instead of Qt's abort and its list of plugins.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/display.h"

// One test calls NoDisplayMessage directly for a table of display settings, and the other starts
// the built program without any and watches how it ends. For each row of the table an Environment
// object changes this process's variables and puts them back when the row is done. The program
// instead gets a filtered copy of the environment, and its output comes back through a pipe that
// is read to its end before the exit status is collected. Both tests look for the same hint in the
// text.
extern char** environ;

namespace {

const char* const kHint = "bash scripts/desktop.sh build/release/app/ostiv";

// Sets or unsets the variables for one scope.
class Environment {
public:
    // The old value is copied before the change, because the pointer from getenv need not survive
    // setenv. A null value unsets the variable, while "" leaves it set but empty; the table tests
    // both.
    void Set(const char* name, const char* value) {
        if (const char* old = std::getenv(name)) m_saved.push_back({name, old, true});
        else m_saved.push_back({name, "", false});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Restores in reverse, so a name set twice gets its first value back: from 1, setting 2 and
    // then 3 saves 1 and 2, and the undo writes 2, then 1.
    ~Environment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        // Tells a variable that was unset from one that was empty; value is "" for both.
        bool had;
    };
    std::vector<Saved> m_saved;
};

// A display number no X server listens on.
std::string DeadDisplay() {
    // Takes the first number from 4093 down to 1001 without a socket file, normally ":4093". A
    // leftover file counts as in use.
    for (int n = 4093; n > 1000; --n)
        if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0) return ":" + std::to_string(n);
    return ":4093";
}

}  // namespace

TEST(NoDisplay, MessageWhereQtWouldFindNoPlatform) {
    // Must outlive the table, whose rows keep pointers into this string.
    const std::string dead = DeadDisplay();
    struct Case {
        const char* what;
        const char* display;
        const char* wayland;
        const char* platform;
        const char* argument;  // -platform
        const char* says;      // null: Qt goes ahead
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "DISPLAY is not set"},
        {"empty DISPLAY", "", "", nullptr, nullptr, "DISPLAY is not set"},
        {"X chosen", nullptr, nullptr, "xcb", nullptr, "DISPLAY is not set"},
        {"no X server", dead.c_str(), nullptr, nullptr, nullptr, "cannot be opened"},
        {"no X server, X chosen", dead.c_str(), nullptr, "xcb", nullptr, "cannot be opened"},
        {"offscreen", nullptr, nullptr, "offscreen", nullptr, nullptr},
        {"offscreen with options", nullptr, nullptr, "offscreen:fontengine=freetype", nullptr, nullptr},
        {"offscreen argument", nullptr, nullptr, "xcb", "offscreen", nullptr},
        {"a Wayland display", nullptr, "wayland-0", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each row's variables are restored before the next row
        // starts.
        Environment env;
        env.Set("DISPLAY", c.display);
        env.Set("WAYLAND_DISPLAY", c.wayland);
        env.Set("QT_QPA_PLATFORM", c.platform);
        // argv needs writable characters, which these strings own. For a row without an argument
        // argc is 1, so the option and its empty value lie beyond the count.
        std::string program = "ostiv", option = "-platform", value = c.argument ? c.argument : "";
        char* argv[] = {program.data(), option.data(), value.data(), nullptr};
        const std::string message = NoDisplayMessage(c.argument ? 3 : 1, argv);
        if (!c.says) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_NE(message.find(kHint), std::string::npos) << message;
    }
}

// The program itself, started without any display: the message on standard
// error, a non-zero exit status and no abort.
TEST(NoDisplay, TheProgramSaysSoAndExits) {
    std::vector<std::string> vars;
    // The compared lengths include the "=", so a longer name that merely begins with DISPLAY is
    // kept.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
            std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            vars.push_back(*e);
    // Filled only once vars is complete: a growing vector moves its strings and would leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so the message is caught on either.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = std::string(OSTIV_BINARY_DIR) + "/app/ostiv";
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would never report the end of the
    // output after the program has exited.
    close(out[1]);
    ASSERT_EQ(spawned, 0) << path;

    // Its output to the end, within a bound that a loaded machine keeps.
    std::string text;
    // One deadline covers both the reading and the wait for the exit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd p{out[0], POLLIN, 0};
    char buffer[4096];
    // The 100 ms timeout brings the loop back to the deadline even when the program prints
    // nothing; revents is then 0 and the read is skipped.
    while (std::chrono::steady_clock::now() < end && poll(&p, 1, 100) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) usleep(20000);
    // Zero means the program outlived the deadline. It is killed and then waited for, so no
    // process is left behind.
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still running: " << text;
    }
    // An abort ends the process by a signal, so WIFEXITED is false and the test stops here with
    // the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << text;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("DISPLAY is not set"), std::string::npos) << text;
    EXPECT_NE(text.find(kHint), std::string::npos) << text;
    EXPECT_EQ(text.find("plugin"), std::string::npos) << text;  // nothing of Qt's
}
