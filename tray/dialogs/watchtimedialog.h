#pragma once

#include <QDialog>
#include <QString>

class QItemSelectionModel;
class QRadioButton;
class QTableView;

namespace kv {
class Log;
}

namespace kv::tray {

class DataBase;
class diagrammView;
class mySqlQueryModel;

// "Views Statistics": how often, or how long, the user watched sites or pages
// in the last hour, day, week or month (30 days), from table `history` of the
// user database, as a table and as a pie chart that share one selection. The
// three groups of choices combine freely: the period moves the statement's
// where part, the type its select and order parts, the target its select and
// group parts. A statement that fails shows nothing and reports nothing.
class watchTimeDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(watchTimeDialog)

public:
    explicit watchTimeDialog(QWidget *parent);
    ~watchTimeDialog() override;

private slots:
    void onDomainSelect();
    void onPageSelect();
    void onCountSelect();
    void onTimeSelect();
    void onHourSelect();
    void onDaySelect();
    void onWeekSelect();
    void onMonthSelect();

private:
    // " where date >= " + (now - seconds).
    static QString wherePart(qint64 seconds);
    // Runs select + where + group + order on kv_tray's connection and loads
    // every row, so that the chart's shares cover the whole result.
    void runQuery();

    DataBase *m_db;
    Log *m_log;
    QString m_select;
    QString m_where;
    QString m_group;
    QString m_order;
    QRadioButton *m_hourButton;
    QRadioButton *m_dayButton;
    QRadioButton *m_weekButton;
    QRadioButton *m_monthButton;
    QRadioButton *m_countButton;
    QRadioButton *m_timeButton;
    QRadioButton *m_domainButton;
    QRadioButton *m_pageButton;
    mySqlQueryModel *m_model;
    QTableView *m_table;
    diagrammView *m_chart;
    QItemSelectionModel *m_selection;
};

} // namespace kv::tray
