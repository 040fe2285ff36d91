/*
 * Wraps Qt's SQLite driver in one process-wide DataBase object that opens the configured file on
 * its own connection and switches it to write-ahead logging. Callers either build statements
 * through the record helpers, which check table and column names against an identifier pattern and
 * bind every value, or pass raw SQL or prepared QSqlQuery objects to easyExec, execSql, fetchAll
 * and the named batches. Transactions hold one process-wide mutex, recorded with the owning
 * thread, from transaction() until commit() or rollback(), so transactions on separate connections
 * never overlap. Heap-allocated queries handed to addQuery are owned by the object until they run
 * or it is destroyed.
 */
#include "tray/data/database.h"

#include <QBasicMutex>
#include <QDebug>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>

#include "common/inisettings.h"
#include "common/log.h"
#include "common/settingskeys.h"

namespace kv::tray {

namespace {

// Guards the creation of the one DataBase and is the transaction lock.
QBasicMutex s_lock;
// Published with release and read with acquire in instance(), so a thread that sees the pointer
// also sees the fully constructed object.
QAtomicPointer<DataBase> s_instance;

// With the default timings this yields "QSQLITE_BUSY_TIMEOUT=5000"; the value is read each time a
// connection is created, so later changes to the timings only reach connections opened afterwards.
QString connectOptions()
{
    return QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(dataBaseTimings().busyTimeoutMs);
}

// Accepts one name or one qualified name, e.g. "scan" or "scan.id"; "1a", "a-b", "a.b.c" and ""
// are refused.
bool isIdentifier(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)?$"));
    return pattern.match(name).hasMatch();
}

// A comma-separated list of names, as GROUP BY and ORDER BY take them.
bool isNameList(const QString &names)
{
    // A trailing comma leaves an empty part that fails the identifier check, so "a,b," is refused
    // while "a, b" passes after trimming.
    const QStringList parts = names.split(QLatin1Char(','));
    for (const QString &part : parts) {
        if (!isIdentifier(part.trimmed()))
            return false;
    }
    return true;
}

// Accepts a count or "offset, count" made only of digits, e.g. "10" or " 5, 20 "; signs and
// expressions are refused.
bool isLimit(const QString &limit)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*\\d+\\s*(,\\s*\\d+\\s*)?$"));
    return pattern.match(limit).hasMatch();
}

// The operator of a Condition as it goes into the statement; empty when unknown.
QString sqlOperator(const QString &op)
{
    // Case and inner spacing are normalised first, so "not  like" becomes "NOT LIKE".
    const QString norm = op.simplified().toUpper();
    static const QStringList symbols = { QStringLiteral("="),
        QStringLiteral("=="),
        QStringLiteral("!="),
        QStringLiteral("<>"),
        QStringLiteral("<"),
        QStringLiteral("<="),
        QStringLiteral(">"),
        QStringLiteral(">=") };
    static const QStringList words = { QStringLiteral("LIKE"),
        QStringLiteral("NOT LIKE"),
        QStringLiteral("GLOB"),
        QStringLiteral("IS"),
        QStringLiteral("IS NOT") };
    // Symbols are returned bare and glued to the column, e.g. "id" + "<=" + "?" gives "id<=?".
    if (symbols.contains(norm))
        return norm;
    // Words are padded with spaces so that "name" + " LIKE " + "?" stays a valid "name LIKE ?".
    if (words.contains(norm))
        return QLatin1Char(' ') + norm + QLatin1Char(' ');
    return QString();
}

// Turns an IN list into separate values: a list variant is used as it is, otherwise the text is
// split on commas.
QVariantList inListValues(const QVariant &value)
{
    if (value.userType() == QMetaType::QVariantList || value.userType() == QMetaType::QStringList)
        return value.toList();
    QVariantList values;
    // Empty items are dropped and the rest trimmed, so "3, 4,," gives the two strings "3" and "4".
    const QStringList parts = value.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        values << part.trimmed();
    return values;
}

// One "?" per value joined by commas: 3 gives "?,?,?", 0 gives an empty string.
QString placeholders(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1Char(','));
}

// A later column with the same field name overwrites an earlier one in the map, since keys are
// unique.
QVariantMap rowOf(const QSqlQuery &query)
{
    QVariantMap row;
    const QSqlRecord record = query.record();
    for (int i = 0; i < record.count(); ++i)
        row.insert(record.fieldName(i), record.value(i));
    return row;
}

} // namespace

