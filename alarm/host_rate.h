#pragma once
// Rows of host figures in the host_rate table of the database g_Database.
// User-interface thread only, as the connection is.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/records.h"

// One row for the host; true when the statement ran.
bool InsertHostRate(const HostRate& host);
// One row when a database connection exists.
void InsertHostRateIfConnected(const HostRate& host);
// A pass's records, which the minute's batch shares: the database's worker
// picks the active hosts, orders them and makes the statements. A buffer that
// a batch is done with goes back to NewHostRecords, so that the pass after a
// batch does not allocate anew.
using HostRecords = std::shared_ptr<std::vector<HostRate>>;
HostRecords NewHostRecords();
// A batch as below for hosts with distinct addresses in any order; the rows
// go in ascending address order all the same. True when a batch was due: it
// then keeps `hosts`, whose addresses, flows, links and rates must not change
// any more (the caller fills a NewHostRecords next time).
bool WriteHostRates(const HostRecords& hosts);
// The same at a given reading of the batch clock (seconds).
bool WriteHostRates(const HostRecords& hosts, int64_t now);
// A row for every host with traffic or links, at most once a minute as the
// monotonic clock counts it (g_LastHostRateWrite); `hosts` is the evaluation's
// merged map by address. Rows the database dropped in a spell that has since
// ended are counted in ostiv.log, one line a spell.
void WriteHostRates(const std::map<uint32_t, HostRate>& hosts);
// The same at a given reading of the batch clock (seconds).
void WriteHostRates(const std::map<uint32_t, HostRate>& hosts, int64_t now);
// At exit, after the settings files are written: runs the queued rows for a
// bounded time and closes g_Database; rows left over, and those dropped in a
// spell still going on, are counted in one line of ostiv.log.
void CloseHostRateDatabase();
