/*
 * Shows one table row per page id, in the order given. Each row holds the page's address from the
 * database's page table, three choice cells made of check boxes (the middle one with a days field)
 * and a hidden cell holding the id. Every box reports through one shared signal mapper that packs
 * its row and column into one int. onReadedChange() unpacks that int and makes the clicked column
 * the row's only checked choice, and a header click replays this for each row. After the dialog
 * closes, pageAction() and rowAction() read the choices back out of the cell widgets.
 */
#include "tray/dialogs/arhivedialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalMapper>
#include <QSqlQuery>
#include <QTableWidget>
#include <QVBoxLayout>

#include "tray/data/database.h"
#include "tray/dialogs/fixeddialog.h"

namespace kv::tray {

namespace {

// The table has one column more than its headers: IdColumn is hidden and holds the page id.
enum Column
{
    TitleColumn = 0,
    ReadColumn = 1,
    DaysColumn = 2,
    AllColumn = 3,
    IdColumn = 4,
};

// Rows shown before the table scrolls.
const int visibleRows = 20;
// Pixels per row, used both for the dialog's height and as the least row height.
const int rowHeight = 20;

// Packs a row and a column into one mapper value: row 3, column 2 gives 3 << 16 | 2 = 196610,
// which onReadedChange() splits back. For the result to stay positive in an int, the row must be
// below 32768.
int mappingValue(int row, int column)
{
    return (row << 16) | column;
}

// The page's address; empty when it has no row in `page`.
QString pageUrl(int pageId)
{
    QSqlQuery query(DataBase::instance()->database());
    query.setForwardOnly(true);
    QString url;
    // A page without a row yields nothing and the null string is returned, which the constructor
    // takes as "no title". If several rows come back, the last one wins.
    if (query.prepare(QStringLiteral("select url from page where id = ?"))) {
        query.addBindValue(pageId);
        if (query.exec()) {
            while (query.next())
                url = query.value(0).toString();
        }
    }
    return url;
}

// A cell widget: its widgets side by side, centred, without margins.
QWidget *cell(std::initializer_list<QWidget *> widgets)
{
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QWidget *widget : widgets)
        layout->addWidget(widget, 0, Qt::AlignCenter);
    return holder;
}

} // namespace