// A function-local static, built on first call and shared by every caller in the process.
DataBaseTimings &dataBaseTimings()
{
    static DataBaseTimings timings;
    return timings;
}

DataBase::DataBase()
    : QObject(nullptr)
    , m_log(Log::instance())
{
    // Uses Qt's default connection name, so this connection is the one QSqlDatabase::database()
    // returns without a name.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(QSqlDatabase::defaultConnection));

    {
        // The settings object is scoped so it is released right after the path is read; the
        // default path applies when the key is missing.
        IniSettings settings;
        settings.sync();
        m_fileName = settings.value(ConfigKeys::dbPath(), ConfigDefaults::dbPath()).toString();
    }

    m_db.setDatabaseName(m_fileName);
    m_db.setConnectOptions(connectOptions());
    // An open failure is only logged; construction continues and open() can retry later.
    if (!m_db.open())
        m_log->write(QStringLiteral("database"), QStringLiteral("dataBase init error: ") + m_db.lastError().text());

    // The journal mode is stored in the file: every program meets it in WAL mode.
    QSqlQuery pragma(m_db);
    // Normal locking mode lets the file lock be released between transactions so other processes
    // can reach the database.
    pragma.exec(QStringLiteral("PRAGMA locking_mode = normal"));
    pragma.exec(QStringLiteral("PRAGMA journal_mode = wal"));
}

