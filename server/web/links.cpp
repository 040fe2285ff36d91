// The listing of the REST resource "links": conditions, paging, the two sort
// orders, the word search over titles and the grouped links.
#include "server/web/links.h"

#include <climits>

#include <QDebug>
#include <QUrl>

#include "server/web/database.h"
#include "wordkit/stemmer.h"

namespace kv::server {

namespace {

constexpr int kBatch = 1000; // rows a search reads at a time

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

    QString where;
    SqlQuery values;
    if (!whereClause(lists, QStringLiteral("links"), false, &where, &values)) {
        listCount = 0;
        return {};
    }
    QString text = QStringLiteral("select %1 from links");
    if (!where.isEmpty())
        text += QStringLiteral(" where ") + where;

    SqlQuery count = values;
    count.text = text.arg(QStringLiteral("count(id) as count"));
    listCount = dataBase->selectOne(count).value(QStringLiteral("count")).toInt();

    int offset = 0;
    int rowCount = INT_MAX;
    if (!range.isEmpty()) {
        const int comma = range.indexOf(',');
        const int end = range.mid(comma + 1).trimmed().toInt();
        offset = comma < 0 ? 0 : range.left(comma).trimmed().toInt();
        rowCount = end - offset;
    }
    if (sort == "date")
        return listGroups(where, values, offset, rowCount, search, lists);

    SqlQuery rows = values;
    rows.text = text.arg(QStringLiteral("*"));
    if (sort == "ratio")
        rows.append((where.isEmpty() ? QStringLiteral(" where ") : QStringLiteral(" and "))
            + QStringLiteral("rang is not null order by rang asc, weight desc"));

    QList<QVariantMap> result;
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
        if (offset < 1) {
            lastSearchId = 0;
        } else {
            lastSearchId = positions.position(key);
            rows.text = insertCondition(rows.text, QStringLiteral("id < :lastId"));
            rows.bindValue(QStringLiteral(":lastId"), lastSearchId);
        }
        qDebug() << "startPosition" << offset;
        qDebug() << "lastSearchId" << lastSearchId;
        qDebug() << "records.size()" << result.size();

        rows.append(QStringLiteral(" limit :a, :b"));
        const int batches = (listCount + kBatch - 1) / kBatch;
        for (int k = 0; k < batches && result.size() < rowCount; ++k) {
            rows.bindValue(QStringLiteral(":a"), k * kBatch);
            rows.bindValue(QStringLiteral(":b"), kBatch);
            result += filterByTitle(rows, expression);
            qDebug() << "records.size()" << result.size();
        }
        if (result.size() > rowCount) {
            result.erase(result.begin() + qMax(rowCount, 0), result.end());
            qDebug() << "records.size()" << result.size();
        }
        if (!result.isEmpty())
            lastSearchId = result.last().value(QStringLiteral("id")).toInt();
        positions.setPosition(key, lastSearchId);
    }

    qDebug() << "load records" << result.size();
    if (!result.isEmpty()) {
        // The links grouped under the listed ones at any depth, each once.
        const QString ids = idList(result);
        result += dataBase->select(QStringLiteral("with recursive grouped(id) as (select id from link where id in(")
            + ids + QStringLiteral(") union ") + groupStep(QStringLiteral("c.id"))
            + QStringLiteral(") select links.* from grouped join links on links.id = grouped.id where links.id not in(")
            + ids + QStringLiteral(") order by links.id"));
    }
    return result;
}

