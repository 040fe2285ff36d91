/*
 * Gives each thread its own SQLite connection to one file and runs statements on it. Connection
 * owns one named QSQLITE connection and a cache of prepared statements keyed by their text:
 * execute finds or prepares the statement and run binds values and executes it, while select and
 * columns read results through execute. ThreadConnections maps each thread to its Connection,
 * opens one on the thread's first local() call and drops it when the thread finishes; closeLocal
 * walks a process-wide registry of these objects to drop the calling thread's connections in all
 * of them. The timings are process-wide, and a connection reads busyTimeout only while it opens,
 * so setDataBaseTimings must come before the connections it should affect.
 */
#include "common/threadconnections.h"

#include <algorithm>

#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include "common/sqlquery.h"

namespace kv {

namespace {

// Guarded by timingsMutex, as both accessors below do.
QMutex timingsMutex;
DataBaseTimings currentTimings;

// A statement cache that outgrows this is emptied: texts built with values in
// them would otherwise pile up.
constexpr std::size_t statementCacheLimit = 64;

// Every object of the process, for closeLocal().
QMutex registryMutex;
// Guarded by registryMutex; each ThreadConnections adds itself when constructed and removes itself
// when destroyed.
QSet<ThreadConnections *> registry;

QString errorText(const QSqlError &error)
{
    return error.text().trimmed();
}

// Whether two value sets bind the same names. The rows of a list bind the same
// names one after the other, and two hashes of the same names and size mostly
// hold them in one order: then no name is looked up.
bool sameNames(const QHash<QString, QVariant> &a, const QHash<QString, QVariant> &b)
{
    if (a.size() != b.size())
        return false;
    // Walks both key orders in step; at the first difference it falls back to checking every name
    // of b in a, which with equal sizes means the same set: {x, y} against {y, x} in another order
    // still gives true.
    for (auto i = a.keyBegin(), j = b.keyBegin(); i != a.keyEnd(); ++i, ++j) {
        if (*i != *j) {
            return std::all_of(b.keyBegin(), b.keyEnd(), [&a](const QString &name) {
                return a.contains(name);
            });
        }
    }
    return true;
}

} // namespace

DataBaseTimings dataBaseTimings()
{
    const QMutexLocker lock(&timingsMutex);
    return currentTimings;
}

void setDataBaseTimings(const DataBaseTimings &timings)
{
    const QMutexLocker lock(&timingsMutex);
    currentTimings = timings;
}

void setDatabaseFile(QSqlDatabase &db, const QString &file, int busyTimeout)
{
    // mode=rw: a database file that is missing is reported, not made anew empty.
    const QString uri = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toString(QUrl::FullyEncoded)
        + QStringLiteral("?mode=rw");
    db.setDatabaseName(uri);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeout));
}

bool isLockedError(const QString &error)
{
    // Compares against SQLite's own message text, as errorText passes it on.
    return error.contains(QLatin1String("database is locked"));
}

Connection::Connection(const QString &file, const ConnectionTuning &tuning)
    : m_name(QUuid::createUuid().toString())
{
    // Registered under a fresh UUID even when no file is named, so every Connection has its own
    // entry and the destructor always has one to remove.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    if (file.isEmpty()) {
        m_openError = QStringLiteral("no database file named");
        m_lastError = QSqlError(m_openError, QString(), QSqlError::ConnectionError);
        return;
    }
    setDatabaseFile(m_db, file, dataBaseTimings().busyTimeout);
    if (!m_db.open()) {
        m_lastError = m_db.lastError();
        m_openError = errorText(m_lastError);
        return;
    }
    QSqlQuery pragma(m_db);
    // A negative cache_size is read by SQLite as KiB, so the default 256 becomes "-256", a cache
    // of 256 KiB.
    pragma.exec(QStringLiteral("pragma cache_size = -%1").arg(tuning.pageCacheKiB));
    if (tuning.walAutoCheckpoint > 0)
        pragma.exec(QStringLiteral("pragma wal_autocheckpoint = %1").arg(tuning.walAutoCheckpoint));
}

