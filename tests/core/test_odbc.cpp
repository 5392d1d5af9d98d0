#include <gtest/gtest.h>

#include <chrono>

#include "core/odbc.h"
#include "tests/core/test_odbc_support.h"
#include "tests/support/pg_peer.h"
#include "tests/support/silent_listener.h"

using namespace odbctest;
using namespace std::chrono_literals;

TEST(Odbc, ReturnCodes) {
    EXPECT_TRUE(SqlSucceeded(SQL_SUCCESS));
    EXPECT_TRUE(SqlSucceeded(SQL_SUCCESS_WITH_INFO));
    for (SQLRETURN rc : {SQL_ERROR, SQL_INVALID_HANDLE, SQL_NO_DATA, SQL_NEED_DATA, SQL_STILL_EXECUTING}) {
        EXPECT_FALSE(SqlSucceeded(rc)) << rc;
        EXPECT_TRUE(SqlFailed(rc)) << rc;
    }
}

TEST(Odbc, ClosedConnectionIsInert) {
    COdbcConnection db;
    EXPECT_FALSE(db.IsOpen());
    db.Disconnect();
    db.Disconnect();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.GetLastErrorText(), ":");
    EXPECT_FALSE(db.m_Statement.ExecDirect("SELECT 1"));
}

TEST(Odbc, UnknownDataSourceLeavesHalfOpenConnectionWithDiagnostic) {
    COdbcConnection db;
    EXPECT_FALSE(db.Connect("DSN=ostiv_no_such_source"));
    // The connection handle exists, so the connection counts as open, but
    // no statement can run on it.
    EXPECT_TRUE(db.IsOpen());
    std::string error = db.GetLastErrorText();
    EXPECT_EQ(error.substr(0, 6), "IM002:") << error;
    EXPECT_NE(error.find("Data source name not found"), std::string::npos) << error;
    EXPECT_FALSE(db.m_Statement.ExecDirect("SELECT 1"));
    db.Disconnect();
    EXPECT_FALSE(db.IsOpen());
}

TEST(Odbc, UserAndPasswordTogetherNameADataSource) {
    TempDir dir;
    std::string cs = SqliteConnectionString(dir.file("a.db"));
    struct Case {
        const char* user;
        const char* password;
        bool connects;
    } cases[] = {
        {nullptr, nullptr, true},
        {"someone", nullptr, true},  // no password: still a connection string
        {nullptr, "secret", true},
        {"someone", "secret", false},  // taken as a data source name, which does not exist
    };
    for (const Case& c : cases) {
        COdbcConnection db;
        EXPECT_EQ(db.Connect(cs.c_str(), c.user, c.password), c.connects)
            << (c.user ? c.user : "-") << " / " << (c.password ? c.password : "-");
        if (c.connects) {
            EXPECT_NE(std::string(db.CompletedConnectionString()).find(dir.file("a.db")), std::string::npos);
        }
    }
}

TEST(Odbc, RowsLandInSqliteFile) {
    TempDir dir;
    std::string file = dir.file("rows.db");
    {
        COdbcConnection db;
        ASSERT_TRUE(db.Connect(SqliteConnectionString(file).c_str())) << db.GetLastErrorText();
        ASSERT_TRUE(db.m_Statement.ExecDirect("CREATE TABLE t(a INTEGER, b TEXT)"));
        for (int i = 0; i < 3; ++i) {
            db.m_Statement.Close();
            std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ",'r" + std::to_string(i) + "')";
            EXPECT_TRUE(db.m_Statement.ExecDirect(sql.c_str()));
        }
        db.m_Statement.Close();
        EXPECT_FALSE(db.m_Statement.ExecDirect("INSERT INTO missing_table VALUES(1)"));
        // The statement stays usable after a failure.
        db.m_Statement.Close();
        EXPECT_TRUE(db.m_Statement.ExecDirect("INSERT INTO t VALUES(9,'after')"));
    }
    COdbcConnection reader;
    ASSERT_TRUE(reader.Connect(SqliteConnectionString(file).c_str()));
    auto rows = QueryRows(reader.Handle(), "SELECT a, b FROM t ORDER BY a");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "r0"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"9", "after"}));
}

