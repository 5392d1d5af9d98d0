/*
 * Turns the poll threads' latest figures into alarms, diversions, releases and the texts for the
 * window. RefreshAndCheck builds a Pass with one settings snapshot and one monotonic reading, and
 * takes it through the steps in a fixed order. ReadDevices first fills the totals, the groups and
 * the HostMerge; RebuildMergedHosts then cuts the merge down to the busiest hosts in
 * g_MergedHosts, which the later host and summary checks read. From pass to pass g_MergedHosts
 * carries prevFlow and HostMerge its buffers, so passes must not overlap.
 */
#include "alarm/evaluation.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "alarm/host_rate.h"
#include "alarm/notify.h"
#include "alarm/reports.h"
#include "core/address.h"
#include "core/mono_clock.h"
#include "core/number.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/thread.h"
#include "device/device.h"
#include "flowdiv/flow_division.h"

namespace {

// All 32 bits set, so a diversion covers the one address; used where no HostConfig supplies a
// netmask.
constexpr uint32_t kHostMask = 0xFFFFFFFFu;

// Device figures summed over all devices; link counts are the largest of any device.
struct Totals {
    float flow[2] = {0, 0};
    int32_t pps[2] = {0, 0};
    int32_t links[3] = {0, 0, 0};
    uint32_t rates[RATE_COUNT] = {};
};

// The merged hosts of one pass: one record per address, in the order first
// seen, found by an open-addressing index. Kept from pass to pass, so that a
// pass reuses the memory of the last one instead of allocating per host.
class HostMerge {
public:
    void Clear() {
        if (m_Lent) {
            // The minute's batch keeps those records: go on in another buffer.
            const size_t size = m_Records->size();
            // Clearing the lent buffer would empty the rows the database's worker still has to
            // read. Dropping this reference leaves the batch as the holder.
            m_Records = NewHostRecords();
            m_Records->reserve(size);
            m_Lent = false;
        }
        m_Records->clear();
        std::fill(m_Slots.begin(), m_Slots.end(), Slot{});
    }
    // The record of h's address: a copy of h when it is new (second: true).
    std::pair<HostRate*, bool> Add(const HostRate& h) {
        std::vector<HostRate>& records = *m_Records;
        // Growing comes before probing, because Grow moves the slots and would leave the probed
        // pointer dangling. With 1024 slots the 512th record still fits (512 * 2 = 1024), and the
        // 513th doubles the table.
        if ((records.size() + 1) * 2 > m_Slots.size()) Grow();
        Slot* slot = Probe(h.address);
        if (slot->index != kEmpty) return {&records[slot->index], false};
        *slot = Slot{h.address, static_cast<uint32_t>(records.size())};
        records.push_back(h);
        // The pointer is good only until the next Add, since push_back may move the records.
        return {&records.back(), true};
    }
    HostRate* Find(uint32_t address) {
        // Before the first Add there are no slots, and Probe's mask of size - 1 would let it index
        // out of bounds.
        if (m_Slots.empty()) return nullptr;
        Slot* slot = Probe(address);
        return slot->index == kEmpty ? nullptr : &(*m_Records)[slot->index];
    }
    std::vector<HostRate>& Records() { return *m_Records; }
    // Hands the records to the minute's batch when one is due.
    void HandOverBatch() { m_Lent = WriteHostRates(m_Records); }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    struct Slot {
        uint32_t address = 0;
        uint32_t index = kEmpty;
    };
    // Gives the slot holding the address, or the empty slot where it belongs. Linear probing ends
    // because at least half the slots are empty, and chains stay whole because single records are
    // never removed.
    Slot* Probe(uint32_t address) {
        const size_t mask = m_Slots.size() - 1;
        // The shift keeps the top bits of the 64-bit product: with 1024 slots m_Shift is 54, which
        // leaves 10 bits, 0 to 1023.
        size_t i = static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> m_Shift) & mask;
        while (m_Slots[i].index != kEmpty && m_Slots[i].address != address) i = (i + 1) & mask;
        return &m_Slots[i];
    }
    void Grow() {
        const size_t size = m_Slots.empty() ? 1024 : m_Slots.size() * 2;
        m_Slots.assign(size, Slot{});
        m_Shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
        const std::vector<HostRate>& records = *m_Records;
        // The records hold all that is needed, so the index is rebuilt from them; their positions,
        // which the slots store, do not change.
        for (size_t i = 0; i < records.size(); ++i)
            *Probe(records[i].address) = Slot{records[i].address, static_cast<uint32_t>(i)};
    }

