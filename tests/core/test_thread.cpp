/*
 * Checks a base thread that runs once and a worker that runs queued jobs in order. The job
 * functions append to one mutex-guarded log, which the tests poll with a time limit and then
 * compare as a whole, so order, repeats and lost jobs all show. Elapsed-time bounds tell a stop
 * that returns at once from one that waits for a running job.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_logMutex;
std::vector<uint32_t> g_log;
std::atomic<int> g_again{0};

// Packs the arguments into one decimal number, so 1, 2, 3, 4 logs 1234. This is unambiguous only
// while b, c and d are single digits.
int32_t Record(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(a * 1000 + b * 100 + c * 10 + d);
    return 0;
}

int32_t RecordNegative(uint32_t a, uint32_t, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(a);
    return -5;
}

// Runs twice: asks to run again the first time.
int32_t Twice(uint32_t a, uint32_t, uint32_t, uint32_t) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.push_back(a);
    }
    // fetch_add returns the old value: 0 on the first run asks for a repeat, 1 on the second ends
    // it.
    return g_again.fetch_add(1) == 0 ? 1 : 0;
}

int32_t Sleep5s(uint32_t, uint32_t, uint32_t, uint32_t) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
}

std::vector<uint32_t> Log() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

// Polls for about 3 seconds at most. More than n entries also pass, so callers compare the whole
// log afterwards.
bool WaitForLog(size_t n) {
    for (int i = 0; i < 300 && Log().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Log().size() >= n;
}

// Tests that queue logging jobs need this fixture, as the log and the repeat counter outlive a
// single test.
class TaskThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
        g_again = 0;
    }
};

TEST(MultiThreadTest, BaseRunEndsWithOneAndResets) {
    CMultiThread t;
    ThreadHandle h = t.Start(nullptr, 0, 0);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Wait(2000));
    EXPECT_EQ(h->ExitCode(), 1u);
    // The handle can report the end slightly before the object resets its own state, hence the
    // short poll.
    for (int i = 0; i < 100 && t.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.GetThreadId(), 0u);
    // It can be started again.
    ThreadHandle h2 = t.Start(nullptr, 0, 0);
    ASSERT_TRUE(h2);
    EXPECT_TRUE(h2->Wait(2000));
}

TEST_F(TaskThreadTest, JobsQueuedBeforeStartRunInOrder) {
    CTaskThread worker;
    worker.AddTask(Record, 1, 2, 3, 4);
    worker.AddTask(Record, 5, 6, 7, 8);
    worker.AddTask(RecordNegative, 9, 0, 0, 0);
    EXPECT_EQ(worker.GetPendingCount(), 3);
    worker.StartThread();
    ASSERT_TRUE(WaitForLog(3));
    // Gives an unwanted repeat, such as of the job that returned -5, time to reach the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Log(), (std::vector<uint32_t>{1234, 5678, 9}));
    EXPECT_EQ(worker.GetPendingCount(), 0);
    worker.Stop();
}

TEST_F(TaskThreadTest, JobReturningMoreThanZeroRunsAgainBehindEarlierJobs) {
    CTaskThread worker;
    worker.AddTask(Twice, 1, 0, 0, 0);
    worker.AddTask(Record, 2, 0, 0, 0);
    worker.StartThread();
    ASSERT_TRUE(WaitForLog(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first job goes back to the end of the queue, so the 2000 already waiting is logged
    // before its second 1.
    EXPECT_EQ(Log(), (std::vector<uint32_t>{1, 2000, 1}));
    worker.Stop();
}

TEST_F(TaskThreadTest, StopIdleWorkerIsFastAndEmptiesQueue) {
    CTaskThread worker;
    worker.StartThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto t0 = Clock::now();
    worker.Stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.GetPendingCount(), 0);
    // A second stop, and a stop of a never-started worker, return at once.
    t0 = Clock::now();
    worker.Stop();
    CTaskThread never;
    never.Stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(TaskThreadTest, StopDuringLongJobAbandonsItAndDiscardsQueue) {
    CTaskThread worker;
    worker.AddTask(Sleep5s, 0, 0, 0, 0);
    worker.AddTask(Record, 1, 0, 0, 0);
    worker.AddTask(Record, 2, 0, 0, 0);
    worker.StartThread();
    // The count drops from 3 to 2 once the worker takes the long job. Stopping earlier could find
    // it still queued and not test the wait.
    for (int i = 0; i < 100 && worker.GetPendingCount() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    worker.Stop();
    auto took = Clock::now() - t0;
    // The bounds show that Stop waits about one second for a running job and then gives up, well
    // before its 5 seconds are over.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(worker.GetPendingCount(), 0);
    // After a restart, new jobs run; the discarded ones never do.
    worker.AddTask(Record, 3, 0, 0, 0);
    worker.StartThread();
    ASSERT_TRUE(WaitForLog(1));
    // An entry of 1000 or 2000 here would mean that a discarded job had survived the stop.
    EXPECT_EQ(Log(), (std::vector<uint32_t>{3000}));
    worker.Stop();
}

TEST_F(TaskThreadTest, AddAfterStopNeverRuns) {
    CTaskThread worker;
    worker.StartThread();
    worker.Stop();
    // Adding a job does not start a thread; after Stop only StartThread does.
    worker.AddTask(Record, 1, 0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Log().empty());
}

}  // namespace
