#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include "platform/sync/syncstore.h"

// The PostgreSQL back end: a database that several server processes share,
// its session settings, its lost connections and the devices' session locks.

namespace kv::platform {

bool SyncStore::openPostgres(QString *error)
{
    const QUrl url(m_database, QUrl::StrictMode);
    const QString name = url.path().mid(1);
    if (!url.isValid() || url.host().isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/'))) {
        *error = QStringLiteral("not a PostgreSQL address: postgresql://USER@HOST[:PORT]/DATABASE");
        return false;
    }
    if (!url.password().isEmpty()) {
        *error = QStringLiteral("the address holds a password; give it in PGPASSWORD or ~/.pgpass instead");
        return false;
    }
    // Options of the connection that an address may carry, passed to the
    // client library as they stand.
    static const QStringList allowed { QStringLiteral("sslmode"),
        QStringLiteral("sslrootcert"),
        QStringLiteral("sslcert"),
        QStringLiteral("sslkey"),
        QStringLiteral("connect_timeout") };
    static const QRegularExpression plainValue(QStringLiteral("^[A-Za-z0-9_./-]+$"));
    QStringList options { QStringLiteral("application_name=kv_sync_server") };
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!allowed.contains(item.first) || !plainValue.match(item.second).hasMatch()) {
            *error = QStringLiteral("unknown or malformed option in the address: ") + item.first;
            return false;
        }
        options.append(item.first + QLatin1Char('=') + item.second);
    }

    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    if (!connection.isValid()) {
        *error = QStringLiteral("Qt's PostgreSQL driver is missing");
        return false;
    }
    connection.setHostName(url.host());
    connection.setPort(url.port(5432));
    connection.setUserName(url.userName(QUrl::FullyDecoded));
    connection.setDatabaseName(name);
    connection.setConnectOptions(options.join(QLatin1Char(';')));
    if (!connection.open()) {
        *error = connection.lastError().text();
        return false;
    }
    if (!setUpSession()) {
        *error = m_error;
        return false;
    }
    return true;
}

bool SyncStore::setUpSession()
{
    QSqlQuery query(db());
    // A statement waits this long for a row another process holds. Each
    // statement is planned for the tables as they are when it runs: a plan
    // kept from when they were nearly empty would read them whole.
    for (const QString &setting : { QStringLiteral("SET lock_timeout = %1").arg(m_busyWaitMs),
             QStringLiteral("SET plan_cache_mode = force_custom_plan") }) {
        if (!query.exec(setting)) {
            m_error = query.lastError().text();
            return false;
        }
    }
    return true;
}
bool SyncStore::isConnected()
{
    QSqlQuery probe(db());
    return probe.exec(QStringLiteral("SELECT 1"));
}

bool SyncStore::reconnect()
{
    qDeleteAll(m_statements);
    m_statements.clear();
    QSqlDatabase connection = db();
    connection.close();
    return connection.open() && setUpSession();
}
bool SyncStore::holdDevice(int uid, int pid, bool *held, QString *error)
{
    *held = true;
    if (m_backend == Backend::SQLite)
        return true;
    // A lock of this connection's session, outside any transaction, never
    // waited for. A connection that broke is opened again once.
    for (int attempt = 1;; ++attempt) {
        m_ok = true;
        const QList<QVariantList> answer = rows("SELECT pg_try_advisory_lock(?, ?)", { uid, pid });
        if (m_ok) {
            *held = !answer.isEmpty() && answer.first().at(0).toBool();
            return true;
        }
        if (attempt > 1 || isConnected() || !reconnect()) {
            *error = m_error;
            return false;
        }
    }
}

void SyncStore::releaseDevice(int uid, int pid)
{
    if (m_backend == Backend::SQLite)
        return;
    m_ok = true;
    rows("SELECT pg_advisory_unlock(?, ?)", { uid, pid });
}

} // namespace kv::platform