    HostRecords m_Records = NewHostRecords();
    bool m_Lent = false;  // to the minute's batch
    std::vector<Slot> m_Slots;  // a power of two, at most half full
    unsigned m_Shift = 0;
};

// Everything one pass carries from step to step.
struct Pass {
    int64_t now = 0;   // wall clock: release times shown, the host_rate batch
    int64_t mono = 0;  // monotonic seconds: release deadlines
    // The same clock reading as mono, in milliseconds, for judging the age of a device's figures.
    int64_t monoMs = 0;
    std::shared_ptr<const Settings> settings;
    Totals totals;
    HostMerge& merged;       // all hosts, not cut
    std::string deviceList;  // "\n<address>" per device
    // Hosts whose status is not empty, each address counted once.
    int32_t abnormal = 0;
    int32_t withLess = 0;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer text is cut to 4095 bytes, so the device list, which grows with the number of
    // devices, is joined as a std::string instead.
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

const char* StateText(const DeviceInfo& d) {
    // A requested stop hides whatever state the poll thread last set.
    if (d.stop) return "正在退出";
    switch (d.state.load()) {
    case DeviceState_Stopped: return "终止";
    case DeviceState_Login: return "--";
    case DeviceState_BadAddress: return "错误";
    case DeviceState_Failed: return "失败";
    case DeviceState_LoggedIn: return "已登陆";
    case DeviceState_Running: return "运行中";
    case DeviceState_Alarm: return "报警";
    default: return "--";
    }
}

// One order for the whole pass, from the pass's settings.
HostOrder OrderOf(const Settings& s) { return HostOrder{s.CalcOption_Flow, s.CalcOption_Link}; }

bool StatusHas(const HostRate& h, char c) {
    // strnlen bounds the search to the array, so a status that fills it without a terminator is
    // not read past its end.
    return memchr(h.status, c, strnlen(h.status, sizeof h.status)) != nullptr;
}

void RemoveStoppedDevices() {
    auto stopped = [](DeviceInfo* d) {
        if (d->state != DeviceState_Stopped) return false;
        delete d;  // its thread has ended; the join returns at once
        return true;
    };
    // remove_if calls the predicate exactly once per element, so no device is deleted twice. The
    // stale pointers left at the tail are erased in the same statement, before anything can follow
    // them.
    g_Devices.erase(std::remove_if(g_Devices.begin(), g_Devices.end(), stopped), g_Devices.end());
}

// Rows, totals and the merge; under g_DevicesLock, one device lock at a time.
void ReadDevices(Pass& pass, EvaluationDisplay& display) {
    std::lock_guard<CLock> devicesGuard(g_DevicesLock);
    RemoveStoppedDevices();
    // Sized after the stopped devices are gone, so row i and g_Devices[i] stay the same device.
    display.rows.resize(g_Devices.size());
    for (size_t i = 0; i < g_Devices.size(); ++i) {
        DeviceInfo& d = *g_Devices[i];
        DeviceRowDisplay& row = display.rows[i];
        if (d.state == DeviceState_Alarm) row.textColor = kEvaluationColorRed;
        std::string address = d.Address();
        pass.deviceList += "\n" + address;
        row.cells[0] = Format("%s\n用户：%s\n状态：", address.c_str(), d.username) + StateText(d);

        // Held to the end of this turn of the loop, as the poll thread may replace the figures and
        // the host list while they are read.
        std::lock_guard<CLock> deviceGuard(d.lock);
        row.cells[1] = Format("BandWidth :\n\t%.2fMbps in\n\t%.2fMbps out\nLink :\n\t%d/%d/%d",
                              static_cast<double>(d.flow[0]), static_cast<double>(d.flow[1]),
                              d.links[0], d.links[1], d.links[2]);
        row.cells[2] = FormatRates(d);
        // Figures nobody has measured for a while neither add up nor alarm.
        if (DeviceHasGoneDark(d, *pass.settings, pass.monoMs)) continue;

        // A device that has gone dark got its row and its place in the device list above, but adds
        // nothing from here on.
        Totals& t = pass.totals;
        for (int k = 0; k < 2; ++k) {
            t.flow[k] += d.flow[k];
            // Adding as unsigned makes a sum beyond the int32 range wrap, where signed overflow
            // would be undefined.
            t.pps[k] = static_cast<int32_t>(static_cast<uint32_t>(t.pps[k]) +
                                            static_cast<uint32_t>(d.pps[k]));
        }
        // Link counts are not summed: devices with 100 and 80 links give 100.
        for (int k = 0; k < 3; ++k) t.links[k] = std::max(t.links[k], d.links[k]);
        for (int k = 0; k < RATE_COUNT; ++k) t.rates[k] += d.rates[k];

        for (const HostRate& h : d.hosts) {
            auto [record, added] = pass.merged.Add(h);
            if (added) {
                // Only the first record of an address counts, so a host seen by two devices is one
                // abnormal host, judged by the status from the earlier device in the list.
                if (h.status[0]) ++pass.abnormal;
                if (StatusHas(h, '<')) ++pass.withLess;
            } else {
                // Add has already stored a copy of a new host, so merging in that case too would
                // double its figures.
                MergeHostRate(*record, h);
            }
            // Groups collect each device's own record, not the merged one: a host on two devices
            // appears twice among the members, and the group total still sums its full bandwidth.
            // A group number that is not configured is ignored.
            if (h.group != -1) {
                auto group = g_HostGroups.find(static_cast<uint32_t>(h.group));
                if (group != g_HostGroups.end()) group->second.members.push_back(h);
            }
        }
    }
}

// Diverts the busiest members of every group whose inbound total is over its trigger.
void GroupDivision(const Pass& pass) {
    const Settings& s = *pass.settings;
    for (auto& [id, group] : g_HostGroups) {
        // Adds onto the zero RefreshAndCheck sets at the start of the pass; without that reset the
        // total would grow every second.
        for (const HostRate& m : group.members) group.total += m.flow[0];
        if (!(group.trigger > 0 && group.total > group.trigger)) continue;
        // Sorting and cutting work on a copy, so the group keeps its full member list.
        std::vector<HostRate> members = group.members;
        std::sort(members.begin(), members.end(), OrderOf(*pass.settings));
        // The cast makes a negative max_hosts huge, so it cuts nothing: -1 becomes 4294967295.
        // Zero leaves no member to divert.
        if (members.size() > static_cast<uint32_t>(group.max_hosts))
            members.resize(static_cast<uint32_t>(group.max_hosts));
        for (const HostRate& m : members) {
            // The first member already diverted or queued ends the walk for this group, so less
            // busy members behind it are not diverted in this pass.
            if (FlowDivisionHasEntry(m.address, false) || FlowDivisionDivertQueued(m.address)) break;
            // A threshold of zero diverts nobody, even when the group is over its trigger.
            if (!(group.threshold > 0) || !(m.flow[0] > group.threshold)) break;
            // The release time is given on both clocks: with now 1000000, mono 5000 and
            // release_time 600, 1000600 is shown and 5600 is the deadline ReleaseDiverted
            // compares.
            StartFlowDivision(m.address, kHostMask, 0, pass.now + group.release_time,
                              pass.mono + group.release_time);
            Notify(s.NotifyMode_HostFlow,
                   "Flow HostDivision ENABLED for group %s, host %s, over-flowed to %.2fMbps, "
                   "release time %d",
                   group.group_name, IpToText(m.address), static_cast<double>(m.flow[0]),
                   group.release_time);
        }
    }
}

// Rebuilds g_MergedHosts from the merged hosts, keeping prevFlow of hosts that stay.
// Call under g_MergedHostsLock.
void RebuildMergedHosts(Pass& pass, std::vector<uint32_t>& order) {
    // Must run before g_MergedHosts is cleared below, or SingleHostDivision would lose the value
    // it compares with. A host that was not among the kept ones last time has none to carry over.
    for (const HostRate& old : g_MergedHosts) {
        if (HostRate* merged = pass.merged.Find(old.address)) merged->prevFlow = old.prevFlow;
    }
    const std::vector<HostRate>& records = pass.merged.Records();
    // Never more than there are records, so head stays inside order.
    const size_t keep = std::min<size_t>(records.size(), pass.settings->TopHosts);
    // The order is total (the address decides last), so only the kept head is
    // sorted, and the records stay where they are: only their indexes move.
    order.resize(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const HostOrder before = OrderOf(*pass.settings);
    auto busier = [&](uint32_t a, uint32_t b) { return before(records[a], records[b]); };
    const auto head = order.begin() + static_cast<ptrdiff_t>(keep);
    if (keep <= 1024) {
        std::partial_sort(order.begin(), head, order.end(), busier);
    } else {
        // Brings the kept hosts to the front in no particular order, and the sort then orders only
        // those. When all are kept, head is the end and this step does nothing.
        std::nth_element(order.begin(), head, order.end(), busier);
        std::sort(order.begin(), head, busier);
    }
    g_MergedHosts.clear();
    g_MergedHosts.reserve(keep);
    for (size_t i = 0; i < keep; ++i) g_MergedHosts.push_back(records[order[i]]);
}

void CheckHost(const Settings& s, const HostRate& h, const HostConfig* cfg) {
    // A positive limit of the host's own replaces the general setting, even a lower one: with 50
    // for the host and 100 in general, 60 Mbps alarms. If neither is above zero the check is off.
    // The packet and link checks below choose alike.
    float flowLimit = cfg && cfg->flow_notify > 0 ? cfg->flow_notify : ReadLeadingFloat(s.Notify_HostFlow);
    float flow = FlowByCalcOption(h.flow, s.CalcOption_Flow);
    if (flowLimit > 0 && flow > flowLimit)
        Notify(s.NotifyMode_HostFlow, "Host %s is over-flowed to %.2fMbps", IpToText(h.address),
               static_cast<double>(flow));

    int32_t ppsLimit = cfg && cfg->pps_notify > 0 ? cfg->pps_notify : ReadLeadingInt(s.Notify_HostPPS);
    int32_t pps = PpsByCalcOption(h.pps, s.CalcOption_PPS);
    if (ppsLimit > 0 && pps > ppsLimit)
        Notify(s.NotifyMode_HostPPS, "Host %s is over-rated to %dPPS", IpToText(h.address), pps);

    int32_t linkLimit = cfg && cfg->link_notify > 0 ? cfg->link_notify : ReadLeadingInt(s.Notify_HostLink);
    int32_t links = LinksByCalcOption(h.links, s.CalcOption_Link);
    if (linkLimit > 0 && links > linkLimit)
        Notify(s.NotifyMode_HostLink, "Host %s is over-linked to %d", IpToText(h.address), links);

    for (int r = 0; r < RATE_COUNT; ++r) {
        // Here any value but zero overrides the general limit. A negative one turns into a very
        // large unsigned number: -1 becomes 4294967295, which no 32-bit rate can exceed, so it
        // silences this check for the host.
        uint32_t limit = cfg && cfg->attack_notify[r] != 0 ? static_cast<uint32_t>(cfg->attack_notify[r])
                                                           : ReadLeadingUnsigned(s.AttackNotify[r]);
        if (limit != 0 && h.rates[r] > limit)
            Notify(s.AttackNotifyMode[r], "Host %s is %s over-rate attack to %u pps", IpToText(h.address),
                   RateNames[r], h.rates[r]);
    }
}

// Acts once per fall of the inbound bandwidth: a rising host is still climbing.
void SingleHostDivision(const Pass& pass, HostRate& h, const HostConfig* cfg) {
    const Settings& s = *pass.settings;
    const float in = h.flow[0];
    // Traced over passes: 80 then 120 only raise prevFlow, 110 is a fall and is checked against
    // the thresholds, a second 110 returns here, and 90 is checked again.
    if (in == h.prevFlow) return;
    if (h.prevFlow < in) {
        h.prevFlow = in;
        return;
    }
    // A flow_division of the host's own shuts out the general rules, even when the bandwidth is
    // below it or release_time is zero.
    if (cfg && cfg->flow_division > 0) {
        if (in > cfg->flow_division && cfg->release_time > 0) {
            // Queues a host_rate row with the figures that led to the diversion, besides the
            // minute's batch.
            InsertHostRateIfConnected(h);
            StartFlowDivision(h.address, cfg->netmask, cfg->nexthop, pass.now + cfg->release_time,
                              pass.mono + cfg->release_time);
            Notify(s.NotifyMode_HostFlow,
                   "Flow HostDivision ENABLED for host %s, over-flowed to %.2fMbps, release time %d",
                   IpToText(h.address), static_cast<double>(in), cfg->release_time);
        }
    } else {
        // The loop goes on after a match, so with thresholds of 50 and 100 a host at 120 Mbps
        // starts a diversion for both rules.
        for (const FlowDivisionRule& rule : g_FlowDivisionRules) {
            if (!(rule.threshold > 0 && rule.release_time > 0 && rule.threshold < in)) continue;
            InsertHostRateIfConnected(h);
            StartFlowDivision(h.address, kHostMask, 0, pass.now + rule.release_time, pass.mono + rule.release_time);
            Notify(s.NotifyMode_HostFlow,
                   "Flow Division ENABLED for host %s, over-flowed to %.2fMbps, release time %d",
                   IpToText(h.address), static_cast<double>(in), rule.release_time);
        }
    }
    // h is the entry in g_MergedHosts, so the next pass finds this value there and the same level
    // does not act again.
    h.prevFlow = in;
}

// Null means no settings of its own, and callers then use the general ones. The pointer leads into
// g_HostConfigs and must not outlive a change to that entry.
const HostConfig* ConfigOf(uint32_t address) {
    auto it = g_HostConfigs.find(address);
    return it == g_HostConfigs.end() ? nullptr : &it->second;
}

// Call under g_MergedHostsLock.
void CheckBusiestHosts(const Pass& pass) {
    // By reference, because SingleHostDivision stores prevFlow in the entry; a copy would lose it.
    for (HostRate& h : g_MergedHosts) {
        const HostConfig* cfg = ConfigOf(h.address);
        CheckHost(*pass.settings, h, cfg);
        // Hosts in a group are left to GroupDivision.
        if (h.group == -1) SingleHostDivision(pass, h, cfg);
    }
}

// Under g_MergedHostsLock for the hosts text.
template <class... Args>
void NotifySummary(int32_t channel, const char* format, Args... args) {
    std::lock_guard<CLock> g(g_MergedHostsLock);
    std::string hosts = FormatHostsList(g_MergedHosts);
    // The hosts text is passed last, so each format needs one %s at its end beyond the arguments
    // its caller gives.
    Notify(channel, format, args..., hosts.c_str());
}

void SummaryChecks(const Pass& pass) {
    const Settings& s = *pass.settings;
    const Totals& t = pass.totals;
    const char* devices = pass.deviceList.c_str();

    // As in the checks below, a limit of zero or less turns the alarm off, and the hosts text is
    // built only once a limit is exceeded.
    float flowLimit = ReadLeadingFloat(s.Notify_GlobalFlow);
    float flow = FlowByCalcOption(t.flow, s.CalcOption_Flow);
    if (flowLimit > 0 && flow > flowLimit)
        NotifySummary(s.NotifyMode_GlobalFlow, "Devices Summary is over-flowed to %.2fMbps\nDevice List :%s%s",
                      static_cast<double>(flow), devices);

    int32_t ppsLimit = ReadLeadingInt(s.Notify_GlobalPPS);
    int32_t pps = PpsByCalcOption(t.pps, s.CalcOption_PPS);
    if (ppsLimit > 0 && pps > ppsLimit)
        NotifySummary(s.NotifyMode_GlobalPPS, "Devices Summary is over-rated to %d\nDevice List :%s%s", pps,
                      devices);

    int32_t linkLimit = ReadLeadingInt(s.Notify_GlobalLink);
    // Compares the largest link counts found on any device, not a sum over devices.
    int32_t links = LinksByCalcOption(t.links, s.CalcOption_Link);
    if (linkLimit > 0 && links > linkLimit)
        NotifySummary(s.NotifyMode_GlobalLink, "Devices Summary is over-linked to %d\nDevice List :%s%s", links,
                      devices);
}

// Diverts the busiest ungrouped hosts while the devices' total is over the trigger.
void BusiestHostsDivision(const Pass& pass) {
    const Settings& s = *pass.settings;
    float trigger = ReadLeadingFloat(s.GlobalFlowDivisionTrigger);
    if (!(trigger > 0 && FlowByCalcOption(pass.totals.flow, s.CalcOption_Flow) > trigger)) return;
    // Held over the whole walk, since the loop reads the entries of g_MergedHosts in place.
    std::lock_guard<CLock> g(g_MergedHostsLock);
    float lower = ReadLeadingFloat(s.GlobalFlowDivisionThreshold);
    int32_t requested = 0;
    for (const HostRate& h : g_MergedHosts) {
        // Bounds the diversions one pass may start; a limit of zero starts none.
        if (requested >= s.GlobalFlowDivisionHosts) break;
        // A grouped or already diverted host ends the walk instead of being passed over, so the
        // hosts after it wait for a later pass.
        if (h.group != -1 || FlowDivisionHasEntry(h.address, false) || FlowDivisionDivertQueued(h.address)) break;
        // The list is busiest first, so the walk ends at the first host that is not above the
        // lower bound.
        if (!(FlowByCalcOption(h.flow, s.CalcOption_Flow) > lower)) break;
        const HostConfig* cfg = ConfigOf(h.address);
        InsertHostRateIfConnected(h);
        StartFlowDivision(h.address, cfg ? cfg->netmask : kHostMask, cfg ? cfg->nexthop : 0,
                          pass.now + s.GlobalFlowDivisionReleaseTime, pass.mono + s.GlobalFlowDivisionReleaseTime);
        Notify(s.NotifyMode_HostFlow, "Flow Division Enable for host %s, for GLOBAL SUMMARY overflowed",
               IpToText(h.address));
        ++requested;
    }
}

void SummaryRateChecks(const Pass& pass) {
    const Settings& s = *pass.settings;
    for (int r = 0; r < RATE_COUNT; ++r) {
        // The setting that serves as the general limit per host is applied to the sum here: with a
        // limit of 1000, devices at 600 and 700 alarm together at 1300.
        uint32_t limit = ReadLeadingUnsigned(s.AttackNotify[r]);
        uint32_t sum = pass.totals.rates[r];
        if (limit != 0 && sum > limit)
            // Unsigned: a sum above 2^31 must not show as a negative rate.
            NotifySummary(s.AttackNotifyMode[r], "Devices Summary is %s over-rated to %u \nDevice List :%s%s",
                          RateNames[r], sum, pass.deviceList.c_str());
    }
}

// Queues a cancel for every diversion whose time is up, once each, and gives
// the queue label.
std::string ReleaseDiverted(const Pass& pass) {
    const Settings& s = *pass.settings;
    std::lock_guard<CLock> g(g_FlowDivisionLock);
    for (FlowDivisionEntry& e : g_FlowDivisionEntries) {
        // The deadline must have passed: 5600 is still kept at second 5600 and released at 5601.
        // cancelQueued keeps an entry that is waiting for its cancel job from being queued again
        // every second.
        if (e.cancelQueued || !(e.deadline < pass.mono)) continue;
        // The entry has to stay in the container here, because the loop and the notice below go on
        // using it.
        QueueFlowDivisionRelease(e);
        Notify(s.NotifyMode_HostFlow, "Flow Division CANCELED for host %s", IpToText(e.address));
    }
    return Format("%d / %d", static_cast<int32_t>(g_FlowDivisionEntries.size()),
                  g_TaskThread.GetPendingCount());
}

}  // namespace

void MergeHostRate(HostRate& into, const HostRate& other) {
    for (int k = 0; k < 2; ++k) {
        into.flow[k] += other.flow[k];
        // Wraps like the device totals in ReadDevices, avoiding undefined signed overflow.
        into.pps[k] = static_cast<int32_t>(static_cast<uint32_t>(into.pps[k]) +
                                           static_cast<uint32_t>(other.pps[k]));
    }
    for (int k = 0; k < 3; ++k) into.links[k] = std::max(into.links[k], other.links[k]);
    for (int k = 0; k < RATE_COUNT; ++k) into.rates[k] += other.rates[k];
}

EvaluationDisplay RefreshAndCheck() { return RefreshAndCheck(static_cast<int64_t>(time(nullptr))); }

EvaluationDisplay RefreshAndCheck(int64_t now) {
    // The pass runs on the user-interface thread only.
    static HostMerge merged;
    // Kept between passes only for its memory; RebuildMergedHosts refills it each time.
    static std::vector<uint32_t> order;
    merged.Clear();
    EvaluationDisplay display;
    // Read once, so the deadlines and the age checks of a pass rest on the same moment.
    const int64_t monoMs = MonotonicMs();
    Pass pass{now, monoMs / 1000, monoMs, CurrentSettings(), Totals{}, merged, std::string(), 0, 0};
    // ReadDevices appends members and GroupDivision adds to the total, so both have to start
    // empty.
    for (auto& [id, group] : g_HostGroups) {
        group.total = 0;
        group.members.clear();
    }

    ReadDevices(pass, display);
    display.totalLabel = Format("%.2f / %.2f", static_cast<double>(pass.totals.flow[0]),
                                static_cast<double>(pass.totals.flow[1]));
    display.abnormalLabel = Format("%d / %d", pass.abnormal, pass.withLess);
    // Comes after the last Add. The database's worker may read these records from now on, so later
    // steps may change only prevFlow in them, which the rows do not use.
    merged.HandOverBatch();

    GroupDivision(pass);
    {
        // One lock spans the rebuild and the host checks, so no other holder of the lock sees a
        // half-filled list. It is released before SummaryChecks, where NotifySummary takes it
        // itself.
        std::lock_guard<CLock> g(g_MergedHostsLock);
        RebuildMergedHosts(pass, order);
        CheckBusiestHosts(pass);
    }
    SummaryChecks(pass);
    BusiestHostsDivision(pass);
    SummaryRateChecks(pass);
    // Last, so the queue label is read after this pass has started its diversions and queued its
    // cancels.
    display.queueLabel = ReleaseDiverted(pass);
    return display;
}