Connection::~Connection()
{
    // The prepared statements are destroyed and the handle dropped before removeDatabase, since a
    // connection still referenced when it is removed stays in use.
    m_last = nullptr;
    m_statements.clear();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlQuery *Connection::execute(const SqlQuery &query, QString *error, const QVector<qint64> &insertedIds, qint64 *rowId)
{
    // A connection that failed to open keeps failing every statement with its opening error.
    if (!m_openError.isEmpty())
        return failed(QSqlError(m_openError, QString(), QSqlError::ConnectionError), error);
    // Lists repeat one text: the last statement is found without hashing it.
    if (m_last && (m_lastText.isSharedWith(query.text) || m_lastText == query.text))
        return run(*m_last, query, error, insertedIds, rowId);
    auto found = m_statements.find(query.text);
    if (found == m_statements.end()) {
        // Clearing the cache also clears m_last, which points into it.
        if (m_statements.size() >= statementCacheLimit) {
            m_last = nullptr;
            m_statements.clear();
        }
        auto statement = std::make_unique<Statement>();
        statement->query = QSqlQuery(m_db);
        statement->query.setForwardOnly(true);
        if (!statement->query.prepare(query.text))
            return failed(statement->query.lastError(), error);
        // Seven characters hold "replace", the longer of the two words; the insert flag decides
        // whether run reports a row id.
        const QString start = query.text.trimmed().left(7);
        statement->insert = start.startsWith(QLatin1String("insert"), Qt::CaseInsensitive)
            || start.startsWith(QLatin1String("replace"), Qt::CaseInsensitive);
        found = m_statements.emplace(query.text, std::move(statement)).first;
    }
    m_last = found->second.get();
    m_lastText = query.text;
    return run(*m_last, query, error, insertedIds, rowId);
}

QSqlQuery *Connection::run(
    Statement &statement, const SqlQuery &query, QString *error, const QVector<qint64> &insertedIds, qint64 *rowId)
{
    QSqlQuery &q = statement.query;

    // A reused statement still holds the values of its last use.
    if (!sameNames(statement.bound, query.values)) {
        for (auto it = statement.bound.cbegin(); it != statement.bound.cend(); ++it) {
            if (!query.values.contains(it.key()))
                q.bindValue(it.key(), QVariant());
        }
    }
    statement.bound = query.values;
    for (auto it = query.values.cbegin(); it != query.values.cend(); ++it) {
        const QVariant &value = it.value();
        const int type = value.userType();
        if (type == qMetaTypeId<InsertedId>()) {
            const int index = value.value<InsertedId>().index;
            // With insertedIds {10, 20}, InsertedId{1} binds 20, and InsertedId{2} or a negative
            // index binds 0.
            q.bindValue(it.key(), index >= 0 && index < insertedIds.size() ? insertedIds.at(index) : qint64(0));
        } else if (type == QMetaType::Float) {
            q.bindValue(it.key(), double(value.toFloat())); // the driver would store a float as text
        } else {
            q.bindValue(it.key(), value);
        }
    }
    if (!q.exec()) {
        // finish() resets the failed statement so it holds no lock and can run again.
        q.finish();
        return failed(q.lastError(), error);
    }
    if (rowId)
        *rowId = statement.insert && q.numRowsAffected() > 0 ? q.lastInsertId().toLongLong() : 0;
    return &q;
}

QSqlQuery *Connection::failed(const QSqlError &failure, QString *error)
{
    m_lastError = failure;
    *error = errorText(failure);
    return nullptr;
}

bool Connection::executeText(const QString &text, QString *error)
{
    if (!m_openError.isEmpty()) {
        failed(QSqlError(m_openError, QString(), QSqlError::ConnectionError), error);
        return false;
    }
    QSqlQuery q(m_db);
    if (q.exec(text))
        return true;
    failed(q.lastError(), error);
    return false;
}

bool Connection::select(const SqlQuery &query, QList<QVariantMap> *rows, QString *error)
{
    QSqlQuery *statement = execute(query, error);
    if (!statement)
        return false;
    const QSqlRecord record = statement->record();
    const int columns = record.count();
    QStringList names;
    names.reserve(columns);
    // Names are read once from the record; rows are appended to what *rows already holds.
    for (int i = 0; i < columns; ++i)
        names.append(record.fieldName(i));
    while (statement->next()) {
        QVariantMap row;
        for (int i = 0; i < columns; ++i)
            row.insert(names.at(i), statement->value(i));
        rows->append(row);
    }
    statement->finish(); // a statement left open would hold its read lock
    return true;
}

QStringList Connection::columns(const QString &relation, const QString &rest)
{
    SqlQuery known(QStringLiteral("select name from sqlite_master where type in ('table', 'view') and name = :name"));
    known.bindValue(QStringLiteral(":name"), relation);
    QList<QVariantMap> found;
    QString failure;
    // Only a name the schema lists as a table or view reaches the statement text below, and then
    // quoted.
    if (!select(known, &found, &failure) || found.isEmpty())
        return {};
    QSqlQuery *statement =
        execute(SqlQuery(QStringLiteral("select * from ") + quotedName(relation) + QLatin1Char(' ') + rest), &failure);
    if (!statement)
        return {};
    QStringList names;
    const QSqlRecord record = statement->record();
    for (int i = 0; i < record.count(); ++i)
        names.append(record.fieldName(i));
    statement->finish();
    return names;
}

ThreadConnections::ThreadConnections(const QString &file, OpenReport report, const ConnectionTuning &tuning)
    : m_file(file)
    , m_report(std::move(report))
    , m_tuning(tuning)
{
    // Registered under registryMutex, the lock closeLocal holds while it walks the registry.
    const QMutexLocker lock(&registryMutex);
    registry.insert(this);
}

ThreadConnections::~ThreadConnections()
{
    {
        // Leaving the registry first keeps closeLocal from reaching this object while its map is
        // cleared; the remaining connections close in the destroying thread.
        const QMutexLocker lock(&registryMutex);
        registry.remove(this);
    }
    const QMutexLocker lock(&m_mutex);
    m_connections.clear();
}

void ThreadConnections::closeLocal()
{
    QThread *thread = QThread::currentThread();
    std::vector<std::unique_ptr<Connection>> closing;
    {
        // The registry lock is taken before each object's own lock, the same order as the
        // destructor, which never holds both at once.
        const QMutexLocker registryLock(&registryMutex);
        for (ThreadConnections *connections : qAsConst(registry)) {
            const QMutexLocker lock(&connections->m_mutex);
            const auto found = connections->m_connections.find(thread);
            if (found != connections->m_connections.end()) {
                closing.push_back(std::move(found->second));
                connections->m_connections.erase(found);
            }
        }
    }
    // Closed here, in their own thread, outside the locks.
    closing.clear();
}

Connection &ThreadConnections::local()
{
    QThread *thread = QThread::currentThread();
    {
        // Only the calling thread ever inserts its own key, so opening outside the lock cannot
        // race with another opening for the same thread.
        const QMutexLocker lock(&m_mutex);
        const auto found = m_connections.find(thread);
        if (found != m_connections.end())
            return *found->second;
    }
    auto connection = std::make_unique<Connection>(m_file, m_tuning);
    // The report hears every opening, including reopenings after closeLocal or after a thread's
    // connection was dropped.
    if (m_report)
        m_report(connection->isOpen() ? QString() : connection->openError());
    const QMutexLocker lock(&m_mutex);
    // The connection goes when its thread does, in that thread (once asked
    // for each thread, whatever connections it opens again).
    if (!m_watched.contains(thread)) {
        m_watched.insert(thread);
        // The connection is direct because finished is emitted in the finishing thread, so
        // dropThread and the connection's close run there; with this as context, the connection
        // goes when this object does.
        connect(
            thread,
            &QThread::finished,
            this,
            [this, thread] {
                dropThread(thread);
            },
            Qt::DirectConnection);
    }
    Connection &result = *connection;
    m_connections[thread] = std::move(connection);
    return result;
}

void ThreadConnections::dropThread(QThread *thread)
{
    // Moved out under the lock and destroyed at the end of the function, after the lock is
    // released.
    std::unique_ptr<Connection> connection;
    {
        const QMutexLocker lock(&m_mutex);
        m_watched.remove(thread);
        const auto found = m_connections.find(thread);
        if (found == m_connections.end())
            return;
        connection = std::move(found->second);
        m_connections.erase(found);
    }
}

} // namespace kv
