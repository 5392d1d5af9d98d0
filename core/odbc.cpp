#include "core/odbc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <strings.h>

COdbcConnection g_Database;
COdbcStatement& g_Statement = g_Database.m_Statement;

bool SqlSucceeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
bool SqlFailed(SQLRETURN rc) { return !SqlSucceeded(rc); }

COdbcStatement::~COdbcStatement() { Free(); }

bool COdbcStatement::Alloc(SQLHDBC connection) {
    return SqlSucceeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &m_hStmt));
}

SQLRETURN COdbcStatement::Close() {
    SQLFreeStmt(m_hStmt, SQL_CLOSE);
    SQLFreeStmt(m_hStmt, SQL_UNBIND);
    return SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS);
}

bool COdbcStatement::ExecDirect(const char* text) {
    return SqlSucceeded(SQLExecDirect(m_hStmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS));
}

void COdbcStatement::Free() {
    if (m_hStmt == SQL_NULL_HSTMT) return;
    Close();
    SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    m_hStmt = SQL_NULL_HSTMT;
}

COdbcConnection::COdbcConnection() { m_szConnectionString[0] = '\0'; }

COdbcConnection::~COdbcConnection() { Disconnect(); }

namespace {

bool HasKey(const std::string& text, const char* key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        size_t eq = piece.find('=');
        std::string name = piece.substr(0, eq);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (eq != std::string::npos && strcasecmp(name.c_str(), key) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The SQLite driver ignores the login and query time-outs and waits on a locked
// file for its busy time-out (100 s unless told): give it ours.
std::string WithBusyTimeout(const char* text) {
    std::string s = text;
    if (HasKey(s, "Timeout")) return s;
    if (!s.empty() && s.back() != ';') s += ';';
    return s + "Timeout=" + std::to_string(COdbcConnection::BusyTimeoutMs);
}

// One login, run on a thread of its own so that a driver which ignores the
// login time-out cannot hold start-up. Given up after the deadline, the thread
// owns the handles and frees them whenever the driver returns.
struct ConnectCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool named = false;  // data source name with user and password
    std::string text, user, password;
    SQLRETURN rc = SQL_ERROR;
    char completed[4096] = {};

    void Run() {
        auto sql = [](std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); };
        SQLRETURN result;
        if (named) {
            result = SQLConnect(dbc, sql(text), SQL_NTS, sql(user), SQL_NTS, sql(password), SQL_NTS);
        } else {
            SQLSMALLINT length = 0;
            result = SQLDriverConnect(dbc, nullptr, sql(text), SQL_NTS, reinterpret_cast<SQLCHAR*>(completed),
                                      sizeof completed, &length, SQL_DRIVER_NOPROMPT);
            completed[sizeof completed - 1] = '\0';
        }
        std::unique_lock<std::mutex> lock(mutex);
        rc = result;
        done = true;
        if (!abandoned) {
            finished.notify_all();
            return;
        }
        lock.unlock();
        if (SqlSucceeded(result)) SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

}  // namespace

bool COdbcConnection::Connect(const char* dataSource, const char* user, const char* password) {
    Disconnect();
    if (SqlFailed(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_hEnv))) {
        m_hEnv = SQL_NULL_HENV;
        return false;
    }
    if (SqlFailed(SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
        return false;
    if (SqlFailed(SQLAllocHandle(SQL_HANDLE_DBC, m_hEnv, &m_hDbc))) {
        m_hDbc = SQL_NULL_HDBC;
        return false;
    }
    // Not every driver takes it; those that do not are bounded otherwise.
    SQLSetConnectAttr(m_hDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(LoginTimeoutSeconds), 0);
    auto call = std::make_shared<ConnectCall>();
    call->env = m_hEnv;
    call->dbc = m_hDbc;
    call->named = user && password;
    call->text = call->named ? dataSource : WithBusyTimeout(dataSource);
    if (call->named) {
        call->user = user;
        call->password = password;
    }
    m_szConnectionString[0] = '\0';
    try {
        std::thread([call] { call->Run(); }).detach();
    } catch (const std::system_error&) {
        call->Run();  // no thread to be had: wait here
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->finished.wait_for(lock, std::chrono::seconds(ConnectDeadlineSeconds), [&] { return call->done; })) {
        // The handles now belong to the login thread.
        call->abandoned = true;
        m_hDbc = SQL_NULL_HDBC;
        m_hEnv = SQL_NULL_HENV;
        m_LocalError = "HYT00:Login timeout expired";
        return false;
    }
    if (!call->named) memcpy(m_szConnectionString, call->completed, sizeof m_szConnectionString);
    if (SqlFailed(call->rc)) return false;
    if (!m_Statement.Alloc(m_hDbc)) return false;
    // Kept by the handle across Close; drivers without it are bounded by their busy wait.
    SQLSetStmtAttr(m_Statement.Handle(), SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(StatementTimeoutSeconds), 0);
    return true;
}

void COdbcConnection::Disconnect() {
    StopWorker();
    m_LocalError.clear();
    m_Statement.Free();
    if (m_hDbc != SQL_NULL_HDBC) {
        SQLDisconnect(m_hDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        m_hDbc = SQL_NULL_HDBC;
    }
    if (m_hEnv != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        m_hEnv = SQL_NULL_HENV;
    }
}

std::string COdbcConnection::GetLastErrorText() const {
    if (!m_LocalError.empty()) return m_LocalError;
    SQLCHAR state[6] = {};
    SQLCHAR message[256] = {};
    if (m_hDbc != SQL_NULL_HDBC) {
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_DBC, m_hDbc, 1, state, &native, message, sizeof(message), &length);
        if (rc == SQL_ERROR) return std::string();
        if (!SqlSucceeded(rc)) {
            state[0] = '\0';
            message[0] = '\0';
        }
    }
    return std::string(reinterpret_cast<char*>(state)) + ":" + reinterpret_cast<char*>(message);
}

void COdbcConnection::ExecLater(std::vector<std::string> statements, bool together) {
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    m_Queue.push_back({std::move(statements), together});
    if (!m_Worker.joinable()) {
        m_StopWorker = false;
        m_Worker = std::thread([this] { WorkerLoop(); });
    }
    m_QueueChanged.notify_all();
}

void COdbcConnection::Flush() {
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    m_QueueChanged.wait(lock, [this] { return m_Queue.empty() && !m_Busy; });
}

// Runs what is queued for at most DrainMs; then the statements not yet run are
// dropped and counted, and the one in progress ends within its own time-out.
void COdbcConnection::StopWorker() {
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    m_Dropped = 0;
    if (!m_Worker.joinable()) return;
    m_StopWorker = true;
    m_QueueChanged.notify_all();
    bool drained = m_QueueChanged.wait_for(lock, std::chrono::milliseconds(DrainMs),
                                           [this] { return m_Queue.empty() && !m_Busy; });
    if (!drained) {
        m_Drop = true;
        for (const Batch& b : m_Queue) m_Dropped += b.statements.size();
        m_Queue.clear();
        m_QueueChanged.notify_all();
    }
    lock.unlock();
    m_Worker.join();
    m_Drop = false;
}

void COdbcConnection::WorkerLoop() {
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    for (;;) {
        m_QueueChanged.wait(lock, [this] { return !m_Queue.empty() || m_StopWorker; });
        if (m_Queue.empty()) return;
        Batch batch = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_Busy = true;
        lock.unlock();
        RunBatch(batch);
        lock.lock();
        m_Busy = false;
        m_QueueChanged.notify_all();
    }
}

void COdbcConnection::RunBatch(const Batch& batch) {
    auto autocommit = [this](SQLULEN on) {
        return SqlSucceeded(SQLSetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on), 0));
    };
    auto dropped = [this](size_t rows) {
        std::lock_guard<std::mutex> guard(m_QueueMutex);
        m_Dropped += rows;
    };
    const size_t n = batch.statements.size();
    if (batch.together && n > 1 && autocommit(SQL_AUTOCOMMIT_OFF)) {
        bool ok = true;
        for (const std::string& sql : batch.statements) {
            m_Statement.Close();
            if (m_Drop || !m_Statement.ExecDirect(sql.c_str())) {
                ok = false;
                break;
            }
        }
        ok = ok && SqlSucceeded(SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_COMMIT));
        if (!ok) SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
        autocommit(SQL_AUTOCOMMIT_ON);
        if (ok) return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (m_Drop) {
            dropped(n - i);
            return;
        }
        m_Statement.Close();
        m_Statement.ExecDirect(batch.statements[i].c_str());
    }
}
