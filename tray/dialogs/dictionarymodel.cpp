/*
 * Loads a list of wordforms from the words table into an SQL query model, fetching every row at
 * once so that the frequency range can be measured. The smallest and largest frequency split the
 * range into three bands, which data() turns into row backgrounds, with a separate colour for
 * negative frequencies. setData writes only the frequency column, through setFrequency, and then
 * reloads the model with the upper list's query, whichever query it held before.
 */
#include "tray/dialogs/dictionarymodel.h"

#include <QColor>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include "common/log.h"
#include "tray/data/database.h"

namespace kv::tray {

namespace {

// How many times setFrequency tries to prepare; execution is tried once.
constexpr int preparationAttempts = 1000;

} // namespace

// Other code relies on this column order: data() and the min/max scans read column 2, and the
// dialog reads the id from column 0.
QString dictionaryModel::frequentListSql()
{
    return QStringLiteral("select id, word as 'Wordform', frequency 'Usage Frequency' from words where frequency > 0 "
                          "order by frequency desc, word asc");
}

QString dictionaryModel::blockedListSql()
{
    return QStringLiteral("select id, word as 'Wordform', frequency from words where frequency < 0 order by word asc");
}

QColor dictionaryModel::blockedColour()
{
    return QColor(QStringLiteral("#F984E5"));
}

QColor dictionaryModel::lowColour()
{
    return QColor(QStringLiteral("#FBEC5D"));
}

QColor dictionaryModel::mediumColour()
{
    return QColor(QStringLiteral("#F4A460"));
}

QColor dictionaryModel::highColour()
{
    return QColor(QStringLiteral("#98FF98"));
}

dictionaryModel::dictionaryModel(QObject *parent)
    : QSqlQueryModel(parent)
    , m_log(Log::instance())
    , m_db(DataBase::instance())
{
    m_db->open();
}

void dictionaryModel::setQuery(const QString &sql, const QSqlDatabase &db)
{
    QSqlQueryModel::setQuery(sql, db);
    // Rows arrive in batches, and the min/max scans see only fetched rows, so all of them are
    // fetched first.
    while (canFetchMore())
        fetchMore();
    m_smallest = minFrequency();
    m_largest = maxFrequency();
    // Band width: for frequencies 1 to 10 it is (10 - 1 + 1) / 3 = 3, so data() colours 1–3 low,
    // 4–5 medium and 6–10 high.
    m_third = (m_largest - m_smallest + 1) / 3;
}

int dictionaryModel::rowCount(const QModelIndex &parent) const
{
    return QSqlQueryModel::rowCount(parent);
}

int dictionaryModel::minFrequency() const
{
    int smallest = 16777215;
    for (int row = 0; row < rowCount(); ++row)
        smallest = qMin(smallest, record(row).value(2).toInt());
    return smallest;
}

int dictionaryModel::maxFrequency() const
{
    int largest = -1;
    for (int row = 0; row < rowCount(); ++row)
        largest = qMax(largest, record(row).value(2).toInt());
    return largest;
}

QVariant dictionaryModel::data(const QModelIndex &index, int role) const
{
    if (role == Qt::BackgroundRole && index.isValid()) {
        const int frequency = record(index.row()).value(2).toInt();
        if (frequency < 0)
            return blockedColour();
        if (frequency <= m_smallest + m_third - 1)
            return lowColour();
        if (frequency >= m_smallest + 2 * m_third - 1)
            return highColour();
        return mediumColour();
    }
    if (role == Qt::TextAlignmentRole && index.column() == 2)
        return int(Qt::AlignHCenter | Qt::AlignVCenter);
    return QSqlQueryModel::data(index, role);
}

bool dictionaryModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    Q_UNUSED(role)
    const int id = data(this->index(index.row(), 0)).toInt();
    const int column = index.column();
    clear();
    const bool result = column == 2 && setFrequency(id, value.toInt());
    setQuery(frequentListSql(), QSqlDatabase());
    return result;
}

bool dictionaryModel::setFrequency(int id, int frequency)
{
    QSqlQuery query(m_db->database());
    m_log->write(QStringLiteral("Dictionary: update start"));
    m_db->transaction();
    // Only preparation is retried, with a log line and pause per failure; the update then runs
    // once, and the transaction is committed either way.
    for (int attempt = 0; attempt < preparationAttempts; ++attempt) {
        if (query.prepare(QStringLiteral("update words set frequency = ? where id = ?")))
            break;
        m_log->write(QStringLiteral("Dictionary: lock") + QString::number(attempt));
        QThread::msleep(dataBaseTimings().retryPauseMs);
    }
    query.addBindValue(frequency);
    query.addBindValue(id);
    const bool done = query.exec();
    if (done)
        m_log->write(QStringLiteral("Dictionary: update end"));
    else
        m_log->write(QStringLiteral("dictionarymodel: setFrequency: DB Error ") + query.lastError().text());
    query.finish();
    m_db->commit();
    return done;
}

} // namespace kv::tray