TEST(Odbc, ConnectOnOpenConnectionSwitchesToTheNewSource) {
    TempDir dir;
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(SqliteConnectionString(dir.file("one.db")).c_str()));
    ASSERT_TRUE(db.m_Statement.ExecDirect("CREATE TABLE t(a INTEGER)"));
    ASSERT_TRUE(db.Connect(SqliteConnectionString(dir.file("two.db")).c_str()));
    EXPECT_TRUE(db.m_Statement.ExecDirect("CREATE TABLE t(a INTEGER)")) << "still on the first file";
    // A failed connect after a good one leaves nothing usable behind.
    EXPECT_FALSE(db.Connect("DSN=ostiv_no_such_source"));
    EXPECT_FALSE(db.m_Statement.ExecDirect("SELECT 1"));
}

TEST(Odbc, PostgresServer) {
    if (!PostgresReachable())
        GTEST_SKIP() << "no PostgreSQL server on 127.0.0.1:" << PostgresPort() << " (start it with scripts/services.sh)";
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(PostgresConnectionString().c_str())) << db.GetLastErrorText();
    ASSERT_TRUE(db.m_Statement.ExecDirect("CREATE TEMP TABLE odbc_probe(a INTEGER, b VARCHAR(16))"));
    db.m_Statement.Close();
    ASSERT_TRUE(db.m_Statement.ExecDirect("INSERT INTO odbc_probe VALUES(7,'seven')"));
    auto rows = QueryRows(db.Handle(), "SELECT a, b FROM odbc_probe");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"7", "seven"}));

    COdbcConnection wrong;
    std::string cs = PostgresConnectionString();
    cs.replace(cs.find("Pwd=ostiv"), 9, "Pwd=wrong");
    EXPECT_FALSE(wrong.Connect(cs.c_str()));
    std::string error = wrong.GetLastErrorText();
    EXPECT_EQ(error.substr(0, 6), "08001:") << error;
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
}

TEST(Odbc, QueuedStatementsRunInOrderAndSurviveAFailure) {
    TempDir dir;
    std::string cs = SqliteConnectionString(dir.file("queue.db"));
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(cs.c_str()));
    db.ExecLater({"CREATE TABLE t(n INTEGER PRIMARY KEY)"}, false);
    // The duplicate key fails: the transaction is undone and the rest run one by one.
    db.ExecLater({"INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)"}, true);
    db.ExecLater({"INSERT INTO t VALUES(3)", "INSERT INTO t VALUES(4)"}, true);
    db.ExecLater({"DELETE FROM t WHERE n = 4"}, false);
    db.Flush();
    auto rows = QueryRows(db.Handle(), "SELECT n FROM t ORDER BY n");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));

    // Closing the connection first runs whatever is still queued.
    db.ExecLater({"INSERT INTO t VALUES(5)"}, false);
    db.Disconnect();
    ASSERT_TRUE(db.Connect(cs.c_str()));
    EXPECT_EQ(QueryRows(db.Handle(), "SELECT COUNT(*) FROM t"), (std::vector<std::vector<std::string>>{{"4"}}));
}

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A server that accepts the connection and never answers: the connect gives up
// at the login time-out, so start-up goes on.
TEST(Odbc, SilentPostgresServerFailsAtTheLoginTimeout) {
    if (DriverPath("psqlodbcw.so").empty()) GTEST_SKIP() << "no PostgreSQL ODBC driver";
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    std::string cs = "DRIVER=" + DriverPath("psqlodbcw.so") + ";Server=127.0.0.1;Port=" +
                     std::to_string(silent.port) + ";Database=ostiv;Uid=ostiv;Pwd=ostiv";
    COdbcConnection db;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.Connect(cs.c_str()));
    double took = SecondsSince(start);
    EXPECT_GE(took, COdbcConnection::LoginTimeoutSeconds - 1.0);
    EXPECT_LT(took, COdbcConnection::LoginTimeoutSeconds + 3.0);
    EXPECT_NE(db.GetLastErrorText().find("timeout"), std::string::npos) << db.GetLastErrorText();
}

