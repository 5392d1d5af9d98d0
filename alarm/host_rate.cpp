#include "alarm/host_rate.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarm/notify.h"
#include "core/address.h"
#include "core/config.h"
#include "core/mono_clock.h"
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

// Seconds on the monotonic clock: a step of the wall clock neither holds the
// batches back nor brings them early.
int64_t BatchClock() { return MonotonicSeconds(); }

bool BatchDue(int64_t now) {
    LogDroppedRows();
    if (!g_Database.IsOpen()) return false;
    if (g_LastHostRateWrite != 0 && now - g_LastHostRateWrite < 60) return false;
    g_LastHostRateWrite = now;
    return true;
}

bool Active(const HostRate& host) {
    int32_t links = static_cast<int32_t>(static_cast<uint32_t>(host.links[0]) + static_cast<uint32_t>(host.links[1]) +
                                         static_cast<uint32_t>(host.links[2]));
    return host.flow[0] + host.flow[1] > 0 || links >= 1;
}

// The minute's rows, made on the database's worker from a pass's records: a
// row for each host with traffic or links, in ascending address order.
class HostRateRows : public COdbcStatementSource {
public:
    HostRateRows(HostRecords records, bool sorted) : m_Records(std::move(records)), m_Sorted(sorted) {}
    size_t Count() override {
        return static_cast<size_t>(std::count_if(m_Records->begin(), m_Records->end(), Active));
    }
    std::string Text(size_t i) override {
        if (m_Order.empty()) {
            const std::vector<HostRate>& records = *m_Records;
            for (size_t k = 0; k < records.size(); ++k)
                if (Active(records[k])) m_Order.push_back(static_cast<uint32_t>(k));
            if (!m_Sorted)
                std::sort(m_Order.begin(), m_Order.end(),
                          [&](uint32_t a, uint32_t b) { return records[a].address < records[b].address; });
        }
        return InsertText((*m_Records)[m_Order[i]]);
    }

private:
    HostRecords m_Records;
    bool m_Sorted;
    std::vector<uint32_t> m_Order;  // of the active records
};

// One buffer kept for the next pass. Never destroyed: a batch may let go of
// its records on a thread that outlives the exit.
struct SpareRecords {
    std::mutex mutex;
    std::vector<HostRate> records;
};
SpareRecords& TheSpareRecords() {
    static SpareRecords* spare = new SpareRecords;
    return *spare;
}

void GiveBack(std::vector<HostRate>* records) {
    SpareRecords& spare = TheSpareRecords();
    {
        std::lock_guard<std::mutex> guard(spare.mutex);
        if (spare.records.capacity() < records->capacity()) std::swap(spare.records, *records);
    }
    delete records;
}
}  // namespace

HostRecords NewHostRecords() {
    auto* records = new std::vector<HostRate>;
    {
        SpareRecords& spare = TheSpareRecords();
        std::lock_guard<std::mutex> guard(spare.mutex);
        std::swap(*records, spare.records);
    }
    records->clear();
    return HostRecords(records, GiveBack);
}

bool WriteHostRates(const HostRecords& hosts) { return WriteHostRates(hosts, BatchClock()); }

// The window's thread only hands the records over.
bool WriteHostRates(const HostRecords& hosts, int64_t now) {
    if (!BatchDue(now)) return false;
    g_Database.ExecLater(std::make_unique<HostRateRows>(hosts, false), true);
    return true;
}

void WriteHostRates(const std::map<uint32_t, HostRate>& hosts) { WriteHostRates(hosts, BatchClock()); }

void WriteHostRates(const std::map<uint32_t, HostRate>& hosts, int64_t now) {
    if (!BatchDue(now)) return;
    auto records = std::make_shared<std::vector<HostRate>>();
    records->reserve(hosts.size());
    for (const auto& entry : hosts) records->push_back(entry.second);
    g_Database.ExecLater(std::make_unique<HostRateRows>(std::move(records), true), true);
}

void CloseHostRateDatabase() {
    LogDroppedRows();
    g_Database.Disconnect();
    if (size_t dropped = g_Database.DroppedRows()) {
        std::string text = "Database : " + std::to_string(dropped) + " host_rate rows dropped at exit";
        AppendLogLine(text.c_str());
    }
}
