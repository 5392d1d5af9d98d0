#include "core/odbc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

using Clock = std::chrono::steady_clock;

// One set of handles: those of Connect, or of a reconnect after a loss. Freed
// by whoever lets go of it last: the window's thread at Disconnect, or a thread
// that was left behind in the driver, once the driver returns.
struct OdbcLink {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
    COdbcStatement statement;

    OdbcLink() = default;
    OdbcLink(const OdbcLink&) = delete;
    OdbcLink& operator=(const OdbcLink&) = delete;
    ~OdbcLink() { Free(); }
    void Free() {
        statement.Free();
        if (dbc != SQL_NULL_HDBC) {
            if (connected) SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
        dbc = SQL_NULL_HDBC;
        env = SQL_NULL_HENV;
        connected = false;
    }

    // The rest is guarded by OdbcShared::mutex.
    bool relogin = false;  // made after a loss: logs in before its first batch
    bool busy = false;     // running a batch, or logging in
    bool inCall = false;   // inside a driver call that may wait on the server
    Clock::time_point callStart;
    bool cancelSent = false;  // for the call in progress
    Clock::time_point cancelSentAt;
    bool cancelling = false;  // a cancel has not returned yet
    bool abandoned = false;   // given up: its worker ends when the driver returns
    size_t unfinished = 0;    // rows of the batch in progress not yet done
};

namespace {

struct Batch {
    std::vector<std::string> statements;           // given whole, or
    std::unique_ptr<COdbcStatementSource> source;  // made on the worker
    size_t count = 0;
    bool counted = false;
    bool together = false;
    bool row = false;  // one statement given whole: a single row

    // Under OdbcShared::mutex.
    size_t Count() {
        if (!counted) count = source ? source->Count() : statements.size();
        counted = true;
        return count;
    }
    const std::string& Text(size_t i, std::string& scratch) const {
        if (!source) return statements[i];
        scratch = source->Text(i);
        return scratch;
    }
};

// What a login needs, kept for a reconnect.
struct Login {
    bool named = false;  // data source name with user and password
    std::string text, user, password;
};

}  // namespace

// What the window's thread, the worker, the watchdog and the cancels share.
// Threads left behind keep it, so it may outlive the connection object.
struct OdbcShared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Batch> queue;
    std::shared_ptr<OdbcLink> link;  // the one the worker runs on
    std::thread worker;
    std::thread watchdog;
    bool stop = false;                // Disconnect: the worker ends once the queue is empty
    std::atomic<bool> drop{false};    // past the drain: run nothing more
    bool stopWatchdog = false;
    bool watchdogIdle = false;  // waiting for a call to watch
    bool lost = false;          // batches are dropped until a reconnect succeeds
    Clock::time_point lastLogin;  // of the last login, or of a loss by a call that hung
    Clock::duration reconnectGap = std::chrono::seconds(COdbcConnection::ReconnectGapSeconds);
    size_t droppedOpen = 0;   // rows dropped since the queue last caught up
    size_t droppedEnded = 0;  // rows of spells that have ended, not yet taken
    Login login;
};

namespace {

// Every thread that calls the driver, counted until it has let go of all it
// holds, so that a test can wait for those left behind once their server is
// gone. Never destroyed: a thread left behind may end during the exit.
struct DriverThreads {
    std::mutex mutex;
    std::condition_variable ended;
    size_t count = 0;
    std::atomic<bool> failStarts{false};  // test seam
};
DriverThreads& TheDriverThreads() {
    static DriverThreads* threads = new DriverThreads;
    return *threads;
}

// What std::thread throws when the system has no thread to give.
std::system_error NoThread() {
    return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Starts a thread that calls the driver, unless MaxDriverThreads run already
// (those left behind in a server that hangs among them) or the system has no
// thread to give: then the returned thread is not joinable.
template <class Body>
std::thread DriverThread(Body body) {
    DriverThreads& threads = TheDriverThreads();
    {
        std::lock_guard<std::mutex> guard(threads.mutex);
        if (threads.count >= COdbcConnection::MaxDriverThreads) return std::thread();
        ++threads.count;
    }
    // Held by pointer: moving a closure with const captures would copy them,
    // and the copy left in the thread's state would outlive the count.
    auto held = std::make_unique<Body>(std::move(body));
    try {
        if (threads.failStarts) throw NoThread();
        return std::thread([&threads, held = std::move(held)]() mutable {
            {
                std::unique_ptr<Body> run = std::move(held);
                (*run)();
            }
            std::lock_guard<std::mutex> guard(threads.mutex);
            if (--threads.count == 0) threads.ended.notify_all();
        });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(threads.mutex);
        if (--threads.count == 0) threads.ended.notify_all();
        return std::thread();
    }
}

// The watchdog does not call the driver and never stays behind.
template <class Body>
std::thread PlainThread(Body body) {
    try {
        if (TheDriverThreads().failStarts) throw NoThread();
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::thread();
    }
}

}  // namespace

void FailThreadStartsForTest(bool fail) {
    DriverThreads& threads = TheDriverThreads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    threads.failStarts = fail;
}

bool WaitForDriverThreadsForTest(std::chrono::milliseconds limit) {
    DriverThreads& threads = TheDriverThreads();
    std::unique_lock<std::mutex> lock(threads.mutex);
    return threads.ended.wait_for(lock, limit, [&] { return threads.count == 0; });
}

COdbcConnection::COdbcConnection() : m_Shared(std::make_shared<OdbcShared>()) { m_szConnectionString[0] = '\0'; }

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
// login time-out cannot hold its caller. Given up after the deadline, the thread
// owns the handles and frees them whenever the driver returns.
struct ConnectCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    Login login;
    SQLRETURN rc = SQL_ERROR;
    char completed[4096] = {};

