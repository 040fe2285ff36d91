/*
 * Wraps one SQLite prepared statement on a raw connection: prepare() finalizes any earlier
 * statement and compiles the new text, the bind calls set its values, next() or run() steps it and
 * records success in m_ok, and reset() readies it for another run. error() and changes() read the
 * connection, so they report its latest call, whichever statement made it.
 */
#include "platform/sync/sqlitestatement.h"

#include <sqlite3.h>

namespace kv::platform {

bool SqliteStatement::prepare(sqlite3 *connection, const char *sql)
{
    clear();
    m_connection = connection;
    // PERSISTENT tells SQLite the statement will be kept and run many times.
    m_ok = sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr) == SQLITE_OK;
    if (!m_ok) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
    return m_ok;
}

void SqliteStatement::clear()
{
    sqlite3_finalize(m_statement); // a null statement is a no-op
    m_statement = nullptr;
}

void SqliteStatement::bind(int index, qint64 value)
{
    sqlite3_bind_int64(m_statement, index, value);
}

void SqliteStatement::bindText(int index, const QByteArray &utf8)
{
    // SQLITE_STATIC makes SQLite read the caller's bytes in place, without copying them.
    sqlite3_bind_text(m_statement, index, utf8.constData(), utf8.size(), SQLITE_STATIC);
}

bool SqliteStatement::next()
{
    const int result = sqlite3_step(m_statement);
    // A finished statement (SQLITE_DONE) also counts as success, so false with ok() true means no
    // more rows.
    m_ok = result == SQLITE_ROW || result == SQLITE_DONE;
    return result == SQLITE_ROW;
}

bool SqliteStatement::run()
{
    next();
    return m_ok;
}

QString SqliteStatement::error() const
{
    return QString::fromUtf8(sqlite3_errmsg(m_connection));
}

int SqliteStatement::changes() const
{
    return sqlite3_changes(m_connection);
}

qint64 SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

QByteArray SqliteStatement::bytes(int column) const
{
    // The text first, then its size: the order SQLite asks for.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return QByteArray(text, sqlite3_column_bytes(m_statement, column));
}

void SqliteStatement::reset()
{
    sqlite3_reset(m_statement);
}

} // namespace kv::platform
