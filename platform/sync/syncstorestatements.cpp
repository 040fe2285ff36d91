#include <vector>

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "platform/sync/syncstore.h"

// Transactions and statements on either back end: each statement is prepared
// once per connection, and PostgreSQL's retries and lost connections are
// handled here.

namespace kv::platform {

namespace {

// Attempts of one transaction that PostgreSQL asked to run again.
constexpr int transactionAttempts = 5;

} // namespace

QSqlDatabase SyncStore::db() const
{
    return QSqlDatabase::database(m_connection, false);
}
void SyncStore::fail(const QSqlError &error)
{
    fail(error.text(), error.nativeErrorCode());
}

void SyncStore::fail(const QString &text, const QString &state)
{
    m_ok = false;
    m_error = text;
    // Deadlock and serialization failure: the transaction may simply run again.
    m_retry = m_retry
        || (m_backend == Backend::PostgreSQL && (state == QLatin1String("40001") || state == QLatin1String("40P01")));
}

void SyncStore::fail(const SqliteStatement &statement)
{
    m_ok = false;
    m_error = statement.error();
}

sqlite3 *SyncStore::sqliteHandle() const
{
    const QVariant handle = db().driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

pg_conn *SyncStore::postgresHandle() const
{
    const QVariant handle = db().driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<pg_conn *const *>(handle.constData());
}

void SyncStore::PostgresResultFree::operator()(pg_result *result) const
{
    PQclear(result);
}

pg_conn *SyncStore::preparedOn(const char *name, const char *sql)
{
    if (!m_ok)
        return nullptr;
    pg_conn *connection = postgresHandle();
    if (!connection) {
        m_ok = false;
        m_error = QStringLiteral("the PostgreSQL connection is not open");
        return nullptr;
    }
    const QByteArray key(name);
    if (!m_prepared.contains(key)) {
        if (!succeeded(
                PostgresResult(PQprepare(connection, name, numbered(sql).constData(), 0, nullptr)), PGRES_COMMAND_OK))
            return nullptr;
        m_prepared.insert(key);
    }
    return connection;
}

SyncStore::PostgresResult SyncStore::execWith(
    const char *settings, const char *name, const char *sql, const QList<qint64> &values)
{
    pg_conn *connection = preparedOn(name, sql);
    if (!connection)
        return {};
    QByteArray call = QByteArray(settings) + " EXECUTE " + name + '(';
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0)
            call += ',';
        call += QByteArray::number(values.at(i));
    }
    call += ')';
    return succeeded(PostgresResult(PQexec(connection, call.constData())), PGRES_TUPLES_OK);
}

SyncStore::PostgresResult SyncStore::execParams(const char *name, const char *sql, const QByteArrayList &values)
{
    pg_conn *connection = preparedOn(name, sql);
    if (!connection)
        return {};
    std::vector<const char *> texts;
    std::vector<int> lengths;
    texts.reserve(size_t(values.size()));
    lengths.reserve(size_t(values.size()));
    for (const QByteArray &value : values) {
        texts.push_back(value.constData());
        lengths.push_back(value.size());
    }
    return succeeded(
        PostgresResult(PQexecPrepared(connection, name, int(values.size()), texts.data(), lengths.data(), nullptr, 0)),
        PGRES_TUPLES_OK);
}

QByteArray SyncStore::numbered(const char *sql)
{
    // The statement holds no quoted question mark.
    QByteArray text;
    int parameter = 0;
    for (const char *c = sql; *c; ++c) {
        if (*c == '?')
            text += '$' + QByteArray::number(++parameter);
        else
            text += *c;
    }
    return text;
}

SyncStore::PostgresResult SyncStore::succeeded(PostgresResult result, int expected)
{
    if (result && PQresultStatus(result.get()) == expected)
        return result;
    if (!result) {
        fail(QString::fromUtf8(PQerrorMessage(postgresHandle())).trimmed(), QString());
    } else {
        fail(QString::fromUtf8(PQresultErrorMessage(result.get())).trimmed(),
            QString::fromLatin1(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)));
    }
    return {};
}