// Pending batches are deleted first because the queries must not outlive their connection.
DataBase::~DataBase()
{
    for (const QList<QSqlQuery *> &batch : qAsConst(m_batches))
        qDeleteAll(batch);
    m_batches.clear();
    close();
    // The handle is dropped before removeDatabase so no copy of this connection is still held when
    // it is removed.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

// Double-checked creation: the fast path needs no mutex, and the second check under the lock stops
// two threads from both constructing.
DataBase *DataBase::instance()
{
    if (DataBase *db = s_instance.loadAcquire())
        return db;
    QMutexLocker locker(&s_lock);
    if (!s_instance.loadAcquire())
        s_instance.storeRelease(new DataBase);
    return s_instance.loadAcquire();
}

QSqlDatabase DataBase::database() const
{
    return m_db;
}

QString DataBase::fileName() const
{
    return m_fileName;
}

bool DataBase::open()
{
    if (m_db.isOpen())
        return true;
    return m_db.open();
}

void DataBase::close()
{
    if (m_db.isOpen())
        m_db.close();
}

bool DataBase::transaction()
{
    return transaction(m_db);
}

// Refusing a second transaction on the holding thread matters because the mutex is not recursive
// and locking it again would deadlock.
bool DataBase::transaction(const QSqlDatabase &connection)
{
    if (holdsLock()) {
        m_log->write(QStringLiteral("database"),
            QStringLiteral("BEGIN DEFERRED TRANSACTION refused: this thread already holds a transaction"));
        return false;
    }
    // The lock is taken before BEGIN, so a second thread blocks here until the first one commits
    // or rolls back.
    s_lock.lock();
    m_lockHolder.storeRelease(QThread::currentThread());
    // The connection is kept so that commit and rollback run on the same connection that began the
    // transaction.
    m_transactionConnection = connection;
    if (runTransactionStatement(QStringLiteral("BEGIN DEFERRED TRANSACTION")))
        return true;
    // A failed BEGIN leaves no transaction open, so the lock and stored state are cleared at once.
    releaseLock();
    return false;
}

// Both checks are needed: holding the lock through lock() alone leaves no transaction connection
// to commit on.
bool DataBase::commit()
{
    if (!holdsLock() || !m_transactionConnection.isValid()) {
        m_log->write(QStringLiteral("database"), QStringLiteral("COMMIT TRANSACTION without a transaction"));
        return false;
    }
    const bool committed = runTransactionStatement(QStringLiteral("COMMIT TRANSACTION"));
    // A failed COMMIT leaves the transaction open in SQLite, so it is rolled back before the lock
    // is released; the lock is released either way.
    if (!committed)
        runTransactionStatement(QStringLiteral("ROLLBACK TRANSACTION"));
    releaseLock();
    return committed;
}

// The lock is released whether or not ROLLBACK succeeds, so a failed rollback never keeps other
// threads waiting.
bool DataBase::rollback()
{
    if (!holdsLock() || !m_transactionConnection.isValid()) {
        m_log->write(QStringLiteral("database"), QStringLiteral("ROLLBACK TRANSACTION without a transaction"));
        return false;
    }
    const bool rolledBack = runTransactionStatement(QStringLiteral("ROLLBACK TRANSACTION"));
    releaseLock();
    return rolledBack;
}

// Takes the same mutex as transaction(), so holding it also keeps other threads from starting
// transactions.
void DataBase::lock()
{
    if (holdsLock()) {
        m_log->write(QStringLiteral("database"), QStringLiteral("lock refused: this thread already holds it"));
        return;
    }
    s_lock.lock();
    m_lockHolder.storeRelease(QThread::currentThread());
}

void DataBase::unlock()
{
    if (!holdsLock()) {
        m_log->write(QStringLiteral("database"), QStringLiteral("unlock refused: this thread does not hold the lock"));
        return;
    }
    // While a transaction is open only commit() or rollback() may release the lock, so the
    // transaction is never left open without it.
    if (m_transactionConnection.isValid()) {
        m_log->write(QStringLiteral("database"), QStringLiteral("unlock refused: a transaction is open"));
        return;
    }
    releaseLock();
}

// Compares the recorded holder with the calling thread; a null holder means no thread holds the
// lock.
bool DataBase::holdsLock() const
{
    return m_lockHolder.loadAcquire() == QThread::currentThread();
}

// Runs on the stored transaction connection rather than m_db, which matters when another thread
// began on its own connection.
bool DataBase::runTransactionStatement(const QString &statement)
{
    QSqlQuery query(m_transactionConnection);
    if (query.exec(statement))
        return true;
    m_log->write(QStringLiteral("database"), statement + QStringLiteral(" failed: ") + query.lastError().text());
    return false;
}

// The holder and connection are cleared before the mutex is unlocked; otherwise a thread that
// takes the lock next could have its new state wiped by this thread.
void DataBase::releaseLock()
{
    m_transactionConnection = QSqlDatabase();
    m_lockHolder.storeRelease(nullptr);
    s_lock.unlock();
}

// The message reads error, marker, ": ", detail, e.g. "invalid table name | insert record:1:
// 1bad".
void DataBase::logFailure(const QString &error, const QString &marker, const QString &detail)
{
    m_log->write(QStringLiteral("DataBase"), error + marker + QStringLiteral(": ") + detail);
}

// Checks the table first, then each name in order, and logs only the first refused name.
bool DataBase::checkNames(const QString &table, const QStringList &names, const QString &marker)
{
    if (!isIdentifier(table)) {
        logFailure(QStringLiteral("invalid table name"), marker, table);
        return false;
    }
    for (const QString &name : names) {
        if (!isIdentifier(name)) {
            logFailure(QStringLiteral("invalid column name"), marker, name);
            return false;
        }
    }
    return true;
}

// An execution failure returns an empty list, which callers cannot tell apart from a query that
// matched no rows.
QList<QVariantMap> DataBase::runSelect(QSqlQuery &query, const QString &marker)
{
    QList<QVariantMap> rows;
    if (!query.exec()) {
        logFailure(query.lastError().text(), marker);
        return rows;
    }
    while (query.next())
        rows << rowOf(query);
    return rows;
}

// Returns the new row id, or 0 when a name is refused, the map is empty or a statement fails.
int DataBase::insertRecord(const QString &table, const QVariantMap &values)
{
    const QString marker = QStringLiteral(" | insert record:1");
    if (!checkNames(table, values.keys(), marker))
        return 0;
    if (values.isEmpty()) {
        logFailure(QStringLiteral("no values"), marker, table);
        return 0;
    }
    // QVariantMap::keys() and iteration over its values both follow key order, so the column list
    // and the bound values line up.
    const QString statement = QStringLiteral("INSERT INTO ") + table + QLatin1Char('(')
        + values.keys().join(QLatin1Char(',')) + QStringLiteral(") VALUES(") + placeholders(values.size())
        + QLatin1Char(')');
    QSqlQuery query(m_db);
    query.prepare(statement);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        logFailure(query.lastError().text(), marker, statement);
        return 0;
    }
    // The last_insert_rowid() query runs on the same connection as the INSERT; the row id belongs
    // to that connection.
    query.clear();
    if (!query.exec(QStringLiteral("select last_insert_rowid()")) || !query.next()) {
        logFailure(query.lastError().text(), QStringLiteral(" | insert record:2"));
        return 0;
    }
    // E.g. {"name": "a", "size": 2} on table "files" runs "INSERT INTO files(name,size)
    // VALUES(?,?)" and returns the new row id.
    return query.value(0).toInt();
}