// A file locked by another program: connecting and each statement give up
// after the driver's busy wait; closing runs the queue for a bounded time and
// counts what it dropped.
TEST(Odbc, LockedSqliteFileBoundsEveryWait) {
    TempDir dir;
    std::string file = dir.file("locked.db");
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(SqliteConnectionString(file).c_str()));
    ASSERT_TRUE(db.m_Statement.ExecDirect("CREATE TABLE t(n INTEGER)"));
    EXPECT_NE(std::string(db.CompletedConnectionString()).find("Timeout=1000"), std::string::npos)
        << db.CompletedConnectionString();

    SqliteLock lock(file);
    ASSERT_TRUE(lock.held);
    db.m_Statement.Close();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.m_Statement.ExecDirect("INSERT INTO t VALUES(1)"));
    EXPECT_LT(SecondsSince(start), 2.0 * COdbcConnection::StatementTimeoutSeconds + 1);

    start = std::chrono::steady_clock::now();
    COdbcConnection second;
    second.Connect(SqliteConnectionString(file).c_str());
    EXPECT_LT(SecondsSince(start), 2.0 * COdbcConnection::StatementTimeoutSeconds + 1);

    const size_t queued = 3 * 20 + 5;
    for (int b = 0; b < 3; ++b) {
        std::vector<std::string> rows(20, "INSERT INTO t VALUES(2)");
        db.ExecLater(rows, true);
    }
    for (int i = 0; i < 5; ++i) db.ExecLater({"INSERT INTO t VALUES(3)"}, false);
    start = std::chrono::steady_clock::now();
    db.Disconnect();
    double took = SecondsSince(start);
    EXPECT_GE(took, COdbcConnection::DrainMs / 1000.0 - 0.5);
    EXPECT_LT(took, COdbcConnection::DrainMs / 1000.0 + 2.0 * COdbcConnection::StatementTimeoutSeconds + 3);
    // Each attempt waited about two seconds: only a few were tried.
    EXPECT_GT(db.DroppedRows(), queued - 5);
    EXPECT_LE(db.DroppedRows(), queued);
}

// A login that the driver itself does not bound (the SQLite driver ignores the
// login time-out and here waits a minute on a locked file, as its own Timeout
// key says) is given up on after the deadline.
TEST(Odbc, LoginThatIgnoresTheTimeoutIsGivenUpOn) {
    TempDir dir;
    std::string file = dir.file("held.db");
    {
        COdbcConnection create;
        ASSERT_TRUE(create.Connect(SqliteConnectionString(file).c_str()));
        ASSERT_TRUE(create.m_Statement.ExecDirect("CREATE TABLE t(n INTEGER)"));
    }
    SqliteLock lock(file);
    ASSERT_TRUE(lock.held);
    COdbcConnection db;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.Connect((SqliteConnectionString(file) + ";Timeout=60000").c_str()));
    double took = SecondsSince(start);
    EXPECT_GE(took, COdbcConnection::ConnectDeadlineSeconds - 0.5);
    EXPECT_LT(took, COdbcConnection::ConnectDeadlineSeconds + 1.5);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.GetLastErrorText(), "HYT00:Login timeout expired");
    db.Disconnect();
    EXPECT_EQ(db.GetLastErrorText(), ":");
}

