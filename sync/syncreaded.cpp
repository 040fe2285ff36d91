#include "sync/syncreaded.h"

#include <QRegularExpression>

#include "common/log.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("SyncReaded");

// The key the scanner gives a link: 32 lower-case hexadecimal digits. Only
// such a key goes into the request, where it stands unescaped.
bool isLinkKey(const QString &key)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(key).hasMatch();
}

} // namespace

QString SyncReaded::collectReaded()
{
    // At most a pass's read marks; the rest wait for the next passes.
    const QList<QVariantList> rows = selectForRequest(
        QStringLiteral(
            "SELECT link.[id], link.[syncHash] FROM link WHERE link.[showed] = 1 AND link.[sendedReaded] = 0"),
        PassLimits::readMarks);
    if (rows.isEmpty())
        return QString();
    Log *log = Log::instance();
    log->write(category, QStringLiteral("new readed on this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        // Marked only while the link is still read: one marked unread
        // meanwhile is reported again when it is read again.
        queue.append(
            database.prepare(QStringLiteral("UPDATE link SET sendedReaded=1 WHERE id=? AND showed=1"), { row.at(0) }));
        // A link without a usable key is marked all the same: it can never
        // be sent, and would hold back the others.
        const QString key = row.at(1).toString();
        if (isLinkKey(key))
            items.append(QLatin1Char('"') + key + QLatin1Char('"'));
    }
    if (items.size() < rows.size())
        log->write(
            category, QStringLiteral("not sent, without a link key: ") + QString::number(rows.size() - items.size()));
    return items.join(QLatin1Char(','));
}

bool SyncReaded::applyReaded(const QString &list)
{
    const QStringList keys = JsonExtractor::textsOf(list);
    Log::instance()->write(category, QStringLiteral("readed on other device: ") + QString::number(keys.size()));
    if (keys.isEmpty())
        return true;
    QList<QSqlQuery> statements;
    for (const QString &key : keys)
        statements.append(
            database.prepare(QStringLiteral("UPDATE link SET showed=1,sendedReaded=1 WHERE syncHash=?"), { key }));
    return database.runInTransaction(statements);
}

} // namespace kv::sync
