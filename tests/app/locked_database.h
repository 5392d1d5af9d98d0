#pragma once
// A SQLite data source for the application tests, and another program's lock on
// it. Kept apart: the ODBC headers clash with the window layer's types.
#include <memory>
#include <string>

namespace dbtest {

std::string SqliteConnectionString(const std::string& file);
bool CreateHostRateTable(const std::string& file);
// The PostgreSQL driver pointed at a loopback port; empty without the driver.
std::string PostgresConnectionStringAt(int port);
bool DatabaseOpen();  // g_Database
unsigned LoginTimeoutSeconds();
unsigned DrainMs();
unsigned StatementTimeoutSeconds();

// Holds the file locked, as another program's write transaction does.
class FileLock {
public:
    explicit FileLock(const std::string& file);
    ~FileLock();
    bool Held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace dbtest
