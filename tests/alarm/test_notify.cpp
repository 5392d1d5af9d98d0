// The alarm sink: repeat suppression, the event list, ostiv.log and the channels.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "alarm/delivery.h"
#include "alarm_fixture.h"
#include "core/stop.h"

namespace {

TEST(NotifyKey, KeysOfEveryAlarmText) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"Device 10.0.0.1:80 is over-flowed to 12.00Mbps\nHosts", "Device 10.0.0.1:80 is "},
        {"Device 10.0.0.1:80 is over-rated to 5\nHosts", "Device 10.0.0.1:80 is "},
        {"Device 10.0.0.1:80 is over-linked to 5\nHosts", "Device 10.0.0.1:80 is "},
        {"Host 1.2.3.4 is over-flowed to 1.00Mbps", "Host 1.2.3.4 is "},
        {"Host 1.2.3.4 is over-rated to 9PPS", "Host 1.2.3.4 is "},
        {"Host 1.2.3.4 is over-linked to 9", "Host 1.2.3.4 is "},
        {"Host 1.2.3.4 is SYN over-rate attack to 70 pps", "Host 1.2.3.4 is SYN "},
        {"Devices Summary is over-flowed to 1.00Mbps\nDevice List :a", "Devices Summary is "},
        {"Devices Summary is over-linked to 3\nDevice List :a", "Devices Summary is "},
        {"Devices Summary is ACK over-rated to 3 \nDevice List :a", "Devices Summary is ACK "},
        {"Flow HostDivision ENABLED for group g1, host 1.2.3.4, over-flowed to 5.00Mbps, release time 60",
         "Flow HostDivision ENABLED for group g1, host 1.2.3.4, "},
        {"Flow HostDivision ENABLED for group mover, host 1.2.3.4, over-flowed to 5.00Mbps, release time 60",
         "Flow HostDivision ENABLED for group m"},
        {"Flow HostDivision ENABLED for host 1.2.3.4, over-flowed to 5.00Mbps, release time 60",
         "Flow HostDivision ENABLED for host 1.2.3.4, "},
        {"Flow Division ENABLED for host 1.2.3.4, over-flowed to 5.00Mbps, release time 60",
         "Flow Division ENABLED for host 1.2.3.4, "},
        {"Flow Division Enable for host 1.2.3.4, for GLOBAL SUMMARY overflowed",
         "Flow Division Enable for host 1.2.3.4, for GLOBAL SUMMARY "},
        {"Flow Division CANCELED for host 1.2.3.4", ""},
        {"Manually ENABLED Flow Division for host 1.2.3.4", ""},
        {"over the top", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NotifyKey(c.text), c.key) << c.text;
}

class Notify_ : public AlarmTest {};

// Records what channels 1 and 2 ask of the window, so a test can count flashes and compare ring
// paths without any real window or sound.
struct FakeWindow : IAlarmWindowServices {
    int flashes = 0;
    std::vector<std::string> rings;
    void ShowAndFlashMainWindow() override { ++flashes; }
    void PlayRingLooping(const char* path) override { rings.push_back(path); }
    void StopRing() override {}
};

// The interval runs from the last alarm that was let through, and its end counts as outside: 159 -
// 100 = 59 seconds is dropped, 160 - 100 = 60 passes. The alarm dropped at 159 must not restart
// the interval, or the one at 160 would be lost too.
TEST_F(Notify_, RepeatsWithinTheIntervalAreDropped) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 60; });
    const int64_t base = g_TestNow;
    g_TestNow = base + 100;
    Notify(0, "Host %s is over-flowed to %.2fMbps", "1.2.3.4", 5.0);
    g_TestNow = base + 159;
    Notify(0, "Host %s is over-linked to %d", "1.2.3.4", 7);  // same key: dropped
    Notify(0, "Host %s is over-flowed to %.2fMbps", "1.2.3.5", 5.0);  // other key
    g_TestNow = base + 160;
    Notify(0, "Host %s is over-rated to %dPPS", "1.2.3.4", 9);
    EXPECT_EQ(EventTexts(),
              (std::vector<std::string>{"Host 1.2.3.4 is over-flowed to 5.00Mbps",
                                        "Host 1.2.3.5 is over-flowed to 5.00Mbps",
                                        "Host 1.2.3.4 is over-rated to 9PPS"}));
    std::lock_guard<CLock> g(g_EventsLock);
    // The stored time moved on to the alarm just accepted, so the next interval for this host
    // counts from base + 160.
    EXPECT_EQ(g_NotifyLastTimes["Host 1.2.3.4 is "], base + 160);
}