    void Run() {
        auto sql = [](std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); };
        SQLRETURN result;
        if (login.named) {
            result = SQLConnect(dbc, sql(login.text), SQL_NTS, sql(login.user), SQL_NTS, sql(login.password),
                                SQL_NTS);
        } else {
            SQLSMALLINT length = 0;
            result = SQLDriverConnect(dbc, nullptr, sql(login.text), SQL_NTS, reinterpret_cast<SQLCHAR*>(completed),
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

// Allocates the handles of `link` and logs in, within the login's bounds. A
// given-up login keeps its handles, and `link` is left without any. `completed`
// (4096 bytes, may be null) receives the driver's completed connection string.
bool LogIn(OdbcLink& link, const Login& login, std::string& error, char* completed) {
    link.Free();
    if (SqlFailed(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &link.env))) {
        link.env = SQL_NULL_HENV;
        return false;
    }
    if (SqlFailed(SQLSetEnvAttr(link.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
        return false;
    if (SqlFailed(SQLAllocHandle(SQL_HANDLE_DBC, link.env, &link.dbc))) {
        link.dbc = SQL_NULL_HDBC;
        return false;
    }
    // Not every driver takes it; those that do not are bounded otherwise.
    SQLSetConnectAttr(link.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(COdbcConnection::LoginTimeoutSeconds), 0);
    auto call = std::make_shared<ConnectCall>();
    call->env = link.env;
    call->dbc = link.dbc;
    call->login = login;
    if (completed) completed[0] = '\0';
    std::thread thread = DriverThread([call] { call->Run(); });
    if (!thread.joinable()) {
        // Not on this thread: a login that hangs would hold it without a bound.
        error = "HY000:No thread for the login (too many left behind in the database)";
        return false;
    }
    thread.detach();
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->finished.wait_for(lock, std::chrono::seconds(COdbcConnection::ConnectDeadlineSeconds),
                                 [&] { return call->done; })) {
        // The handles now belong to the login thread.
        call->abandoned = true;
        link.dbc = SQL_NULL_HDBC;
        link.env = SQL_NULL_HENV;
        error = "HYT00:Login timeout expired";
        return false;
    }
    if (completed && !login.named) memcpy(completed, call->completed, sizeof call->completed);
    if (SqlFailed(call->rc)) return false;
    link.connected = true;
    if (!link.statement.Alloc(link.dbc)) return false;
    // Kept by the handle across Close; drivers without it are bounded by their busy wait.
    SQLSetStmtAttr(link.statement.Handle(), SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(COdbcConnection::StatementTimeoutSeconds), 0);
    return true;
}

// The rest runs under OdbcShared::mutex unless it says otherwise.

void DropQueue(OdbcShared& s) {
    for (Batch& b : s.queue) s.droppedOpen += b.Count();
    s.queue.clear();
}

// The cancel runs on a thread of its own that keeps the link: the driver's
// cancel may wait on the server as well, and nothing may wait on it.
void SendCancel(const std::shared_ptr<OdbcShared>& s, const std::shared_ptr<OdbcLink>& link) {
    link->cancelSent = true;
    link->cancelSentAt = Clock::now();
    link->cancelling = true;
    SQLHSTMT handle = link->statement.Handle();
    std::thread thread = DriverThread([s, link, handle] {
        SQLCancel(handle);
        std::lock_guard<std::mutex> guard(s->mutex);
        link->cancelling = false;
        s->changed.notify_all();
    });
    // Without a thread the call is given up after the grace all the same.
    if (thread.joinable()) thread.detach();
    else link->cancelling = false;
}

// Leaves the worker behind in the driver with its handles (or lets it end, when
// the server closed the connection); its batch and the queue are dropped. The
// connection counts as lost until a reconnect, which the next worker tries
// with new handles once the reconnect gap has passed: after a call that hung,
// counted from the loss (the server is likely to hang again), otherwise from
// the last login (a restarted server is likely back).
void Abandon(OdbcShared& s, bool hung) {
    OdbcLink& link = *s.link;
    link.abandoned = true;
    s.droppedOpen += link.unfinished;
    link.unfinished = 0;
    DropQueue(s);
    if (s.worker.joinable()) s.worker.detach();
    s.link = std::make_shared<OdbcLink>();
    s.link->relogin = true;
    s.lost = true;
    if (hung) s.lastLogin = Clock::now();
    s.changed.notify_all();
}

// Not under the mutex: runs one driver call that may wait on the server, under
// the watchdog. `during` and `after` are the batch's rows not yet done while it
// runs and once it has returned. False when the link was given up meanwhile.
template <class Call>
bool Watched(OdbcShared& s, OdbcLink& link, size_t during, size_t after, Call call) {
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (link.abandoned) return false;
        link.inCall = true;
        link.callStart = Clock::now();
        link.cancelSent = false;
        link.unfinished = during;
        if (s.watchdogIdle) s.changed.notify_all();
    }
    call();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The handle is not used again before a cancel sent on it has returned.
    s.changed.wait(lock, [&] { return !link.cancelling || link.abandoned; });
    link.inCall = false;
    if (link.abandoned) return false;
    link.unfinished = after;
    return true;
}

// A failure that means the server has closed the connection: SQLSTATE class
// 08, or the server ending the session (57P01 at a restart or shut-down, which
// the PostgreSQL driver reports for the first statement after it).
bool ConnectionGone(SQLSMALLINT type, SQLHANDLE handle) {
    for (SQLSMALLINT i = 1; i <= 8; ++i) {
        SQLCHAR state[6] = {};
        SQLCHAR message[256];
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SqlSucceeded(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length))) break;
        if (memcmp(state, "08", 2) == 0 || memcmp(state, "57P0", 4) == 0) return true;
    }
    return false;
}

// Not under the mutex: one batch on the worker. Rows it drops are counted.
// `batch` is counted. False when the server has closed the connection:
// link.unfinished then holds the batch's rows not written.
bool RunBatch(OdbcShared& s, OdbcLink& link, const Batch& batch) {
    const size_t n = batch.count;
    std::string scratch;
    SQLRETURN rc = SQL_ERROR;
    bool gone = false;
    // False when the link was given up meanwhile or the connection has gone.
    // One that never logged in has nothing to lose: its statements just fail.
    auto call = [&](size_t during, size_t after, SQLSMALLINT type, SQLHANDLE handle, auto driverCall) {
        if (!Watched(s, link, during, after, [&] {
                rc = driverCall();
                gone = SqlFailed(rc) && link.connected && ConnectionGone(type, handle);
            }))
            return false;
        if (!gone) return true;
        std::lock_guard<std::mutex> guard(s.mutex);
        link.unfinished = during;
        return false;
    };
    auto onConnection = [&](size_t during, size_t after, auto driverCall) {
        return call(during, after, SQL_HANDLE_DBC, link.dbc, driverCall);
    };
    auto autocommit = [&](SQLULEN on) {
        return onConnection(n, n, [&] {
            return SQLSetConnectAttr(link.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on), 0);
        });
    };
    auto exec = [&](size_t i, size_t during, size_t after) {
        const std::string& sql = batch.Text(i, scratch);
        return call(during, after, SQL_HANDLE_STMT, link.statement.Handle(), [&] {
            link.statement.Close();
            return link.statement.ExecDirect(sql.c_str()) ? SQL_SUCCESS : SQL_ERROR;
        });
    };
    if (batch.together && n > 1) {
        if (!autocommit(SQL_AUTOCOMMIT_OFF)) return !gone;
        if (SqlSucceeded(rc)) {
            bool ok = true;
            for (size_t i = 0; i < n && ok; ++i) {
                if (s.drop) ok = false;
                else if (!exec(i, n, n)) return !gone;
                else ok = SqlSucceeded(rc);
            }
            if (ok) {
                if (!onConnection(n, 0, [&] { return SQLEndTran(SQL_HANDLE_DBC, link.dbc, SQL_COMMIT); }))
                    return !gone;
                ok = SqlSucceeded(rc);
            }
            if (!ok && !onConnection(n, n, [&] { return SQLEndTran(SQL_HANDLE_DBC, link.dbc, SQL_ROLLBACK); }))
                return !gone;
            if (!autocommit(SQL_AUTOCOMMIT_ON)) return !gone;
            if (ok) return true;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (s.drop) {
            std::lock_guard<std::mutex> guard(s.mutex);
            if (!link.abandoned) s.droppedOpen += n - i;
            link.unfinished = 0;
            return true;
        }
        if (!exec(i, n - i, n - i - 1)) return !gone;
    }
    return true;
}

// Not under the mutex.
void WorkerLoop(const std::shared_ptr<OdbcShared>& shared, const std::shared_ptr<OdbcLink>& held) {
    OdbcShared& s = *shared;
    OdbcLink& link = *held;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return link.abandoned || !s.queue.empty() || s.stop; });
        if (link.abandoned || s.queue.empty()) return;
        link.busy = true;
        if (link.relogin) {
            Login login = s.login;
            lock.unlock();
            std::string error;
            bool ok = LogIn(link, login, error, nullptr);
            lock.lock();
            if (link.abandoned) return;
            s.lastLogin = Clock::now();
            if (!ok) {
                DropQueue(s);
                link.busy = false;
                s.changed.notify_all();
                continue;
            }
            link.relogin = false;
            s.lost = false;
        }
        bool live;
        {
            Batch batch = std::move(s.queue.front());
            s.queue.pop_front();
            link.unfinished = batch.Count();
            lock.unlock();
            live = RunBatch(s, link, batch);
        }
        lock.lock();
        if (link.abandoned) return;
        if (!live) {
            // The server closed the connection: this worker ends, and a new
            // one logs in again after the reconnect gap.
            Abandon(s, false);
            return;
        }
        link.busy = false;
        link.unfinished = 0;
        if (s.queue.empty()) {
            // Caught up: a spell of drops, if any, is over.
            s.droppedEnded += s.droppedOpen;
            s.droppedOpen = 0;
        }
        s.changed.notify_all();
    }
}

