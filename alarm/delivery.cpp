/*
 * Routes alarm calls by thread: MakeAlarmCall queues a call when it runs on the thread that ran
 * StartAlarmDelivery, and otherwise runs it in place. One detached thread, Deliver, takes calls
 * off the queue in order and runs them with the mutex released. Both sides share a Delivery
 * through shared_ptr. StopAlarmDelivery moves it from g_Current to g_Stopped, where
 * WaitAlarmDeliveryEnded finds it, so the stop has to come before the wait.
 */
#include "alarm/delivery.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "alarm/notify.h"
#include "core/stop.h"

namespace {

struct Call {
    const char* kind;
    std::string line;
    std::function<std::string()> run;
};

// Shared with the thread, so a thread left behind at exit touches nothing freed.
struct Delivery {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Call> queue;
    bool stop = false;
    bool ended = false;
    uint64_t dropped = 0;
};

std::mutex g_Mutex;  // guards the two below
std::shared_ptr<Delivery> g_Current;
std::shared_ptr<Delivery> g_Stopped;
// The default id equals no running thread, so nothing is queued until StartAlarmDelivery sets it.
std::atomic<std::thread::id> g_Owner{};

std::string FirstLine(const char* text) { return std::string(text, strcspn(text, "\r\n")); }

void LogNotMade(const char* kind, const std::string& line, const std::string& why) {
    AppendLogLine(("Alarm " + std::string(kind) + " not sent, " + why + ": " + line).c_str());
}

// Makes the call; one that did not deliver leaves its line.
void Run(const char* kind, const std::string& line, const std::function<std::string()>& call) {
    const std::string failure = call();
    if (!failure.empty()) LogNotMade(kind, line, "the call failed (" + failure + ")");
}

void* Deliver(void* arg) {
    // Takes over the reference StartAlarmDelivery allocated, so the queue lives until this thread
    // returns even if both globals let go of it.
    std::shared_ptr<Delivery> d(std::move(*static_cast<std::shared_ptr<Delivery>*>(arg)));
    delete static_cast<std::shared_ptr<Delivery>*>(arg);
    std::unique_lock<std::mutex> g(d->mutex);
    for (;;) {
        d->changed.wait(g, [&] { return d->stop || !d->queue.empty(); });
        // Waking with nothing queued can only mean stop, so this is the one way out of the loop.
        if (d->queue.empty()) break;
        Call call = std::move(d->queue.front());
        d->queue.pop_front();
        // A call may take long; with the mutex released, the window can go on queueing meanwhile.
        g.unlock();
        if (ProgramStopRequested()) LogNotMade(call.kind, call.line, "the program is stopping");
        else Run(call.kind, call.line, call.run);
        call.run = nullptr;  // its settings go before the lock is taken again
        g.lock();
    }
    d->ended = true;
    d->changed.notify_all();
    return nullptr;
}

std::shared_ptr<Delivery> Current() {
    std::lock_guard<std::mutex> g(g_Mutex);
    return g_Current;
}

}  // namespace

bool StartAlarmDelivery() {
    auto d = std::make_shared<Delivery>();
    auto* arg = new std::shared_ptr<Delivery>(d);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &Deliver, arg) != 0) {
        delete arg;
        AppendLogLine("Alarm delivery thread not started: mail and SMS calls are made by the window");
        return false;
    }
    pthread_detach(thread);
    {
        std::lock_guard<std::mutex> g(g_Mutex);
        g_Current = d;
    }
    g_Owner = std::this_thread::get_id();
    return true;
}

void StopAlarmDelivery() {
    std::shared_ptr<Delivery> d;
    {
        std::lock_guard<std::mutex> g(g_Mutex);
        d.swap(g_Current);
        g_Stopped = d;
    }
    g_Owner = std::thread::id();
    if (!d) return;
    std::deque<Call> left;
    {
        std::lock_guard<std::mutex> g(d->mutex);
        d->stop = true;
        // Emptied under the lock, so a waiting call is either taken by the thread or logged below,
        // not both.
        left.swap(d->queue);
    }
    d->changed.notify_all();
    for (const Call& call : left) LogNotMade(call.kind, call.line, "the program is stopping");
}

bool WaitAlarmDeliveryEnded(uint32_t waitMs) {
    std::shared_ptr<Delivery> d;
    {
        std::lock_guard<std::mutex> g(g_Mutex);
        d = g_Stopped;
    }
    if (!d) return true;
    std::unique_lock<std::mutex> g(d->mutex);
    // The predicate is tested first, so a thread that ended before this wait gives true at once.
    return d->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return d->ended; });
}

void MakeAlarmCall(const char* kind, const char* text, std::function<std::string()> call) {
    if (ProgramStopRequested()) return LogNotMade(kind, FirstLine(text), "the program is stopping");
    if (ThreadStopRequested()) return LogNotMade(kind, FirstLine(text), "the device is stopping");
    if (g_Owner.load() == std::this_thread::get_id()) {
        if (std::shared_ptr<Delivery> d = Current()) {
            std::unique_lock<std::mutex> g(d->mutex);
            // The call under way has already left the queue: with 256 others waiting, the next one
            // is dropped.
            if (d->queue.size() >= kAlarmDeliveryQueueLimit) {
                const uint64_t dropped = ++d->dropped;
                g.unlock();
                AppendLogLine(("Alarm " + std::string(kind) + " dropped, delivery queue full (" +
                               std::to_string(dropped) + " dropped in all): " + FirstLine(text))
                                  .c_str());
                return;
            }
            d->queue.push_back(Call{kind, FirstLine(text), std::move(call)});
            d->changed.notify_one();
            return;
        }
    }
    // Reached on other threads, and on the window's thread when no delivery thread was started;
    // the caller then waits for the whole call.
    Run(kind, FirstLine(text), call);
}
