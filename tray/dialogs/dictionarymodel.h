#pragma once

#include <QSqlDatabase>
#include <QSqlQueryModel>
#include <QString>

namespace kv {
class Log;
}

namespace kv::tray {

class DataBase;

// One list of table `words`: the frequent wordforms (frequency above 0,
// strongest first) or the blocked ones (frequency below 0, alphabetical), with
// the columns id, wordform and frequency. Every row is loaded at once, since
// the background colours depend on the smallest and largest frequency:
// frequencies in the lowest third of the range are a low interest, those from
// the last third on a high one, the rest medium; blocked rows have a colour of
// their own.
class dictionaryModel : public QSqlQueryModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(dictionaryModel)

public:
    static QString frequentListSql();
    static QString blockedListSql();

    static QColor blockedColour();
    static QColor lowColour();
    static QColor mediumColour();
    static QColor highColour();

    explicit dictionaryModel(QObject *parent = nullptr);

    // Runs the list statement and fetches every row.
    void setQuery(const QString &sql, const QSqlDatabase &db);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // The interest colour as background of every column, column 2 centred.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Stores `value` as the frequency of the index's row when the index is in
    // column 2; then loads the frequent list, whichever list the model showed.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    // Writes a wordform's frequency in a transaction of kv_tray's database:
    // whether the update ran.
    bool setFrequency(int id, int frequency);

    // Over the loaded rows; 16777215 and -1 for an empty list.
    int minFrequency() const;
    int maxFrequency() const;

private:
    Log *m_log;
    DataBase *m_db;
    int m_largest = -1;
    int m_smallest = 16777215;
    double m_third = 0;
};

} // namespace kv::tray
