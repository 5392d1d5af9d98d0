#pragma once
// Test support for the database tests: real data sources (the SQLite ODBC driver
// on a file, the local PostgreSQL server of scripts/services.sh), reading rows
// back through plain ODBC, and a private temporary folder.
#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/odbc.h"

namespace odbctest {

// The driver's library is named in the connection string, so no system
// odbcinst.ini entry is needed.
inline std::string DriverPath(const char* library) {
    std::string pattern = std::string("/usr/lib/*/odbc/") + library;
    glob_t g{};
    std::string found;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    return found;
}

inline std::string SqliteConnectionString(const std::string& file) {
    return "DRIVER=" + DriverPath("libsqlite3odbc.so") + ";Database=" + file;
}

inline int PostgresPort() {
    const char* p = std::getenv("OSTIV_PG_PORT");
    return p && *p ? std::atoi(p) : 54329;
}

inline std::string PostgresConnectionStringAt(int port) {
    return "DRIVER=" + DriverPath("psqlodbcw.so") + ";Server=127.0.0.1;Port=" + std::to_string(port) +
           ";Database=ostiv;Uid=ostiv;Pwd=ostiv";
}

inline std::string PostgresConnectionString() { return PostgresConnectionStringAt(PostgresPort()); }

// True when something listens on the server's loopback port.
inline bool PostgresReachable() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(PostgresPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Every row of a query, each column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> QueryRows(SQLHDBC dbc, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (SqlFailed(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) return rows;
    if (SqlSucceeded(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS))) {
        SQLSMALLINT columns = 0;
        SQLNumResultCols(st, &columns);
        while (SqlSucceeded(SQLFetch(st))) {
            std::vector<std::string> row;
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                char buf[512];
                SQLLEN len = 0;
                SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &len);
                row.push_back(len == SQL_NULL_DATA ? std::string("NULL") : std::string(buf));
            }
            rows.push_back(std::move(row));
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
}

// Entries of a /proc folder of this process: its threads ("task") or its
// open descriptors ("fd").
inline int ProcEntries(const char* folder) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(std::string("/proc/self/") + folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
inline int ThreadCount() { return ProcEntries("task"); }
inline int OpenDescriptors() { return ProcEntries("fd"); }

// A PostgreSQL server of the test's own (scripts/services.sh on a free port and
// a folder of its own), which the test may restart; stopped and removed at the
// end. Ready() is false without the server's programs.
class PrivatePostgres {
public:
    PrivatePostgres() {
        std::string t = (std::filesystem::temp_directory_path() / "ostiv-pgc-XXXXXX").string();
        if (!mkdtemp(t.data())) return;
        m_Dir = t;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_Port = ntohs(a.sin_port);
        if (fd >= 0) close(fd);
        m_Started = m_Port != 0 && Run("start");
    }
    ~PrivatePostgres() {
        if (m_Started) Run("stop");
        std::error_code ec;
        if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir, ec);
    }
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    bool Ready() const { return m_Started && std::filesystem::exists(m_Dir + "/data/PG_VERSION"); }
    int Port() const { return m_Port; }
    // As a site's server restarts: every session is ended; back when it returns.
    bool Restart() const { return Run("restart"); }

private:
    bool Run(const char* action) const {
        std::string command = "OSTIV_PG_PORT=" + std::to_string(m_Port) + " OSTIV_PG_DIR=" + m_Dir + " bash " +
                              OSTIV_SOURCE_DIR + "/scripts/services.sh " + action + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    std::string m_Dir;
    int m_Port = 0;
    bool m_Started = false;
};

// A folder of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "ostiv-test-XXXXXX").string();
        if (mkdtemp(t.data())) m_path = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Another program's write transaction: the file stays locked until it ends.
class SqliteLock {
public:
    explicit SqliteLock(const std::string& file) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc);
        std::string cs = SqliteConnectionString(file);
        SQLRETURN rc = SQLDriverConnect(m_dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT);
        held = SqlSucceeded(rc) && Exec("BEGIN EXCLUSIVE TRANSACTION");
    }
    ~SqliteLock() {
        if (held) Exec("ROLLBACK");
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    bool held = false;

private:
    bool Exec(const char* sql) {
        SQLHSTMT st = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &st);
        bool ok = SqlSucceeded(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS));
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return ok;
    }
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
};

}  // namespace odbctest