arhiveDialog::arhiveDialog(QList<int> pageIds, QWidget *parent)
    : QDialog(parent)
{
    const int rows = pageIds.size();
    // The height grows with the rows up to 20 of them: 5 rows give 5 * 20 + 120 = 220 pixels,
    // while 30 rows stop at 520 and the table scrolls.
    makeFixedDialog(this, tr("Arhivator"), QSize(700, qMin(rows, visibleRows) * rowHeight + 120));

    auto *group = new QGroupBox(tr("Select action for selected pages"));
    group->setObjectName(QStringLiteral("actionGroup"));
    // Close margins: the fixed height leaves little besides the rows.
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(4, 2, 4, 4);

    // One mapper serves every check box of every row; the int it emits tells which box was
    // clicked.
    m_mapper = new QSignalMapper(this);
    const QStringList headers { tr("Page title"), tr("Read"), tr("For the last"), tr("All") };
    m_table = new QTableWidget;
    m_table->setObjectName(QStringLiteral("table"));
    m_table->setColumnCount(headers.size() + 1);
    m_table->setHorizontalHeaderLabels(headers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Higher where the desktop's font needs more for the days field (a cell
    // is one pixel lower than its row: the grid line).
    QLineEdit probe;
    m_table->verticalHeader()->setDefaultSectionSize(qMax(rowHeight, probe.minimumSizeHint().height() + 1));
    // Three digits, and wider only where the font needs it.
    const int daysWidth = std::max({ 30,
        probe.minimumSizeHint().width(),
        probe.fontMetrics().horizontalAdvance(QStringLiteral("999")) + probe.minimumSizeHint().width()
            - probe.fontMetrics().horizontalAdvance(QLatin1Char('x')) });
    m_table->verticalHeader()->setFixedWidth(40);
    for (int column : { ReadColumn, DaysColumn, AllColumn })
        m_table->horizontalHeader()->resizeSection(column, 100);
    m_table->horizontalHeader()->setSectionResizeMode(TitleColumn, QHeaderView::Stretch);
    // The id stays in the model only, so pageAction() can read it without showing it.
    m_table->setColumnHidden(IdColumn, true);
    m_table->setRowCount(rows);
    groupLayout->addWidget(m_table);

    m_acceptButton = new QPushButton(tr("Remove to the archive"));
    m_acceptButton->setObjectName(QStringLiteral("acceptButton"));
    connect(m_acceptButton, &QPushButton::clicked, this, &QDialog::accept);
    m_cancelButton = new QPushButton(tr("&Cancel"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(4);
    grid->addWidget(group, 0, 0, 1, 2);
    grid->addWidget(m_cancelButton, 1, 0);
    grid->addWidget(m_acceptButton, 1, 1);

    for (int row = 0; row < rows; ++row) {
        const int pageId = pageIds.at(row);
        const QString url = pageUrl(pageId);
        // A page without an address gets no title item, but its row still has choices and an id.
        if (!url.isNull()) {
            auto *title = new QTableWidgetItem(url);
            title->setFlags(title->flags() & ~Qt::ItemIsEditable);
            m_table->setItem(row, TitleColumn, title);
        }

        auto *read = new QCheckBox;
        // Read starts checked, so every row begins with exactly one choice and reports ReadAction.
        read->setChecked(true);
        auto *last = new QCheckBox;
        auto *days = new QLineEdit(QStringLiteral("30"));
        // The days field can be edited only while "For the last" is the row's choice;
        // onReadedChange() toggles this. The validator limits input to 1 to 999, but an emptied
        // field still passes, and rowAction() then reads 0.
        days->setEnabled(false);
        days->setFixedWidth(daysWidth);
        days->setValidator(new QIntValidator(1, 999, days));
        auto *all = new QCheckBox;
        m_table->setCellWidget(row, ReadColumn, cell({ read }));
        m_table->setCellWidget(row, DaysColumn, cell({ last, days, new QLabel(QStringLiteral("days")) }));
        m_table->setCellWidget(row, AllColumn, cell({ all }));
        // Each box is mapped to its own row and column, so a click ends in onReadedChange(row <<
        // 16 | column).
        for (const auto &[box, column] :
            { std::pair(read, ReadColumn), std::pair(last, DaysColumn), std::pair(all, AllColumn) }) {
            connect(box, &QCheckBox::clicked, m_mapper, qOverload<>(&QSignalMapper::map));
            m_mapper->setMapping(box, mappingValue(row, column));
        }

        auto *id = new QTableWidgetItem;
        // The page id is kept under the decoration role of a hidden item, not as text.
        id->setData(Qt::DecorationRole, pageId);
        m_table->setItem(row, IdColumn, id);
    }

    // "For the last" as wide as its check box, field and label need.
    if (rows > 0) {
        // The column is sized from the first row's days cell, whose three widgets are built the
        // same in every row; it is never narrower than 100.
        m_table->horizontalHeader()->resizeSection(
            DaysColumn, qMax(100, m_table->cellWidget(0, DaysColumn)->sizeHint().width() + 1));
    }

    connect(m_mapper, &QSignalMapper::mappedInt, this, &arhiveDialog::onReadedChange);
    connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this, &arhiveDialog::onHeaderClicked);
}

arhiveDialog::~arhiveDialog() = default;

int arhiveDialog::rowCount() const
{
    return m_table->rowCount();
}

QPair<int, int> arhiveDialog::pageAction(int row) const
{
    const QTableWidgetItem *id = m_table->item(row, IdColumn);
    // A row without an id item reports page 0.
    return { id ? id->data(Qt::DecorationRole).toInt() : 0, rowAction(row) };
}

int arhiveDialog::rowAction(int row) const
{
    // The order of tests decides if several boxes are checked: Read wins over All, and All over
    // "For the last". onReadedChange() normally leaves only one box checked.
    if (QCheckBox *read = checkBox(row, ReadColumn); read && read->isChecked())
        return ReadAction;
    if (QCheckBox *all = checkBox(row, AllColumn); all && all->isChecked())
        return AllAction;
    QCheckBox *last = checkBox(row, DaysColumn);
    if (!last || !last->isChecked())
        return NoAction;
    const QLineEdit *days = daysEdit(row);
    // The text is read in base 10, so "030" gives 30. Text that fails to parse gives 0, which
    // equals NoAction.
    return days ? days->text().toInt(nullptr, 10) : NoAction;
}

void arhiveDialog::onReadedChange(int value)
{
    // Undoes mappingValue(): 196610 & 0xFF gives column 2, and 196610 >> 16 gives row 3.
    const int column = value & 0xFF;
    const int row = value >> 16;
    // Values that name the title or id column change nothing.
    if (column != ReadColumn && column != DaysColumn && column != AllColumn)
        return;
    // Every box is set afterwards, so the clicked box is checked again even if the click just
    // unchecked it; a row is never left without a choice.
    for (int each : { ReadColumn, DaysColumn, AllColumn }) {
        if (QCheckBox *box = checkBox(row, each))
            box->setChecked(each == column);
    }
    if (QLineEdit *days = daysEdit(row))
        days->setEnabled(column == DaysColumn);
}

void arhiveDialog::onHeaderClicked(int column)
{
    // The title header has no choice. Any other header is replayed as a click in that column on
    // each row.
    if (column == TitleColumn)
        return;
    for (int row = 0; row < m_table->rowCount(); ++row)
        onReadedChange(mappingValue(row, column));
}

QCheckBox *arhiveDialog::checkBox(int row, int column) const
{
    const QWidget *holder = m_table->cellWidget(row, column);
    // findChild searches the holder built by cell(). The days cell holds one check box and one
    // line edit, so each lookup finds the intended widget.
    return holder ? holder->findChild<QCheckBox *>() : nullptr;
}

QLineEdit *arhiveDialog::daysEdit(int row) const
{
    const QWidget *holder = m_table->cellWidget(row, DaysColumn);
    return holder ? holder->findChild<QLineEdit *>() : nullptr;
}

} // namespace kv::tray
