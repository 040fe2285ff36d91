#pragma once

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
// A listing reads the view "links" with the query's conditions: "range"
// (offset,end, or a single end), "sort" ("date": top-level links newest
// first; "ratio": ranked links by rang, then weight descending), "search"
// (words joined by "+", percent-encoded twice, matched in the titles by
// stem), "hostId" (the links of a site's pages) and otherwise only columns of
// "links"; any other key gives an empty listing. The grouped links of every
// listed link follow the listed ones.
//
// A PUT of one link marks it read ("f" = "showed"), marks it and the links
// sharing its address prefix as spam ("f" = "spam"), or writes the columns
// that differ; each but "spam" also stores how long the user watched it. A
// DELETE marks links read instead of deleting them and recounts the unread
// links of every watched page. A PUT or DELETE of one link that is not stored
// is NotFound.
class Links : public Entity
{
public:
    Links();

    QList<QVariantMap> list(const Conditions &conditions, const ConditionLists &conditionLists) override;
    RestOutcome update(int id, const QVariantMap &data) override;
    // Marks one link read.
    RestOutcome remove(int id) override;
    // Marks the links the conditions select read: columns of "link", "date"
    // (links newer than it) and "hostId". Any other key marks nothing:
    // BadRequest.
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
    // The conditions as SQL after "where": false when a key is not accepted.
    // `relation` names the columns that may be conditions; with
    // `dateIsLowerBound`, "date" selects the rows newer than its value.
    bool whereClause(
        const ConditionLists &lists, const QString &relation, bool dateIsLowerBound, QString *text, SqlQuery *values);
    SqlQuery historyRow(const QVariantMap &data) const;
    // The recount of the unread links of every watched page.
    QList<SqlQuery> recounts();
    RestOutcome markSpam(int id);

    int lastSearchId = 0;
};

} // namespace kv::server
