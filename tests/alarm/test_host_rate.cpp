#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "alarm/evaluation.h"
#include "alarm/host_rate.h"
#include "core/odbc.h"
#include "core/stores.h"
#include "tests/alarm/alarm_fixture.h"
#include "tests/core/test_odbc_support.h"
#include "tests/support/pg_peer.h"

using namespace odbctest;
using namespace std::chrono_literals;

namespace {

// The system never creates the table; a site's database holds it. Rows with
// conn_udp 13 are refused, so a failing statement can be placed in a batch.
const char* const kCreateTable =
    "CREATE %sTABLE host_rate(address VARCHAR(16), input_bps REAL, output_bps REAL, conn_tcp_in INTEGER,"
    " conn_tcp_out INTEGER, conn_udp INTEGER CHECK (conn_udp <> 13), syn_rate INTEGER, ack_rate INTEGER,"
    " udp_rate INTEGER, icmp_rate INTEGER, frag_rate INTEGER, nonip_rate INTEGER, new_tcp_rate INTEGER,"
    " new_udp_rate INTEGER)";

const char* const kSelect =
    "SELECT address, input_bps, output_bps, conn_tcp_in, conn_tcp_out, conn_udp, syn_rate, ack_rate, udp_rate,"
    " icmp_rate, frag_rate, nonip_rate, new_tcp_rate, new_udp_rate FROM host_rate ORDER BY conn_tcp_in";

HostRate Host(const char* address, float in, float out, int tcpIn, int tcpOut, int udp) {
    HostRate h;
    h.address = inet_addr(address);
    h.flow[0] = in;
    h.flow[1] = out;
    h.links[0] = tcpIn;
    h.links[1] = tcpOut;
    h.links[2] = udp;
    return h;
}

std::map<uint32_t, HostRate> Map(std::initializer_list<HostRate> hosts) {
    std::map<uint32_t, HostRate> m;
    for (const HostRate& h : hosts) m[h.address] = h;
    return m;
}

size_t CountRows() {
    g_Database.Flush();
    auto rows = QueryRows(g_Database.Handle(), "SELECT COUNT(*) FROM host_rate");
    return rows.empty() ? 0 : std::stoul(rows[0][0]);
}

// Each test runs against every database that is at hand: the SQLite driver on a
// file always, the local PostgreSQL server when it runs.
class HostRateRows : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        g_LastHostRateWrite = 0;
        std::string kind = GetParam();
        char create[1024];
        if (kind == "postgres") {
            if (!PostgresReachable())
                GTEST_SKIP() << "no PostgreSQL server on 127.0.0.1:" << PostgresPort()
                             << " (start it with scripts/services.sh)";
            ASSERT_TRUE(g_Database.Connect(PostgresConnectionString().c_str())) << g_Database.GetLastErrorText();
            std::snprintf(create, sizeof create, kCreateTable, "TEMP ");  // this session's own table
        } else {
            ASSERT_TRUE(g_Database.Connect(SqliteConnectionString(dir.file("rates.db")).c_str()));
            std::snprintf(create, sizeof create, kCreateTable, "");
        }
        ASSERT_TRUE(g_Statement.ExecDirect(create)) << create;
    }
    void TearDown() override {
        g_Database.Disconnect();
        g_LastHostRateWrite = 0;
    }
    TempDir dir;
};

}  // namespace

TEST_P(HostRateRows, BatchHoldsEveryActiveHostWithItsFigures) {
    HostRate busy = Host("10.0.0.1", 1.234f, 0.5f, 1, 2, 3);
    for (int i = 0; i < 8; ++i) busy.rates[i] = static_cast<uint32_t>(100 + i);
    busy.pps[0] = 999;  // not written
    auto hosts = Map({
        busy,
        Host("10.0.0.2", 0, 0, 2, 0, 0),        // links only: a row
        Host("10.0.0.3", 0.001f, 0, 3, -3, 0),  // traffic only: a row
        Host("10.0.0.4", 0, 0, 4, -4, 0),       // neither: no row
        Host("10.0.0.5", 0, 0, 5, -5, 1),       // one UDP link: a row
        Host("10.0.0.6", 0, 0, 0, 0, 0),
    });
    WriteHostRates(hosts, 1000);
    EXPECT_EQ(g_LastHostRateWrite, 1000);
    g_Database.Flush();
    auto rows = QueryRows(g_Database.Handle(), kSelect);
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> first = rows[0];
    EXPECT_EQ(first[0], "10.0.0.1");
    EXPECT_DOUBLE_EQ(std::stod(first[1]), 1.23);
    EXPECT_DOUBLE_EQ(std::stod(first[2]), 0.5);
    EXPECT_EQ(std::vector<std::string>(first.begin() + 3, first.end()),
              (std::vector<std::string>{"1", "2", "3", "100", "101", "102", "103", "104", "105", "106", "107"}));
    EXPECT_EQ(rows[1][0], "10.0.0.2");
    EXPECT_EQ(rows[2][0], "10.0.0.3");
    EXPECT_DOUBLE_EQ(std::stod(rows[2][1]), 0.0);
    EXPECT_EQ(rows[3][0], "10.0.0.5");
}

