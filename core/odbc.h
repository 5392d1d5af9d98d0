#pragma once
// Thin wrapper over the ODBC 3 driver manager (unixODBC): one connection with one
// statement that runs complete statement texts. No results, no parameters.
//
// Every wait on the database is bounded, also when the server stops answering:
// - The login: LoginTimeoutSeconds where the driver honours it; a login still
//   running after ConnectDeadlineSeconds is given up (its thread keeps the handles).
// - A queued statement: StatementTimeoutSeconds, as the driver or the server
//   enforces it (the SQLite driver: about twice its busy wait, BusyTimeoutMs). One
//   still running CancelGraceSeconds later is cancelled with SQLCancel, from a
//   thread of its own (the driver's cancel may block as well). One still running
//   LostGraceSeconds after the cancel is given up: its worker stays behind in the
//   driver with the handles and frees them if it ever returns, and the connection
//   counts as lost.
// - A statement that fails because the server closed the connection (SQLSTATE
//   class 08, or 57P01 and its kin: the server ended the session) loses the
//   connection too; its worker ends. (One that never logged in has nothing to
//   lose: its statements just fail.)
// - A lost connection: its batch's unwritten rows and the queue are dropped, and
//   so are batches queued until a reconnect with new handles succeeds: at most one
//   login a ReconnectGapSeconds, on the worker, each within the login's bounds.
//   After a loss by a call that hung, the gap is counted from the loss.
// - What is left behind: the worker, the logins and the cancels run on threads
//   that call the driver; at most MaxDriverThreads of them exist at once, those
//   left behind in a server that hangs included, so losses leave a fixed number of
//   threads and sockets whatever the server does. While none is to be had, no
//   login is tried and queued batches are dropped; a thread that the system
//   cannot start is handled the same way.
// - The queue: at most MaxQueuedBatches batches of several rows and MaxQueuedRows
//   single rows; one queued beyond that drops the oldest of its kind.
// - Disconnect: the queue runs for DrainMs; then the rest is dropped, the statement
//   in progress is cancelled, and a worker still inside it ExitGraceMs later is
//   left behind. Disconnect returns within about DrainMs + ExitGraceMs.
// All of these are measured on the monotonic clock. Every dropped row is counted
// (TakeDroppedRows, DroppedRows).
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One set of handles with the worker that runs on them, and what the
// connection's threads share (core/odbc.cpp).
struct OdbcLink;
struct OdbcShared;

// Statements that the worker makes itself, just before it runs them, so that
// whoever queues them hands over data and never formats statements.
class COdbcStatementSource {
public:
    virtual ~COdbcStatementSource() = default;
    // How many statements there are; asked once, under the connection's lock,
    // by the worker before it runs them or by whoever drops them unrun.
    virtual size_t Count() = 0;
    // The i-th statement, asked by the worker in order i = 0, 1, ... (again
    // when a failed transaction makes it run them one by one).
    virtual std::string Text(size_t i) = 0;
};

bool SqlSucceeded(SQLRETURN rc);
bool SqlFailed(SQLRETURN rc);

class COdbcStatement {
public:
    COdbcStatement() = default;
    ~COdbcStatement();
    COdbcStatement(const COdbcStatement&) = delete;
    COdbcStatement& operator=(const COdbcStatement&) = delete;

    bool Alloc(SQLHDBC connection);
    // Closes the cursor, unbinds columns, resets parameters; the last return code.
    SQLRETURN Close();
    bool ExecDirect(const char* text);
    void Free();
    // Uses a handle that another owner frees (or none), letting go of the last unfreed.
    void Attach(SQLHSTMT handle) { m_hStmt = handle; }

    SQLHSTMT Handle() const { return m_hStmt; }

private:
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
};

class COdbcConnection {
public:
    COdbcConnection();
    ~COdbcConnection();
    COdbcConnection(const COdbcConnection&) = delete;
    COdbcConnection& operator=(const COdbcConnection&) = delete;

