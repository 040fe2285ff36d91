#include "sync/syncemail.h"

#include "common/log.h"
#include "sync/jsonextractor.h"

namespace kv::sync {

namespace {

const QString category = QStringLiteral("SyncEmail");

// Addresses stand in the request as they are, unescaped, and the server and
// JsonExtractor cut the list at its commas and brackets; so only an address
// of printable ASCII without a quote, backslash, comma or bracket, no longer
// than a pass carries, can be carried.
bool fitsTheList(const QString &mail)
{
    if (mail.isEmpty() || !SyncParent::fitsAPass(mail))
        return false;
    for (const QChar c : mail) {
        const ushort code = c.unicode();
        if (code < 0x20 || code > 0x7e)
            return false;
        switch (code) {
        case '"':
        case '\\':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
            return false;
        default:
            break;
        }
    }
    return true;
}

} // namespace

QString SyncEmail::collectEmails()
{
    const QList<QVariantList> rows =
        selectForRequest(QStringLiteral("SELECT id,mail FROM address WHERE sended=0"), PassLimits::emails);
    if (rows.isEmpty())
        return QString();
    Log *log = Log::instance();
    log->write(category, QStringLiteral("new emails from this device: ") + QString::number(rows.size()));

    QStringList items;
    for (const QVariantList &row : rows) {
        // Marked only while the address is still the one sent. One that
        // cannot be carried is marked all the same, so it is not tried again
        // at every pass.
        queue.append(database.prepare(
            QStringLiteral("UPDATE address SET sended=1 WHERE id=? AND mail IS ?"), { row.at(0), row.at(1) }));
        const QString mail = row.at(1).toString();
        if (fitsTheList(mail))
            items.append(QLatin1Char('"') + mail + QLatin1Char('"'));
    }
    if (items.size() < rows.size())
        log->write(category,
            QStringLiteral("not sent, not an address the list can carry: ")
                + QString::number(rows.size() - items.size()));
    return items.join(QLatin1Char(','));
}

bool SyncEmail::applyEmails(const QString &list)
{
    const QStringList addresses = JsonExtractor::textsOf(list);
    Log::instance()->write(category, QStringLiteral("emails on other device: ") + QString::number(addresses.size()));
    if (addresses.isEmpty())
        return true;
    // An address this device holds already is not stored twice.
    QList<QSqlQuery> statements;
    for (const QString &mail : addresses)
        statements.append(
            database.prepare(QStringLiteral("INSERT INTO address(mail,sended) SELECT ?,1 WHERE NOT EXISTS "
                                            "(SELECT 1 FROM address WHERE mail=?)"),
                { mail, mail }));
    return database.runInTransaction(statements);
}

} // namespace kv::sync
