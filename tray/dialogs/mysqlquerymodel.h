#pragma once

#include <QSqlQueryModel>

namespace kv::tray {

// The read-only query model of the watch-time statistics: every row of column 0
// gets a colour of its own (decoration role, repeating every 81 rows), which
// the table shows as a swatch and the pie chart as the row's slice; column 1 is
// centred.
class mySqlQueryModel : public QSqlQueryModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(mySqlQueryModel)

public:
    static constexpr int colourCount = 81;

    explicit mySqlQueryModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &item, int role = Qt::DisplayRole) const override;

    // The colour of a row.
    static QColor rowColour(int row);
};

} // namespace kv::tray