// Not under the mutex. Cancels a call that outlives the statement time-out, and
// gives up on one that outlives the cancel. It never waits on the driver.
void WatchdogLoop(const std::shared_ptr<OdbcShared>& shared) {
    OdbcShared& s = *shared;
    const auto cancelAfter =
        std::chrono::seconds(COdbcConnection::StatementTimeoutSeconds + COdbcConnection::CancelGraceSeconds);
    const auto lostAfter = std::chrono::seconds(COdbcConnection::LostGraceSeconds);
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stopWatchdog) {
        std::shared_ptr<OdbcLink> link = s.link;
        if (!link || !link->inCall) {
            s.watchdogIdle = true;
            s.changed.wait(lock);
            s.watchdogIdle = false;
            continue;
        }
        Clock::time_point due = link->cancelSent ? link->cancelSentAt + lostAfter : link->callStart + cancelAfter;
        if (Clock::now() < due) {
            s.changed.wait_until(lock, due);
        } else if (!link->cancelSent) {
            SendCancel(shared, link);
        } else {
            Abandon(s, true);
        }
    }
}

void Enqueue(const std::shared_ptr<OdbcShared>& shared, Batch batch) {
    OdbcShared& s = *shared;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.lost && Clock::now() < s.lastLogin + s.reconnectGap) {
        s.droppedOpen += batch.Count();
        return;
    }
    if (!s.link) s.link = std::make_shared<OdbcLink>();  // never connected: the statements fail
    // Nothing runs unwatched; with no thread to be had the batch is dropped.
    if (!s.watchdog.joinable()) s.watchdog = PlainThread([shared] { WatchdogLoop(shared); });
    if (s.watchdog.joinable() && !s.worker.joinable())
        s.worker = DriverThread([shared, link = s.link] { WorkerLoop(shared, link); });
    if (!s.worker.joinable()) {
        s.droppedOpen += batch.Count();
        return;
    }
    // Single rows have a limit of their own, so that a burst of them cannot
    // push the minute's batch out.
    const size_t limit = batch.row ? COdbcConnection::MaxQueuedRows : COdbcConnection::MaxQueuedBatches;
    auto sameKind = [&](const Batch& b) { return b.row == batch.row; };
    if (static_cast<size_t>(std::count_if(s.queue.begin(), s.queue.end(), sameKind)) >= limit) {
        auto oldest = std::find_if(s.queue.begin(), s.queue.end(), sameKind);
        s.droppedOpen += oldest->Count();
        s.queue.erase(oldest);
    }
    s.queue.push_back(std::move(batch));
    s.changed.notify_all();
}

}  // namespace