// Repeats are timed on the monotonic clock; the event keeps the wall-clock time.
TEST_F(Notify_, RepeatsKeepTheirIntervalWhateverTheWallClockDoes) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 10; });
    // Each direction catches a different mistake. If repeats were timed on the wall clock, a step
    // back of an hour would silence the alarm for the rest of the run, and a step forward would
    // let an extra one through at t = 15.
    for (int64_t step : {int64_t{-3600}, int64_t{3600}}) {
        SCOPED_TRACE(step);
        {
            // The whole event list is compared with this run's times, so events of the previous
            // step have to go first. The braces release the lock before the loop starts raising
            // alarms.
            std::lock_guard<CLock> g(g_EventsLock);
            g_Events.clear();
            g_NotifyLastTimes.clear();
        }
        std::vector<int64_t> expectedTimes;
        for (int64_t t = 0; t < 60; ++t, ++g_TestNow) {
            if (t == 15) {
                // Both variables take the same step, so their difference still grows by one second
                // per pass while the wall-clock time jumps.
                g_TestNow += step;
                g_TestWallSteps += step;
            }
            Notify(0, "Host 1.2.3.4 is over-flowed to %.2fMbps", 5.0);
            // Expected at t = 0, 10, 20, 30, 40 and 50. From t = 20 on the times include the step,
            // since an event carries the wall-clock time: with -3600 the third one is 3580 seconds
            // before the first.
            if (t % 10 == 0) expectedTimes.push_back(g_TestNow);
        }
        std::vector<int64_t> times;
        std::lock_guard<CLock> g(g_EventsLock);
        for (const EventRecord& e : g_Events) times.push_back(e.time);
        EXPECT_EQ(times, expectedTimes);
    }
}

// These texts hold no "over", so all three have the same empty key. With an interval of 0 even
// equal keys raised in the same second are all recorded.
TEST_F(Notify_, IntervalZeroSuppressesNothing) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 0; });
    for (int i = 0; i < 3; ++i) Notify(0, "Flow Division CANCELED for host 1.2.3.%d", i);
    EXPECT_EQ(EventTexts().size(), 3u);
}

// Tries the values just beyond both ends of the range. The refusal has to come before any trace is
// left: no event, no log file, and no stored time that could suppress a later valid alarm with the
// same key.
TEST_F(Notify_, ChannelsOutsideZeroToFourRecordNothing) {
    Notify(-1, "Host 1.2.3.4 is over-flowed to 1.00Mbps");
    Notify(5, "Host 1.2.3.5 is over-flowed to 1.00Mbps");
    EXPECT_TRUE(EventTexts().empty());
    struct stat st;
    EXPECT_NE(stat("ostiv.log", &st), 0);
    std::lock_guard<CLock> g(g_EventsLock);
    EXPECT_TRUE(g_NotifyLastTimes.empty());
}

TEST_F(Notify_, LogEntryIsDateLineThenIndentedTextInCrLf) {
    // The log's date line is compared as literal text, so the time zone is pinned; tzset makes the
    // C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    g_TestNow = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
    Notify(0, "Device %s is over-flowed to %.2fMbps\n%s", "10.0.0.1:80", 110.0, "line2");
    // 400 seconds are 6 minutes 40, which takes 22:13:20 to 22:20:00. The two texts also have
    // different keys, so neither can suppress the other.
    g_TestNow += 400;
    Notify(0, "Host 1.2.3.4 is over-linked to 3");
    // Just the first line of a text is indented; later lines start at the margin. The "\n" inside
    // the text is written as "\r\n", like the line ends around it.
    EXPECT_EQ(ReadLog(),
              "Tue Nov 14 22:13:20 2023\r\n  Device 10.0.0.1:80 is over-flowed to 110.00Mbps\r\nline2\r\n"
              "Tue Nov 14 22:20:00 2023\r\n  Host 1.2.3.4 is over-linked to 3\r\n");
}

