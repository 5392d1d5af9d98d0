#include "core/odbc.h"

#include <cstdio>
#include <cstring>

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
    auto text = [](const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); };
    SQLRETURN rc;
    if (user && password) {
        rc = SQLConnect(m_hDbc, text(dataSource), SQL_NTS, text(user), SQL_NTS, text(password), SQL_NTS);
    } else {
        SQLSMALLINT length = 0;
        m_szConnectionString[0] = '\0';
        rc = SQLDriverConnect(m_hDbc, nullptr, text(dataSource), SQL_NTS,
                              reinterpret_cast<SQLCHAR*>(m_szConnectionString),
                              sizeof(m_szConnectionString), &length, SQL_DRIVER_NOPROMPT);
        m_szConnectionString[sizeof(m_szConnectionString) - 1] = '\0';
    }
    if (SqlFailed(rc)) return false;
    return m_Statement.Alloc(m_hDbc);
}

void COdbcConnection::Disconnect() {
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