bool COdbcConnection::Connect(const char* dataSource, const char* user, const char* password) {
    Disconnect();
    Login login;
    login.named = user && password;
    login.text = login.named ? dataSource : WithBusyTimeout(dataSource);
    if (login.named) {
        login.user = user;
        login.password = password;
    }
    auto link = std::make_shared<OdbcLink>();
    bool ok = LogIn(*link, login, m_LocalError, m_szConnectionString);
    Adopt(link);
    std::lock_guard<std::mutex> guard(m_Shared->mutex);
    m_Shared->link = link;
    m_Shared->login = std::move(login);
    m_Shared->lastLogin = Clock::now();
    return ok;
}

// The window's thread uses these handles (Handle, m_Statement, IsOpen), which
// stay valid as long as it holds the link.
void COdbcConnection::Adopt(const std::shared_ptr<OdbcLink>& link) {
    m_Link = link;
    m_hEnv = link ? link->env : SQL_NULL_HENV;
    m_hDbc = link ? link->dbc : SQL_NULL_HDBC;
    m_Statement.Attach(link ? link->statement.Handle() : SQL_NULL_HSTMT);
}

void COdbcConnection::Disconnect() {
    StopWorker();
    m_LocalError.clear();
    {
        std::lock_guard<std::mutex> guard(m_Shared->mutex);
        m_Shared->link.reset();
    }
    // The last holder frees the handles: here, unless a thread was left behind in them.
    Adopt(nullptr);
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
    Batch batch;
    batch.row = statements.size() == 1;
    batch.statements = std::move(statements);
    batch.together = together;
    Enqueue(m_Shared, std::move(batch));
}