bool SyncStore::prepare(SqliteStatement &statement, const char *sql)
{
    if (statement.isPrepared())
        return true;
    sqlite3 *handle = sqliteHandle();
    if (!handle) {
        m_ok = false;
        m_error = QStringLiteral("the SQLite connection is not open");
        return false;
    }
    if (!statement.prepare(handle, sql)) {
        fail(statement);
        return false;
    }
    return true;
}

SqliteStatement *SyncStore::sqlite(SqliteStatement &statement, const char *sql)
{
    return m_ok && prepare(statement, sql) ? &statement : nullptr;
}

bool SyncStore::execute(SqliteStatement *statement)
{
    const bool ran = statement->run();
    if (!ran)
        fail(*statement);
    statement->reset();
    return ran;
}

bool SyncStore::control(SqliteStatement &statement, const char *sql)
{
    return prepare(statement, sql) && execute(&statement);
}

QSqlQuery *SyncStore::exec(const char *sql, const QVariantList &values)
{
    return exec(QByteArray::fromRawData(sql, int(qstrlen(sql))), values);
}

QSqlQuery *SyncStore::exec(const QByteArray &sql, const QVariantList &values)
{
    if (!m_ok)
        return nullptr;
    QSqlQuery *query = m_statements.value(sql);
    if (!query) {
        query = new QSqlQuery(db());
        // SQLite's rows are read once, in order: none is kept after it was
        // read. (PostgreSQL's driver has them all at once either way.)
        query->setForwardOnly(m_backend == Backend::SQLite);
        if (!query->prepare(QString::fromLatin1(sql))) {
            fail(query->lastError());
            delete query;
            return nullptr;
        }
        // A deep copy: the key may be the caller's bytes.
        m_statements.insert(QByteArray(sql.constData(), sql.size()), query);
    }
    for (int i = 0; i < values.size(); ++i)
        query->bindValue(i, values.at(i));
    if (!query->exec()) {
        fail(query->lastError());
        return nullptr;
    }
    return query;
}

void SyncStore::run(const char *sql)
{
    if (!m_ok)
        return;
    QSqlQuery query(db());
    if (!query.exec(QString::fromLatin1(sql)))
        fail(query.lastError());
}

QList<QVariantList> SyncStore::rows(const char *sql, const QVariantList &values)
{
    QList<QVariantList> result;
    QSqlQuery *query = exec(sql, values);
    if (!query)
        return result;
    const int columns = query->record().count();
    while (query->next()) {
        QVariantList row;
        for (int i = 0; i < columns; ++i)
            row.append(query->value(i));
        result.append(row);
    }
    query->finish();
    return result;
}

bool SyncStore::begin(Scope scope)
{
    m_ok = true;
    m_retry = false;
    m_error.clear();
    if (m_sharing) {
        if (m_writesLost) {
            m_ok = false;
            m_error = m_lostError;
            return false;
        }
        return control(m_savepoint, "SAVEPOINT pass");
    }
    if (singleStatement(scope))
        return true;
    // SQLite: a writer takes the write lock at once, so that two never
    // deadlock on upgrading their read locks. PostgreSQL: a reader reads one
    // snapshot; writers lock the rows they change.
    if (m_backend == Backend::SQLite)
        return readsOnly(scope) ? control(m_beginRead, "BEGIN") : control(m_beginWrite, "BEGIN IMMEDIATE");
    QSqlQuery query(db());
    if (!query.exec(scope == Scope::Snapshot ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                                             : QStringLiteral("BEGIN")))
        fail(query.lastError());
    return m_ok;
}

bool SyncStore::finish(Scope scope)
{
    if (m_sharing)
        return releaseSavepoint();
    if (singleStatement(scope))
        return m_ok;
    if (m_backend == Backend::SQLite) {
        if (m_ok)
            control(m_commit, "COMMIT");
        if (!m_ok) {
            const QString error = m_error; // what failed, not the rollback
            control(m_rollback, "ROLLBACK");
            m_ok = false;
            m_error = error;
        }
        return m_ok;
    }
    QSqlQuery query(db());
    if (m_ok && !query.exec(QStringLiteral("COMMIT")))
        fail(query.lastError());
    if (!m_ok)
        query.exec(QStringLiteral("ROLLBACK"));
    return m_ok;
}

