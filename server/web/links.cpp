// The listing of the REST resource "links": conditions, paging, the two sort
// orders, the word search over titles and the grouped links.
#include "server/web/links.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <QDebug>
#include <QUrl>

#include "server/web/database.h"
#include "wordkit/stemmer.h"

namespace kv::server {

namespace {

constexpr int kBatch = 1000; // rows (groups, by date) a search reads at a time
// What reading up from a link costs beside testing one more link going down
// from the newest.
constexpr double kReadUpCost = 2;

QByteArray firstValue(const QByteArrayList &values)
{
    return values.isEmpty() ? QByteArray() : values.first();
}

// The search, sort and other conditions of a search listing, as one key.
QString searchKey(const QString &search, const QByteArray &sort, const ConditionLists &lists)
{
    QString key = search + QLatin1Char('\n') + QString::fromLatin1(sort);
    for (auto it = lists.constBegin(); it != lists.constEnd(); ++it)
        key += QLatin1Char('\n') + QString::fromLatin1(it.key() + '=' + it.value().join(','));
    return key;
}

// The words of a search value: it is sent percent-encoded twice.
QString searchWords(const QByteArray &search)
{
    return QUrl::fromPercentEncoding(QUrl::fromPercentEncoding(search).toLatin1());
}

// The "id" values of the rows, joined by ",": the database's own integers.
QString idList(const QList<QVariantMap> &rows)
{
    QStringList ids;
    ids.reserve(rows.size());
    for (const QVariantMap &row : rows)
        ids.append(QString::number(row.value(QStringLiteral("id")).toLongLong()));
    return ids.join(QLatin1Char(','));
}

} // namespace

Links::Links()
    : Entity(QStringLiteral("links"))
{ }

QList<QVariantMap> Links::list(const Conditions &conditions, const ConditionLists &conditionLists)
{
    Q_UNUSED(conditions)
    ConditionLists lists = conditionLists;
    const QByteArray range = firstValue(lists.take("range"));
    const QByteArray sort = firstValue(lists.take("sort"));
    const QByteArray search = firstValue(lists.take("search"));

    int offset = 0;
    int rowCount = INT_MAX;
    // A range is "offset,end" or a single end: "20,40" gives offset 20 and rowCount 20, and "40"
    // has no comma, so the whole value is read as the end, giving offset 0 and rowCount 40.
    // Without a range, every row is asked for.
    if (!range.isEmpty()) {
        const int comma = range.indexOf(',');
        const int end = range.mid(comma + 1).trimmed().toInt();
        offset = comma < 0 ? 0 : range.left(comma).trimmed().toInt();
        rowCount = end - offset;
    }
    const auto any = [](const QByteArray &) {
        return true;
    };
    // By date, the "showed" mark is split from the other keys. Scope decides which groups are in
    // the view, and state decides which of their links are counted and which groups pass the mark.
    if (sort == "date") {
        const auto isState = [](const QByteArray &key) {
            return key == "showed";
        };
        Filter scope;
        Filter state;
        // A key that names no column of "links" makes makeFilter fail, and the listing is then
        // empty with a count of 0.
        if (!makeFilter(lists, std::not_fn(isState), QStringLiteral("links"), false, &scope)
            || !makeFilter(lists, isState, QStringLiteral("links"), false, &state)) {
            listCount = 0;
            return {};
        }
        return listGroups(scope, state, offset, rowCount, search, lists);
    }

    Filter filter;
    if (!makeFilter(lists, any, QStringLiteral("links"), false, &filter)) {
        listCount = 0;
        return {};
    }
    SqlQuery rows;
    QString text = QStringLiteral("select %1 from links");
    if (!filter.isEmpty())
        text += QStringLiteral(" where ") + filter.sql(QStringLiteral("links"), &rows);

    // The count shares the filter's bound values with the row query and is taken before any order
    // or limit is appended.
    SqlQuery count = rows;
    count.text = text.arg(QStringLiteral("count(id) as count"));
    listCount = dataBase->selectOne(count).value(QStringLiteral("count")).toInt();

    rows.text = text.arg(QStringLiteral("*"));
    // Ratio leaves out links whose rang is NULL. " where " or " and " is chosen by whether the
    // filter already opened a where clause.
    if (sort == "ratio")
        rows.append((filter.isEmpty() ? QStringLiteral(" where ") : QStringLiteral(" and "))
            + QStringLiteral("rang is not null order by rang asc, weight desc"));

    QList<QVariantMap> result;
    // Without search words, the database pages the rows itself through the bound offset and row
    // count.
    if (search.isEmpty()) {
        rows.append(QStringLiteral(" limit :a, :b"));
        rows.bindValue(QStringLiteral(":a"), offset);
        rows.bindValue(QStringLiteral(":b"), rowCount);
        result = dataBase->select(rows);
        qDebug() << "records.size()" << result.size();
    } else {
        const QString words = searchWords(search);
        const QRegularExpression expression = searchPattern(words);
        const QString key = searchKey(words, sort, lists);
        SearchPositions &positions = SearchPositions::instance();
        // An offset below 1 starts the search anew. A later page goes on below the id where the
        // same search ended, as stored in the shared positions, because the offsets of title
        // matches cannot be mapped to offsets of rows.
        if (offset < 1) {
            lastSearchId = 0;
        } else {
            lastSearchId = positions.position(key);
            // insertCondition puts the id bound only where the statement already has a "where".
            rows.text = insertCondition(rows.text, QStringLiteral("id < :lastId"));
            rows.bindValue(QStringLiteral(":lastId"), lastSearchId);
        }
        qDebug() << "startPosition" << offset;
        qDebug() << "lastSearchId" << lastSearchId;
        qDebug() << "records.size()" << result.size();

        rows.append(QStringLiteral(" limit :a, :b"));
        // The rows are read in batches of kBatch until enough titles match: a count of 2500 gives
        // 3 batches at offsets 0, 1000 and 2000. The loop stops early once rowCount matches are
        // in.
        const int batches = (listCount + kBatch - 1) / kBatch;
        for (int k = 0; k < batches && result.size() < rowCount; ++k) {
            rows.bindValue(QStringLiteral(":a"), k * kBatch);
            rows.bindValue(QStringLiteral(":b"), kBatch);
            result += filterByTitle(rows, expression);
            qDebug() << "records.size()" << result.size();
        }
        if (result.size() > rowCount) {
            // The last batch may overshoot the page, so the extra matches are cut off. qMax keeps
            // a negative rowCount, from an end below the offset, from giving a negative position.
            result.erase(result.begin() + qMax(rowCount, 0), result.end());
            qDebug() << "records.size()" << result.size();
        }
        // The id of the last listed row becomes the point where the next page of this search
        // resumes. An empty result keeps the previous position.
        if (!result.isEmpty())
            lastSearchId = result.last().value(QStringLiteral("id")).toInt();
        positions.setPosition(key, lastSearchId);
    }

    qDebug() << "load records" << result.size();
    if (!result.isEmpty()) {
        // The links grouped under the listed ones at any depth, each once.
        const QString ids = idList(result);
        // The listed ids are pasted as text, which idList limits to digits and commas. The union
        // takes each grouped link once, even in a cycle of parents, and links already listed are
        // left out.
        result += dataBase->select(QStringLiteral("with recursive grouped(id) as (select id from link where id in(")
            + ids + QStringLiteral(") union ") + groupStep(QStringLiteral("c.id"))
            + QStringLiteral(") select links.* from grouped join links on links.id = grouped.id where links.id not in(")
            + ids + QStringLiteral(") order by links.id"));
    }
    return result;
}

QList<QVariantMap> Links::listGroups(const Filter &scope,
    const Filter &state,
    int offset,
    int rowCount,
    const QByteArray &search,
    const ConditionLists &lists)
{
    // listCount is set before any early return, so even an empty page reports the view's count.
    listCount = groupCount(scope, state);
    if (rowCount <= 0)
        return {};

    if (search.isEmpty()) {
        SqlQuery rows;
        // The wanted number of groups is computed in 64 bits, because offset plus INT_MAX, the row
        // count when no range is given, would overflow an int.
        const HeadSearch how = headSearch(scope, state, qint64(qMax(offset, 0)) + rowCount);
        rows.text =
            QStringLiteral("with recursive ") + headsClause(how, false, &rows) + QStringLiteral(", ") + groupRows();
        rows.bindValue(QStringLiteral(":a"), offset);
        rows.bindValue(QStringLiteral(":b"), rowCount);
        const QList<QVariantMap> result = inGroupOrder(dataBase->select(rows));
        qDebug() << "load records" << result.size();
        return result;
    }

    const QString words = searchWords(search);
    const QRegularExpression expression = searchPattern(words);
    const QString key = searchKey(words, QByteArrayLiteral("date"), lists);
    SearchPositions &positions = SearchPositions::instance();
    // As in list(), a first page starts from the newest link, and a later page resumes below the
    // head stored for this search.
    lastSearchId = offset < 1 ? 0 : positions.position(key);
    qDebug() << "startPosition" << offset;
    qDebug() << "lastSearchId" << lastSearchId;

    // The groups in turn, newest first, a batch at a time, each batch below
    // the last head of the one before: a group is listed when a link of it
    // has a title with the words.
    const HeadSearch how = headSearch(scope, state, kBatch);
    SqlQuery batch;
    batch.text = QStringLiteral("with recursive ") + headsClause(how, true, &batch) + QStringLiteral(", ") + groupCte()
        + QStringLiteral(" select grouped.headId as headId, links.title as title from grouped "
                         "join links on links.id = grouped.id order by grouped.headId desc");
    batch.bindValue(QStringLiteral(":a"), 0);
    batch.bindValue(QStringLiteral(":b"), kBatch);
    // INT_MAX + 1 lies above every int id, so the first batch starts at the newest head.
    qint64 below = offset < 1 ? qint64(INT_MAX) + 1 : lastSearchId;
    QList<qint64> heads;
    for (;;) {
        batch.bindValue(QStringLiteral(":below"), below);
        int headsRead = 0;
        // Rows come ordered by head, newest first, so each group's rows are contiguous. A change
        // of headId marks a new head read, and "below" follows it, so the next batch starts under
        // the last head of this one.
        for (const QVariantMap &row : dataBase->select(batch)) {
            const qint64 head = row.value(QStringLiteral("headId")).toLongLong();
            if (head != below) {
                below = head;
                ++headsRead;
            }
            // Comparing with the last appended head lists a group once, even when several of its
            // titles match.
            if ((heads.isEmpty() || heads.last() != head)
                && expression.match(row.value(QStringLiteral("title")).toString()).hasMatch())
                heads.append(head);
        }
        qDebug() << "records.size()" << heads.size();
        // A batch with fewer than kBatch heads means the view has no more groups. Otherwise the
        // search stops as soon as the page is full.
        if (headsRead < kBatch || heads.size() >= rowCount)
            break;
    }
    if (heads.size() > rowCount)
        heads.erase(heads.begin() + qMax(rowCount, 0), heads.end());
    if (!heads.isEmpty())
        lastSearchId = int(heads.last());
    positions.setPosition(key, lastSearchId);
    qDebug() << "load records" << heads.size();
    if (heads.isEmpty())
        return {};

    QStringList ids;
    ids.reserve(heads.size());
    for (const qint64 head : qAsConst(heads))
        ids.append(QString::number(head));
    // The matched heads are passed as literal integers to build the same head-first rows that the
    // search-less path returns.
    return inGroupOrder(dataBase->select(QStringLiteral("with recursive heads(id) as (select id from link where id in(")
        + ids.join(QLatin1Char(',')) + QStringLiteral(")), ") + groupRows()));
}

Links::HeadSearch Links::headSearch(const Filter &scope, const Filter &state, qint64 wanted)
{
    HeadSearch how;
    // Only non-empty filters are tests. With neither, every head of the database is listed from
    // the newest down.
    for (const Filter *filter : { &scope, &state }) {
        if (!filter->isEmpty())
            how.tests.append(filter);
    }
    if (how.tests.isEmpty())
        return how;

    // Going down from the newest link, a page of groups comes after about
    // wanted × links / matching links; going up from the matching links of
    // the filter with the fewest reads each of those. Without a site or page
    // the count of the view is that of the links with the marks.
    SqlQuery counts;
    // The newest id stands in for the number of links.
    QStringList columns { QStringLiteral("(select ifnull(max(id), 0) from link) as newest") };
    for (int i = 0; i < how.tests.size(); ++i) {
        // Without a scope, the count groupCount just stored in listCount serves for the state
        // filter, which is why headSearch must follow groupCount.
        if (scope.isEmpty())
            columns.append(QStringLiteral("%1 as m%2").arg(listCount).arg(i));
        else
            columns.append(QStringLiteral("(select count(*) from link x where %1) as m%2")
                               .arg(how.tests.at(i)->sql(QStringLiteral("x"), &counts))
                               .arg(i));
    }
    counts.text = QStringLiteral("select ") + columns.join(QStringLiteral(", "));
    const QVariantMap read = dataBase->selectOne(counts);
    int fewest = 0;
    // Ties keep the earlier filter, so scope is preferred over state.
    for (int i = 1; i < how.tests.size(); ++i) {
        if (read.value(QStringLiteral("m%1").arg(i)).toLongLong()
            < read.value(QStringLiteral("m%1").arg(fewest)).toLongLong())
            fewest = i;
    }
    const double links = read.value(QStringLiteral("newest")).toDouble();
    const double matching = read.value(QStringLiteral("m%1").arg(fewest)).toDouble();
    // Going down from the newest link costs about wanted × links / matching, and going up costs
    // matching × kReadUpCost. With wanted 40, newest 100000 and 500 matching, 500 × 500 × 2 =
    // 500000 is below 4000000, so the search goes up. With 2000 matching, 8000000 is not below, so
    // it goes down from the newest.
    if (matching * matching * kReadUpCost >= double(wanted) * links)
        return how;
    how.fromNewest = false;
    // The driver leaves the tests, because every link lifted from it already meets it.
    how.driver = how.tests.takeAt(fewest);
    return how;
}

int Links::groupCount(const Filter &scope, const Filter &state)
{
    SqlQuery count;
    // Without a scope, every link is in the view, so the count is of the links meeting state
    // alone.
    if (scope.isEmpty()) {
        count.text = QStringLiteral("select count(*) as count from link x");
        if (!state.isEmpty())
            count.append(QStringLiteral(" where ") + state.sql(QStringLiteral("x"), &count));
        return dataBase->selectOne(count).value(QStringLiteral("count")).toInt();
    }
    // The view's own links, and those of its groups elsewhere.
    count.text = QStringLiteral("with recursive ") + membersClause(scope, &count)
        + QStringLiteral(" select (select count(*) from link x where ") + scope.sql(QStringLiteral("x"), &count);
    if (!state.isEmpty())
        count.append(QStringLiteral(" and ") + state.sql(QStringLiteral("x"), &count));
    // The second term counts the group members that do not meet scope themselves. ifnull turns a
    // NULL condition into false, so a link is never counted in both terms.
    count.append(QStringLiteral(") + (select count(*) from members join link x on x.id = members.id where not ifnull((")
        + scope.sql(QStringLiteral("x"), &count) + QStringLiteral("), 0)"));
    if (!state.isEmpty())
        count.append(QStringLiteral(" and ") + state.sql(QStringLiteral("x"), &count));
    count.append(QStringLiteral(") as count"));
    return dataBase->selectOne(count).value(QStringLiteral("count")).toInt();
}

QString Links::headsClause(const HeadSearch &how, bool below, SqlQuery *query)
{
    QString tests;
    for (const Filter *filter : how.tests)
        tests += QStringLiteral(" and ") + groupHas(QStringLiteral("h"), *filter, query);
    // :a and :b page the heads. With `below`, each batch starts under the last head already read.
    const QString order = (below ? QStringLiteral(" and h.id < :below") : QString()) + tests
        + QStringLiteral(" order by h.id desc limit :a, :b)");
    // From the newest, every link is tested as a head, newest first, and each test checks the
    // whole group.
    if (how.fromNewest)
        return QStringLiteral("heads(id) as (select h.id from link h where ") + headCondition(QStringLiteral("h"))
            + order;
    // Up from the links the driver selects; the union stops at links met
    // already, so each link is read once however the groups run.
    return QStringLiteral("lifted(id) as (select x.id from link x where ") + how.driver->sql(QStringLiteral("x"), query)
        + QStringLiteral(" union select l.parentId from lifted join link l on l.id = lifted.id "
                         "where ifnull(l.parentId, 0) <> 0), "
                         "heads(id) as (select h.id from lifted join link h on h.id = lifted.id where ")
        + headCondition(QStringLiteral("h")) + order;
}

// The union in "reached" and "members" drops rows met already, so a cycle of parents ends both
// walks.
QString Links::membersClause(const Filter &scope, SqlQuery *query)
{
    // Only a link with a parent or with links under it is in a group of more
    // than itself.
    return QStringLiteral("reached(id) as (select x.id from link x where (") + scope.sql(QStringLiteral("x"), query)
        + QStringLiteral(") and (ifnull(x.parentId, 0) <> 0 or exists (select 1 from link c where c.parentId = x.id)) "
                         "union select l.parentId from reached join link l on l.id = reached.id "
                         "where ifnull(l.parentId, 0) <> 0), "
                         "members(id) as (select h.id from reached join link h on h.id = reached.id where ")
        + headCondition(QStringLiteral("h"))
        + QStringLiteral(" union select c.id from members join link c on c.parentId = members.id)");
}

// QString::arg replaces every %1, so each occurrence refers to the same alias.
QString Links::headCondition(const QString &alias)
{
    // In a cycle of parents the link of the lowest id heads. Its parent's id
    // is higher (or its own), a link of the cycle with a higher id is right
    // under it, and the walk down from it over higher ids only comes to its
    // parent. That walk takes only the newer links under it: a walk up could
    // climb a long chain of links moved under newer ones, once for each link
    // of the chain.
    return QStringLiteral(
        "(ifnull(%1.parentId, 0) = 0 or not exists (select 1 from link p where p.id = %1.parentId) "
        "or (%1.parentId >= %1.id and (%1.parentId = %1.id or exists (select 1 from link c where c.parentId = %1.id "
        "and c.id > %1.id) and exists (with recursive cycle(id) as (select c.id from link c where c.parentId = %1.id "
        "and c.id > %1.id union select c.id from cycle join link c on c.parentId = cycle.id where c.id > %1.id) "
        "select 1 from cycle where cycle.id = %1.parentId))))")
        .arg(alias);
}

QString Links::groupHas(const QString &alias, const Filter &filter, SqlQuery *query)
{
    // The filter is rendered twice, once for the head and once for the links under it. Each
    // rendering binds its own values. The walk "under" finds every descendant of the head at any
    // depth.
    return QStringLiteral("(") + filter.sql(alias, query)
        + QStringLiteral(" or exists (with recursive under(id) as (select c.id from link c where c.parentId = %1.id "
                         "union select c.id from under join link c on c.parentId = under.id) "
                         "select 1 from under join link x on x.id = under.id where ")
              .arg(alias)
        + filter.sql(QStringLiteral("x"), query) + QStringLiteral("))");
}

// `g.id <> 0` keeps the links whose parentId is 0, which are heads, from being drawn under a
// grouped id of 0.
QString Links::groupStep(const QString &columns)
{
    // The union stops a cycle of parents: its rows come again.
    return QStringLiteral("select ") + columns
        + QStringLiteral(" from grouped g join link c on c.parentId = g.id where g.id <> 0");
}

QString Links::groupCte()
{
    // Each head carries its own id as headId, and every link reached under it inherits that
    // headId.
    return QStringLiteral("grouped(headId, id) as (select id, id from heads union ")
        + groupStep(QStringLiteral("g.headId, c.id")) + QLatin1Char(')');
}

QString Links::groupRows()
{
    return groupCte()
        + QStringLiteral(" select links.*, grouped.headId as headId from grouped join links on links.id = grouped.id");
}

QList<QVariantMap> Links::inGroupOrder(const QList<QVariantMap> &rows)
{
    // Sorted here on the two ids alone: SQLite would sort the whole rows.
    struct Key
    {
        bool member;
        qint64 head;
        qint64 id;
        int row;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const qint64 id = rows.at(i).value(QStringLiteral("id")).toLongLong();
        const qint64 head = rows.at(i).value(QStringLiteral("headId")).toLongLong();
        keys.push_back(Key { id != head, head, id, i });
    }
    std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        // A head, whose id equals its headId, sorts before every member. Then heads are ordered by
        // headId, newest first, and each group's members by id, newest first. Heads 9 and 5, with
        // members 12 and 10 under 9 and 7 under 5, come out as 9, 5, 12, 10, 7.
        if (a.member != b.member)
            return b.member;
        return a.head != b.head ? a.head > b.head : a.id > b.id;
    });
    QList<QVariantMap> ordered;
    ordered.reserve(rows.size());
    for (const Key &key : keys)
        ordered.append(rows.at(key.row));
    return ordered;
}

