/*
 * Reads and writes two settings files, one record per line of key=value pairs, and turns the host
 * texts of the groups into a lookup from address to group. Loading splits each line with
 * ForEachPair and fills g_HostConfigs or g_HostGroups; saving builds the whole text in memory and
 * hands it to WriteSettingsFile. RebuildGroupAddressMap flattens the groups into g_AddressGroups,
 * which GroupIdOfAddress searches. A change to g_HostGroups therefore reaches lookups only after a
 * rebuild. g_AddressGroupsLock covers the interval list alone, not the two record maps.
 */
#include "core/hosts_groups.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/config.h"
#include "core/number.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/text.h"

// Sorted by first address, without overlaps, and in host byte order. The binary search in
// GroupIdOfAddress depends on all three. Read or replace it only while holding
// g_AddressGroupsLock.
std::vector<AddressInterval> g_AddressGroups;
CLock g_AddressGroupsLock;

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int RateIndex(std::string_view name) {
    for (int i = 0; i < RATE_COUNT; ++i)
        if (EqualsNoCase(name, RateNames[i])) return i;
    return -1;
}

// A value as a fixed field takes it: at most 255 bytes, without trailing blanks.
std::string Cut255(std::string value) {
    if (value.size() > 255) {
        // The cut can expose a blank that was inside the value, so trailing blanks are trimmed
        // again afterwards.
        value.resize(255);
        while (!value.empty() && IsBlank(value.back())) value.pop_back();
    }
    return value;
}

// Splits a "key=value;key=value;" line and hands each pair to `pair` with the
// value whole (trimmed); pieces without "=" or with nothing around it are skipped.
template <class Pair>
void ForEachPair(const std::string& line, Pair pair) {
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(';', start);
        // The last piece needs no closing ";". Setting end to the line's size makes start one
        // larger than it, which ends the loop.
        if (end == std::string::npos) end = line.size();
        std::string piece = line.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // Each field could take up the whole piece, so both buffers have its size plus a
        // terminator and no value is cut short here.
        std::vector<char> key(piece.size() + 1), value(piece.size() + 1);
        char* fields[2] = {key.data(), value.data()};
        if (ScanPattern(piece.c_str(), "%=%", 2, static_cast<int>(piece.size()), fields) != 2) continue;
        pair(std::string(key.data()), std::string(value.data()));
    }
}

uint32_t HostOrderAddress(const char* text, bool* valid) {
    in_addr_t a = inet_addr(text);
    *valid = a != INADDR_NONE;
    return ntohl(a);
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += '=';
    out.append(value);
    out += ';';
}

const uint32_t kDefaultNetmask = htonl(0xFFFFFF00u);

// A decimal threshold is written only when its two-decimal text is above 0:
// one written as 0.00 would read back as not set, and the file would change.
bool WrittenAboveZero(float value) { return value > 0 && DecimalText(value) != "0.00"; }

}  // namespace

// ---------------------------------------------------------------------------
// hosts.ini

void LoadHosts(const char* name) {
    // Cleared before the file is opened: a missing file leaves no hosts rather than the previous
    // ones.
    g_HostConfigs.clear();
    FILE* file = std::fopen(SettingsFilePath(name).c_str(), "rb");
    if (!file) return;
    std::string line;
    while (ReadConfigLine(line, file)) {
        HostConfig cfg;
        cfg.netmask = kDefaultNetmask;
        ForEachPair(line, [&cfg](const std::string& key, std::string value) {
            value = Cut255(std::move(value));
            const char* v = value.c_str();
            static constexpr std::string_view kAttack = "attack_notify_";
            // The prefix must match in exact case, while the rate name after it may be in either
            // case. An unknown rate name is ignored.
            if (key.compare(0, kAttack.size(), kAttack) == 0) {
                int rate = RateIndex(std::string_view(key).substr(kAttack.size()));
                if (rate >= 0) cfg.attack_notify[rate] = ReadLeadingInt(v);
            } else if (EqualsNoCase(key, "address")) {
                cfg.address = ParseIPv4(v);
            } else if (EqualsNoCase(key, "netmask")) {
                cfg.netmask = ParseIPv4(v);
                if (cfg.netmask == 0) cfg.netmask = kDefaultNetmask;
            } else if (EqualsNoCase(key, "nexthop")) {
                cfg.nexthop = ParseIPv4(v);
            } else if (EqualsNoCase(key, "flow_notify")) {
                cfg.flow_notify = ReadLeadingFixedFloat(v);
            } else if (EqualsNoCase(key, "pps_notify")) {
                cfg.pps_notify = ReadLeadingInt(v);
            } else if (EqualsNoCase(key, "link_notify")) {
                cfg.link_notify = ReadLeadingInt(v);
            } else if (EqualsNoCase(key, "flow_division")) {
                cfg.flow_division = ReadLeadingFixedFloat(v);
            } else if (EqualsNoCase(key, "release_time")) {
                cfg.release_time = ReadLeadingInt(v);
            }
        });
        // The address is the map key, so a record with 0 or all ones is dropped. When two lines
        // share an address, the later one replaces the earlier as a whole.
        if (cfg.address == 0 || cfg.address == 0xFFFFFFFFu) continue;
        g_HostConfigs[cfg.address] = cfg;
    }
    std::fclose(file);
}

