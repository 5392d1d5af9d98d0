/*
 * Logs in to a device, fetches its status page and turns it into figures, on the device's poll
 * thread. DeviceLogin and PollDevice each return the next state, which drives the loop in
 * CDeviceTask::Run: a failed poll leads back to a login. PollDevice parses the page into local
 * variables, publishes them under the device lock, then compares the totals with the device limits
 * and sends notices with the lock released. The field table decides which child elements are read
 * and where Apply stores each value.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alarm/notify.h"
#include "alarm/reports.h"
#include "core/address.h"
#include "core/hosts_groups.h"
#include "core/mono_clock.h"
#include "core/number.h"
#include "core/settings.h"
#include "core/text.h"
#include "device/device.h"
#include "device/status_cursor.h"

HostStatusField g_HostStatusFields[HOST_STATUS_FIELD_COUNT];

void InitHostStatusFields() {
    // Row order matters in two ways. Rows of one kind fill their array in the order they are
    // found, so input_bps stands before output_bps to land in flow[0]. The cursor also searches
    // forward only, so an element is found only if it lies after the child found last.
    // new_udp_rate and new_ip_rate share kind 107; if a page holds both, the later row's value
    // stays.
    static const struct {
        const char* element;
        const char* label;
        int32_t kind;
    } rows[HOST_STATUS_FIELD_COUNT] = {
        {"type", "", 0},
        {"address", "Address", 1},
        {"input_bps", "BandWidth-IN", 2},
        {"input_pps", "BandPPS-IN", 3},
        {"output_bps", "BandWidth-OUT", 2},
        {"output_pps", "BandPPS-OUT", 3},
        {"syn_rate", "Rate-SYN", 100},
        {"ack_rate", "Rate-ACK", 101},
        {"udp_rate", "Rate-UDP", 102},
        {"icmp_rate", "Rate-ICMP", 103},
        {"frag_rate", "Rate-FRAG", 104},
        {"nonip_rate", "Rate-NonIP", 105},
        {"new_tcp_rate", "Rate-NewTCP", 106},
        {"new_udp_rate", "Rate-NewUDP", 107},
        {"new_ip_rate", "Rate-NewIP", 107},
        {"tcp_conn_in", "Links-TCP-IN", 4},
        {"tcp_conn_out", "Links-TCP-OUT", 4},
        {"udp_conn", "Links-UDP", 4},
        {"links_tcp_in", "Links-TCP-IN", 4},
        {"links_tcp_out", "Links-TCP-OUT", 4},
        {"links_ip", "Links-IP", 4},
        {"status", "Status", 5},
    };
    for (int i = 0; i < HOST_STATUS_FIELD_COUNT; ++i) {
        g_HostStatusFields[i].element = rows[i].element;
        snprintf(g_HostStatusFields[i].label, sizeof g_HostStatusFields[i].label, "%s", rows[i].label);
        g_HostStatusFields[i].kind = rows[i].kind;
    }
}

namespace {

// Built before anything can poll.
const bool g_FieldsReady = (InitHostStatusFields(), true);

constexpr const char* kLoginMarker = "status_global.cgi";

// A completed POST is not enough to count as a login: the reply must also contain the marker text.
bool LoginAt(CHttpClient& http, const char* path, const std::string& body) {
    std::string reply;
    return http.Post(path, body, reply) && reply.find(kLoginMarker) != std::string::npos;
}

// counters holds one running index each for flow, pps and links, and must start at zero for every
// host element. The first kind 4 value goes to links[0], the third to links[2], and a fourth would
// wrap round to links[0] instead of writing past the array.
void Apply(const HostStatusField& row, const char* value, StatusFigures& f, int counters[3]) {
    switch (row.kind) {
    case 0:
        break;
    case 1:
        f.address = ParseIPv4(value);
        break;
    case 2:
        f.flow[counters[0]++ % 2] = ReadLeadingFloat(value);
        break;
    case 3:
        f.pps[counters[1]++ % 2] = ReadLeadingInt(value);
        break;
    case 4:
        f.links[counters[2]++ % 3] = ReadLeadingInt(value);
        break;
    case 5:
        snprintf(f.status, sizeof f.status, "%s", value);
        break;
    default:
        // The range check keeps a kind beyond the rate slots from writing outside rates; kind 102
        // goes to rates[2].
        if (row.kind >= 100 && row.kind < 100 + RATE_COUNT)
            f.rates[row.kind - 100] = ReadLeadingUnsigned(value);
        break;
    }
}

}  // namespace

bool ParseStatusPage(std::string& page, std::vector<HostRate>& hosts, StatusFigures& totals,
                     bool& haveTotals) {
    (void)g_FieldsReady;
    hosts.clear();
    // Only a capacity guess of one host per 256 bytes: a page of 25600 bytes reserves room for
    // 100, and the vector still grows if there are more.
    hosts.reserve(page.size() / 256);
    haveTotals = false;
    bool sawHost = false;
    CStatusCursor xml;
    xml.LoadInPlace(page);  // the page is read where it lies, not copied
    char value[256];
    while (xml.FindElem("status_host")) {
        while (xml.FindChildElem("host")) {
            xml.IntoElem();
            sawHost = true;
            // Fresh figures for each element, so a field missing here reads as its default and not
            // as the previous host's value.
            StatusFigures f;
            int counters[3] = {0, 0, 0};
            for (const HostStatusField& row : g_HostStatusFields) {
                if (!xml.FindChildElem(row.element)) continue;
                const char* data = xml.GetChildData();
                // An empty element is skipped before Apply, so it uses up no array slot.
                if (!*data) continue;
                // Fields are cut at 255 bytes before they are read.
                size_t n = strnlen(data, 256);
                // strnlen looks at up to 256 bytes to tell a text of exactly 255, which is read
                // where it lies, from a longer one, which is copied and cut.
                if (n > 255) {
                    memcpy(value, data, 255);
                    value[255] = '\0';
                    data = value;
                }
                Apply(row, data, f, counters);
            }
            // An element without an address field keeps the all-ones default and so counts as
            // totals, as does address 0.
            if (f.address != 0 && f.address != 0xFFFFFFFFu) {
                HostRate h;
                h.group = GroupIdOfAddress(f.address);
                h.address = f.address;
                memcpy(h.flow, f.flow, sizeof h.flow);
                memcpy(h.pps, f.pps, sizeof h.pps);
                memcpy(h.links, f.links, sizeof h.links);
                memcpy(h.rates, f.rates, sizeof h.rates);
                // The status text is cut to 63 bytes for the record.
                size_t n = strnlen(f.status, sizeof h.status - 1);
                memcpy(h.status, f.status, n);
                h.status[n] = '\0';
                hosts.push_back(h);
            } else {
                totals = f;
                haveTotals = true;
            }
            // Pairs with IntoElem above. The host just read stays the current child, so the next
            // search for "host" continues after it.
            xml.OutOfElem();
        }
    }
    // Sorts the caller's own vector, before PollDevice takes the device lock, so no reader of the
    // device waits for the sort.
    std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
    return sawHost;
}

DeviceState DeviceLogin(CDeviceTask& task, DeviceInfo& device) {
    // Encoding keeps a character such as & or = in the name or password from being read as a
    // separator of the form.
    std::string body = "param_type=login&param_username=" + UrlEncode(device.username) +
                       "&param_password=" + UrlEncode(device.password);
    // A stop between the two paths ends the login at once.
    if (device.stop) return DeviceState_Failed;
    if (LoginAt(task.Http(), "/cgi-bin/fwlogin.cgi", body)) return DeviceState_LoggedIn;
    if (device.stop) return DeviceState_Failed;
    if (LoginAt(task.Http(), "/cgi-bin/login.cgi", body)) return DeviceState_LoggedIn;
    // This state lies below DeviceState_LoggedIn, so the poll thread waits 30 steps, 30 s at the
    // default step, before it tries again.
    return DeviceState_Failed;
}

DeviceState PollDevice(CDeviceTask& task, DeviceInfo& device) {
    if (device.stop) return DeviceState_Failed;
    std::string page;
    CHttpClient& http = task.Http();
    // The second address is asked only when the first request fails. If both fail, the stored
    // figures and lastAnswerMs stay as they were, which lets DeviceHasGoneDark notice the silence.
    if (!http.Get("/cgi-bin/fwstatus.cgi?hostaddr=all", std::string(), page) &&
        !http.Get("/cgi-bin/status_host.cgi?hostaddr=all&view=4", std::string(), page))
        return DeviceState_Failed;

    std::vector<HostRate> hosts;
    StatusFigures totals;
    bool haveTotals = false;
    DeviceState result = ParseStatusPage(page, hosts, totals, haveTotals) ? DeviceState_Running
                                                                          : DeviceState_Failed;
    float flow[2];
    int32_t pps[2], links[3];
    {
        std::lock_guard<CLock> g(device.lock);
        // Copied rather than moved, because the notices below still list the local hosts.
        device.hosts = hosts;
        device.lastAnswerMs = MonotonicMs();
        if (haveTotals) {
            memcpy(device.flow, totals.flow, sizeof device.flow);
            memcpy(device.pps, totals.pps, sizeof device.pps);
            memcpy(device.links, totals.links, sizeof device.links);
            memcpy(device.rates, totals.rates, sizeof device.rates);
        }
        memcpy(flow, device.flow, sizeof flow);
        memcpy(pps, device.pps, sizeof pps);
        memcpy(links, device.links, sizeof links);
    }

    // Device thresholds, outside the device lock. The poll thread is the only
    // writer of the address text, so it reads it without the lock.
    auto s = CurrentSettings();
    float flowLimit = ReadLeadingFloat(s->Notify_DeviceFlow);
    float flowFigure = FlowByCalcOption(flow, s->CalcOption_Flow);
    // A limit of 0 or less turns the check off, and the figure must exceed the limit: with 100, a
    // figure of exactly 100 raises nothing.
    if (flowLimit > 0 && flowFigure > flowLimit) {
        result = DeviceState_Alarm;
        Notify(s->NotifyMode_DeviceFlow, "Device %s is over-flowed to %.2fMbps\n%s", device.address,
               static_cast<double>(flowFigure), FormatHostsList(hosts).c_str());
    }
    int32_t ppsLimit = ReadLeadingInt(s->Notify_DevicePPS);
    int32_t ppsFigure = PpsByCalcOption(pps, s->CalcOption_PPS);
    // The three checks are independent, so one poll can send up to three notices.
    // DeviceState_Alarm ranks above DeviceState_Running, so the poll thread waits its usual
    // interval after either.
    if (ppsLimit > 0 && ppsFigure > ppsLimit) {
        result = DeviceState_Alarm;
        Notify(s->NotifyMode_DevicePPS, "Device %s is over-rated to %d\n%s", device.address, ppsFigure,
               FormatHostsList(hosts).c_str());
    }
    int32_t linkLimit = ReadLeadingInt(s->Notify_DeviceLink);
    int32_t linkFigure = LinksByCalcOption(links, s->CalcOption_Link);
    if (linkLimit > 0 && linkFigure > linkLimit) {
        result = DeviceState_Alarm;
        Notify(s->NotifyMode_DeviceLink, "Device %s is over-linked to %d\n%s", device.address,
               linkFigure, FormatHostsList(hosts).c_str());
    }
    return result;
}