// A folder can't be opened for writing, so the log entry is bound to fail. The event and the
// window flash must come through regardless, because a full or broken disk is no reason to lose an
// alarm.
TEST_F(Notify_, UnwritableLogDoesNotStopTheAlarm) {
    ASSERT_EQ(mkdir("ostiv.log", 0755), 0);  // a folder in the log's place
    FakeWindow window;
    InstallAlarmWindowServices(&window);
    Notify(1, "Host 1.2.3.4 is over-flowed to 1.00Mbps");
    EXPECT_EQ(EventTexts().size(), 1u);
    EXPECT_EQ(window.flashes, 1);
}

// The text is cut from the end and still recorded: of 5000 characters the first 4095 remain.
TEST_F(Notify_, LongTextsAreCutTo4095) {
    std::string text(5000, 'x');
    Notify(0, "%s", text.c_str());
    ASSERT_EQ(EventTexts().size(), 1u);
    EXPECT_EQ(EventTexts()[0], text.substr(0, 4095));
}

TEST_F(Notify_, EventListKeepsTheNewest) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 0; });
    // Numbers run from 0 to MAX_EVENTS + 4, five more than fit, so alarms 0 to 4 fall off the
    // front and "alarm 5" becomes the oldest.
    for (size_t i = 0; i < MAX_EVENTS + 5; ++i) Notify(0, "alarm %zu", i);
    auto texts = EventTexts();
    ASSERT_EQ(texts.size(), MAX_EVENTS);
    EXPECT_EQ(texts.front(), "alarm 5");
    EXPECT_EQ(texts.back(), "alarm " + std::to_string(MAX_EVENTS + 4));
}


// Answers address checks with a value the test sets, and keeps the arguments of each mail. They
// are copied into strings, so the test can compare them after the call has returned and the
// caller's buffers are gone.
struct FakeMailer : IAlarmMailer {
    bool valid = true;
    std::vector<std::string> checked;
    struct Mail {
        std::string server, sender, receivers[4], user, password, subject, body;
        int count;
    };
    std::vector<Mail> sent;
    bool IsValidMailAddress(const char* address) override {
        checked.push_back(address);
        return valid;
    }
    // Reads four receiver rows whatever count says, so a caller has to pass an array of at least
    // four.
    bool SendMail(const char* server, const char* sender, const char (*receivers)[256], int count,
                  const char* user, const char* password, const char* subject,
                  const char* body) override {
        // Aggregate initialisation: the values must stay in the order in which Mail declares its
        // members, with count last.
        Mail m{server, sender, {receivers[0], receivers[1], receivers[2], receivers[3]},
               user, password, subject, body, count};
        sent.push_back(m);
        return true;
    }
};

TEST_F(Notify_, WindowChannelsGoThroughTheInstalledServices) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 0; });
    // Nothing installed yet: the alarm is only recorded.
    Notify(1, "Host 1.2.3.4 is over-flowed to 1.00Mbps");
    EXPECT_EQ(EventTexts().size(), 1u);

    FakeWindow window;
    InstallAlarmWindowServices(&window);
    Notify(1, "Host 1.2.3.4 is over-flowed to 1.00Mbps");
    EXPECT_EQ(window.flashes, 1);

    ChangeSettings([](Settings& s) { SetText(s.Ring_Path, "missing.wav"); });
    Notify(2, "Host 1.2.3.4 is over-flowed to 1.00Mbps");
    // No file of that name exists in the test's folder, so the ring isn't requested at all. Once
    // ring.wav has been created, the same alarm passes its path on.
    EXPECT_TRUE(window.rings.empty());
    { std::ofstream("ring.wav") << "RIFF"; }
    ChangeSettings([](Settings& s) { SetText(s.Ring_Path, "ring.wav"); });
    Notify(2, "Host 1.2.3.4 is over-flowed to 1.00Mbps");
    EXPECT_EQ(window.rings, std::vector<std::string>{"ring.wav"});
    // Still the one flash from channel 1: channel 2 rings without flashing the window.
    EXPECT_EQ(window.flashes, 1);
    // One alarm with no services installed, one flash and two rings. The one whose ring file was
    // missing is recorded as well.
    EXPECT_EQ(EventTexts().size(), 4u);
}

