// The actions of the REST resource "links": marking read, marking as spam, the
// plain update with its history row, and the recount of unread links.
#include <QDateTime>
#include <QUrl>

#include "server/web/database.h"
#include "server/web/links.h"
#include "server/web/percentdecoded.h"

namespace kv::server {

namespace {

QStringList pathParts(const QUrl &url)
{
    return url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Where the folders of a link's address begin: its scheme, host and the port
// it names, without user, query or fragment, as in "http://host:8081/".
QString siteRoot(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString()
        + QLatin1Char('/');
}

// The LIKE pattern of the addresses below a prefix: the prefix itself with a
// further "/", its own wildcards taken as they stand.
QString below(const QString &prefix)
{
    return likeEscaped(prefix) + QStringLiteral("/%");
}

} // namespace

RestOutcome Links::update(int id, const QVariantMap &data)
{
    const QString action = data.value(QStringLiteral("f")).toString();
    if (action == QLatin1String("spam"))
        return markSpam(id);
    const QVariantMap stored = storedRow(table, id);
    if (stored.isEmpty())
        return RestOutcome::NotFound;
    QList<SqlQuery> statements;
    if (action == QLatin1String("showed")) {
        // What the listing shows under the link goes with it: the whole
        // group when it heads one, else nothing.
        SqlQuery group(QStringLiteral("update links set showed = 1 where id = :id or id in (with recursive "
                                      "grouped(id) as (select h.id from link h where h.id = :head and ")
            + headCondition(QStringLiteral("h")) + QStringLiteral(" union ") + groupStep(QStringLiteral("c.id"))
            + QStringLiteral(") select id from grouped)"));
        group.bindValue(QStringLiteral(":id"), id);
        group.bindValue(QStringLiteral(":head"), id);
        statements << group;
    } else if (const std::optional<SqlQuery> changed = changes(table, id, stored, data)) {
        statements << *changed;
    }
    statements << historyRow(data);
    return outcomeOf(dataBase->store(statements));
}

RestOutcome Links::remove(int id)
{
    if (id > 0 && storedRow(QStringLiteral("link"), id).isEmpty())
        return RestOutcome::NotFound;
    SqlQuery mark(id > 0 ? QStringLiteral("update link set showed = :showed where id = :id")
                         : QStringLiteral("update link set showed = :showed where showed <> 0"));
    mark.bindValue(QStringLiteral(":showed"), 1);
    if (id > 0)
        mark.bindValue(QStringLiteral(":id"), id);
    return outcomeOf(dataBase->store(QList<SqlQuery> { mark } + recounts()));
}

RestOutcome Links::removeAll(const Conditions &conditions, const ConditionLists &conditionLists)
{
    Q_UNUSED(conditions)
    // The groups are those of the view; the date and the read mark choose
    // among their links.
    const auto chooses = [](const QByteArray &key) {
        return key == "date" || key == "showed";
    };
    Filter scope;
    Filter chosen;
    if (!makeFilter(conditionLists, std::not_fn(chooses), QStringLiteral("link"), true, &scope)
        || !makeFilter(conditionLists, chooses, QStringLiteral("link"), true, &chosen))
        return RestOutcome::BadRequest;
    SqlQuery mark;
    mark.text = QStringLiteral("update link as x set showed = :showed");
    if (!scope.isEmpty()) {
        mark.text = QStringLiteral("with recursive ") + membersClause(scope, &mark) + QLatin1Char(' ') + mark.text;
        mark.append(QStringLiteral(" where (") + scope.sql(QStringLiteral("x"), &mark)
            + QStringLiteral(" or x.id in (select id from members))"));
    }
    if (!chosen.isEmpty())
        mark.append((scope.isEmpty() ? QStringLiteral(" where ") : QStringLiteral(" and "))
            + chosen.sql(QStringLiteral("x"), &mark));
    mark.bindValue(QStringLiteral(":showed"), 1);
    return outcomeOf(dataBase->store(QList<SqlQuery> { mark } + recounts()));
}

QString Links::sharedUrlPrefix(const QString &prefix, QStringList parts)
{
    SqlQuery count(QStringLiteral("select count(distinct url) as cnt from link where url like :url escape '\\'"));
    while (!parts.isEmpty()) {
        const QString candidate = prefix + parts.join(QLatin1Char('/'));
        count.bindValue(QStringLiteral(":url"), below(candidate));
        const QVariantMap row = dataBase->selectOne(count);
        if (row.isEmpty())
            return QString();
        if (row.value(QStringLiteral("cnt")).toInt() > 1)
            return candidate;
        parts.removeLast();
    }
    return QString();
}

int Links::comparePaths(const QStringList &a, const QStringList &b)
{
    const int common = qMin(a.size(), b.size());
    for (int i = 0; i < common; ++i) {
        if (a.at(i) != b.at(i))
            return 0;
    }
    return a.size() < b.size() ? 1 : -1;
}

SqlQuery Links::historyRow(const QVariantMap &data) const
{
    SqlQuery history(
        QStringLiteral("insert into history(page, host, link, time, date) values(:page, :host, :link, :time, :date)"));
    history.bindValue(QStringLiteral(":page"), percentDecoded(data.value(QStringLiteral("pageUrl"))));
    history.bindValue(QStringLiteral(":host"), percentDecoded(data.value(QStringLiteral("host"))));
    history.bindValue(QStringLiteral(":link"), percentDecoded(data.value(QStringLiteral("url"))));
    history.bindValue(QStringLiteral(":time"), data.value(QStringLiteral("watchTime")));
    history.bindValue(QStringLiteral(":date"), uint(QDateTime::currentSecsSinceEpoch()));
    return history;
}

QList<SqlQuery> Links::recounts()
{
    QList<SqlQuery> statements;
    for (const QVariantMap &row : dataBase->select(QStringLiteral("select pageId from config"))) {
        SqlQuery recount(QStringLiteral("update config set changesCount = (select count(id) from link where showed = "
                                        ":showed and pageId = :linkPageId) where pageId = :pageId"));
        const QVariant pageId = row.value(QStringLiteral("pageId"));
        recount.bindValue(QStringLiteral(":showed"), 0);
        recount.bindValue(QStringLiteral(":linkPageId"), pageId);
        recount.bindValue(QStringLiteral(":pageId"), pageId);
        statements.append(recount);
    }
    return statements;
}

// Spam prefixes are compared with the scheme, host and port of the link: a
// prefix of another site, or of another port of the same host, covers nothing
// here. "Below" a prefix means the prefix and a further "/", so /news does not
// take in /newsletter.
RestOutcome Links::markSpam(int id)
{
    SqlQuery read(QStringLiteral("select url from link where id = :id"));
    read.bindValue(QStringLiteral(":id"), id);
    const QVariantMap link = dataBase->selectOne(read);
    if (link.isEmpty())
        return RestOutcome::NotFound;

    const QUrl url(link.value(QStringLiteral("url")).toString());
    QStringList parts = pathParts(url);
    if (!url.path().endsWith(QLatin1Char('/')) && !parts.isEmpty())
        parts.removeLast();
    const QString spamUrl = sharedUrlPrefix(siteRoot(url), parts);
    if (spamUrl.isEmpty()) {
        SqlQuery alone(QStringLiteral("update link set showed = 1 where id = :id"));
        alone.bindValue(QStringLiteral(":id"), id);
        return outcomeOf(dataBase->store({ alone }));
    }

    SqlQuery mark(QStringLiteral("update link set showed = 1 where showed = 0 and (url like :url escape '\\')"));
    mark.bindValue(QStringLiteral(":url"), below(spamUrl));
    const QStringList spamParts = pathParts(QUrl(spamUrl));
    for (const QVariantMap &row : dataBase->select(QStringLiteral("select * from spam"))) {
        const QUrl stored(row.value(QStringLiteral("url")).toString());
        if (stored.scheme().compare(url.scheme(), Qt::CaseInsensitive) != 0 || stored.host() != url.host()
            || stored.port() != url.port())
            continue;
        const int covering = comparePaths(spamParts, pathParts(stored));
        if (covering == 0)
            continue;
        if (covering < 0)
            return RestOutcome::Done; // a stored prefix already covers this one
        SqlQuery broaden(QStringLiteral("update spam set url = :url where id = :id"));
        broaden.bindValue(QStringLiteral(":url"), spamUrl);
        broaden.bindValue(QStringLiteral(":id"), row.value(QStringLiteral("id")));
        return outcomeOf(dataBase->store({ broaden, mark }));
    }
    SqlQuery insert(QStringLiteral("insert into spam (url) values (:url)"));
    insert.bindValue(QStringLiteral(":url"), spamUrl);
    return outcomeOf(dataBase->store({ insert, mark }));
}

} // namespace kv::server