// A PostgreSQL server that lets the login in and then never answers a
// statement. Each test runs under a watchdog, declared first so that it also
// covers the connection's destructor.
class OdbcHungServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (DriverPath("psqlodbcw.so").empty()) GTEST_SKIP() << "no PostgreSQL ODBC driver";
    }
    // The server is gone: threads left behind in it end.
    void TearDown() override { EXPECT_TRUE(WaitForDriverThreadsForTest(10s)); }
    static constexpr double kCancelAt = COdbcConnection::StatementTimeoutSeconds + COdbcConnection::CancelGraceSeconds;
    static constexpr double kLostAt = kCancelAt + COdbcConnection::LostGraceSeconds;
};

// A server that still takes cancel requests: the statement ends by the cancel
// shortly after its time-out, and the connection goes on.
TEST_F(OdbcHungServer, StatementIsCancelledAfterItsTimeOut) {
    Watchdog watchdog("statements on a server that never answers", 40s);
    PgPeer peer(/*honourCancel=*/true);
    ASSERT_NE(peer.Port(), 0);
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << db.GetLastErrorText();
    for (int n = 1; n <= 2; ++n) {
        const std::string sql = "INSERT INTO t VALUES(" + std::to_string(n) + ")";
        db.ExecLater({sql}, false);
        auto start = std::chrono::steady_clock::now();
        db.Flush();
        double took = SecondsSince(start);
        RecordProperty("statement_end_s_" + std::to_string(n), std::to_string(took));
        EXPECT_GE(took, kCancelAt - 0.5) << n;
        EXPECT_LT(took, kCancelAt + 3) << n;
        EXPECT_EQ(peer.Count("cancel"), n);
        EXPECT_EQ(peer.Count("hold " + sql), 1);
    }
    EXPECT_EQ(peer.Count("login"), 1);
}

