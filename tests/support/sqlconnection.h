#pragma once

#include <memory>

#include <QList>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QThread;

namespace kv::test {

class TestPostgres;

// A QtSql connection of its own to one database file, as another program
// holding the same file would have: a connection name nobody else uses, a
// 5 s busy timeout, removed again when the object goes.
class SqlConnection
{
public:
    explicit SqlConnection(const QString &file);
    // The same to a database of a test's own PostgreSQL server.
    SqlConnection(const TestPostgres &server, const QString &database);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    QSqlDatabase db() const;
    bool isOpen() const { return db().isOpen(); }

    // Runs one statement with its positional values: the error text, or an
    // empty string when it ran.
    QString exec(const QString &text, const QVariantList &values = {}) const;
    // The first column of the first row; null when there is none or the
    // statement fails.
    QVariant value(const QString &text, const QVariantList &values = {}) const;
    // Every row, by column name; empty when the statement fails.
    QList<QVariantMap> rows(const QString &text, const QVariantList &values = {}) const;

private:
    QString m_name;
};

// Another program holding a lock on a database file, from a thread and a
// connection of its own: the write lock ("begin immediate"), the whole file
// ("begin exclusive"; in WAL mode readers still get through), or a reader's
// lock (an open read transaction, which in rollback-journal mode lets BEGIN
// IMMEDIATE through but blocks COMMIT). The constructor returns once the lock
// is held; it is held until release(), `holdMs` or the object's end.
class LockHolder
{
public:
    enum class Lock
    {
        Write,
        Exclusive,
        Read,
    };

    LockHolder(const QString &file, Lock lock, int holdMs = 30000);
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // False when the lock could not be taken.
    bool isHolding() const { return m_holding; }
    void release();
    // Waits until the lock is given back; false when that took too long.
    bool wait(int ms = 10000);

private:
    QSemaphore m_held;
    QSemaphore m_release;
    bool m_holding = false;
    std::unique_ptr<QThread> m_thread;
};

// The first column of the first row of a statement on any connection (for
// example a program's own); invalid when there is none or the statement fails.
QVariant firstValue(const QSqlDatabase &db, const QString &text, const QVariantList &values = {});

// The whole file as UTF-8 text; empty when it cannot be read.
QString readFile(const QString &path);

} // namespace kv::test
