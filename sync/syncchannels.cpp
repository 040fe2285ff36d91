#include "sync/syncchannels.h"

#include <QRegularExpression>

#include "common/log.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("SyncChannels");

void note(const QString &message)
{
    Log::instance()->write(category, message);
}

// One channel of a reply list: the server's id and the name, decoded.
struct ServerChannel
{
    qint64 id = 0;
    QString name;
};

// The channels of a reply list. An item that is not exactly a positive id
// and a name is skipped and logged.
QList<ServerChannel> channelsOf(const QString &list)
{
    static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,17}$"));
    QList<ServerChannel> channels;
    for (const QStringList &item : JsonExtractor::itemsOf(list)) {
        ServerChannel channel;
        if (item.size() == 2 && id.match(item.at(0)).hasMatch()) {
            channel.id = item.at(0).toLongLong();
            channel.name = SyncParent::fromBase64(item.at(1));
        }
        if (channel.name.isEmpty()) {
            note(QStringLiteral("skipped item: [") + item.join(QLatin1Char(',')) + QLatin1Char(']'));
            continue;
        }
        channels.append(channel);
    }
    return channels;
}

} // namespace

bool SyncChannels::hasUnsyncedChannels()
{
    // The channels collectChannels() sends; one marked without being sent
    // waits for no id.
    QSqlQuery count = database.prepare(QStringLiteral("SELECT count(*) FROM channel WHERE syncId=0 AND sended=0;"));
    const QList<QVariantList> rows = database.select(count);
    return !rows.isEmpty() && rows.first().value(0).toLongLong() > 0;
}

QString SyncChannels::collectChannels()
{
    // Sent at every pass, and never marked, until the server's id arrives.
    const QList<QVariantList> rows = selectForRequest(
        QStringLiteral("SELECT id,name FROM channel WHERE syncId=0 AND sended=0"), PassLimits::newChannels);
    if (rows.isEmpty())
        return QString();
    note(QStringLiteral("new channels from this device: ") + QString::number(rows.size()));
    QStringList items;
    for (const QVariantList &row : rows) {
        const QString name = row.at(1).toString();
        if (fitsAPass(name)) {
            items.append(QLatin1Char('"') + toBase64(name) + QLatin1Char('"'));
            continue;
        }
        // No id would come for it: it is marked instead, so that no pass
        // waits for one. Its links and blocks stay here, as it does, until
        // a shorter name of it is to be reported (sended 0 again).
        queue.append(
            database.prepare(QStringLiteral("UPDATE channel SET sended=1 WHERE id=? AND syncId=0 AND name IS ?"),
                { row.at(0), row.at(1) }));
    }
    noteTooLong(category, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

QString SyncChannels::collectRenamed()
{
    const QList<QVariantList> rows =
        selectForRequest(QStringLiteral("SELECT id,syncId,name FROM channel WHERE syncId <> 0 AND sended=0"),
            PassLimits::renamedChannels);
    if (rows.isEmpty())
        return QString();
    note(QStringLiteral("renamed channels from this device: ") + QString::number(rows.size()));
    QStringList items;
    for (const QVariantList &row : rows) {
        // Only the name sent is marked: a channel renamed again meanwhile
        // goes out with its newer name at the next pass.
        queue.append(database.prepare(
            QStringLiteral("UPDATE channel SET sended=1 WHERE id=? AND name IS ?"), { row.at(0), row.at(2) }));
        // A name the server would drop is marked all the same.
        if (!fitsAPass(row.at(2).toString()))
            continue;
        items.append(QLatin1Char('[') + QString::number(row.at(1).toLongLong()) + QStringLiteral(",\"")
            + toBase64(row.at(2).toString()) + QStringLiteral("\"]"));
    }
    noteTooLong(category, rows.size() - items.size());
    return items.join(QLatin1Char(','));
}

bool SyncChannels::applyIds(const QString &list)
{
    // The name sent as new is the key under which its id comes back.
    QList<QSqlQuery> statements;
    for (const ServerChannel &channel : channelsOf(list))
        statements.append(database.prepare(
            QStringLiteral("UPDATE channel SET syncId=?,sended=1 WHERE name=?"), { channel.id, channel.name }));
    note(QStringLiteral("new id of channels from other device: ") + QString::number(statements.size()));
    return database.runInTransaction(statements);
}

bool SyncChannels::applyChannels(const QString &list)
{
    // Each channel is looked up in the table as it was before the list.
    QList<QSqlQuery> statements;
    int created = 0;
    int renamed = 0;
    for (const ServerChannel &channel : channelsOf(list)) {
        QSqlQuery known = database.prepare(QStringLiteral("SELECT id FROM channel WHERE syncId=?"), { channel.id });
        if (!database.select(known).isEmpty()) {
            statements.append(database.prepare(
                QStringLiteral("UPDATE channel SET name=? WHERE syncId=?"), { channel.name, channel.id }));
            ++renamed;
        } else {
            // A local channel of that name keeps its row; its own id comes
            // with the reply to its "new".
            statements.append(
                database.prepare(QStringLiteral("INSERT OR IGNORE INTO channel(name,syncId,sended) VALUES (?,?,1)"),
                    { channel.name, channel.id }));
            ++created;
        }
    }
    note(QStringLiteral("new channels from other device: ") + QString::number(created));
    note(QStringLiteral("renamed channels from other device: ") + QString::number(renamed));
    return database.runInTransaction(statements);
}

} // namespace kv::sync
