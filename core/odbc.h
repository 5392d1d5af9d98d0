#pragma once
// Thin wrapper over the ODBC 3 driver manager (unixODBC): one connection with one
// statement that runs complete statement texts. No results, no parameters.
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // The login waits at most LoginTimeoutSeconds where the driver honours it, and
    // ConnectDeadlineSeconds where it does not; a
    // connection string without a Timeout key gets the SQLite driver's busy wait
    // (BusyTimeoutMs), which other drivers ignore. Each statement may wait
    // StatementTimeoutSeconds (the SQLite driver: about twice its busy wait).
    bool Connect(const char* dataSource, const char* user = nullptr, const char* password = nullptr);
    // Runs what is queued for at most DrainMs, drops the rest (DroppedRows), and closes.
    void Disconnect();
    // Statements dropped unrun by the last Disconnect.
    size_t DroppedRows() const { return m_Dropped; }

    static constexpr SQLULEN LoginTimeoutSeconds = 10;
    // A driver that ignores the login time-out is given up on after this.
    static constexpr unsigned ConnectDeadlineSeconds = LoginTimeoutSeconds + 2;
    static constexpr SQLULEN StatementTimeoutSeconds = 2;
    static constexpr int BusyTimeoutMs = 1000;
    static constexpr unsigned DrainMs = 5000;
    // True once the connection handle exists, also after a failed connect.
    bool IsOpen() const { return m_hDbc != SQL_NULL_HDBC; }
    // "state:message" of the connection's first diagnostic record.
    std::string GetLastErrorText() const;

    // Hands statements to the connection's worker thread, which runs them in
    // the order queued, each through the statement as ExecDirect does; failed
    // ones are skipped. With `together` they run in one transaction, and when
    // one of them fails the transaction is undone and they run one by one.
    // The caller never waits for the database. Once statements are queued the
    // worker owns the connection: use m_Statement directly only after Flush.
    void ExecLater(std::vector<std::string> statements, bool together);
    // Waits until every statement queued so far has run (or been dropped).
    void Flush();

    SQLHDBC Handle() const { return m_hDbc; }
    const char* CompletedConnectionString() const { return m_szConnectionString; }

    COdbcStatement m_Statement;

private:
    struct Batch {
        std::vector<std::string> statements;
        bool together;
    };
    void WorkerLoop();
    void RunBatch(const Batch& batch);
    void StopWorker();

    std::mutex m_QueueMutex;
    std::condition_variable m_QueueChanged;
    std::deque<Batch> m_Queue;
    bool m_Busy = false;
    bool m_StopWorker = false;
    std::atomic<bool> m_Drop{false};  // past the drain's deadline: run nothing more
    size_t m_Dropped = 0;             // guarded by m_QueueMutex while the worker runs
    std::thread m_Worker;

    std::string m_LocalError;  // a failure the driver could not report: the given-up login
    SQLHENV m_hEnv = SQL_NULL_HENV;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    char m_szConnectionString[4096];
};

// The program's one connection (user-interface thread only) and its statement.
extern COdbcConnection g_Database;
extern COdbcStatement& g_Statement;