    // With both user and password: a data source name; otherwise a connection string.
    // A connection string without a Timeout key gets the SQLite driver's busy wait
    // (BusyTimeoutMs), which other drivers ignore.
    bool Connect(const char* dataSource, const char* user = nullptr, const char* password = nullptr);
    // Runs what is queued for at most DrainMs, drops the rest, and closes.
    void Disconnect();
    // Rows dropped and not taken by TakeDroppedRows, as the last Disconnect left them.
    size_t DroppedRows() const { return m_Dropped; }
    // Rows dropped in spells that have ended (the queue has since caught up on a
    // live connection), each counted once; the rest stay for DroppedRows.
    size_t TakeDroppedRows();

    static constexpr SQLULEN LoginTimeoutSeconds = 10;
    // A driver that ignores the login time-out is given up on after this.
    static constexpr unsigned ConnectDeadlineSeconds = LoginTimeoutSeconds + 2;
    static constexpr SQLULEN StatementTimeoutSeconds = 2;
    static constexpr unsigned CancelGraceSeconds = 2;
    static constexpr unsigned LostGraceSeconds = 2;
    static constexpr unsigned ReconnectGapSeconds = 60;
    static constexpr size_t MaxQueuedBatches = 10;
    static constexpr size_t MaxQueuedRows = 100;
    // Threads that call the driver, in the whole program.
    static constexpr size_t MaxDriverThreads = 4;
    static constexpr int BusyTimeoutMs = 1000;
    static constexpr unsigned DrainMs = 5000;
    static constexpr unsigned ExitGraceMs = 2000;
    // True once the connection handle exists, also after a failed connect.
    bool IsOpen() const { return m_hDbc != SQL_NULL_HDBC; }
    // "state:message" of the connection's first diagnostic record.
    std::string GetLastErrorText() const;

    // Hands statements to the connection's worker thread, which runs them in
    // the order queued, each through the statement as ExecDirect does; failed
    // ones are skipped. With `together` they run in one transaction, and when
    // one of them fails the transaction is undone and they run one by one.
    // The caller never waits for the database; with no thread to be had, the
    // rows are dropped and counted. Once statements are queued the worker owns
    // the connection: use m_Statement and Handle() only after Flush. One
    // statement counts as a single row in the queue.
    void ExecLater(std::vector<std::string> statements, bool together);
    // The same with statements that the worker makes: a batch in the queue.
    void ExecLater(std::unique_ptr<COdbcStatementSource> statements, bool together);
    // Waits until every statement queued so far has run (or been dropped). After
    // a reconnect, m_Statement and Handle() are then those of the new connection.
    void Flush();

    SQLHDBC Handle() const { return m_hDbc; }
    const char* CompletedConnectionString() const { return m_szConnectionString; }

    // Test seam: the least time between two reconnect attempts.
    void SetReconnectGapForTest(std::chrono::milliseconds gap);

    COdbcStatement m_Statement;

private:
    void StopWorker();
    void Adopt(const std::shared_ptr<OdbcLink>& link);

    std::shared_ptr<OdbcShared> m_Shared;  // with the threads, which may outlive this object
    std::shared_ptr<OdbcLink> m_Link;      // owns the handles below and m_Statement's
    size_t m_Dropped = 0;

    std::string m_LocalError;  // a failure the driver could not report: the given-up login
    SQLHENV m_hEnv = SQL_NULL_HENV;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    char m_szConnectionString[4096];
};

// Test seam: waits until every thread that has called the driver has ended and
// let go of its handles; one left behind in a call ends once its server has
// gone. False after `limit`.
bool WaitForDriverThreadsForTest(std::chrono::milliseconds limit);
// Test seam: the connection's threads fail to start, as when the system has
// none to give.
void FailThreadStartsForTest(bool fail);

// The program's one connection (user-interface thread only) and its statement.
extern COdbcConnection g_Database;
extern COdbcStatement& g_Statement;