// Returns an empty list when table or columns is empty, an operator is unknown, a name is refused
// or execution fails.
QList<QVariantMap> DataBase::selectRecord(
    const QString &table, const QString &columns, const QList<Condition> &conditions)
{
    if (table.isEmpty() || columns.isEmpty())
        return {};
    const QString marker = QStringLiteral("\t|\tselect record with\t") + table + QLatin1Char('\t') + columns;
    QStringList names;
    QStringList parts;
    for (const Condition &condition : conditions) {
        names << condition.column;
        const QString op = sqlOperator(condition.op);
        if (op.isEmpty()) {
            logFailure(QStringLiteral("invalid operator"), marker, condition.op);
            return {};
        }
        // E.g. {"size", 10, ">"} and {"name", "a%", "like"} give "size>? AND name LIKE ?", with 10
        // and "a%" bound in the same order.
        parts << condition.column + op + QLatin1Char('?');
    }
    // Column names are collected in the loop and checked once it ends, together with the table
    // name.
    if (!checkNames(table, names, marker))
        return {};
    QString statement = QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM ") + table;
    if (!parts.isEmpty())
        statement += QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
    QSqlQuery query(m_db);
    query.prepare(statement);
    for (const Condition &condition : conditions)
        query.addBindValue(condition.value);
    return runSelect(query, marker);
}