// The subject is the first line and the body is what follows the first "\n". In the subject a tab
// or "\r" becomes a space, which is why the first one ends in a space: it was the "\r" of "\r\n".
// The body of a text with several lines keeps its tabs and line ends.
TEST_F(Notify_, MailSplitsSubjectAndBody) {
    ChangeSettings([](Settings& s) {
        s.NotifyInterval = 0;
        SetText(s.Mail_Server, "localhost");
        SetText(s.Mail_Sender, "monitor@example.com");
        SetText(s.Mail_Receivers[0], "a@example.com");
        SetText(s.Mail_Receivers[3], "d@example.com");
        SetText(s.Mail_UserName, "user");
        SetText(s.Mail_Password, "pw");
    });
    FakeMailer mailer;
    InstallAlarmMailer(&mailer);
    Notify(3, "Device 1.2.3.4:80 is\tover-flowed to 5.00Mbps\r\nHosts List :\n  x\ty\n");
    Notify(3, "Host 1.2.3.4 is\tover-linked\rto 3");
    ASSERT_EQ(mailer.sent.size(), 2u);
    EXPECT_EQ(mailer.checked.at(0), "monitor@example.com");
    const auto& m = mailer.sent[0];
    EXPECT_EQ(m.server, "localhost");
    EXPECT_EQ(m.sender, "monitor@example.com");
    EXPECT_EQ(m.receivers[0], "a@example.com");
    EXPECT_EQ(m.receivers[1], "");
    EXPECT_EQ(m.receivers[3], "d@example.com");
    // All four receiver slots are handed over, empty ones included, so an address in slot 3 is
    // still reached when slots 1 and 2 are blank.
    EXPECT_EQ(m.count, 4);
    EXPECT_EQ(m.user, "user");
    EXPECT_EQ(m.password, "pw");
    EXPECT_EQ(m.subject, "Device 1.2.3.4:80 is over-flowed to 5.00Mbps ");
    EXPECT_EQ(m.body, "Hosts List :\n  x\ty\n");
    // One line: subject and body alike.
    EXPECT_EQ(mailer.sent[1].subject, "Host 1.2.3.4 is over-linked to 3");
    EXPECT_EQ(mailer.sent[1].body, "Host 1.2.3.4 is over-linked to 3");
}

TEST_F(Notify_, MailIsSkippedForABadSenderOrServer) {
    ChangeSettings([](Settings& s) {
        s.NotifyInterval = 0;
        SetText(s.Mail_Server, "localhost");
        SetText(s.Mail_Sender, "not an address");
    });
    FakeMailer mailer;
    mailer.valid = false;
    InstallAlarmMailer(&mailer);
    Notify(3, "Host 1.2.3.4 is over-linked to 3");
    // A refused sender ends the attempt after this single check, before anything is sent.
    EXPECT_EQ(mailer.checked.size(), 1u);
    mailer.valid = true;
    // The .invalid top-level domain is reserved and never resolves, so the sender now passes and
    // the server name is what stops the mail.
    ChangeSettings([](Settings& s) { SetText(s.Mail_Server, "no-such-host.invalid"); });
    Notify(3, "Host 1.2.3.4 is over-linked to 3");
    EXPECT_TRUE(mailer.sent.empty());
    EXPECT_EQ(EventTexts().size(), 2u);  // still recorded
}

// A mailer whose calls wait until the test opens its gate.
struct GatedMailer : IAlarmMailer {
    // Guards open and both vectors, which the sending threads and the test share.
    std::mutex lock;
    // Signals in both directions: a call has come in, for WaitCalls, and the gate has opened, for
    // the calls held in SendMail.
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> subjects;
    std::vector<std::thread::id> threads;
    bool IsValidMailAddress(const char*) override { return true; }
    bool SendMail(const char*, const char*, const char (*)[256], int, const char*, const char*,
                  const char* subject, const char*) override {
        std::unique_lock<std::mutex> g(lock);
        // The call is noted before it waits, so the test can see that it has begun while it is
        // still held.
        subjects.push_back(subject);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        // Waiting releases the lock, which lets Subjects, WaitCalls and Open work during a held
        // call. The gate stays open once opened, so later calls pass straight through.
        changed.wait(g, [this] { return open; });
        return true;
    }
    void Open() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        changed.notify_all();
    }
    // Counts calls that have begun, not calls that have returned. Gives up with false after five
    // seconds, so a missing call fails the test instead of hanging it.
    bool WaitCalls(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(5), [&] { return subjects.size() >= n; });
    }
    std::vector<std::string> Subjects() {
        std::lock_guard<std::mutex> g(lock);
        return subjects;
    }
};