QRegularExpression Links::searchPattern(const QString &text)
{
    // A word stands alone where no word character touches it; a stem may go
    // on with further letters.
    static const QString before = QStringLiteral("(?<!\\w)");
    static const QString after = QStringLiteral("(?!\\w)");
    static const QString letters = QStringLiteral(u"[A-Za-zА-Яа-яёЁ]*");
    // Words are split on "+", and empty pieces from repeated or trailing "+" are skipped. With no
    // words, the pattern is empty and matches every title.
    Stemmer stemmer;
    QStringList pieces;
    for (const QString &word : text.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
        const QString literal = QRegularExpression::escape(word);
        // A word of fewer than 4 characters, or one whose stem is 2 characters or fewer, must
        // match as a whole word. Only a longer stem may run on into further Latin or Cyrillic
        // letters.
        if (word.size() < 4) {
            pieces.append(before + literal + after);
            continue;
        }
        const QString stem = stemmer.stem(word);
        if (stem.size() > 2) {
            // The stemmer may spell a stem's end otherwise ("quay" gives
            // "quai"): the word itself begins a match as well.
            pieces.append(before + QStringLiteral("(?:") + QRegularExpression::escape(stem) + QLatin1Char('|') + literal
                + QLatin1Char(')') + letters);
        } else {
            pieces.append(before + literal + after);
        }
    }
    // The pieces are alternatives, so a title matches when it holds any one of the words.
    return QRegularExpression(pieces.join(QLatin1Char('|')),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

QList<QVariantMap> Links::filterByTitle(const SqlQuery &query, const QRegularExpression &expression)
{
    QList<QVariantMap> matching;
    // Filtering is done here on the title rather than in SQL, because the stem pattern is a
    // regular expression.
    for (const QVariantMap &row : dataBase->select(query)) {
        if (expression.match(row.value(QStringLiteral("title")).toString()).hasMatch())
            matching.append(row);
    }
    return matching;
}

QString Links::insertCondition(const QString &sql, const QString &condition)
{
    static const QString where = QStringLiteral("where");
    // The first "where" is found by a case-sensitive text search. For "select * from links where a
    // = 1", the result reads "select * from links where id < :lastId and  a = 1".
    const int at = sql.indexOf(where);
    if (at < 0)
        return sql;
    QString text = sql;
    text.insert(at + where.size(), QLatin1Char(' ') + condition + QStringLiteral(" and "));
    return text;
}

QString Links::Filter::sql(const QString &alias, SqlQuery *query) const
{
    if (m_parts.isEmpty())
        return QStringLiteral("1");
    // The values bound as the query's bytes stand, each under a name of its
    // own.
    const auto placeholders = [query](const QStringList &values) {
        QStringList names;
        for (const QString &value : values) {
            const QString name = QStringLiteral(":v%1").arg(query->values.size());
            query->bindValue(name, value);
            names.append(name);
        }
        return names.join(QLatin1Char(','));
    };
    QStringList texts;
    for (const Part &part : m_parts) {
        switch (part.kind) {
        case Kind::Host:
            // A site is matched through the pages that config assigns to it.
            texts.append(alias
                + QStringLiteral(".pageId in (select config.pageId from config where config.hostId in (%1))")
                      .arg(placeholders(part.values)));
            break;
        case Kind::After: {
            // Several dates name no single bound: such a request matches no row.
            const QString name = QStringLiteral(":v%1").arg(query->values.size());
            // A NULL bound makes "date > NULL" never true, so several dates select no row.
            query->bindValue(name, part.values.size() == 1 ? QVariant(part.values.first()) : QVariant());
            texts.append(alias + QStringLiteral(".date > ") + name);
            break;
        }
        case Kind::Column:
            // One value gives "=", and several give "in (...)".
            texts.append(alias + QLatin1Char('.') + part.column
                + (part.values.size() == 1
                        ? QString(QStringLiteral(" = ") + placeholders(part.values))
                        : QString(QStringLiteral(" in (") + placeholders(part.values) + QLatin1Char(')'))));
            break;
        }
    }
    return texts.join(QStringLiteral(" and "));
}

bool Links::makeFilter(const ConditionLists &lists,
    const std::function<bool(const QByteArray &)> &take,
    const QString &relation,
    bool dateIsLowerBound,
    Filter *filter)
{
    const QStringList columns = dataBase->columns(relation);
    for (auto it = lists.constBegin(); it != lists.constEnd(); ++it) {
        // Keys with no values, or ones that `take` rejects, add no condition.
        if (it.value().isEmpty() || !take(it.key()))
            continue;
        const QString key = QString::fromLatin1(it.key());
        Filter::Part part;
        for (const QByteArray &value : it.value())
            part.values.append(QString::fromLocal8Bit(value));
        if (key == QLatin1String("hostId")) {
            part.kind = Filter::Kind::Host;
        } else if (dateIsLowerBound && key == QLatin1String("date")) {
            part.kind = Filter::Kind::After;
        } else {
            // A key is kept only when schemaName finds it among the relation's columns. Otherwise
            // the whole filter fails.
            const QString column = schemaName(columns, key);
            if (column.isEmpty())
                return false;
            part.column = quotedName(column);
        }
        filter->m_parts.append(part);
    }
    return true;
}

Links::SearchPositions &Links::SearchPositions::instance()
{
    // A function-local static is initialised once, even when several threads call this first.
    static SearchPositions positions;
    return positions;
}

int Links::SearchPositions::position(const QString &search)
{
    const QMutexLocker lock(&m_mutex);
    const auto found = m_entries.find(search);
    if (found == m_entries.end())
        return 0;
    // A lookup counts as a use, so a search still being paged stays in the table.
    found->used = ++m_clock;
    return found->lastId;
}

void Links::SearchPositions::setPosition(const QString &search, int lastId)
{
    const QMutexLocker lock(&m_mutex);
    // Setting a position replaces any earlier one for the same search and stamps it as the newest
    // use.
    m_entries.insert(search, Entry { lastId, ++m_clock });
    if (m_entries.size() <= limit)
        return;
    // At most one entry is evicted per call, and the scan covers at most limit + 1 entries. The
    // one with the smallest use stamp goes.
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->used < oldest->used)
            oldest = it;
    }
    m_entries.erase(oldest);
}

} // namespace kv::server
