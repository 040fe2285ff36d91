#include "tests/support/sqlconnection.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>

#include "tests/support/testpostgres.h"

namespace kv::test {

namespace {

bool run(QSqlQuery &query, const QString &text, const QVariantList &values)
{
    if (!query.prepare(text))
        return false;
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec();
}

} // namespace

SqlConnection::SqlConnection(const QString &file)
    : m_name(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    db.open();
}

SqlConnection::SqlConnection(const TestPostgres &server, const QString &database)
    : m_name(QUuid::createUuid().toString())
{
    server.connect(database, m_name);
}

SqlConnection::~SqlConnection()
{
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase SqlConnection::db() const
{
    return QSqlDatabase::database(m_name, false);
}

QString SqlConnection::exec(const QString &text, const QVariantList &values) const
{
    QSqlQuery query(db());
    return run(query, text, values) ? QString() : query.lastError().text();
}

QVariant SqlConnection::value(const QString &text, const QVariantList &values) const
{
    return firstValue(db(), text, values);
}

QVariant firstValue(const QSqlDatabase &db, const QString &text, const QVariantList &values)
{
    QSqlQuery query(db);
    if (!run(query, text, values) || !query.next())
        return QVariant();
    return query.value(0);
}

QList<QVariantMap> SqlConnection::rows(const QString &text, const QVariantList &values) const
{
    QList<QVariantMap> result;
    QSqlQuery query(db());
    if (!run(query, text, values))
        return result;
    while (query.next()) {
        const QSqlRecord record = query.record();
        QVariantMap row;
        for (int i = 0; i < record.count(); ++i)
            row.insert(record.fieldName(i), record.value(i));
        result.append(row);
    }
    return result;
}

LockHolder::LockHolder(const QString &file, Lock lock, int holdMs)
    : m_thread(QThread::create([this, file, lock, holdMs] {
        SqlConnection other(file);
        bool held = false;
        switch (lock) {
        case Lock::Write:
            held = other.exec(QStringLiteral("begin immediate")).isEmpty();
            break;
        case Lock::Exclusive:
            held = other.exec(QStringLiteral("begin exclusive")).isEmpty();
            break;
        case Lock::Read:
            held = other.exec(QStringLiteral("begin")).isEmpty()
                && other.value(QStringLiteral("select count(*) from sqlite_master")).isValid();
            break;
        }
        m_holding = held;
        m_held.release();
        m_release.tryAcquire(1, holdMs);
        other.exec(QStringLiteral("commit"));
    }))
{
    m_thread->start();
    m_held.acquire();
}

LockHolder::~LockHolder()
{
    release();
    wait(60000);
}

void LockHolder::release()
{
    m_release.release();
}

bool LockHolder::wait(int ms)
{
    return m_thread->wait(ulong(ms));
}

QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace kv::test
