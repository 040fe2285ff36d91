#pragma once

#include <optional>

#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include "common/sqlquery.h"

namespace kv::server {

// One row of `undef_link` or `really_blocked`, read by column position.
struct AddressRow
{
    int id = 0;
    int idHost = 0;
    QString name; // an address, or an address prefix
    int frequency = 0;
};

// Learns which addresses of a site are search pages, user pages or other
// recurring patterns, so that links to them can be given a low weight. What it
// learns lives in a database of its own, "source/wordsdb.db3" below the working
// directory, with the tables
//   host           (id, name)
//   undef_link     (id, id_host, name, frequency)  addresses seen, one row each
//   really_blocked (id, id_host, name, frequency)  addresses and prefixes blocked
// which nothing here creates. A missing or unreadable database only makes every
// operation give its failure value.
//
// Each learner has a connection of its own, which belongs to the thread that
// made the learner.
class AddressParser
{
public:
    AddressParser();
    ~AddressParser();
    AddressParser(const AddressParser &) = delete;
    AddressParser &operator=(const AddressParser &) = delete;

    QString connectionName() const { return m_connectionName; }

    // How low a link to `address` ranks: ten times the frequency of the blocked
    // row that matches it (its class, or else a prefix of it), else the
    // frequency of its own row of seen addresses, else 0.
    int score(const QString &address);
    // Counts one more sighting of `address`: against its class or blocked
    // prefix when it has one, else as a seen address (see learn()).
    void block(const QString &address);

    // The site's "/search" or "/user" address for a search or user page;
    // empty for any other address. Every test is case-sensitive.
    QString classify(const QString &address) const;
    // The name of the last blocked row that `address` begins with; empty when
    // there is none.
    QString blockedPrefixOf(const QString &address);
    // Counts one more block of a class or prefix in `really_blocked`.
    void blockName(const QString &name);
    // Counts `address` into `undef_link`, then looks at the site's rows: five
    // to nineteen rows move, in runs of five or more under one first path
    // segment, into one blocked prefix row each; more than twenty block the
    // whole site.
    void learn(const QString &address);
    // The longest path shared by every row of `run`, on the first row's site,
    // with their summed frequency; none when they share no path.
    std::optional<AddressRow> commonPrefix(const QList<AddressRow> &run);

    // The first part of the address's path; empty for an empty path or "/".
    static QString firstPathSegment(const QString &address);

    // Table operations. Each opens the database first, and gives its failure
    // value when that fails.
    bool execute(const SqlQuery &query);
    // 0 when there is no such host, -1 on failure.
    int hostId(const QString &name);
    void addHost(const QString &name);
    // Empty when there is no such host, "-1" on failure.
    QString hostName(int id);
    std::optional<AddressRow> undefLinkByName(const QString &name);
    std::optional<AddressRow> reallyBlockedByName(const QString &name);
    std::optional<QList<AddressRow>> allUndefLinks();
    // Ordered by name.
    std::optional<QList<AddressRow>> undefLinksOfHost(int hostId);
    std::optional<QList<AddressRow>> allReallyBlocked();

    static const QString dbFile;

private:
    bool open();
    // Runs the statement with its values on the learner's connection; none
    // when the database cannot be opened or the statement fails.
    std::optional<QSqlQuery> run(const SqlQuery &query);
    // The rows of a select; none when the database cannot be opened or the
    // statement fails.
    std::optional<QList<AddressRow>> rows(const SqlQuery &query);
    std::optional<AddressRow> firstRow(const SqlQuery &query);
    // The site id of the address's host, adding the host when it is new; 0 or
    // less when there is none.
    int siteIdOf(const QString &address);
    // One more of `name` in `table`: its row (found there) gains 1, or a new
    // row of frequency 1 is added.
    void count(QLatin1String table, const std::optional<AddressRow> &row, int siteId, const QString &name);
    bool insertRow(QLatin1String table, int siteId, const QString &name, int frequency);
    // Adds a blocked row and takes the rows it stands for out of `undef_link`,
    // all or nothing.
    void moveToBlocked(const AddressRow &blocked, int siteId, const QList<AddressRow> &moved, bool wholeSite);

    const QString m_connectionName;
    QStringList m_searchKeys;
    QStringList m_userKeys;
};

} // namespace kv::server
