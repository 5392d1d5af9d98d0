/*
 * Forwards to the ODBC test helpers and the program's database classes, passing only strings,
 * integers and one opaque class across the boundary, so that callers need no ODBC type.
 */
#include "tests/app/locked_database.h"

#include "core/odbc.h"
#include "tests/core/test_odbc_support.h"

namespace dbtest {

std::string SqliteConnectionString(const std::string& file) { return odbctest::SqliteConnectionString(file); }

// Uses a connection of its own, not g_Database. A failed connect gives false without running the
// statement, and the table must not exist yet: the CREATE has no IF NOT EXISTS.
bool CreateHostRateTable(const std::string& file) {
    COdbcConnection db;
    return db.Connect(SqliteConnectionString(file).c_str()) &&
           db.m_Statement.ExecDirect(
               "CREATE TABLE host_rate(address TEXT, input_bps REAL, output_bps REAL, conn_tcp_in INTEGER, "
               "conn_tcp_out INTEGER, conn_udp INTEGER, syn_rate INTEGER, ack_rate INTEGER, udp_rate INTEGER, "
               "icmp_rate INTEGER, frag_rate INTEGER, nonip_rate INTEGER, new_tcp_rate INTEGER, new_udp_rate INTEGER)");
}

std::string PostgresConnectionStringAt(int port) {
    std::string driver = odbctest::DriverPath("psqlodbcw.so");
    if (driver.empty()) return driver;
    return "DRIVER=" + driver + ";Server=127.0.0.1;Port=" + std::to_string(port) + ";Database=ostiv;Uid=ostiv;Pwd=ostiv";
}

bool DatabaseOpen() { return g_Database.IsOpen(); }
unsigned LoginTimeoutSeconds() { return COdbcConnection::LoginTimeoutSeconds; }
unsigned DrainMs() { return COdbcConnection::DrainMs; }
unsigned StatementTimeoutSeconds() { return COdbcConnection::StatementTimeoutSeconds; }

struct FileLock::Impl {
    explicit Impl(const std::string& file) : lock(file) {}
    odbctest::SqliteLock lock;
};

FileLock::FileLock(const std::string& file) : m_Impl(std::make_unique<Impl>(file)) {}
// Defaulted here because unique_ptr can only delete a complete Impl, and the header merely
// declares it.
FileLock::~FileLock() = default;
bool FileLock::Held() const { return m_Impl->lock.held; }

}  // namespace dbtest
