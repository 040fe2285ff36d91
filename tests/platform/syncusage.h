#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "tests/support/sqlconnection.h"

namespace kv::test {

// What each user of a synchronisation store keeps, read row by row: the rows
// of its items, channels and read marks and the bytes of their texts.
struct KeptUsage
{
    qint64 rows = 0;
    qint64 bytes = 0;
};

inline QMap<int, KeptUsage> keptUsage(const SqlConnection &store)
{
    QMap<int, KeptUsage> kept;
    const auto add = [&](const char *sql, const QStringList &texts) {
        for (const QVariantMap &row : store.rows(QLatin1String(sql))) {
            KeptUsage &usage = kept[row.value(QStringLiteral("uid")).toInt()];
            ++usage.rows;
            for (const QString &column : texts)
                usage.bytes += row.value(column).toString().toUtf8().size();
        }
    };
    add("SELECT uid, key, body FROM item", { QStringLiteral("key"), QStringLiteral("body") });
    add("SELECT uid, name FROM channel", { QStringLiteral("name") });
    add("SELECT uid, hash FROM mark", { QStringLiteral("hash") });
    return kept;
}

// Where a user's row counts other than what the user keeps, one line for
// each such user; empty when every count is right.
inline QString usageMiscounted(const SqlConnection &store)
{
    QMap<int, KeptUsage> counted;
    for (const QVariantMap &row : store.rows(QStringLiteral("SELECT uid, usedRows, usedBytes FROM syncUser"))) {
        // PostgreSQL names its columns in lower case.
        const auto column = [&row](const QString &name) {
            return row.contains(name) ? row.value(name) : row.value(name.toLower());
        };
        counted.insert(column(QStringLiteral("uid")).toInt(),
            { column(QStringLiteral("usedRows")).toLongLong(), column(QStringLiteral("usedBytes")).toLongLong() });
    }
    const QMap<int, KeptUsage> kept = keptUsage(store);
    QStringList wrong;
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        const KeptUsage count = counted.value(it.key());
        if (count.rows != it->rows || count.bytes != it->bytes) {
            wrong.append(QStringLiteral("user %1 keeps %2 rows of %3 bytes, counted as %4 rows of %5 bytes")
                             .arg(it.key())
                             .arg(it->rows)
                             .arg(it->bytes)
                             .arg(count.rows)
                             .arg(count.bytes));
        }
    }
    for (auto it = counted.cbegin(); it != counted.cend(); ++it) {
        if (!kept.contains(it.key()) && (it->rows != 0 || it->bytes != 0))
            wrong.append(QStringLiteral("user %1 keeps nothing, counted as %2 rows").arg(it.key()).arg(it->rows));
    }
    return wrong.join(QLatin1Char('\n'));
}

} // namespace kv::test
