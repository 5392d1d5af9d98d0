#include "core/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Every lookup thread of a kind, running or given up on, holds one slot of
// that kind's pool; a thread given up on keeps its slot until its name server
// answers.
constexpr int kLookupSlots = 4;
constexpr int kKinds = 2;

struct Pool {
    std::mutex mutex;
    std::condition_variable changed;  // a slot freed or a lookup given up on
    int running = 0;                  // lookup threads alive
    int abandoned = 0;                // of those, the ones no caller waits for
};

// Never destroyed: a lookup thread may end after main has returned.
Pool& ThePool(LookupKind kind) {
    static Pool* pools = new Pool[kKinds];
    return pools[static_cast<int>(kind) % kKinds];
}

// Shared by the caller and the lookup thread; whichever lets go last frees it.
// Guarded by the pool's mutex.
struct Lookup {
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    int error = 0;  // getaddrinfo's
    std::uint32_t address = 0;
};

// getaddrinfo for the first IPv4 address of name; frees its result. 0 when
// found, else getaddrinfo's error.
int FirstAddress(const char* name, int flags, std::uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    int error = getaddrinfo(name, nullptr, &hints, &list);
    if (error == 0 && list == nullptr) error = EAI_NONAME;
    if (error == 0) *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    if (list != nullptr) freeaddrinfo(list);
    return error;
}

void RunLookup(Pool& pool, const std::shared_ptr<Lookup>& lookup, const std::string& name) {
    std::uint32_t address = 0;
    const int error = FirstAddress(name.c_str(), 0, &address);
    std::lock_guard<std::mutex> g(pool.mutex);
    lookup->done = true;
    lookup->error = error;
    lookup->address = address;
    --pool.running;
    if (lookup->abandoned) --pool.abandoned;
    lookup->ended.notify_one();
    pool.changed.notify_all();
}

}  // namespace

LookupResult LookupIPv4(const char* name, int timeoutMs, std::uint32_t* address, const std::atomic<bool>* cancel,
                        LookupKind kind) {
    if (name == nullptr || *name == '\0') return LookupResult::NotFound;
    std::uint32_t found = 0;
    if (FirstAddress(name, AI_NUMERICHOST, &found) == 0) {
        if (address != nullptr) *address = found;
        return LookupResult::Found;
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    // Waits on `ended` until `ready`, the deadline or the cancel; a cancel
    // comes without a notification, so it is looked at every 50 ms.
    auto waitFor = [&](std::condition_variable& ended, std::unique_lock<std::mutex>& lock, auto ready) {
        for (;;) {
            if (ready()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (cancel != nullptr && cancel->load())) return false;
            ended.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        }
    };

    auto givenUp = [&] {
        return cancel != nullptr && cancel->load() ? LookupResult::Cancelled : LookupResult::TimedOut;
    };
    Pool& pool = ThePool(kind);
    std::unique_lock<std::mutex> lock(pool.mutex);
    // A lookup still in hand with its caller may end soon: wait for its slot.
    // Slots all held by lookups given up on mean a name server that holds
    // them; no point waiting for that.
    if (!waitFor(pool.changed, lock, [&] {
            return pool.running < kLookupSlots || pool.abandoned >= kLookupSlots;
        }))
        return givenUp();
    if (pool.running >= kLookupSlots) return LookupResult::NoPlace;

    auto lookup = std::make_shared<Lookup>();
    ++pool.running;
    try {
        std::thread([&pool, lookup, text = std::string(name)] { RunLookup(pool, lookup, text); }).detach();
    } catch (const std::system_error&) {
        --pool.running;
        pool.changed.notify_all();
        return LookupResult::NoThread;
    }
    if (!waitFor(lookup->ended, lock, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        ++pool.abandoned;
        pool.changed.notify_all();
        return givenUp();
    }
    if (lookup->error != 0) return lookup->error == EAI_AGAIN ? LookupResult::TimedOut : LookupResult::NotFound;
    if (address != nullptr) *address = lookup->address;
    return LookupResult::Found;
}

bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address, const std::atomic<bool>* cancel,
                 LookupKind kind) {
    return LookupIPv4(name, timeoutMs, address, cancel, kind) == LookupResult::Found;
}

const char* LookupFailureText(LookupResult result) {
    switch (result) {
    case LookupResult::Found:
        return "found";
    case LookupResult::NotFound:
        return "the name was not found";
    case LookupResult::TimedOut:
        return "the name server did not answer";
    case LookupResult::NoPlace:
        return "no lookup place free, the name server holds every lookup";
    case LookupResult::NoThread:
        return "no thread for the name lookup";
    case LookupResult::Cancelled:
        return "cancelled";
    }
    return "the name lookup failed";
}
