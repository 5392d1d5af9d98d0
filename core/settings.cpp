#include "core/settings.h"

#include <mutex>

namespace {
// The mutex guards only the exchange of the pointer, never a reader's use of it.
std::mutex& SnapshotMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const Settings>& Snapshot() {
    static std::shared_ptr<const Settings> current = std::make_shared<const Settings>();
    return current;
}
}  // namespace

std::shared_ptr<const Settings> CurrentSettings() {
    std::lock_guard<std::mutex> guard(SnapshotMutex());
    return Snapshot();
}

void PublishSettings(const Settings& settings) {
    auto next = std::make_shared<const Settings>(settings);
    std::lock_guard<std::mutex> guard(SnapshotMutex());
    Snapshot().swap(next);
    // The old snapshot is released outside the lock when `next` goes out of scope.
}