// A server that hangs for good: the worker is left behind in the statement,
// the connection counts as lost, and batches are dropped until a reconnect,
// which resumes writing once the server answers.
TEST_F(OdbcHungServer, StatementThatOutlivesItsCancelLosesTheConnectionUntilAReconnect) {
    Watchdog watchdog("a server that hangs after the login", 60s);
    PgPeer peer(/*honourCancel=*/false);
    ASSERT_NE(peer.Port(), 0);
    COdbcConnection db;
    db.SetReconnectGapForTest(1h);
    ASSERT_TRUE(db.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << db.GetLastErrorText();
    db.ExecLater({"INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)"}, true);
    auto start = std::chrono::steady_clock::now();
    db.Flush();
    double took = SecondsSince(start);
    RecordProperty("given_up_s", std::to_string(took));
    EXPECT_GE(took, kLostAt - 0.5);
    EXPECT_LT(took, kLostAt + 3);
    EXPECT_EQ(peer.Count("cancel"), 1);

    db.ExecLater({"INSERT INTO t VALUES(3)"}, false);
    db.ExecLater({"INSERT INTO t VALUES(4)", "INSERT INTO t VALUES(5)"}, true);
    db.Flush();
    EXPECT_EQ(peer.Count("hold "), 1);
    EXPECT_EQ(peer.Count("login"), 1);
    EXPECT_EQ(db.TakeDroppedRows(), 0u) << "counted once the database has caught up";

    peer.Answer();
    db.SetReconnectGapForTest(0ms);
    db.ExecLater({"INSERT INTO t VALUES(6)", "INSERT INTO t VALUES(7)"}, true);
    db.Flush();
    EXPECT_EQ(peer.Count("login"), 2);
    EXPECT_EQ(peer.Count("answer INSERT INTO t VALUES(6)"), 1);
    EXPECT_EQ(peer.Count("answer INSERT INTO t VALUES(7)"), 1);
    EXPECT_EQ(peer.Count("answer INSERT"), 2);
    EXPECT_EQ(db.TakeDroppedRows(), 5u);
    EXPECT_EQ(db.TakeDroppedRows(), 0u);

    start = std::chrono::steady_clock::now();
    db.Disconnect();
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(db.DroppedRows(), 0u);
}

// Closing while the worker is inside a statement that never ends: the drain
// has its time, the worker is left behind, and everything unwritten is counted.
TEST_F(OdbcHungServer, DisconnectEndsWithinEightSeconds) {
    Watchdog watchdog("Disconnect from a server that hangs after the login", 30s);
    PgPeer peer(/*honourCancel=*/false);
    ASSERT_NE(peer.Port(), 0);
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << db.GetLastErrorText();
    db.ExecLater({"INSERT INTO t VALUES(1)"}, false);
    ASSERT_TRUE(peer.WaitCount("hold ", 1));
    db.ExecLater({"INSERT INTO t VALUES(2)", "INSERT INTO t VALUES(3)"}, true);
    auto start = std::chrono::steady_clock::now();
    db.Disconnect();
    double took = SecondsSince(start);
    RecordProperty("disconnect_s", std::to_string(took));
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(db.DroppedRows(), 3u);
    EXPECT_FALSE(db.IsOpen());
}

// The queue keeps the newest batches; every row dropped is counted, and every
// other row was sent.
TEST_F(OdbcHungServer, QueueKeepsTheNewestBatches) {
    Watchdog watchdog("a queue before a server that never answers", 60s);
    PgPeer peer(/*honourCancel=*/true);
    ASSERT_NE(peer.Port(), 0);
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << db.GetLastErrorText();
    db.ExecLater({"INSERT INTO t VALUES(0)"}, false);
    ASSERT_TRUE(peer.WaitCount("hold ", 1));
    const size_t batches = COdbcConnection::MaxQueuedBatches + 3;
    size_t rows = 1;
    for (size_t b = 1; b <= batches; ++b) {
        db.ExecLater(std::vector<std::string>(b + 1, "INSERT INTO t VALUES(" + std::to_string(b) + ")"), false);
        rows += b + 1;
    }
    // Once the statement in progress is cancelled, the oldest batch kept runs next.
    ASSERT_TRUE(peer.WaitCount("hold ", 2, 20s));
    for (size_t b = 1; b <= 3; ++b) EXPECT_EQ(peer.Count("hold INSERT INTO t VALUES(" + std::to_string(b) + ")"), 0);
    EXPECT_EQ(peer.Count("hold INSERT INTO t VALUES(4)"), 1);
    db.Disconnect();
    EXPECT_GE(db.DroppedRows(), 1u + 3 + 4);
    EXPECT_EQ(db.DroppedRows() + static_cast<size_t>(peer.Count("hold ")), rows);
}

// Losses of a connection to a server that hangs for good, one after another
// (no reconnect gap): what they leave behind stays within the cap on the
// driver's threads however many follow, every row is counted, and once the
// server has gone every thread and socket left behind is gone too.
TEST_F(OdbcHungServer, LossesLeaveAFixedNumberOfThreadsAndDescriptors) {
    Watchdog watchdog("losses of a connection to a server that hangs", 150s);
    const int descriptorsBefore = OpenDescriptors();
    {
        PgPeer peer(/*honourCancel=*/false);
        ASSERT_NE(peer.Port(), 0);
        COdbcConnection db;
        db.SetReconnectGapForTest(0ms);
        ASSERT_TRUE(db.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << db.GetLastErrorText();
        const int losses = 8;
        std::vector<int> threads, descriptors;
        for (int i = 0; i < losses; ++i) {
            db.ExecLater({"INSERT INTO t VALUES(" + std::to_string(i) + ")"}, false);
            db.Flush();
            threads.push_back(ThreadCount());
            descriptors.push_back(OpenDescriptors());
        }
        RecordProperty("threads_after_losses", ::testing::PrintToString(threads));
        RecordProperty("descriptors_after_losses", ::testing::PrintToString(descriptors));
        for (int i = 1; i < losses; ++i) {
            EXPECT_LE(threads[i], threads[0] + 4) << "after loss " << i + 1;
            EXPECT_LE(descriptors[i], descriptors[0] + 4) << "after loss " << i + 1;
        }
        auto start = std::chrono::steady_clock::now();
        const size_t taken = db.TakeDroppedRows();
        db.Disconnect();
        EXPECT_LT(SecondsSince(start), 7.5);
        EXPECT_EQ(taken + db.DroppedRows(), static_cast<size_t>(losses));
        EXPECT_EQ(peer.Count("answer "), 0);
    }
    EXPECT_TRUE(WaitForDriverThreadsForTest(10s));
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// A server that closes the connection (a restart, a firewall that resets the
// session): the connection is lost at once, the batch's rows are counted, no
// login is tried within the reconnect gap, and after it the rows land again.
TEST_F(OdbcHungServer, ConnectionClosedByTheServerIsLoggedInAgain) {
    Watchdog watchdog("a server that closes the connection", 60s);
    PgPeer peer(/*honourCancel=*/false);
    ASSERT_NE(peer.Port(), 0);
    COdbcConnection db;
    db.SetReconnectGapForTest(1h);
    ASSERT_TRUE(db.Connect(PostgresConnectionStringAt(peer.Port()).c_str())) << db.GetLastErrorText();
    for (bool together : {true, false}) {
        peer.SetMode("drop");
        const int logins = peer.Count("login");
        db.ExecLater({"INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)"}, together);
        auto start = std::chrono::steady_clock::now();
        db.Flush();
        EXPECT_LT(SecondsSince(start), 2.0) << "nothing waits for a closed connection";
        db.ExecLater({"INSERT INTO t VALUES(3)"}, false);
        db.Flush();
        EXPECT_EQ(peer.Count("login"), logins) << "no login within the reconnect gap";

        peer.SetMode("answer");
        db.SetReconnectGapForTest(0ms);
        db.ExecLater({"INSERT INTO t VALUES(4)", "INSERT INTO t VALUES(5)"}, together);
        db.Flush();
        db.SetReconnectGapForTest(1h);
        EXPECT_EQ(peer.Count("login"), logins + 1);
        EXPECT_EQ(peer.Count("answer INSERT INTO t VALUES(4)"), together ? 1 : 2);
        EXPECT_EQ(db.TakeDroppedRows(), 3u) << together;
    }
    EXPECT_EQ(peer.Count("answer INSERT"), 4);
    EXPECT_EQ(peer.Sum("stored "), 4);
}

// With no thread to be had, queuing returns at once and counts the rows, and a
// login fails rather than wait on the caller's thread.
TEST(Odbc, WithoutThreadsRowsAreCountedAndNothingThrows) {
    TempDir dir;
    std::string cs = SqliteConnectionString(dir.file("t.db"));
    COdbcConnection db;
    ASSERT_TRUE(db.Connect(cs.c_str()));
    ASSERT_TRUE(db.m_Statement.ExecDirect("CREATE TABLE t(n INTEGER)"));
    struct Restore {
        ~Restore() { FailThreadStartsForTest(false); }
    } restore;
    FailThreadStartsForTest(true);
    EXPECT_NO_THROW(db.ExecLater({"INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)"}, true));
    EXPECT_NO_THROW(db.ExecLater({"INSERT INTO t VALUES(3)"}, false));
    db.Flush();
    COdbcConnection other;
    EXPECT_FALSE(other.Connect(cs.c_str()));
    EXPECT_EQ(other.GetLastErrorText().substr(0, 6), "HY000:") << other.GetLastErrorText();

    FailThreadStartsForTest(false);
    db.ExecLater({"INSERT INTO t VALUES(4)"}, false);
    db.Flush();
    EXPECT_EQ(db.TakeDroppedRows(), 3u);
    EXPECT_EQ(QueryRows(db.Handle(), "SELECT n FROM t"), (std::vector<std::vector<std::string>>{{"4"}}));
}