class Delivery_ : public AlarmTest {
protected:
    void SetUp() override {
        AlarmTest::SetUp();
        ClearProgramStop();
        ChangeSettings([](Settings& s) {
            s.NotifyInterval = 0;
            SetText(s.Mail_Server, "127.0.0.1");
            SetText(s.Mail_Sender, "monitor@example.com");
        });
        InstallAlarmMailer(&mailer);
    }
    // The order matters. The stop comes first so that queued mails aren't started when the gate
    // opens; the gate then has to open so that a held call can return; and the wait makes sure the
    // delivery thread is done with the mailer before the fixture destroys it. The stop flag is
    // cleared last, for the tests that follow.
    void TearDown() override {
        RequestProgramStop();
        StopAlarmDelivery();
        mailer.Open();
        EXPECT_TRUE(WaitAlarmDeliveryEnded(5000));
        ClearProgramStop();
        AlarmTest::TearDown();
    }
    static size_t LogCount(const std::string& what) {
        const std::string log = ReadLog();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    GatedMailer mailer;
};

// The raising thread only records; the calls are made one after another on one
// other thread, in the order raised.
TEST_F(Delivery_, CallsOfTheStartingThreadAreMadeInOrderOnOneOtherThread) {
    ASSERT_TRUE(StartAlarmDelivery());
    for (int i = 0; i < 3; ++i) Notify(3, "Host 1.2.3.%d is over-linked to 3", i);
    EXPECT_EQ(EventTexts().size(), 3u);  // all recorded while the first mail still waits
    ASSERT_TRUE(mailer.WaitCalls(1));
    // Three alarms were raised, yet one call has begun: the next isn't started until the held one
    // returns.
    EXPECT_EQ(mailer.Subjects().size(), 1u);
    mailer.Open();
    ASSERT_TRUE(mailer.WaitCalls(3));
    EXPECT_EQ(mailer.Subjects(), (std::vector<std::string>{"Host 1.2.3.0 is over-linked to 3",
                                                           "Host 1.2.3.1 is over-linked to 3",
                                                           "Host 1.2.3.2 is over-linked to 3"}));
    std::lock_guard<std::mutex> g(mailer.lock);
    EXPECT_NE(mailer.threads[0], std::this_thread::get_id());
    EXPECT_EQ(mailer.threads[0], mailer.threads[2]);
}

// Another thread (a poll thread) makes its own call.
TEST_F(Delivery_, OtherThreadsMakeTheirOwnCalls) {
    ASSERT_TRUE(StartAlarmDelivery());
    // Opened beforehand because the mail is sent inside Notify on the poll thread, which would
    // otherwise block there and never reach the join.
    mailer.Open();
    std::thread::id poll;
    std::thread t([&] {
        poll = std::this_thread::get_id();
        Notify(3, "Device 10.0.0.1:80 is over-linked to 3\nHosts");
        EXPECT_EQ(mailer.Subjects().size(), 1u);  // made before Notify returned
    });
    t.join();
    std::lock_guard<std::mutex> g(mailer.lock);
    ASSERT_EQ(mailer.threads.size(), 1u);
    EXPECT_EQ(mailer.threads[0], poll);
}

TEST_F(Delivery_, AFullQueueDropsAndCountsInTheLog) {
    ASSERT_TRUE(StartAlarmDelivery());
    Notify(3, "Host 1.2.3.4 is over-linked to 1");
    ASSERT_TRUE(mailer.WaitCalls(1));  // the thread holds it; the queue is empty again
    const size_t over = 3;
    // With the queue empty, the first kAlarmDeliveryQueueLimit alarms fill it and the last three
    // find it full. Those three are the newest, so a full queue turns away new calls and keeps the
    // old ones.
    for (size_t i = 0; i < kAlarmDeliveryQueueLimit + over; ++i) Notify(3, "Host 1.2.4.%zu is over-linked to 1", i);
    EXPECT_EQ(EventTexts().size(), kAlarmDeliveryQueueLimit + over + 1);
    EXPECT_EQ(LogCount("Alarm mail dropped, delivery queue full ("), over);
    // The last drop line carries the running total, 3, and names the last alarm raised, whose
    // index is the limit plus 2.
    EXPECT_EQ(LogCount("(3 dropped in all): Host 1.2.4." + std::to_string(kAlarmDeliveryQueueLimit + 2) +
                       " is over-linked to 1\r\n"),
              1u);
    mailer.Open();
    // The held call plus a full queue: whatever was accepted is still delivered.
    ASSERT_TRUE(mailer.WaitCalls(kAlarmDeliveryQueueLimit + 1));
}

// Once the program is stopping, alarms are still recorded but start no call;
// the call under way ends as it would, the queued ones are named in the log.
TEST_F(Delivery_, AStopStartsNoNewCallAndNamesTheCallsNotMade) {
    ChangeSettings([](Settings& s) { SetText(s.SMS_Gateway, "127.0.0.1:9"); });
    ASSERT_TRUE(StartAlarmDelivery());
    for (int i = 0; i < 3; ++i) Notify(3, "Host 1.2.3.%d is over-linked to 3", i);
    ASSERT_TRUE(mailer.WaitCalls(1));
    RequestProgramStop();
    Notify(3, "Host 1.2.3.9 is over-linked to 3");
    // A thread that makes its own calls has to notice the stop too. Its SMS isn't tried but
    // logged, by the first line of the alarm's text.
    std::thread poll([] { Notify(4, "Device 10.0.0.1:80 is over-linked to 3\nHosts"); });
    poll.join();
    EXPECT_EQ(EventTexts().size(), 5u);
    StopAlarmDelivery();
    EXPECT_FALSE(WaitAlarmDeliveryEnded(200));  // the call under way keeps going
    mailer.Open();
    EXPECT_TRUE(WaitAlarmDeliveryEnded(5000));
    EXPECT_EQ(mailer.Subjects().size(), 1u);
    // The first two were queued when the stop came and the third was raised after it. Each must be
    // named exactly once, with the same wording.
    for (const char* host : {"1.2.3.1", "1.2.3.2", "1.2.3.9"})
        EXPECT_EQ(LogCount(std::string("Alarm mail not sent, the program is stopping: Host ") + host +
                           " is over-linked to 3\r\n"),
                  1u)
            << host;
    EXPECT_EQ(LogCount("Alarm SMS not sent, the program is stopping: Device 10.0.0.1:80 is over-linked to 3\r\n"),
              1u);
}

// The stop flag belongs to the thread that sets it and stands for one device, not the program,
// hence the different wording in the log. The first mail goes out while the flag is 0; after it
// turns 1 the alarm is still recorded, but its mail is only logged as not sent.
TEST_F(Delivery_, APollThreadOfAStoppingDeviceStartsNoCall) {
    mailer.Open();
    // Declared before the thread that is given its address and joined below, so the flag outlives
    // its use there.
    std::atomic<int32_t> stop{0};
    std::thread poll([&] {
        SetThreadStopFlag(&stop);
        Notify(3, "Device 10.0.0.1:80 is over-flowed to 5.00Mbps\nHosts");
        stop = 1;
        Notify(3, "Device 10.0.0.1:80 is over-rated to 5\nHosts");
    });
    poll.join();
    EXPECT_EQ(mailer.Subjects(), std::vector<std::string>{"Device 10.0.0.1:80 is over-flowed to 5.00Mbps"});
    EXPECT_EQ(EventTexts().size(), 2u);
    EXPECT_EQ(LogCount("Alarm mail not sent, the device is stopping: Device 10.0.0.1:80 is over-rated to 5\r\n"), 1u);
}

TEST_F(Notify_, ConcurrentAlarmsKeepLogEntriesWhole) {
    ChangeSettings([](Settings& s) { s.NotifyInterval = 0; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Notify(0, "thread %d alarm %d\nsecond line %d", t, i, i);
        });
    for (auto& th : threads) th.join();
    std::string log = ReadLog();
    std::istringstream in(log);
    std::string date, first, second;
    int entries = 0;
    // An entry is exactly three lines: date, first and second. If two threads' entries mixed, a
    // line would turn up in the wrong place and its pattern would fail to match.
    while (std::getline(in, date)) {
        ASSERT_TRUE(std::getline(in, first));
        ASSERT_TRUE(std::getline(in, second));
        int t, i, j;
        ASSERT_EQ(sscanf(first.c_str(), "  thread %d alarm %d", &t, &i), 2) << first;
        ASSERT_EQ(sscanf(second.c_str(), "second line %d", &j), 1) << second;
        // Both lines carry the alarm's number, which ties the second line to its first.
        EXPECT_EQ(i, j);
        ++entries;
    }
    // 4 threads with 200 alarms each: besides staying whole, no entry may be lost.
    EXPECT_EQ(entries, 800);
}

}  // namespace
