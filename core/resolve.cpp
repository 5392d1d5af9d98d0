#include "core/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Lookups given up on whose thread still waits in getaddrinfo; each holds a
// thread until its name server answers or the process ends.
constexpr int kMaxStuckLookups = 4;
std::atomic<int> g_stuckLookups{0};

// Shared by the caller and the lookup thread; whichever lets go last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    bool found = false;
    std::uint32_t address = 0;
};

// getaddrinfo for the first IPv4 address of name; frees its result.
bool FirstAddress(const char* name, int flags, std::uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const bool found = getaddrinfo(name, nullptr, &hints, &list) == 0 && list != nullptr;
    if (found) *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    if (list != nullptr) freeaddrinfo(list);
    return found;
}

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& name) {
    std::uint32_t address = 0;
    const bool found = FirstAddress(name.c_str(), 0, &address);
    std::lock_guard<std::mutex> g(lookup->mutex);
    lookup->done = true;
    lookup->found = found;
    lookup->address = address;
    if (lookup->abandoned) --g_stuckLookups;
    lookup->ended.notify_one();
}

}  // namespace

bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address) {
    if (name == nullptr || *name == '\0') return false;
    std::uint32_t found = 0;
    if (FirstAddress(name, AI_NUMERICHOST, &found)) {
        if (address != nullptr) *address = found;
        return true;
    }

    if (g_stuckLookups.load() >= kMaxStuckLookups) return false;
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, text = std::string(name)] { RunLookup(lookup, text); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                [&] { return lookup->done; })) {
        lookup->abandoned = true;
        ++g_stuckLookups;
        return false;
    }
    if (lookup->found && address != nullptr) *address = lookup->address;
    return lookup->found;
}