bool SyncStore::releaseSavepoint()
{
    if (m_ok && control(m_release, "RELEASE pass"))
        return true;
    const QString error = m_error;
    // Undone alone while the shared transaction stands. A failure SQLite
    // does not confine to a statement (a full disk, a failed write) may have
    // undone the whole transaction, or one that is not undone alone leaves
    // its rows in it: then every write of it goes.
    sqlite3 *handle = sqliteHandle();
    const bool standing = handle && !sqlite3_get_autocommit(handle);
    if (!(standing && control(m_rollbackTo, "ROLLBACK TO pass") && control(m_release, "RELEASE pass"))) {
        if (handle && !sqlite3_get_autocommit(handle))
            control(m_rollback, "ROLLBACK");
        m_writesLost = true;
        m_lostError = error;
    }
    m_ok = false;
    m_error = error;
    return false;
}

bool SyncStore::beginWrites(QString *error)
{
    m_sharedLock = std::unique_lock<std::mutex>(*m_writeLock);
    m_writesLost = false;
    m_lostError.clear();
    if (!begin(Scope::Write)) {
        *error = m_error;
        m_sharedLock.unlock();
        return false;
    }
    m_sharing = true;
    return true;
}

bool SyncStore::commitWrites(QString *error)
{
    m_sharing = false;
    m_ok = true;
    m_error.clear();
    const bool committed = !m_writesLost && finish(Scope::Write);
    if (!committed)
        *error = m_writesLost ? m_lostError : m_error;
    m_sharedLock.unlock();
    return committed;
}

bool SyncStore::transaction(Scope scope, QString *error, const std::function<void()> &work)
{
    // SQLite's writers (a statement of its own writes here too) take turns
    // in the process rather than waiting on the file's lock; writes that
    // share a transaction hold the turn for all of them.
    std::unique_lock<std::mutex> writing;
    if (m_backend == Backend::SQLite && !readsOnly(scope) && !m_sharing)
        writing = std::unique_lock<std::mutex>(*m_writeLock);
    for (int attempt = 1;; ++attempt) {
        if (begin(scope)) {
            work();
            if (finish(scope))
                return true;
        }
        if (m_backend == Backend::PostgreSQL && attempt < transactionAttempts) {
            if (m_retry)
                continue;
            // A server that restarted, or a connection that broke: one more
            // try on a new connection.
            if (!isConnected() && reconnect())
                continue;
        }
        *error = m_error;
        return false;
    }
}

QList<QVariantList> SyncStore::insertRows(const char *head, const char *tail, const QList<QVariantList> &rowValues)
{
    QList<QVariantList> returned;
    if (rowValues.isEmpty())
        return returned;
    const int columns = rowValues.first().size();
    QByteArray row = "(?";
    for (int c = 1; c < columns; ++c)
        row += ", ?";
    row += ')';
    const auto readReturned = [&returned](QSqlQuery *query) {
        if (!query || !query->isSelect())
            return;
        const int columnCount = query->record().count();
        while (query->next()) {
            QVariantList values;
            for (int c = 0; c < columnCount; ++c)
                values.append(query->value(c));
            returned.append(values);
        }
        query->finish();
    };
    if (m_backend == Backend::SQLite) {
        // In the process: one statement of one row, run for each, builds no
        // large statement and copies no values.
        const QByteArray sql = QByteArray(head) + " VALUES " + row + ' ' + tail;
        for (const QVariantList &values : rowValues) {
            if (!m_ok)
                break;
            readReturned(exec(sql, values));
        }
        return returned;
    }
    // Rows per statement: a few round trips to the database server instead
    // of one per row.
    constexpr int rowsPerStatement = 100;
    for (int first = 0; first < rowValues.size() && m_ok; first += rowsPerStatement) {
        const int count = qMin(rowsPerStatement, rowValues.size() - first);
        QByteArray sql = QByteArray(head) + " VALUES " + row;
        QVariantList values = rowValues.at(first);
        for (int r = 1; r < count; ++r) {
            sql += ", " + row;
            values += rowValues.at(first + r);
        }
        sql += ' ';
        sql += tail;
        readReturned(exec(sql, values));
    }
    return returned;
}

} // namespace kv::platform
