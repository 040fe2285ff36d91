/*
 * Keeps each process's open page views in one mutex-guarded map and writes a row to "view" when
 * one stops. dailyCounts() then groups the stored rows into day-long windows.
 */
#include "server/web/views.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>

#include "server/web/database.h"

namespace kv::server {

namespace {

// The open views of the process: key -> page URL -> start (seconds since
// 1970), used from any thread.
struct OpenViews
{
    QMutex mutex;
    QHash<QString, QHash<QString, uint>> starts;
};

OpenViews &openViews()
{
    // A function-local static, built once and thread-safely on first use.
    static OpenViews views;
    return views;
}

uint now()
{
    return uint(QDateTime::currentSecsSinceEpoch());
}

constexpr uint window = 86400;

} // namespace

Views::Views()
    : dataBase(std::make_unique<DataBase>(QString(), QStringLiteral("Views::Views()")))
{ }

Views::~Views() = default;

void Views::start(const QString &key, const QString &url)
{
    OpenViews &views = openViews();
    const QMutexLocker lock(&views.mutex);
    views.starts[key].insert(url, now());
}

void Views::stop(const QString &key, const QString &url)
{
    // Stays 0 when no start was recorded; the row then has duration equal to now().
    uint started = 0;
    {
        OpenViews &views = openViews();
        const QMutexLocker lock(&views.mutex);
        const auto found = views.starts.find(key);
        if (found != views.starts.end()) {
            started = found->take(url);
            // Drops the key once its last view ends, so the map does not grow with ended keys.
            if (found->isEmpty())
                views.starts.erase(found);
        }
    }
    // The lock is released before this database write, so other threads' start() and stop() do not
    // wait on it.
    SqlQuery insert(QStringLiteral("insert into view(url, start, duration) values(:url, :start, :duration)"));
    insert.bindValue(QStringLiteral(":url"), url);
    insert.bindValue(QStringLiteral(":start"), started);
    insert.bindValue(QStringLiteral(":duration"), now() - started);
    dataBase->write(insert);
}

QVector<int> Views::dailyCounts(const QString &url)
{
    SqlQuery query(QStringLiteral("select * from view where url = :url order by start desc"));
    query.bindValue(QStringLiteral(":url"), url);
    QVector<int> counts;
    uint windowStart = 0;
    const QList<QVariantMap> rows = dataBase->select(query);
    for (const QVariantMap &row : rows) {
        const uint start = row.value(QStringLiteral("start")).toUInt();
        // Rows come newest first, so windowStart >= start and the unsigned difference cannot wrap.
        // For starts 200000, 150000, 110000 and 100000, the result is [2, 2]: 110000 lies 90000
        // seconds before 200000 and opens a new window.
        if (!counts.isEmpty() && windowStart - start <= window) {
            ++counts.last();
        } else {
            counts.append(1);
            windowStart = start;
        }
    }
    return counts;
}

} // namespace kv::server
