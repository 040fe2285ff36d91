#pragma once

#include <functional>

#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "server/web/entity.h"

namespace kv::server {

// The REST resource "links": the found links the local pages list, search
// and mark.
//
// Links are grouped: a link's "parentId" names the link it is grouped under,
// which may itself be grouped (the scanner makes chains: within a batch a link
// goes under the last earlier alike link; a known link moved under a new one
// keeps its own links under it). A group is the link at its head and every
// link under it at any depth. A link heads a group when its parentId is 0 or
// NULL, when its parent is not stored (taken to the archive, say), or when it
// has the lowest id of a cycle of parentIds (nothing stops kv_sync or an older
// database from writing one); so every link belongs to exactly one group.
//
// A listing reads the view "links" with the query's conditions: "range"
// (offset,end, or a single end), "sort" ("date": groups by their heads,
// newest first; "ratio": ranked links by rang, then weight descending),
// "search" (words joined by "+", percent-encoded twice, matched in the titles
// by stem), "hostId" (the links of a site's pages) and otherwise only columns
// of "links"; any other key gives an empty listing.
//
// Sorted by date, a listing is a view of whole groups: a group is in it when
// one of its links meets the conditions other than "showed" (the site, the
// page), and, with "showed", when one of its links has that mark ("Unread
// only" keeps a group with an unread link). A group of links on several
// pages is thus in the view of each of them, whole. Its count is that of the
// links of those groups that have the "showed" mark asked for (all of them
// without one): what the view shows unread, for its badge. The heads of the
// range's groups come first, then the other links of each group in turn,
// every row with "headId", the id of its group's head. Searching, a group is
// listed when one of its links has a title with the words.
//
// Otherwise the count is that of the links that meet the conditions, and the
// links grouped under the listed ones, at any depth, follow those not listed
// already.
//
// A PUT of one link marks it read ("f" = "showed"), with its whole group when
// it heads one (what the listing shows under it); marks it and the links
// sharing its address prefix as spam ("f" = "spam"); or writes the columns
// that differ. Each but "spam" also stores how long the user watched it. A
// DELETE marks links read instead of deleting them and recounts the unread
// links of every watched page: one link, or what a view by date shows ("Mark
// all read"). A PUT or DELETE of one link that is not stored is NotFound.
class Links : public Entity
{
public:
    Links();

    QList<QVariantMap> list(const Conditions &conditions, const ConditionLists &conditionLists) override;
    RestOutcome update(int id, const QVariantMap &data) override;
    // Marks one link read.
    RestOutcome remove(int id) override;
    // Marks read the links of the groups that a link meeting the conditions
    // is in: columns of "link" and "hostId"; "date" (links newer than it) and
    // "showed" choose among the links of those groups. Any other key marks
    // nothing: BadRequest.
    RestOutcome removeAll(const Conditions &conditions, const ConditionLists &conditionLists) override;

    // The expression of a search text: its words joined by "+", each a
    // literal word, a longer one by its stem; without regard to case.
    static QRegularExpression searchPattern(const QString &text);
    // The rows of the query whose title holds a match of the expression.
    QList<QVariantMap> filterByTitle(const SqlQuery &query, const QRegularExpression &expression);
    // The statement with " condition and " put right after its first
    // "where"; unchanged when it has none.
    static QString insertCondition(const QString &sql, const QString &condition);
    // The narrowest address below `prefix` + the path parts under which more
    // than one stored link lies, without a final "/"; empty when there is
    // none. Parts are dropped from the end until one is found.
    QString sharedUrlPrefix(const QString &prefix, QStringList parts);
    // 0 when the lists differ within their common length; else 1 when `a` is
    // the shorter (it covers `b`), -1 when it is not.
    static int comparePaths(const QStringList &a, const QStringList &b);

    // Where each search listing ended, shared by every worker of the process:
    // the next page of a search continues below that id whichever thread
    // serves it. A search is told apart by its text, sort and conditions.
    // Holds `limit` searches; the one used least recently goes first.
    class SearchPositions
    {
    public:
        static constexpr int limit = 256;