namespace {

// The statement of selectRecords/selectSingle; empty when a name is refused.
QString selectStatement(const QString &table,
    const QString &columns,
    const QVariantMap &conditions,
    bool matchAll,
    const QString &groupBy,
    const QString &orderBy,
    bool ascending,
    const QString &limit,
    QString *invalid)
{
    // GROUP BY, ORDER BY and LIMIT are text pasted into the statement, so each is checked against
    // its pattern before use; the refused text goes back through invalid.
    if (!groupBy.isEmpty() && !isNameList(groupBy)) {
        *invalid = groupBy;
        return QString();
    }
    if (!orderBy.isEmpty() && !isNameList(orderBy)) {
        *invalid = orderBy;
        return QString();
    }
    if (!limit.isEmpty() && !isLimit(limit)) {
        *invalid = limit;
        return QString();
    }
    QString statement = QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM ") + table;
    if (!conditions.isEmpty()) {
        QStringList parts;
        // The WHERE parts follow key order, which matches the order prepareSelect binds the map's
        // values in.
        for (auto it = conditions.cbegin(); it != conditions.cend(); ++it)
            parts << it.key() + QStringLiteral("=?");
        statement +=
            QStringLiteral(" WHERE ") + parts.join(matchAll ? QStringLiteral(" AND ") : QStringLiteral(" OR "));
    }
    if (!groupBy.isEmpty())
        statement += QStringLiteral(" GROUP BY ") + groupBy;
    // The direction is appended once after the whole list, so for "a,b" with ascending false the
    // statement reads "ORDER BY a,b DESC", which SQL applies to b only.
    if (!orderBy.isEmpty())
        statement +=
            QStringLiteral(" ORDER BY ") + orderBy + (ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
    if (!limit.isEmpty())
        statement += QStringLiteral(" LIMIT ") + limit;
    return statement;
}

} // namespace

// Fills query with a prepared statement and bound values and does not run it; callers execute it
// themselves.
bool DataBase::prepareSelect(QSqlQuery &query,
    const QString &marker,
    const QString &table,
    const QString &columns,
    const QVariantMap &conditions,
    bool matchAll,
    const QString &groupBy,
    const QString &orderBy,
    bool ascending,
    const QString &limit)
{
    // Table and condition names are checked here; GROUP BY, ORDER BY and LIMIT are checked in
    // selectStatement.
    if (!checkNames(table, conditions.keys(), marker))
        return false;
    QString invalid;
    const QString statement =
        selectStatement(table, columns, conditions, matchAll, groupBy, orderBy, ascending, limit, &invalid);
    if (statement.isEmpty()) {
        logFailure(QStringLiteral("invalid clause"), marker, invalid);
        return false;
    }
    query.prepare(statement);
    for (const QVariant &value : conditions)
        query.addBindValue(value);
    return true;
}

// Returns every matching row as a map of field name to value, or an empty list on any refusal or
// failure.
QList<QVariantMap> DataBase::selectRecords(const QString &table,
    const QString &columns,
    const QVariantMap &conditions,
    bool matchAll,
    const QString &groupBy,
    const QString &orderBy,
    bool ascending,
    const QString &limit)
{
    const QString marker = QStringLiteral(" | select records");
    QSqlQuery query(m_db);
    if (!prepareSelect(query, marker, table, columns, conditions, matchAll, groupBy, orderBy, ascending, limit))
        return {};
    return runSelect(query, marker);
}

// Gives one map; with several matching rows the keys of all rows are merged and later rows win.
QVariantMap DataBase::selectSingle(const QString &table,
    const QString &columns,
    const QVariantMap &conditions,
    bool matchAll,
    const QString &groupBy,
    const QString &orderBy,
    bool ascending,
    const QString &limit)
{
    const QString marker = QStringLiteral(" | select record");
    QSqlQuery query(m_db);
    if (!prepareSelect(query, marker, table, columns, conditions, matchAll, groupBy, orderBy, ascending, limit))
        return {};
    // Stays empty when execution fails or no row matches.
    QVariantMap result;
    if (!query.exec()) {
        qDebug() << query.lastError().text() << query.lastQuery();
        logFailure(query.lastError().text(), marker);
        return result;
    }
    // Every row is written into the same map: the last row's values remain.
    while (query.next()) {
        const QVariantMap row = rowOf(query);
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            result.insert(it.key(), it.value());
    }
    return result;
}

// With no conditions the statement has no WHERE and deletes every row of the table.
void DataBase::deleteRecord(const QString &table, const QVariantMap &conditions)
{
    const QString marker = QStringLiteral(" | delete record");
    if (!checkNames(table, conditions.keys(), marker))
        return;
    // Conditions are always joined with AND; failures are logged and not returned.
    QString statement = QStringLiteral("DELETE FROM ") + table;
    if (!conditions.isEmpty()) {
        QStringList parts;
        for (auto it = conditions.cbegin(); it != conditions.cend(); ++it)
            parts << it.key() + QStringLiteral("=?");
        statement += QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
    }
    QSqlQuery query(m_db);
    query.prepare(statement);
    for (const QVariant &value : conditions)
        query.addBindValue(value);
    if (!query.exec())
        logFailure(query.lastError().text(), marker);
}

// Values are bound for the SET list first and condition values after, matching their order in the
// statement.
void DataBase::updateRecord(
    const QString &table, const QVariantMap &values, const QVariantMap &conditions, bool matchAll)
{
    const QString marker = QStringLiteral(" | update record");
    // Keys of both maps are checked together, so a bad name in either one stops the update before
    // any SQL runs.
    if (!checkNames(table, values.keys() + conditions.keys(), marker))
        return;
    if (values.isEmpty()) {
        logFailure(QStringLiteral("no values"), marker, table);
        return;
    }
    QStringList sets;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        sets << it.key() + QStringLiteral("=?");
    QString statement = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + sets.join(QLatin1Char(','));

    // Collected separately because the IN form binds a different number of values than the map
    // holds.
    QVariantList conditionValues;
    if (!conditions.isEmpty()) {
        if (matchAll) {
            QStringList parts;
            for (auto it = conditions.cbegin(); it != conditions.cend(); ++it) {
                parts << it.key() + QStringLiteral("=?");
                conditionValues << it.value();
            }
            statement += QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
        } else {
            // The first condition's value is a list ("3,4"): each item is bound.
            conditionValues = inListValues(conditions.cbegin().value());
            // E.g. conditions {"id": "3,4"} give "WHERE id IN (?,?)" with "3" and "4" bound; with
            // several conditions only the one with the smallest key is used.
            statement += QStringLiteral(" WHERE ") + conditions.cbegin().key() + QStringLiteral(" IN (")
                + placeholders(conditionValues.size()) + QLatin1Char(')');
        }
    }
    QSqlQuery query(m_db);
    query.prepare(statement);
    for (const QVariant &value : values)
        query.addBindValue(value);
    for (const QVariant &value : qAsConst(conditionValues))
        query.addBindValue(value);
    if (!query.exec())
        logFailure(query.lastError().text(), marker);
}

// Returns each row as a list of values in column order; an empty result follows a null query, a
// failure or a non-SELECT statement.
QList<QVariantList> DataBase::easyExec(QSqlQuery *query)
{
    QList<QVariantList> rows;
    if (!query)
        return rows;
    if (!query->exec()) {
        m_log->write(QStringLiteral("DataBase"),
            QStringLiteral("Easy exec error: ") + query->lastError().text() + QStringLiteral(". Query: ")
                + query->lastQuery() + QStringLiteral(": "));
        return rows;
    }
    // Statements other than SELECT return no rows even when they succeed.
    if (!query->isSelect())
        return rows;
    while (query->next()) {
        QVariantList row;
        const QSqlRecord record = query->record();
        for (int i = 0; i < record.count(); ++i)
            row << record.value(i);
        rows << row;
    }
    return rows;
}

// Runs raw SQL on the main connection; errors are written only to the debug output, not to the
// log.
void DataBase::execSql(const QString &sql)
{
    QSqlQuery query(m_db);
    if (!query.exec(sql))
        qDebug().noquote() << query.lastError().text() + QLatin1Char('\t') + sql;
}

// Like easyExec but keyed by field name; the caller keeps ownership of the query.
QList<QVariantMap> DataBase::fetchAll(QSqlQuery *query)
{
    QList<QVariantMap> rows;
    if (!query)
        return rows;
    if (!query->exec()) {
        logFailure(query->lastError().text(), QStringLiteral(" | fetch all"));
        return rows;
    }
    while (query->next())
        rows << rowOf(*query);
    return rows;
}

// A UUID connection name keeps each call from replacing an earlier connection of the same name.
QSqlDatabase DataBase::newConnection(const QString &file)
{
    QSqlDatabase connection =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    connection.setDatabaseName(file);
    connection.setConnectOptions(connectOptions());
    // The connection is returned whether or not opening succeeded; callers can check isOpen().
    connection.open();
    return connection;
}

// Appends to any batch already stored under the same name; the queries are then owned by this
// object.
void DataBase::addQuery(const QString &name, const QList<QSqlQuery *> &queries)
{
    m_batches[name] += queries;
}

void DataBase::execQueries(const QString &name)
{
    const auto it = m_batches.find(name);
    if (it == m_batches.end())
        return;
    // The batch is copied and removed from the map before running, so it is never found by name
    // again once it has run.
    const QList<QSqlQuery *> batch = it.value();
    m_batches.erase(it);
    // Each query is deleted right after it runs, whether it succeeded or not.
    for (QSqlQuery *query : batch) {
        if (!query->exec())
            logFailure(query->lastError().text(), QStringLiteral("\tin execQueries in query"));
        delete query;
    }
}

// Returns a heap query that the caller owns and must delete, or hand to addQuery.
QSqlQuery *DataBase::prepareQuery(const QSqlDatabase &connection, const QString &sql, const QVariantList &values)
{
    auto *query = new QSqlQuery(connection);
    query->prepare(sql);
    for (const QVariant &value : values)
        query->addBindValue(value);
    return query;
}

// Runs firstSql and binds the first column of its first row, as an int, into secondSql; e.g. a
// first result of 7 prepares secondSql with 7 bound.
QSqlQuery *DataBase::chainedQuery(
    const QSqlDatabase &first, const QSqlDatabase &second, const QString &firstSql, const QString &secondSql)
{
    // The first query is freed when this function returns; only the second one is handed to the
    // caller.
    QScopedPointer<QSqlQuery> firstQuery(prepareQuery(first, firstSql, {}));
    const QList<QVariantList> rows = easyExec(firstQuery.data());
    if (rows.isEmpty() || rows.first().isEmpty()) {
        // easyExec has already logged an execution error, so only an empty result is logged here.
        if (!firstQuery->lastError().isValid()) {
            m_log->write(QStringLiteral("DataBase"),
                QStringLiteral("Easy exec error: no rows. Query: ") + firstSql + QStringLiteral(": "));
        }
        return nullptr;
    }
    // Returns nullptr when the first query gives no row; otherwise the caller owns the returned
    // query.
    return prepareQuery(second, secondSql, { rows.first().first().toInt() });
}

} // namespace kv::tray
