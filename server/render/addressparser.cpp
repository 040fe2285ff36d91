/*
 * Keeps two SQLite tables of addresses per host and uses them to score and block addresses:
 * really_blocked holds blocked names (a site's search or user class, or a path prefix) and
 * undef_link holds single addresses learnt one block at a time, each with a frequency. score()
 * reads both tables. block() raises a count in really_blocked when the address has a class or a
 * blocked prefix, and otherwise learns it into undef_link, which may move a host's rows into one
 * blocked prefix or site. Each parser has its own named connection, opened on first use; a
 * statement that cannot prepare or run ends the step and reports nothing.
 */
#include "server/render/addressparser.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <QAtomicInt>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include "common/threadconnections.h"

namespace kv::server {

namespace {

// Gives each parser a distinct connection name, so parsers never share a QSqlDatabase connection;
// the first one made is "AddressParserConnection0".
QAtomicInt g_connectionNumber;

// The part of a key before its first non-word character: "q=" names the query
// item "q".
QString firstWord(const QString &key)
{
    // Splits on any non-word character, so "q=" gives "q" and "search" stays "search".
    static const QRegularExpression nonWord(QStringLiteral("\\W"), QRegularExpression::UseUnicodePropertiesOption);
    return key.split(nonWord).value(0);
}

QString siteOf(const QUrl &url)
{
    return url.scheme() + QStringLiteral("://") + url.host();
}

// The two tables of addresses; their names are the only text ever put into
// a statement.
const QLatin1String undefLinkTable("undef_link");
const QLatin1String reallyBlockedTable("really_blocked");

// Binds each named placeholder in the list to its value.
SqlQuery statement(const QString &text, std::initializer_list<std::pair<const char *, QVariant>> values)
{
    SqlQuery query(text);
    for (const auto &value : values)
        query.bindValue(QLatin1String(value.first), value.second);
    return query;
}

} // namespace

// A relative path, so the file is found from the process's working directory.
const QString AddressParser::dbFile = QStringLiteral("source/wordsdb.db3");

AddressParser::AddressParser()
    : m_connectionName(QStringLiteral("AddressParserConnection%1").arg(g_connectionNumber.fetchAndAddRelaxed(1)))
    , m_searchKeys({ QStringLiteral("search"), QStringLiteral("query"), QStringLiteral("q=") })
    , m_userKeys({ QStringLiteral("user"), QStringLiteral("uid"), QStringLiteral("u=") })
{
    // Only registers the connection; open() opens it on the first statement.
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

AddressParser::~AddressParser()
{
    m_searchKeys.clear();
    m_userKeys.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

int AddressParser::score(const QString &address)
{
    if (address.isEmpty())
        return 0;
    QString key = classify(address);
    const bool byPrefix = key.isEmpty();
    if (byPrefix)
        key = address;

    const std::optional<QList<AddressRow>> blocked = allReallyBlocked();
    if (!blocked)
        return 0;
    for (const AddressRow &row : *blocked) {
        // By prefix the first blocked row in table order that starts the address is taken; a class
        // key needs an exact name.
        if (byPrefix ? address.startsWith(row.name) : row.name == key) {
            // A matching row with frequency 0 ends the blocked search and leaves the address to
            // undef_link.
            if (row.frequency != 0)
                return row.frequency * 10;
            break;
        }
    }

    const std::optional<QList<AddressRow>> seen = allUndefLinks();
    if (!seen)
        return 0;
    for (const AddressRow &row : *seen) {
        if (row.name == key)
            return row.frequency;
    }
    return 0;
}

void AddressParser::block(const QString &address)
{
    const QString key = classify(address);
    if (!key.isEmpty()) {
        blockName(key);
        return;
    }
    const QString prefix = blockedPrefixOf(address);
    if (!prefix.isEmpty()) {
        blockName(prefix);
        return;
    }
    learn(address);
}

QString AddressParser::classify(const QString &address) const
{
    const QUrl url(address);
    if (url.host().isEmpty())
        return QString(); // no site to give the class to
    const QString path = url.path();
    const QString fragment = url.fragment();
    QStringList items;
    const auto queryItems = QUrlQuery(url).queryItems();
    for (const auto &item : queryItems)
        items.append(item.first);

    const auto matches = [&](const QStringList &keys) {
        for (const QString &key : keys) {
            if (path.contains(key) || fragment.contains(key) || items.contains(firstWord(key)))
                return true;
        }
        return false;
    };
    if (matches(m_searchKeys) || url.host().contains(QLatin1String("search")))
        return siteOf(url) + QStringLiteral("/search");
    if (matches(m_userKeys) || url.host().contains(QLatin1String("user")))
        return siteOf(url) + QStringLiteral("/user");
    return QString();
}

// Every blocked row is compared, so the last prefix in table order wins, not the longest.
QString AddressParser::blockedPrefixOf(const QString &address)
{
    QString prefix;
    const std::optional<QList<AddressRow>> blocked = allReallyBlocked();
    if (!blocked)
        return prefix;
    for (const AddressRow &row : *blocked) {
        if (address.startsWith(row.name))
            prefix = row.name;
    }
    return prefix;
}

// siteIdOf adds the host when it is new; 0 (no host) or -1 (failed read) stores nothing.
void AddressParser::blockName(const QString &name)
{
    const int siteId = siteIdOf(name);
    if (siteId <= 0)
        return;
    count(reallyBlockedTable, reallyBlockedByName(name), siteId, name);
}

// After counting the address, looks at all of its host's learnt rows.
void AddressParser::learn(const QString &address)
{
    const int siteId = siteIdOf(address);
    if (siteId <= 0)
        return;
    count(undefLinkTable, undefLinkByName(address), siteId, address);

    const std::optional<QList<AddressRow>> rows = undefLinksOfHost(siteId);
    if (!rows)
        return;
    const int count = rows->size();
    // Up to 4 rows, or exactly 20, nothing moves.
    if (count <= 4 || count == 20)
        return;

    // More than 20 rows: the whole site is blocked, named after the first row's site, with the
    // rows' frequencies summed.
    if (count > 20) {
        const AddressRow &first = rows->first();
        AddressRow site { 0, first.idHost, siteOf(QUrl(first.name)), 0 };
        for (const AddressRow &row : *rows)
            site.frequency += row.frequency;
        moveToBlocked(site, siteId, *rows, true);
        return;
    }

    // Runs of rows under one first path segment; the rows come sorted by name.
    for (int start = 0; start < count;) {
        const QString segment = firstPathSegment(rows->at(start).name);
        int end = start + 1;
        while (end < count && firstPathSegment(rows->at(end).name) == segment)
            ++end;
        if (end - start > 4) {
            const QList<AddressRow> run = rows->mid(start, end - start);
            if (const std::optional<AddressRow> prefix = commonPrefix(run))
                moveToBlocked(*prefix, siteId, run, false);
        }
        start = end;
    }
}

std::optional<AddressRow> AddressParser::commonPrefix(const QList<AddressRow> &run)
{
    if (run.isEmpty())
        return std::nullopt;
    const QUrl first(run.first().name);

    QList<QStringList> segments;
    int frequency = 0;
    for (const AddressRow &row : run) {
        segments.append(QUrl(row.name).path().split(QLatin1Char('/'), Qt::SkipEmptyParts));
        frequency += row.frequency;
    }

    QString path;
    const QStringList &firstSegments = segments.first();
    for (int i = 0; i < firstSegments.size(); ++i) {
        const bool shared = std::all_of(segments.cbegin() + 1, segments.cend(), [&](const QStringList &other) {
            return other.size() > i && other.at(i) == firstSegments.at(i);
        });
        if (!shared)
            break;
        path += QLatin1Char('/') + firstSegments.at(i);
    }
    if (path.isEmpty())
        return std::nullopt;
    const int siteId = hostId(first.host());
    if (siteId <= 0)
        return std::nullopt;
    return AddressRow { 0, siteId, siteOf(first) + path, frequency };
}

QString AddressParser::firstPathSegment(const QString &address)
{
    const QString path = QUrl(address).path();
    if (path.isEmpty() || path == QLatin1String("/"))
        return QString();
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts).value(0);
}

bool AddressParser::execute(const SqlQuery &query)
{
    return run(query).has_value();
}

// -1 when the read failed, 0 when the host is absent, else its id.
int AddressParser::hostId(const QString &name)
{
    std::optional<QSqlQuery> sql =
        run(statement(QStringLiteral("select id from host where name = :name"), { { ":name", name } }));
    if (!sql)
        return -1;
    return sql->next() ? sql->value(0).toInt() : 0;
}

void AddressParser::addHost(const QString &name)
{
    execute(statement(QStringLiteral("insert into host(name) values(:name)"), { { ":name", name } }));
}

// "-1" when the read failed, empty when no host has the id.
QString AddressParser::hostName(int id)
{
    std::optional<QSqlQuery> sql =
        run(statement(QStringLiteral("select name from host where id = :id"), { { ":id", id } }));
    if (!sql)
        return QStringLiteral("-1");
    return sql->next() ? sql->value(0).toString() : QString();
}

std::optional<AddressRow> AddressParser::undefLinkByName(const QString &name)
{
    return firstRow(statement(QStringLiteral("select * from undef_link where name = :name"), { { ":name", name } }));
}

std::optional<AddressRow> AddressParser::reallyBlockedByName(const QString &name)
{
    return firstRow(
        statement(QStringLiteral("select * from really_blocked where name = :name"), { { ":name", name } }));
}

std::optional<QList<AddressRow>> AddressParser::allUndefLinks()
{
    return rows(SqlQuery(QStringLiteral("select * from undef_link")));
}

std::optional<QList<AddressRow>> AddressParser::undefLinksOfHost(int hostId)
{
    return rows(statement(
        QStringLiteral("select * from undef_link where id_host = :id_host order by name"), { { ":id_host", hostId } }));
}

std::optional<QList<AddressRow>> AddressParser::allReallyBlocked()
{
    return rows(SqlQuery(QStringLiteral("select * from really_blocked")));
}

// Opens the file on first use, waiting on a locked database for the configured busy timeout.
bool AddressParser::open()
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (db.isOpen())
        return true;
    setDatabaseFile(db, dbFile, dataBaseTimings().busyTimeout);
    return db.open();
}

// Rows are read forward only; the returned query stands before its first row.
std::optional<QSqlQuery> AddressParser::run(const SqlQuery &query)
{
    if (!open())
        return std::nullopt;
    QSqlQuery sql(QSqlDatabase::database(m_connectionName, false));
    sql.setForwardOnly(true);
    if (!sql.prepare(query.text))
        return std::nullopt;
    for (auto it = query.values.cbegin(); it != query.values.cend(); ++it)
        sql.bindValue(it.key(), it.value());
    if (!sql.exec())
        return std::nullopt;
    return sql;
}

// Reads columns by position as id, id_host, name, frequency, so both tables must keep that column
// order.
std::optional<QList<AddressRow>> AddressParser::rows(const SqlQuery &query)
{
    std::optional<QSqlQuery> sql = run(query);
    if (!sql)
        return std::nullopt;
    QList<AddressRow> found;
    while (sql->next())
        found.append({ sql->value(0).toInt(), sql->value(1).toInt(), sql->value(2).toString(), sql->value(3).toInt() });
    return found;
}

std::optional<AddressRow> AddressParser::firstRow(const SqlQuery &query)
{
    const std::optional<QList<AddressRow>> found = rows(query);
    if (!found || found->isEmpty())
        return std::nullopt;
    return found->first();
}

// An absent host is added and read again, so the result is its new id; 0 for an address without
// host, -1 when a read failed.
int AddressParser::siteIdOf(const QString &address)
{
    const QString host = QUrl(address).host();
    if (host.isEmpty())
        return 0; // an address of no site is not learnt
    int id = hostId(host);
    if (id == 0) {
        addHost(host);
        id = hostId(host);
    }
    return id;
}

// An existing row gains 1; a new name is inserted with frequency 1. Only the two table constants
// are ever put into the text.
void AddressParser::count(QLatin1String table, const std::optional<AddressRow> &row, int siteId, const QString &name)
{
    if (row) {
        execute(statement(QStringLiteral("update %1 set frequency = :frequency where id = :id").arg(table),
            { { ":frequency", row->frequency + 1 }, { ":id", row->id } }));
        return;
    }
    insertRow(table, siteId, name, 1);
}

bool AddressParser::insertRow(QLatin1String table, int siteId, const QString &name, int frequency)
{
    return execute(statement(
        QStringLiteral("insert into %1(id_host, name, frequency) values(:id_host, :name, :frequency)").arg(table),
        { { ":id_host", siteId }, { ":name", name }, { ":frequency", frequency } }));
}

// Inserts the blocked row and deletes the moved rows (with wholeSite, every undef_link row of the
// host) in one transaction, so an address is never in both tables or in neither.
void AddressParser::moveToBlocked(const AddressRow &blocked, int siteId, const QList<AddressRow> &moved, bool wholeSite)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.transaction())
        return;
    bool stored = insertRow(reallyBlockedTable, blocked.idHost, blocked.name, blocked.frequency);
    if (wholeSite) {
        stored = stored
            && execute(statement(
                QStringLiteral("delete from undef_link where id_host = :id_host"), { { ":id_host", siteId } }));
    } else {
        for (const AddressRow &row : moved) {
            stored = stored
                && execute(statement(QStringLiteral("delete from undef_link where id_host = :id_host and id = :id"),
                    { { ":id_host", siteId }, { ":id", row.id } }));
        }
    }
    // Any failed step, or a failed commit, rolls the whole move back.
    if (!stored || !db.commit())
        db.rollback();
}

} // namespace kv::server