bool SaveHosts(const char* name, std::string* error) {
    std::string out;
    for (const auto& [address, cfg] : g_HostConfigs) {
        AppendPair(out, "address", IpToText(cfg.address));
        if (cfg.netmask != 0) AppendPair(out, "netmask", IpToText(cfg.netmask));
        if (cfg.nexthop != 0) AppendPair(out, "nexthop", IpToText(cfg.nexthop));
        if (WrittenAboveZero(cfg.flow_notify)) AppendPair(out, "flow_notify", DecimalText(cfg.flow_notify));
        if (cfg.pps_notify > 0) AppendPair(out, "pps_notify", std::to_string(cfg.pps_notify));
        if (cfg.link_notify > 0) AppendPair(out, "link_notify", std::to_string(cfg.link_notify));
        if (WrittenAboveZero(cfg.flow_division)) AppendPair(out, "flow_division", DecimalText(cfg.flow_division));
        if (cfg.release_time > 0) AppendPair(out, "release_time", std::to_string(cfg.release_time));
        // Tested against 0 rather than for being positive, so negative attack values are written
        // too, unlike the thresholds above.
        for (int i = 0; i < RATE_COUNT; ++i)
            if (cfg.attack_notify[i] != 0)
                AppendPair(out, std::string("attack_notify_") + RateNames[i], std::to_string(cfg.attack_notify[i]));
        out += "\r\n";
    }
    return WriteSettingsFile(name, out, 0644, error);
}

// ---------------------------------------------------------------------------
// groups.ini

void LoadGroups(const char* name) {
    g_HostGroups.clear();
    g_NextGroupId = 0;
    FILE* file = std::fopen(SettingsFilePath(name).c_str(), "rb");
    if (!file) return;
    std::string line;
    while (ReadConfigLine(line, file)) {
        HostGroup group;
        bool hasId = false;
        int32_t id = 0;
        ForEachPair(line, [&](const std::string& key, std::string value) {
            if (EqualsNoCase(key, "hosts")) {
                // Read whole: SaveGroups writes the host text whatever its length.
                group.hosts = CString(UnescapeCrLf(value));
                return;
            }
            value = Cut255(std::move(value));
            const char* v = value.c_str();
            if (EqualsNoCase(key, "group_id")) {
                id = ReadLeadingInt(v);
                // Numbers that a signed group id cannot hold, and the -1 of
                // "no group", count as missing.
                hasId = id >= 0 && id <= 2147483646;
            } else if (EqualsNoCase(key, "group_name")) {
                SetText(group.group_name, value);
            } else if (EqualsNoCase(key, "trigger")) {
                group.trigger = ReadLeadingFixedFloat(v);
            } else if (EqualsNoCase(key, "threshold")) {
                group.threshold = ReadLeadingFixedFloat(v);
            } else if (EqualsNoCase(key, "max_hosts")) {
                group.max_hosts = ReadLeadingInt(v);
            } else if (EqualsNoCase(key, "release_time")) {
                group.release_time = ReadLeadingInt(v);
            }
        });
        // The counter only moves up, so a missing, lower or repeated id gets the next free number.
        // Ids 5, 3, 9 in the file become 5, 6, 9: after 5 the counter is 6, which 3 does not
        // exceed, and 9 raises it again. This runs before the name check, so a nameless line can
        // still raise the counter.
        if (hasId && static_cast<uint32_t>(id) > g_NextGroupId) g_NextGroupId = static_cast<uint32_t>(id);
        if (group.group_name[0] == '\0') continue;
        group.group_id = static_cast<int32_t>(g_NextGroupId);
        g_HostGroups[g_NextGroupId] = group;
        ++g_NextGroupId;
    }
    std::fclose(file);
    // Lookups use the interval list, so it is rebuilt once all groups have their final ids.
    RebuildGroupAddressMap();
}

bool SaveGroups(const char* name, std::string* error) {
    std::string out;
    for (const auto& [number, group] : g_HostGroups) {
        AppendPair(out, "group_id", std::to_string(group.group_id));
        AppendPair(out, "group_name", group.group_name);
        AppendPair(out, "trigger", DecimalText(group.trigger));
        AppendPair(out, "threshold", DecimalText(group.threshold));
        AppendPair(out, "max_hosts", std::to_string(group.max_hosts));
        AppendPair(out, "release_time", std::to_string(group.release_time));
        // Escaping keeps a host text of several lines on one line of the file; LoadGroups reverses
        // it.
        if (!group.hosts.IsEmpty()) AppendPair(out, "hosts", EscapeCrLf(group.hosts.str()));
        out += "\r\n";
    }
    return WriteSettingsFile(name, out, 0644, error);
}

// ---------------------------------------------------------------------------
// Host texts and the address-to-group map

