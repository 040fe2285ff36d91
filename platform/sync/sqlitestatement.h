#pragma once

#include <QByteArray>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace kv::platform {

// A statement of an open SQLite connection, prepared once and run many times
// with its values bound straight from the caller's integers and bytes: the
// rows a pass stores and delivers in bulk pass through no QVariant, no UTF-16
// copy and no cached result. It shares the connection's transaction and its
// wait on a locked database.
class SqliteStatement
{
public:
    SqliteStatement() = default;
    ~SqliteStatement() { clear(); }
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // False (with error()) when the text does not prepare.
    bool prepare(sqlite3 *connection, const char *sql);
    bool isPrepared() const { return m_statement != nullptr; }
    // Finalizes the statement: before its connection closes.
    void clear();

    // Values are numbered from 1. Text must stay as it is until reset().
    void bind(int index, qint64 value);
    void bindText(int index, const QByteArray &utf8);

    // The next row: true while there is one; false at the end or on a
    // failure (then ok() is false and error() says why).
    bool next();
    // Runs a statement that returns no rows: false on a failure.
    bool run();
    bool ok() const { return m_ok; }
    QString error() const;
    int changes() const; // rows the last run inserted, updated or deleted

    qint64 integer(int column) const; // columns are numbered from 0
    QByteArray bytes(int column) const; // a copy of the column's bytes

    // Ready to run again, the bound values kept.
    void reset();

private:
    sqlite3 *m_connection = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    bool m_ok = true;
};

} // namespace kv::platform
