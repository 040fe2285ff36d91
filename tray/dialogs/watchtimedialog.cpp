/*
 * Builds the views-statistics dialog around one statement assembled from four strings, m_select +
 * m_where + m_group + m_order. Each radio button's slot replaces only its own parts and then calls
 * runQuery to reload the shared model. The constructor sets those strings to match the buttons it
 * checks (last month, by count, by website) and runs the first query. The table and the chart view
 * the same mySqlQueryModel through one QItemSelectionModel, so a row picked in one is selected in
 * the other.
 */
#include "tray/dialogs/watchtimedialog.h"

#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QRadioButton>
#include <QSqlDatabase>
#include <QTableView>
#include <QVBoxLayout>

#include "common/log.h"
#include "tray/data/database.h"
#include "tray/dialogs/diagrammview.h"
#include "tray/dialogs/fixeddialog.h"
#include "tray/dialogs/mysqlquerymodel.h"

namespace kv::tray {

namespace {

// The statement's parts; the blanks at their ends belong to them.
const char hostCount[] = "select history.host as Website, count(id) as 'Number of views' from history ";
const char hostTime[] = "select history.host as Website, sum(time) as 'Duration (sec)' from history ";
const char pageCount[] = "select history.page as Webpage, count(id) as 'Number of views' from history ";
const char pageTime[] = "select history.page as Webpage, sum(time) as 'Duration (sec)' from history ";
const char groupByHost[] = " group by host";
const char groupByPage[] = " group by page";
const char orderByCount[] = " order by count(id) desc";
const char orderByTime[] = " order by sum(time) desc ";

// Periods in seconds, subtracted from the current Unix time by wherePart.
constexpr qint64 hour = 3600;
constexpr qint64 day = 86400;
constexpr qint64 week = 604800;
constexpr qint64 month = 2592000; // 30 days

QGroupBox *choiceBox(const QString &title, const QList<QRadioButton *> &buttons)
{
    auto *box = new QGroupBox(title);
    auto *layout = new QVBoxLayout(box);
    // Only the side margins narrow to 4 pixels; top and bottom keep the style's values, so the
    // group title keeps its room.
    layout->setContentsMargins(4, layout->contentsMargins().top(), 4, layout->contentsMargins().bottom());
    for (QRadioButton *button : buttons)
        layout->addWidget(button);
    return box;
}

QRadioButton *radio(const QString &text, const QString &name)
{
    auto *button = new QRadioButton(text);
    button->setObjectName(name);
    return button;
}

} // namespace

watchTimeDialog::watchTimeDialog(QWidget *parent)
    : QDialog(parent)
{
    makeFixedDialog(this, tr("Views Statistics"), QSize(700, 600));

    m_db = DataBase::instance();
    // The database is opened here, before runQuery at the end of the constructor sends the first
    // statement.
    m_db->open();
    m_log = Log::instance();
    m_log->write(QStringLiteral("WatchTimeDialog constructor\tstart"));

    m_hourButton = radio(QStringLiteral("For the last hour"), QStringLiteral("hourButton"));
    m_dayButton = radio(QStringLiteral("For the last day"), QStringLiteral("dayButton"));
    m_weekButton = radio(QStringLiteral("For the last week"), QStringLiteral("weekButton"));
    m_monthButton = radio(QStringLiteral("For the last month"), QStringLiteral("monthButton"));
    m_countButton = radio(QStringLiteral("By number of views"), QStringLiteral("countButton"));
    m_timeButton = radio(QStringLiteral("By duration"), QStringLiteral("timeButton"));
    m_domainButton = radio(QStringLiteral("By websites"), QStringLiteral("domainButton"));
    m_pageButton = radio(QStringLiteral("By webpages"), QStringLiteral("pageButton"));
    // These three checks must agree with the initial m_select, m_where, m_group and m_order set
    // below, or the first result would not match the choices shown.
    m_monthButton->setChecked(true);
    m_countButton->setChecked(true);
    m_domainButton->setChecked(true);
    QGroupBox *period = choiceBox(QStringLiteral("Period"), { m_hourButton, m_dayButton, m_weekButton, m_monthButton });
    QGroupBox *type = choiceBox(QStringLiteral("Type"), { m_countButton, m_timeButton });
    QGroupBox *target = choiceBox(QStringLiteral("Target"), { m_domainButton, m_pageButton });
    // 150 pixels wide, or what the longest choice needs in a larger desktop font.
    const int boxWidth =
        qMax(150, qMax(period->sizeHint().width(), qMax(type->sizeHint().width(), target->sizeHint().width())));
    for (QGroupBox *box : { period, type, target })
        box->setFixedWidth(boxWidth);
    connect(m_hourButton, &QRadioButton::clicked, this, &watchTimeDialog::onHourSelect);
    connect(m_dayButton, &QRadioButton::clicked, this, &watchTimeDialog::onDaySelect);
    connect(m_weekButton, &QRadioButton::clicked, this, &watchTimeDialog::onWeekSelect);
    connect(m_monthButton, &QRadioButton::clicked, this, &watchTimeDialog::onMonthSelect);
    connect(m_countButton, &QRadioButton::clicked, this, &watchTimeDialog::onCountSelect);
    connect(m_timeButton, &QRadioButton::clicked, this, &watchTimeDialog::onTimeSelect);
    connect(m_domainButton, &QRadioButton::clicked, this, &watchTimeDialog::onDomainSelect);
    connect(m_pageButton, &QRadioButton::clicked, this, &watchTimeDialog::onPageSelect);

    // The first statement reads: select history.host as Website, count(id) as 'Number of views'
    // from history, then where date >= (now minus 2592000), group by host, order by count(id)
    // desc.
    m_select = QLatin1String(hostCount);
    m_where = wherePart(month);
    m_group = QLatin1String(groupByHost);
    m_order = QLatin1String(orderByCount);

    m_model = new mySqlQueryModel(this);
    m_table = new QTableView;
    m_table->setObjectName(QStringLiteral("table"));
    m_chart = new diagrammView;
    m_chart->setObjectName(QStringLiteral("chart"));
    m_table->setModel(m_model);
    m_chart->setModel(m_model);
    // Parented to the dialog and given to both views, so a selection made in the table shows in
    // the chart and the other way round.
    m_selection = new QItemSelectionModel(m_model, this);
    m_table->setSelectionModel(m_selection);
    m_chart->setSelectionModel(m_selection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->setMinimumSectionSize(20);
    m_table->verticalHeader()->setDefaultSectionSize(20);
    m_table->verticalHeader()->setFixedWidth(40);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(4);
    grid->addWidget(period, 0, 0);
    grid->addWidget(type, 1, 0);
    grid->addWidget(target, 2, 0);
    grid->addWidget(m_chart, 0, 1, 4, 1);
    // The chart spans rows 0 to 3 of column 1 beside the three boxes, and the table takes both
    // columns of row 4; adding the views to the grid makes the dialog their parent.
    grid->addWidget(m_table, 4, 0, 1, 2);

    runQuery();
}

watchTimeDialog::~watchTimeDialog() = default;

QString watchTimeDialog::wherePart(qint64 seconds)
{
    // For example, now = 10000000 with hour gives " where date >= 9996400". The cutoff is fixed
    // when a period is chosen; type or target changes reuse the stored m_where without moving it.
    return QStringLiteral(" where date >= ") + QString::number(QDateTime::currentSecsSinceEpoch() - seconds);
}

void watchTimeDialog::runQuery()
{
    // An invalid QSqlDatabase makes the query run on the default connection.
    m_model->setQuery(m_select + m_where + m_group + m_order, QSqlDatabase());
    while (m_model->canFetchMore())
        m_model->fetchMore();
    m_chart->viewport()->update();
}

void watchTimeDialog::onDomainSelect()
{
    // Target and type each decide half of the select part, so every such slot reads the other
    // group's button; page target with duration type gives pageTime + groupByPage + orderByTime.
    m_select = QLatin1String(m_countButton->isChecked() ? hostCount : hostTime);
    m_group = QLatin1String(groupByHost);
    runQuery();
}

void watchTimeDialog::onPageSelect()
{
    m_select = QLatin1String(m_countButton->isChecked() ? pageCount : pageTime);
    m_group = QLatin1String(groupByPage);
    runQuery();
}

void watchTimeDialog::onCountSelect()
{
    m_select = QLatin1String(m_pageButton->isChecked() ? pageCount : hostCount);
    m_order = QLatin1String(orderByCount);
    runQuery();
}

void watchTimeDialog::onTimeSelect()
{
    m_select = QLatin1String(m_pageButton->isChecked() ? pageTime : hostTime);
    m_order = QLatin1String(orderByTime);
    runQuery();
}

void watchTimeDialog::onHourSelect()
{
    m_where = wherePart(hour);
    runQuery();
}

void watchTimeDialog::onDaySelect()
{
    m_where = wherePart(day);
    runQuery();
}

void watchTimeDialog::onWeekSelect()
{
    m_where = wherePart(week);
    runQuery();
}

void watchTimeDialog::onMonthSelect()
{
    m_where = wherePart(month);
    runQuery();
}

} // namespace kv::tray