uint32_t PrefixToMask(int32_t prefix) {
    if (prefix < 1 || prefix > 31) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

// Both ends come back in host byte order and are written even on failure, so use them only after
// true. Their order is not checked here; the caller does that.
bool ParseAddressRange(const char* text, uint32_t* first, uint32_t* last) {
    char fields[2][256];
    if (ScanPattern(text, "%-%", fields) != 2) return false;
    bool validFirst = false, validLast = false;
    *first = HostOrderAddress(fields[0], &validFirst);
    *last = HostOrderAddress(fields[1], &validLast);
    return validFirst && validLast;
}

bool ParseCidr(const char* text, uint32_t* address, uint32_t* mask) {
    char fields[2][256];
    bool valid = false;
    if (ScanPattern(text, "%/%", fields) == 2) {
        *address = HostOrderAddress(fields[0], &valid);
        *mask = ntohl(PrefixToMask(ReadLeadingInt(fields[1])));
    } else {
        std::string whole(text);
        std::vector<char> buffer(whole.begin(), whole.end());
        buffer.push_back('\0');
        // TrimBlanks needs a writable, terminated buffer, hence the copy of the text.
        TrimBlanks(buffer.data());
        *address = HostOrderAddress(buffer.data(), &valid);
        *mask = 0;
    }
    if (*mask == 0) *mask = 0xFFFFFFFFu;
    return valid && *address != 0;
}

void RebuildGroupAddressMap() {
    // Every run of every group, ranked by the group's place in number order:
    // the highest rank covering an address wins, as if the groups were entered
    // one after another, each over the ones before.
    struct Event {
        // 64 bits, because a run ending at 0xFFFFFFFF has its end event at 0x100000000, which
        // would wrap to 0 in 32 bits.
        uint64_t position;
        int rank;
        bool start;
    };
    std::vector<Event> events;
    std::vector<int32_t> ids;
    for (const auto& [number, group] : g_HostGroups) {
        int rank = static_cast<int>(ids.size());
        ids.push_back(group.group_id);
        if (group.hosts.IsEmpty()) continue;
        // The added line break lets the loop find the last line even when the text does not end
        // with one.
        std::string text = group.hosts.str() + "\r\n";
        size_t start = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string line = text.substr(start, end - start);
            uint32_t first = 0, last = 0, address = 0, mask = 0;
            if (ParseAddressRange(line.c_str(), &first, &last)) {
                // A reversed range is skipped and reading goes on, whereas an unreadable line
                // stops the group's list.
                if (first > last) continue;
            } else if (ParseCidr(line.c_str(), &address, &mask)) {
                first = address & mask;
                last = first | ~mask;
            } else {
                break;  // an invalid line ends the group's list
            }
            events.push_back({first, rank, true});
            // The end event lies one past the last address, so a run starts strictly before it
            // ends and its rank is in the active set when the end is handled.
            events.push_back({uint64_t{last} + 1, rank, false});
        }
    }
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.position < b.position; });

    std::vector<AddressInterval> intervals;
    // A multiset, because runs of one group may overlap. Erasing through find removes a single
    // copy, so the rank stays active until its last run ends.
    std::multiset<int> active;
    for (size_t i = 0; i < events.size();) {
        uint64_t position = events[i].position;
        // All events at one position are applied before the winner is read, so their order among
        // themselves does not matter. If rank 0 covers 1 to 10 and rank 1 covers 4 to 6, the stops
        // at 1, 4, 7 and 11 give 1 to 3 for rank 0, 4 to 6 for rank 1 and 7 to 10 for rank 0.
        for (; i < events.size() && events[i].position == position; ++i) {
            if (events[i].start)
                active.insert(events[i].rank);
            else
                active.erase(active.find(events[i].rank));
        }
        // With no active run the stretch up to the next event belongs to no group and leaves a gap
        // in the list.
        if (active.empty() || i == events.size()) continue;
        int32_t id = ids[static_cast<size_t>(*active.rbegin())];
        uint32_t first = static_cast<uint32_t>(position);
        uint32_t last = static_cast<uint32_t>(events[i].position - 1);
        // Touching stretches of the same group are joined, so starts and ends hidden under a
        // higher rank do not split the list.
        if (!intervals.empty() && intervals.back().group_id == id && uint64_t{intervals.back().last} + 1 == first)
            intervals.back().last = last;
        else
            intervals.push_back({first, last, id});
    }

    // The list is built without the lock, so lookups wait only for the swap. The old list, now in
    // intervals, is freed after the guard has released the lock.
    std::lock_guard<CLock> guard(g_AddressGroupsLock);
    g_AddressGroups.swap(intervals);
}

// Takes the address in network byte order and returns -1 when no group covers it.
int32_t GroupIdOfAddress(uint32_t address) {
    uint32_t a = ntohl(address);
    std::lock_guard<CLock> guard(g_AddressGroupsLock);
    // Finds the first interval starting beyond the address, so the one before it is the only
    // candidate. With intervals 1 to 3 and 7 to 10, address 5 steps back to the first, lies past
    // its end and yields -1.
    auto it = std::upper_bound(g_AddressGroups.begin(), g_AddressGroups.end(), a,
                               [](uint32_t value, const AddressInterval& iv) { return value < iv.first; });
    if (it == g_AddressGroups.begin()) return -1;
    --it;
    return a <= it->last ? it->group_id : -1;
}
