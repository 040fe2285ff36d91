/*
 * Builds the dictionary dialog: two SQL-backed tables over the words table, a row of buttons and a
 * self-painted colour legend, laid out with fixed margins and sizes so that the squares drawn in
 * paintEvent line up with the legend text. The button slots change the database, either through a
 * model's setData or through write, then reload the affected lists with loadFrequent or
 * loadBlocked. Most of them then reselect the touched wordform by its id or text through
 * selectMatch.
 */
#include "tray/dialogs/dictionarydialog.h"

#include <functional>

#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>

#include "common/log.h"
#include "tray/data/database.h"
#include "tray/dialogs/addwordformdialog.h"
#include "tray/dialogs/dictionarymodel.h"
#include "tray/dialogs/fixeddialog.h"
#include "tray/login/messageboxes.h"

namespace kv::tray {

namespace {

// How many times write tries to prepare and, separately, to execute a statement before giving up;
// each failed try waits retryPauseMs.
constexpr int writeAttempts = 10;

// The legend's colour squares, which the dialog paints itself at fixed places:
// high, medium and low interest, top to bottom.
constexpr int squareLeft = 565;
constexpr int squareSize = 14;
constexpr int squareTops[3] = { 55, 80, 104 };
// Fixed margins and first row, so that the legend's place is known: its right
// edge 12 pixels from the window's, its top 30 pixels below the window's.
constexpr int dialogWidth = 700;
// These place the legend box, which sits in grid row 1 below the caption: its top lies 4 + 20 + 6
// pixels below the dialog's top.
constexpr int gridTop = 4;
constexpr int gridRight = 12;
constexpr int captionHeight = 20;
constexpr int rowSpacing = 6;
constexpr int legendWidth = 130;
constexpr int legendHeight = 100;

// The legend box: its three lines begin with blanks that leave room for the
// squares and stand at the squares' heights. A desktop font too large for the
// box is reduced for the lines, so that none is cut off.
QGroupBox *makeLegend(const QFont &dialogFont)
{
    auto *legend = new QGroupBox(QObject::tr("Legend"));
    legend->setObjectName(QStringLiteral("legend"));
    legend->setFixedSize(legendWidth, legendHeight);
    legend->setFlat(true); // no panel over the squares, which lie inside the box
    const QStringList texts {
        QObject::tr("       High Interest"), QObject::tr("       Medium Interest"), QObject::tr("       Low Interest")
    };

    // With the dialog 700 wide, the legend's left edge is 700 - 12 - 130 = 558. The contents
    // rectangle is moved by that and by the 30-pixel top into dialog coordinates, the same ones
    // paintEvent draws the squares in.
    const int legendLeft = dialogWidth - gridRight - legendWidth;
    const QRect inside = legend->contentsRect().translated(legendLeft, gridTop + captionHeight + rowSpacing);
    // Text starts 4 pixels inside the box but never right of the squares' left edge; the leading
    // blanks of each line then push the words past the squares.
    const int textLeft = qMin(squareLeft, inside.left() + 4);
    // The 2 pixels kept free here match the right contents margin given to the line layout below.
    const int room = inside.right() - 2 - textLeft;
    QFont lineFont = dialogFont;
    const auto widest = [&texts](const QFont &font) {
        int width = 0;
        for (const QString &text : texts)
            width = qMax(width, QFontMetrics(font).horizontalAdvance(text));
        return width;
    };
    // Shrinks by half a point per step until the widest line fits or the size reaches 6; a font
    // sized in pixels reports a point size of -1 and is left as it is.
    while (widest(lineFont) > room && lineFont.pointSizeF() > 6)
        lineFont.setPointSizeF(lineFont.pointSizeF() - 0.5);

    // One line per square: a line as high as the text, lines as far apart as
    // the squares, the first centred on the first square.
    const int lineHeight = QFontMetrics(lineFont).height();
    // (104 - 55) / 2 = 24 with integer division. With a 16-pixel line, the first line's top is 55
    // + 7 - 8 = 54 and the lines are 24 - 16 = 8 pixels apart.
    const int pitch = (squareTops[2] - squareTops[0]) / 2;
    const int firstTop = squareTops[0] + squareSize / 2 - lineHeight / 2;
    auto *lines = new QVBoxLayout(legend);
    // The top margin moves the first line down to firstTop; it is clamped to 0 when the line is
    // taller than that gap.
    lines->setContentsMargins(textLeft - inside.left(), qMax(0, firstTop - inside.top()), 2, 0);
    lines->setSpacing(qMax(0, pitch - lineHeight));
    for (const QString &text : texts) {
        auto *line = new QLabel(text);
        line->setFont(lineFont);
        // A fixed height keeps each label from growing, so the spacing alone sets the distance
        // between lines.
        line->setFixedHeight(lineHeight);
        lines->addWidget(line);
    }
    // The stretch takes up the rest of the box, so the lines stay at their computed places instead
    // of being spread out.
    lines->addStretch();
    return legend;
}

QPushButton *button(const QString &text, const QString &icon, const QString &name)
{
    auto *pushButton = new QPushButton(QIcon(icon), text);
    pushButton->setObjectName(name);
    return pushButton;
}

// Shared table setup: one whole row selected at a time, columns stretched to the view's width, and
// rows 20 pixels high, which the hidden vertical header still governs.
void setUpView(QTableView *view, const QString &name)
{
    view->setObjectName(name);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->verticalHeader()->hide();
    view->verticalHeader()->setMinimumSectionSize(20);
    view->verticalHeader()->setDefaultSectionSize(20);
    view->verticalHeader()->setFixedWidth(40);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
}

} // namespace

dictionaryDialog::dictionaryDialog(QWidget *parent)
    : QDialog(parent)
{
    makeFixedDialog(this, tr("Dictionary of Interests"), QSize(700, 600));

    m_db = DataBase::instance();
    m_db->open();
    m_log = Log::instance();
    m_log->write(QStringLiteral("dictionaryDialog constructor") + QStringLiteral("\tstart"));

    // The models have no Qt parent and are owned by the unique_ptr members; the views and buttons
    // become children of the dialog through the grid layout.
    m_frequentModel = std::make_unique<dictionaryModel>(nullptr);
    m_blockedModel = std::make_unique<dictionaryModel>(nullptr);
    m_frequentView = new QTableView;
    m_blockedView = new QTableView;
    setUpView(m_frequentView, QStringLiteral("frequentView"));
    setUpView(m_blockedView, QStringLiteral("blockedView"));
    m_frequentView->setFixedHeight(350);
    m_frequentView->setModel(m_frequentModel.get());
    m_blockedView->setModel(m_blockedModel.get());
    m_frequentView->setFocus();

    m_upButton = button(tr("Up"), QStringLiteral(":/images/arrowup.png"), QStringLiteral("upButton"));
    m_downButton = button(tr("Down"), QStringLiteral(":/images/arrowdown.png"), QStringLiteral("downButton"));
    m_blockButton = button(tr("Block"), QStringLiteral(":/images/block.png"), QStringLiteral("blockButton"));
    m_deleteButton = button(tr("Delete"), QStringLiteral(":/images/delete.png"), QStringLiteral("deleteButton"));
    m_addButton = button(tr("Add new..."), QStringLiteral(":/images/plus.png"), QStringLiteral("addButton"));
    m_unblockButton = button(tr("Unblock"), QStringLiteral(":/images/restore.png"), QStringLiteral("unblockButton"));
    connect(m_upButton, &QPushButton::clicked, this, &dictionaryDialog::onUpButtonClick);
    connect(m_downButton, &QPushButton::clicked, this, &dictionaryDialog::onDownButtonClick);
    connect(m_blockButton, &QPushButton::clicked, this, &dictionaryDialog::onDeleteButtonClick);
    connect(m_addButton, &QPushButton::clicked, this, &dictionaryDialog::onAddButtonClick);
    connect(m_unblockButton, &QPushButton::clicked, this, &dictionaryDialog::onRestoreButtonClick);
    connect(m_deleteButton, &QPushButton::clicked, this, &dictionaryDialog::onDeleteDBButtonClick);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(11, gridTop, gridRight, 11);
    grid->setVerticalSpacing(rowSpacing);
    auto *caption = new QLabel(tr("<center><b>Most Frequent Wordforms</b></center>"));
    caption->setFixedHeight(captionHeight);
    grid->addWidget(caption, 0, 0, 1, 5);
    grid->addWidget(m_frequentView, 1, 0, 1, 5);
    // Placed right of the upper table and aligned to the top, so the box lands where makeLegend
    // computed it would.
    grid->addWidget(makeLegend(font()), 1, 5, 1, 1, Qt::AlignTop);
    grid->addWidget(m_upButton, 2, 0);
    grid->addWidget(m_downButton, 2, 1);
    grid->addWidget(m_blockButton, 2, 2);
    grid->addWidget(m_deleteButton, 2, 3);
    grid->addWidget(m_addButton, 2, 4);
    grid->addWidget(new QLabel(tr("<center><b>Blocked Wordforms<b></center>")), 3, 0, 1, 5);
    grid->addWidget(m_blockedView, 4, 0, 1, 5);
    grid->addWidget(m_unblockButton, 4, 5, 1, 1, Qt::AlignTop);

    loadFrequent();
    loadBlocked();
    // The first interest starts current and selected.
    if (m_frequentModel->rowCount() > 0)
        m_frequentView->selectRow(0);
}

dictionaryDialog::~dictionaryDialog() = default;

// Column 0 is the row id, kept in the model for lookups but hidden; a query reset shows it again,
// so it is hidden after every load.
void dictionaryDialog::loadFrequent()
{
    m_frequentModel->setQuery(dictionaryModel::frequentListSql(), QSqlDatabase());
    m_frequentView->hideColumn(0);
}

// The blocked list also hides column 2, its negative frequency, leaving only the wordform.
void dictionaryDialog::loadBlocked()
{
    m_blockedModel->setQuery(dictionaryModel::blockedListSql(), QSqlDatabase());
    m_blockedView->hideColumn(0);
    m_blockedView->hideColumn(2);
}

void dictionaryDialog::selectMatch(
    QTableView *view, dictionaryModel *model, int column, const QVariant &value, int start)
{
    // An empty list or a start past the last row selects nothing. The search runs from start to
    // the end without wrapping and stops at the first exact display-text match; selectRow also
    // makes that row current.
    if (start < 0 || start >= model->rowCount())
        return;
    const QModelIndexList hits = model->match(model->index(start, column), Qt::DisplayRole, value, 1, Qt::MatchExactly);
    if (!hits.isEmpty())
        view->selectRow(hits.first().row());
}

void dictionaryDialog::changeFrequency(int step)
{
    // The frequency (column 2) and id (column 0) are read before setData reloads the model, which
    // can move the row elsewhere.
    const int row = m_frequentView->selectionModel()->currentIndex().row();
    const int frequency = m_frequentModel->index(row, 2).data().toInt();
    const QVariant id = m_frequentModel->index(row, 0).data();
    // setData writes the value through setFrequency and reloads the list in its new order: an
    // interest raised from 5 to 6 takes its place among the other 6s by word.
    m_frequentModel->setData(m_frequentModel->index(row, 2), frequency + step);
    m_frequentView->hideColumn(0); // setData() cleared the model, which shows every column again
    // A raised wordform can only move up, a lowered one only down.
    selectMatch(m_frequentView, m_frequentModel.get(), 0, id, step > 0 ? 0 : row);
    m_frequentView->setFocus();
}

void dictionaryDialog::onUpButtonClick()
{
    changeFrequency(1);
}

void dictionaryDialog::onDownButtonClick()
{
    changeFrequency(-1);
}

void dictionaryDialog::onDeleteButtonClick()
{
    // A frequency of -1 takes the wordform out of the upper list's query (frequency above 0) and
    // into the lower one's (below 0).
    const int row = m_frequentView->selectionModel()->currentIndex().row();
    const QVariant id = m_frequentModel->index(row, 0).data();
    m_frequentModel->setData(m_frequentModel->index(row, 2), -1);
    m_frequentView->hideColumn(0); // setData() cleared the model, which shows every column again
    // The blocked model is reloaded so that the new entry shows, and it is then found by its id.
    loadBlocked();
    selectMatch(m_blockedView, m_blockedModel.get(), 0, id, 0);
    m_blockedView->setFocus();
}

void dictionaryDialog::onRestoreButtonClick()
{
    const int row = m_blockedView->selectionModel()->currentIndex().row();
    const QVariant id = m_blockedModel->index(row, 0).data();
    // Unblocking sets the frequency to 1, the lowest interest. setData reloads the blocked model
    // with the upper list's query, so it is loadBlocked below that puts the blocked list back.
    m_blockedModel->setData(m_blockedModel->index(row, 2), 1);
    loadFrequent();
    loadBlocked();
    selectMatch(m_frequentView, m_frequentModel.get(), 0, id, 0);
    m_frequentView->setFocus();
}

bool dictionaryDialog::write(const QString &sql, const std::function<void(QSqlQuery &)> &bind, const QString &errorLine)
{
    // The query and the transaction share DataBase's connection; the transaction begins before
    // preparing.
    QSqlQuery query(m_db->database());
    m_db->transaction();
    // Preparation stops at the first success; each failure logs its attempt number and sleeps
    // before the next.
    for (int attempt = 0; attempt < writeAttempts; ++attempt) {
        if (query.prepare(sql))
            break;
        m_log->write(QStringLiteral("Dictionary: lock on prepare") + QString::number(attempt));
        QThread::msleep(dataBaseTimings().retryPauseMs);
    }
    // Values are bound once; every exec retry reuses them.
    bind(query);
    bool done = false;
    for (int attempt = 0; attempt < writeAttempts && !done; ++attempt) {
        done = query.exec();
        if (!done) {
            m_log->write(QStringLiteral("Dictionary: lock on exec") + QString::number(attempt));
            QThread::msleep(dataBaseTimings().retryPauseMs);
        }
    }
    if (!done)
        m_log->write(errorLine + query.lastError().text());
    // The query is finished before commit, and commit runs whether the statement ran or not, so
    // the transaction ends on every path.
    query.finish();
    m_db->commit();
    return done;
}

void dictionaryDialog::onAddButtonClick()
{
    QString word;
    int rating = 0;
    {
        // The form lives only in this block, so it is closed and destroyed before the database
        // write.
        addWordformDialog form(QString(), 0, nullptr);
        if (form.exec() != QDialog::Accepted)
            return;
        word = form.wordEdit->text();
        rating = form.ratingEdit->text().toInt(); // 0 when left empty
    }

    // A rating of 0 or below still stores the word, but the upper list's query (frequency above 0)
    // leaves it out.
    const bool added = write(
        QStringLiteral("insert into words(word,frequency) values (:wordform, :frequency)"),
        [&word, rating](QSqlQuery &query) {
            query.bindValue(QStringLiteral(":wordform"), word);
            query.bindValue(QStringLiteral(":frequency"), rating);
        },
        QStringLiteral("dictionaryDialog:onAddWordFormClick: DB Error "));
    if (!added)
        MessageBoxes::warning(this, tr("Warning"), tr("Can not add the wordform, the DB is locked"));

    // The list is reloaded even after a failed insert. The word is looked up by its text in column
    // 1 from the top; if it is not listed, no row is selected.
    loadFrequent();
    m_frequentView->setFocus();
    selectMatch(m_frequentView, m_frequentModel.get(), 1, word, 0);
    m_frequentView->scrollTo(m_frequentView->selectionModel()->currentIndex());
}

void dictionaryDialog::onDeleteDBButtonClick()
{
    const QModelIndex current = m_frequentView->selectionModel()->currentIndex();
    // Without a current row there is no id to delete, so the user is warned and nothing is
    // written.
    if (!current.isValid()) {
        MessageBoxes::warning(this, tr("Warning"), tr("Please select the wordform"));
        return;
    }
    const int row = current.row();
    const QVariant id = m_frequentModel->index(row, 0).data();

    // The row is removed from the table by its id, not blocked.
    const bool deleted = write(
        QStringLiteral("delete from words where id = ?"),
        [&id](QSqlQuery &query) {
            query.addBindValue(id);
        },
        QStringLiteral("dictionaryDialog:onDeleteDBButtonClick: DB Error "));
    if (!deleted)
        MessageBoxes::warning(this, tr("Warning"), tr("Can not delete the wordform, the DB is locked"));

    loadFrequent();
    m_frequentView->setFocus();
    // Keeps the same row position, stepping back one when the deleted row was last: with 5 rows,
    // deleting row 4 selects row 3; deleting the only row gives -1 and selects nothing.
    const int select = row < m_frequentModel->rowCount() ? row : row - 1;
    if (select >= 0)
        m_frequentView->selectRow(select);
    m_frequentView->scrollTo(m_frequentView->selectionModel()->currentIndex());
}

void dictionaryDialog::paintEvent(QPaintEvent *event)
{
    // The base class paints first, so the squares lie over the flat legend box.
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, 1, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    const QColor colours[] = {
        dictionaryModel::highColour(), dictionaryModel::mediumColour(), dictionaryModel::lowColour()
    };
    // These are the places squareLeft, squareTops and squareSize give makeLegend; the colours run
    // high, medium and low from the top.
    const int tops[] = { 55, 80, 104 };
    for (int i = 0; i < 3; ++i) {
        painter.setBrush(colours[i]);
        painter.drawRect(565, tops[i], 14, 14);
    }
}

} // namespace kv::tray