void COdbcConnection::ExecLater(std::unique_ptr<COdbcStatementSource> statements, bool together) {
    Batch batch;
    batch.source = std::move(statements);
    batch.together = together;
    Enqueue(m_Shared, std::move(batch));
}

void COdbcConnection::Flush() {
    OdbcShared& s = *m_Shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.queue.empty() && !(s.link && s.link->busy); });
    std::shared_ptr<OdbcLink> current = s.link;
    lock.unlock();
    if (current && current != m_Link && current->connected) Adopt(current);
}

size_t COdbcConnection::TakeDroppedRows() {
    std::lock_guard<std::mutex> guard(m_Shared->mutex);
    return std::exchange(m_Shared->droppedEnded, 0);
}

void COdbcConnection::SetReconnectGapForTest(std::chrono::milliseconds gap) {
    std::lock_guard<std::mutex> guard(m_Shared->mutex);
    m_Shared->reconnectGap = gap;
}

// Runs what is queued for at most DrainMs; then the statements not yet run are
// dropped and counted, the one in progress is cancelled, and a worker still
// inside it after ExitGraceMs is left behind.
void COdbcConnection::StopWorker() {
    OdbcShared& s = *m_Shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    auto idle = [&] { return s.queue.empty() && !(s.link && s.link->busy); };
    if (s.worker.joinable()) {
        s.stop = true;
        s.changed.notify_all();
        if (!s.changed.wait_for(lock, std::chrono::milliseconds(DrainMs), idle)) {
            s.drop = true;
            DropQueue(s);
            std::shared_ptr<OdbcLink> link = s.link;
            if (link->inCall && !link->cancelSent) SendCancel(m_Shared, link);
            s.changed.notify_all();
            if (!s.changed.wait_for(lock, std::chrono::milliseconds(ExitGraceMs),
                                    [&] { return !link->busy || link->abandoned; }))
                Abandon(s, true);
        }
    }
    // Neither thread can be inside the driver now, or it was left behind above.
    std::thread worker = std::move(s.worker);
    std::thread watchdog = std::move(s.watchdog);
    s.stopWatchdog = true;
    s.changed.notify_all();
    lock.unlock();
    if (worker.joinable()) worker.join();
    if (watchdog.joinable()) watchdog.join();
    lock.lock();
    m_Dropped = s.droppedOpen + s.droppedEnded;
    s.droppedOpen = 0;
    s.droppedEnded = 0;
    s.stop = false;
    s.drop = false;
    s.stopWatchdog = false;
    s.lost = false;
}