TEST_P(HostRateRows, AtMostOneBatchAMinute) {
    auto hosts = Map({Host("10.0.0.1", 1, 1, 1, 0, 0)});
    WriteHostRates(hosts, 5000);
    WriteHostRates(hosts, 5059);
    EXPECT_EQ(CountRows(), 1u);
    WriteHostRates(hosts, 5060);
    EXPECT_EQ(CountRows(), 2u);
    EXPECT_EQ(g_LastHostRateWrite, 5060);
    // A single host's row does not wait for the minute.
    InsertHostRateIfConnected(hosts.begin()->second);
    EXPECT_EQ(CountRows(), 3u);
}

TEST_P(HostRateRows, FailedRowIsSkippedAndTheOthersLand) {
    auto hosts = Map({Host("10.0.0.1", 1, 0, 1, 0, 0), Host("10.0.0.2", 1, 0, 2, 0, 13),
                      Host("10.0.0.3", 1, 0, 3, 0, 0)});
    WriteHostRates(hosts, 1000);
    g_Database.Flush();
    auto rows = QueryRows(g_Database.Handle(), kSelect);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "10.0.0.1");
    EXPECT_EQ(rows[1][0], "10.0.0.3");
}

// The window hands the batch over and goes on; everything queued still lands
// when the connection closes at exit.
TEST_P(HostRateRows, LargeBatchIsQueuedAndLandsBeforeDisconnect) {
    std::map<uint32_t, HostRate> hosts;
    for (uint32_t i = 0; i < 10000; ++i) {
        HostRate h;
        h.address = htonl(0x0A000000u + i);
        h.flow[0] = 0.5f + static_cast<float>(i);
        h.links[0] = static_cast<int32_t>(i);
        hosts[h.address] = h;
    }
    auto start = std::chrono::steady_clock::now();
    WriteHostRates(hosts, 1000);
    auto handed = std::chrono::steady_clock::now();
    g_Database.Flush();
    auto done = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    RecordProperty("caller_ms", std::to_string(ms(handed - start)));
    RecordProperty("written_ms", std::to_string(ms(done - start)));
    EXPECT_EQ(CountRows(), 10000u);

    WriteHostRates(hosts, 2000);
    if (std::string(GetParam()) == "sqlite") {
        // Closing runs the queue for a few seconds; a batch it had no time for
        // (a loaded machine, a sanitizer build) is dropped whole and counted.
        g_Database.Disconnect();
        const size_t dropped = g_Database.DroppedRows();
        ASSERT_TRUE(g_Database.Connect(SqliteConnectionString(dir.file("rates.db")).c_str()));
        const size_t rows = CountRows();
        EXPECT_TRUE(rows == 20000u || rows == 10000u) << rows;
        EXPECT_EQ(rows + dropped, 20000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, HostRateRows, ::testing::Values("sqlite", "postgres"));

TEST(HostRateRowsWithoutDatabase, NothingIsWrittenOrTimed) {
    g_LastHostRateWrite = 0;
    g_Database.Disconnect();
    auto hosts = Map({Host("10.0.0.1", 1, 1, 1, 0, 0), Host("10.0.0.2", 1, 1, 1, 0, 0)});
    WriteHostRates(hosts, 1000);
    InsertHostRateIfConnected(hosts.begin()->second);
    EXPECT_EQ(g_LastHostRateWrite, 0);

    // A connection that failed still counts as open: rows are tried and fail quietly.
    ASSERT_FALSE(g_Database.Connect("DSN=ostiv_no_such_source"));
    WriteHostRates(hosts, 1000);
    InsertHostRateIfConnected(hosts.begin()->second);
    g_Database.Flush();
    EXPECT_EQ(g_LastHostRateWrite, 1000);
    g_Database.Disconnect();
    EXPECT_EQ(g_Database.DroppedRows(), 0u) << "a connection never made is not lost";
    g_LastHostRateWrite = 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program holds on the heap, as the allocator counts them.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A pass's records, each pass in a buffer of its own as the evaluation fills them.
HostRecords ActiveHosts(size_t count) {
    HostRecords hosts = NewHostRecords();
    hosts->resize(count);
    for (size_t i = 0; i < count; ++i) {
        (*hosts)[i].address = htonl(0x0A000000u + static_cast<uint32_t>(i));
        (*hosts)[i].flow[0] = 1.5f;
        (*hosts)[i].links[0] = static_cast<int32_t>(i);
    }
    return hosts;
}

size_t Lines(const std::string& log) { return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')); }

}  // namespace

// The database server lets the login in and then never answers.
class HostRateHungServer : public AlarmTest {
protected:
    void SetUp() override {
        if (DriverPath("psqlodbcw.so").empty()) GTEST_SKIP() << "no PostgreSQL ODBC driver";
        AlarmTest::SetUp();
        g_LastHostRateWrite = 0;
    }
    void TearDown() override {
        g_Database.Disconnect();
        g_Database.SetReconnectGapForTest(std::chrono::seconds(COdbcConnection::ReconnectGapSeconds));
        g_LastHostRateWrite = 0;
        EXPECT_TRUE(WaitForDriverThreadsForTest(10s));  // the server is gone: threads left behind end
        AlarmTest::TearDown();
    }
};

// Two hours of minute batches of 2,000 rows: the queue holds a bounded part of
// them, and every row is counted in ostiv.log at exit.
TEST_F(HostRateHungServer, TwoHoursOfBatchesStayBoundedAndAreCountedAtExit) {
    Watchdog watchdog("host_rate batches for a server that never answers", 60s);
    PgPeer peer(/*honourCancel=*/false);
    ASSERT_NE(peer.Port(), 0);
    ASSERT_TRUE(g_Database.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << g_Database.GetLastErrorText();
    const size_t rows = 2000;
    const int minutes = 120;
    const size_t before = HeapInUse();
    size_t held = 0;
    for (int minute = 0; minute < minutes; ++minute) {
        WriteHostRates(ActiveHosts(rows), 1000 + 60 * minute);
        const size_t now = HeapInUse();
        if (now > before) held = std::max(held, now - before);
    }
    RecordProperty("queue_bytes", std::to_string(held));
    EXPECT_LT(held, 16u << 20);
    auto start = std::chrono::steady_clock::now();
    CloseHostRateDatabase();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("  Database : " + std::to_string(minutes * rows) + " host_rate rows dropped at exit\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Lines(log), 1u) << log;
}

// Rows dropped while the connection was lost get one line once the database
// writes again; nothing is counted twice at exit.
TEST_F(HostRateHungServer, RowsDroppedWhileLostAreLoggedOnceTheDatabaseWritesAgain) {
    Watchdog watchdog("host_rate batches across a lost connection", 60s);
    PgPeer peer(/*honourCancel=*/false);
    ASSERT_NE(peer.Port(), 0);
    g_Database.SetReconnectGapForTest(1h);
    ASSERT_TRUE(g_Database.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << g_Database.GetLastErrorText();
    WriteHostRates(ActiveHosts(3), 1000);
    g_Database.Flush();  // given up: the connection is lost
    WriteHostRates(ActiveHosts(3), 1060);
    WriteHostRates(ActiveHosts(3), 1120);
    EXPECT_EQ(ReadLog(), "");

    peer.Answer();
    g_Database.SetReconnectGapForTest(0ms);
    WriteHostRates(ActiveHosts(3), 1180);
    g_Database.Flush();
    EXPECT_EQ(peer.Count("answer INSERT"), 3);
    WriteHostRates(ActiveHosts(3), 1181);  // the next pass
    CloseHostRateDatabase();
    const std::string log = ReadLog();
    EXPECT_NE(log.find("  Database : 9 host_rate rows dropped while the database did not keep up\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Lines(log), 1u) << log;
}

// The pass that hands over the minute's batch formats no statement: the
// worker makes them. Here it is held in an earlier statement meanwhile.
TEST_F(HostRateHungServer, HandingOverTheBatchFormatsNothingOnTheCallersThread) {
    Watchdog watchdog("a batch handed over before a server that never answers", 60s);
    PgPeer peer(/*honourCancel=*/false);
    ASSERT_NE(peer.Port(), 0);
    ASSERT_TRUE(g_Database.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << g_Database.GetLastErrorText();
    InsertHostRate((*ActiveHosts(1))[0]);
    ASSERT_TRUE(peer.WaitCount("hold ", 1));
    const size_t rows = 50000;
    HostRecords hosts = ActiveHosts(rows);
    const size_t before = HeapInUse();
    EXPECT_TRUE(WriteHostRates(hosts, 1000));
    const size_t after = HeapInUse();
    RecordProperty("handover_bytes", std::to_string(after > before ? after - before : 0));
    EXPECT_LT(after, before + 64 * 1024) << "some " << rows << " statement texts take megabytes";
    CloseHostRateDatabase();
    EXPECT_NE(ReadLog().find("  Database : " + std::to_string(rows + 1) + " host_rate rows dropped at exit\r\n"),
              std::string::npos)
        << ReadLog();
}

// A burst of diversion rows while the database is slow: single rows have a
// limit of their own in the queue, so they cannot push the minute's batch out.
TEST_F(HostRateHungServer, BurstOfDiversionRowsKeepsTheMinutesBatch) {
    Watchdog watchdog("diversion rows before a server that is slow", 60s);
    PgPeer peer(/*honourCancel=*/true);
    ASSERT_NE(peer.Port(), 0);
    ASSERT_TRUE(g_Database.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << g_Database.GetLastErrorText();
    InsertHostRate(Host("192.168.0.1", 1, 0, 1, 0, 0));
    ASSERT_TRUE(peer.WaitCount("hold ", 1));
    EXPECT_TRUE(WriteHostRates(ActiveHosts(3), 1000));
    for (int i = 0; i < 3 * static_cast<int>(COdbcConnection::MaxQueuedBatches); ++i)
        InsertHostRate(Host(("192.168.1." + std::to_string(i)).c_str(), 1, 0, 1, 0, 0));
    // Once the row in progress is cancelled, the minute's batch runs next.
    ASSERT_TRUE(peer.WaitCount("hold ", 2, 20s));
    EXPECT_EQ(peer.Count("hold INSERT INTO host_rate"), 1) << "a diversion row ran before the batch";
    CloseHostRateDatabase();
}

// A real server of the test's own, restarted in the middle of a run.
class HostRateRestartedServer : public HostRateHungServer {};

// The database server restarts in the middle of a run: the batch that meets the
// closed connection is dropped, and so are those until a reconnect gap has
// passed since the last login; the first batch after it logs in again and
// lands, and ostiv.log counts the outage.
TEST_F(HostRateRestartedServer, RowsReachARestartedServerAgainAndTheOutageIsCounted) {
    Watchdog watchdog("host_rate batches across a restart of the server", 120s);
    PrivatePostgres server;
    if (!server.Ready()) GTEST_SKIP() << "no PostgreSQL server programs";
    const std::string cs = PostgresConnectionStringAt(server.Port());
    const auto gap = 6s;
    g_Database.SetReconnectGapForTest(gap);
    ASSERT_TRUE(g_Database.Connect(cs.c_str())) << g_Database.GetLastErrorText();
    const auto login = std::chrono::steady_clock::now();
    char create[1024];
    std::snprintf(create, sizeof create, kCreateTable, "");
    ASSERT_TRUE(g_Statement.ExecDirect(create));
    int64_t minute = 1000;
    auto batch = [&] {
        EXPECT_TRUE(WriteHostRates(ActiveHosts(3), minute));
        minute += 60;
        g_Database.Flush();
    };
    batch();
    ASSERT_TRUE(server.Restart());
    batch();  // meets the closed connection
    batch();  // within the gap
    ASSERT_LT(std::chrono::steady_clock::now(), login + gap) << "too slow to see the gap";
    EXPECT_EQ(ReadLog(), "");
    std::this_thread::sleep_until(login + gap + 100ms);
    batch();  // logs in again
    batch();  // the next minute: the spell of drops is over
    CloseHostRateDatabase();
    const std::string log = ReadLog();
    EXPECT_NE(log.find("  Database : 6 host_rate rows dropped while the database did not keep up\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Lines(log), 1u) << log;

    COdbcConnection reader;
    ASSERT_TRUE(reader.Connect(cs.c_str())) << reader.GetLastErrorText();
    EXPECT_EQ(QueryRows(reader.Handle(), "SELECT COUNT(*) FROM host_rate"),
              (std::vector<std::vector<std::string>>{{"9"}}));
}

// The minute between batches is measured on the monotonic clock: the wall
// clock stepped an hour either way neither brings the batch early nor holds it.
TEST_F(AlarmTest, WallClockStepsNeitherBringTheMinutesBatchEarlyNorHoldIt) {
    TempDir dir;
    ASSERT_TRUE(g_Database.Connect(SqliteConnectionString(dir.file("rates.db")).c_str()));
    g_LastHostRateWrite = 0;
    const int64_t wall = 1700000000;
    RefreshAndCheck(wall);
    const int64_t first = g_LastHostRateWrite;
    EXPECT_NE(first, 0);
    for (int64_t step : {3600, -3600}) {
        RefreshAndCheck(wall + step);
        EXPECT_EQ(g_LastHostRateWrite, first) << step;
    }
    g_LastHostRateWrite = first - 60;  // a minute ago on the monotonic clock
    RefreshAndCheck(wall - 3600);
    EXPECT_GE(g_LastHostRateWrite, first) << "the minute is over whatever the wall clock says";
    g_Database.Disconnect();
    g_LastHostRateWrite = 0;
}
