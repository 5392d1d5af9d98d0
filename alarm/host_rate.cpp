#include "alarm/host_rate.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "alarm/notify.h"
#include "core/address.h"
#include "core/config.h"
#include "core/odbc.h"
#include "core/stores.h"

namespace {
std::string InsertText(const HostRate& host) {
    std::string sql =
        "INSERT INTO host_rate(address,input_bps,output_bps,conn_tcp_in,conn_tcp_out,conn_udp,syn_rate,ack_rate,"
        "udp_rate,icmp_rate,frag_rate,nonip_rate,new_tcp_rate,new_udp_rate) VALUES('";
    sql += IpToText(host.address);
    sql += "',";
    sql += DecimalText(host.flow[0]);
    sql += ',';
    sql += DecimalText(host.flow[1]);
    for (int32_t links : host.links) sql += ',' + std::to_string(links);
    for (uint32_t rate : host.rates) sql += ',' + std::to_string(static_cast<int32_t>(rate));
    sql += ')';
    return sql;
}
}  // namespace

// The rows are written by the connection's worker, so the window never waits
// for the database; true once the row is queued.
bool InsertHostRate(const HostRate& host) {
    g_Database.ExecLater({InsertText(host)}, false);
    return true;
}

void InsertHostRateIfConnected(const HostRate& host) {
    if (g_Database.IsOpen()) InsertHostRate(host);
}

namespace {
// Rows dropped in a spell that has ended: the database fell behind or stopped
// answering, and has caught up since. One line for the spell.
void LogDroppedRows() {
    if (size_t dropped = g_Database.TakeDroppedRows()) {
        std::string text =
            "Database : " + std::to_string(dropped) + " host_rate rows dropped while the database did not keep up";
        AppendLogLine(text.c_str());
    }
}

bool BatchDue(int64_t now) {
    LogDroppedRows();
    if (!g_Database.IsOpen()) return false;
    if (now - g_LastHostRateWrite < 60) return false;
    g_LastHostRateWrite = now;
    return true;
}

// byAddress: ascending address order.
void WriteBatch(const std::vector<const HostRate*>& byAddress) {
    std::vector<std::string> rows;
    for (const HostRate* host : byAddress) {
        int32_t links = static_cast<int32_t>(static_cast<uint32_t>(host->links[0]) + static_cast<uint32_t>(host->links[1]) +
                                             static_cast<uint32_t>(host->links[2]));
        if (!(host->flow[0] + host->flow[1] > 0) && links < 1) continue;
        rows.push_back(InsertText(*host));
    }
    if (!rows.empty()) g_Database.ExecLater(std::move(rows), true);
}
}  // namespace

void WriteHostRates(const std::vector<HostRate>& hosts, int64_t now) {
    if (!BatchDue(now)) return;
    std::vector<const HostRate*> byAddress;
    byAddress.reserve(hosts.size());
    for (const HostRate& host : hosts) byAddress.push_back(&host);
    std::sort(byAddress.begin(), byAddress.end(),
              [](const HostRate* a, const HostRate* b) { return a->address < b->address; });
    WriteBatch(byAddress);
}

void WriteHostRates(const std::map<uint32_t, HostRate>& hosts) { WriteHostRates(hosts, std::time(nullptr)); }

void WriteHostRates(const std::map<uint32_t, HostRate>& hosts, int64_t now) {
    if (!BatchDue(now)) return;
    std::vector<const HostRate*> byAddress;
    byAddress.reserve(hosts.size());
    for (const auto& entry : hosts) byAddress.push_back(&entry.second);
    WriteBatch(byAddress);
}

void CloseHostRateDatabase() {
    LogDroppedRows();
    g_Database.Disconnect();
    if (size_t dropped = g_Database.DroppedRows()) {
        std::string text = "Database : " + std::to_string(dropped) + " host_rate rows dropped at exit";
        AppendLogLine(text.c_str());
    }
}