        static SearchPositions &instance();
        // 0 for a search not known.
        int position(const QString &search);
        void setPosition(const QString &search, int lastId);

    private:
        struct Entry
        {
            int lastId = 0;
            quint64 used = 0;
        };
        QMutex m_mutex;
        QHash<QString, Entry> m_entries;
        quint64 m_clock = 0;
    };

private:
    // Conditions on links as SQL over a row's alias. Each rendering binds
    // values of its own, so that one statement may hold a filter several
    // times.
    class Filter
    {
    public:
        bool isEmpty() const { return m_parts.isEmpty(); }
        // The conditions joined by "and"; "1" when there are none.
        QString sql(const QString &alias, SqlQuery *query) const;

    private:
        friend class Links;
        enum class Kind
        {
            Column, // one of the values
            Host, // on a page of one of the sites
            After, // newer than the value (several values: no row)
        };
        struct Part
        {
            Kind kind = Kind::Column;
            QString column; // quoted
            QStringList values;
        };
        QList<Part> m_parts;
    };

    // The filter of the keys of `lists` that `take` accepts: false when a key
    // is not accepted. `relation` names the columns that may be conditions;
    // with `dateIsLowerBound`, "date" selects the rows newer than its value.
    bool makeFilter(const ConditionLists &lists,
        const std::function<bool(const QByteArray &)> &take,
        const QString &relation,
        bool dateIsLowerBound,
        Filter *filter);

    // How a listing by date finds the heads of its groups.
    struct HeadSearch
    {
        // True: every link from the newest down, each head tested for the
        // filters; false: up from the links `driver` selects (the fewer).
        bool fromNewest = true;
        const Filter *driver = nullptr;
        QList<const Filter *> tests; // each a link of the group must meet
    };
    // The listing sorted by date.
    QList<QVariantMap> listGroups(const Filter &scope,
        const Filter &state,
        int offset,
        int rowCount,
        const QByteArray &search,
        const ConditionLists &lists);
    // The way to the heads of the groups in the view: from the newest link
    // when the view's links are many enough for a page of `wanted` groups to
    // come soon, else up from its links. After groupCount().
    HeadSearch headSearch(const Filter &scope, const Filter &state, qint64 wanted);
    // The links of the view by date that meet `state`, in the groups that
    // `scope` selects.
    int groupCount(const Filter &scope, const Filter &state);
    // The tables "heads(id)" of a "with recursive": the heads of the groups in
    // the view, newest first, from row :a on, :b of them; with `below`, only
    // those below :below.
    static QString headsClause(const HeadSearch &how, bool below, SqlQuery *query);
    // The tables "up(id)", each link that meets `scope` and is grouped and
    // every link above it, and "members(id)", every link of the groups of
    // those links: what a view by `scope` holds beside its own links.
    static QString membersClause(const Filter &scope, SqlQuery *query);
    // Whether the link of `alias` heads a group: its parent is 0, NULL or not
    // stored, or it has the lowest id of a cycle of parents.
    static QString headCondition(const QString &alias);
    // Whether a link of the group headed by `alias` meets the filter.
    static QString groupHas(const QString &alias, const Filter &filter, SqlQuery *query);
    // The recursive step of the table "grouped": the links right under those
    // already in it, with `columns` of "g" (grouped) and "c" (the link).
    static QString groupStep(const QString &columns);
    // The table "grouped(headId, id)": each link of the groups of "heads".
    static QString groupCte();
    // The rows of the groups of "heads", each with "headId".
    static QString groupRows();
    // The rows of groups as the listing gives them: the heads, newest first,
    // then the other links of each group in turn, newest first.
    static QList<QVariantMap> inGroupOrder(const QList<QVariantMap> &rows);

    SqlQuery historyRow(const QVariantMap &data) const;
    // The recount of the unread links of every watched page.
    QList<SqlQuery> recounts();
    RestOutcome markSpam(int id);

    int lastSearchId = 0;
};

} // namespace kv::server