QList<QVariantMap> Links::listGroups(const QString &where,
    const SqlQuery &values,
    int offset,
    int rowCount,
    const QByteArray &search,
    const ConditionLists &lists)
{
    if (search.isEmpty()) {
        SqlQuery rows = values;
        rows.text = headsClause(where, false) + QStringLiteral(", ") + groupRows();
        rows.bindValue(QStringLiteral(":a"), offset);
        rows.bindValue(QStringLiteral(":b"), rowCount);
        const QList<QVariantMap> result = dataBase->select(rows);
        qDebug() << "load records" << result.size();
        return result;
    }

    const QString words = searchWords(search);
    const QRegularExpression expression = searchPattern(words);
    const QString key = searchKey(words, QByteArrayLiteral("date"), lists);
    SearchPositions &positions = SearchPositions::instance();
    lastSearchId = offset < 1 ? 0 : positions.position(key);
    qDebug() << "startPosition" << offset;
    qDebug() << "lastSearchId" << lastSearchId;

    // The groups in turn, newest first, a batch at a time: a group is listed
    // when a link of it that meets the conditions has a title with the words.
    SqlQuery batch = values;
    batch.text = headsClause(where, offset >= 1);
    if (where.isEmpty()) {
        batch.text += QStringLiteral(", ") + groupCte()
            + QStringLiteral(" select grouped.headId as headId, links.title as title from grouped "
                             "join links on links.id = grouped.id order by grouped.headId desc");
    } else {
        batch.text += QStringLiteral(" select heads.id as headId, links.title as title from heads "
                                     "join matched on matched.at = heads.id join links on links.id = matched.origin "
                                     "order by heads.id desc");
    }
    if (offset >= 1)
        batch.bindValue(QStringLiteral(":lastId"), lastSearchId);
    QList<qint64> heads;
    const int batches = (listCount + kBatch - 1) / kBatch;
    for (int k = 0; k < batches && heads.size() < rowCount; ++k) {
        batch.bindValue(QStringLiteral(":a"), k * kBatch);
        batch.bindValue(QStringLiteral(":b"), kBatch);
        for (const QVariantMap &row : dataBase->select(batch)) {
            const qint64 head = row.value(QStringLiteral("headId")).toLongLong();
            if ((heads.isEmpty() || heads.last() != head)
                && expression.match(row.value(QStringLiteral("title")).toString()).hasMatch())
                heads.append(head);
        }
        qDebug() << "records.size()" << heads.size();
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
    return dataBase->select(QStringLiteral("with recursive heads(id) as (select id from link where id in(")
        + ids.join(QLatin1Char(',')) + QStringLiteral(")), ") + groupRows());
}

QString Links::headsClause(const QString &where, bool below)
{
    QString text = QStringLiteral("with recursive ");
    QString from = QStringLiteral("link h");
    if (!where.isEmpty()) {
        // Each link that meets the conditions ("origin") and every link above
        // it ("at"); a cycle of parents ends where a pair comes again.
        text += QStringLiteral("matched(origin, at) as (select id, id from links where ") + where
            + QStringLiteral(" union select m.origin, l.parentId from matched m join link l on l.id = m.at "
                             "where ifnull(l.parentId, 0) <> 0), ");
        from = QStringLiteral("(select distinct at from matched) m join link h on h.id = m.at");
    }
    return text + QStringLiteral("heads(id) as (select h.id from ") + from + QStringLiteral(" where ") + headCondition()
        + (below ? QStringLiteral(" and h.id < :lastId") : QString())
        + QStringLiteral(" order by h.id desc limit :a, :b)");
}

QString Links::headCondition()
{
    // In a cycle of parents the link of the lowest id heads: its parent's id
    // is higher (or its own), and the walk up from its parent comes back to it
    // with no lower id on the way. Only links whose parent's id is not lower
    // take that walk.
    return QStringLiteral("(ifnull(h.parentId, 0) = 0 or not exists (select 1 from link p where p.id = h.parentId) "
                          "or (h.parentId >= h.id and h.id = (with recursive above(at) as (select h.parentId union "
                          "select l.parentId from above join link l on l.id = above.at) select min(at) from above)))");
}

QString Links::groupStep(const QString &columns)
{
    // The union stops a cycle of parents: its rows come again.
    return QStringLiteral("select ") + columns
        + QStringLiteral(" from grouped g join link c on c.parentId = g.id where g.id <> 0");
}

QString Links::groupCte()
{
    return QStringLiteral("grouped(headId, id) as (select id, id from heads union ")
        + groupStep(QStringLiteral("g.headId, c.id")) + QLatin1Char(')');
}

QString Links::groupRows()
{
    return groupCte()
        + QStringLiteral(" select links.*, grouped.headId as headId from grouped join links on links.id = grouped.id "
                         "order by links.id <> grouped.headId, grouped.headId desc, links.id desc");
}

QRegularExpression Links::searchPattern(const QString &text)
{
    // A word stands alone where no word character touches it; a stem may go
    // on with further letters.
    static const QString before = QStringLiteral("(?<!\\w)");
    static const QString after = QStringLiteral("(?!\\w)");
    static const QString letters = QStringLiteral(u"[A-Za-zА-Яа-яёЁ]*");
    Stemmer stemmer;
    QStringList pieces;
    for (const QString &word : text.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
        const QString literal = QRegularExpression::escape(word);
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
    return QRegularExpression(pieces.join(QLatin1Char('|')),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

QList<QVariantMap> Links::filterByTitle(const SqlQuery &query, const QRegularExpression &expression)
{
    QList<QVariantMap> matching;
    for (const QVariantMap &row : dataBase->select(query)) {
        if (expression.match(row.value(QStringLiteral("title")).toString()).hasMatch())
            matching.append(row);
    }
    return matching;
}

QString Links::insertCondition(const QString &sql, const QString &condition)
{
    static const QString where = QStringLiteral("where");
    const int at = sql.indexOf(where);
    if (at < 0)
        return sql;
    QString text = sql;
    text.insert(at + where.size(), QLatin1Char(' ') + condition + QStringLiteral(" and "));
    return text;
}

bool Links::whereClause(
    const ConditionLists &lists, const QString &relation, bool dateIsLowerBound, QString *text, SqlQuery *values)
{
    const QStringList columns = dataBase->columns(relation);
    QStringList parts;
    int bound = 0;
    // The placeholders of the values, bound as the query's bytes stand.
    const auto placeholders = [&](const QByteArrayList &given) {
        QStringList names;
        for (const QByteArray &value : given) {
            const QString name = QStringLiteral(":c%1").arg(bound++);
            values->bindValue(name, QString::fromLocal8Bit(value));
            names.append(name);
        }
        return names;
    };
    for (auto it = lists.constBegin(); it != lists.constEnd(); ++it) {
        const QString key = QString::fromLatin1(it.key());
        const QByteArrayList &given = it.value();
        if (given.isEmpty())
            continue;
        if (key == QLatin1String("hostId")) {
            const QStringList names = placeholders(given);
            parts.append(names.size() == 1
                    ? QStringLiteral("pageId in (select pageId from config where hostId = %1)").arg(names.first())
                    : QStringLiteral("pageId in (select pageId from config where hostId in (%1))")
                          .arg(names.join(QLatin1Char(','))));
            continue;
        }
        if (dateIsLowerBound && key == QLatin1String("date")) {
            // Several dates name no single bound: such a request matches no row.
            const QString name = QStringLiteral(":c%1").arg(bound++);
            values->bindValue(name, given.size() == 1 ? QVariant(QString::fromLocal8Bit(given.first())) : QVariant());
            parts.append(QStringLiteral("date>") + name);
            continue;
        }
        const QString column = schemaName(columns, key);
        if (column.isEmpty())
            return false;
        const QStringList names = placeholders(given);
        if (names.size() == 1)
            parts.append(quotedName(column) + QLatin1Char('=') + names.first());
        else
            parts.append(
                quotedName(column) + QStringLiteral(" in (") + names.join(QLatin1Char(',')) + QLatin1Char(')'));
    }
    *text = parts.join(QStringLiteral(" and "));
    return true;
}

Links::SearchPositions &Links::SearchPositions::instance()
{
    static SearchPositions positions;
    return positions;
}

int Links::SearchPositions::position(const QString &search)
{
    const QMutexLocker lock(&m_mutex);
    const auto found = m_entries.find(search);
    if (found == m_entries.end())
        return 0;
    found->used = ++m_clock;
    return found->lastId;
}

void Links::SearchPositions::setPosition(const QString &search, int lastId)
{
    const QMutexLocker lock(&m_mutex);
    m_entries.insert(search, Entry { lastId, ++m_clock });
    if (m_entries.size() <= limit)
        return;
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->used < oldest->used)
            oldest = it;
    }
    m_entries.erase(oldest);
}

} // namespace kv::server
