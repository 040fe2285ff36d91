/*
 * A pie-chart item view over a model's rows. Column 1 holds each row's value. Column 0 holds its
 * label, with the slice colour as a colour name in Qt::DecorationRole. Only rows with a positive
 * value get a slice and a legend line. recount() and the row hooks keep positiveRowCount and
 * valueSum in step with the model, and slices() turns them into start and sweep angles in degrees,
 * counterclockwise from three o'clock. Painting, indexAt, contentRect and sliceRegion share one
 * layout in content coordinates that the scroll bars offset: the pie in a totalSize square at the
 * left, and the legend to its right.
 */
#include "tray/dialogs/diagrammview.h"

#include <cmath>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRubberBand>
#include <QScrollBar>

namespace kv::tray {

namespace {

// Multiplying by this turns radians into degrees.
constexpr double degreesPerRadian = 57.29577951308232;

} // namespace

diagrammView::diagrammView(QWidget *parent)
    : QAbstractItemView(parent)
    , margin(20)
    , totalSize(250)
    , pieSize(210)
    , positiveRowCount(0)
    , valueSum(0.0)
    , pressPoint(0, 0)
    , rubberBand(nullptr)
{
    // No scrolling until updateGeometries() sets the ranges from the viewport size.
    horizontalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setRange(0, 0);
}

double diagrammView::rowValue(int row) const
{
    return model()->data(model()->index(row, 1, rootIndex())).toDouble();
}

QVector<diagrammView::Slice> diagrammView::slices() const
{
    QVector<Slice> found;
    if (!model() || positiveRowCount < 1)
        return found;
    const int rows = model()->rowCount(rootIndex());
    double start = 0.0;
    for (int row = 0; row < rows; ++row) {
        const double value = rowValue(row);
        if (value <= 0)
            continue;
        // Sweeps are shares of 360 degrees. For values 1 and 3 (sum 4), the slices are 0..90 and
        // 90..360; rows with a value of 0 or less are skipped and take no angle.
        const double sweep = value * 360 / valueSum;
        found.append({ row, start, sweep });
        start += sweep;
    }
    return found;
}

double diagrammView::legendLineHeight() const
{
    return QFontMetrics(viewOptions().font).height();
}

void diagrammView::recount()
{
    // Rebuilds both totals from scratch; dataChanged() and reset() use it because a changed value
    // may cross zero either way.
    positiveRowCount = 0;
    valueSum = 0.0;
    if (!model())
        return;
    const int rows = model()->rowCount(rootIndex());
    for (int row = 0; row < rows; ++row) {
        const double value = rowValue(row);
        if (value > 0) {
            valueSum += value;
            ++positiveRowCount;
        }
    }
}

void diagrammView::reset()
{
    QAbstractItemView::reset();
    recount();
    viewport()->update();
}

void diagrammView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    recount();
    viewport()->update();
}

void diagrammView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    // The new rows are already in the model here, so their values can be read and added to the
    // running totals.
    for (int row = start; row <= end; ++row) {
        const double value = rowValue(row);
        if (value > 0) {
            valueSum += value;
            ++positiveRowCount;
        }
    }
    QAbstractItemView::rowsInserted(parent, start, end);
}

void diagrammView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    // Runs while the rows still exist, so their values can still be read and taken off the totals.
    for (int row = start; row <= end; ++row) {
        const double value = rowValue(row);
        if (value > 0) {
            valueSum -= value;
            --positiveRowCount;
        }
    }
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
}

void diagrammView::paintEvent(QPaintEvent *event)
{
    const QStyleOptionViewItem options = viewOptions();
    const QBrush background = options.palette.base();
    const QPen foreground(options.palette.color(QPalette::WindowText));

    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(event->rect(), background);
    painter.setPen(foreground);
    // With no positive value the view shows only its background, and no pie or legend.
    if (positiveRowCount < 1)
        return;

    painter.save();
    // Moves the origin to the pie's top-left corner in viewport coordinates, minus the scroll
    // offsets.
    painter.translate(margin - horizontalScrollBar()->value(), margin - verticalScrollBar()->value());
    painter.drawEllipse(0, 0, pieSize, pieSize);
    const QVector<Slice> pie = slices();
    for (const Slice &slice : pie) {
        const QColor color(model()->data(model()->index(slice.row, 0, rootIndex()), Qt::DecorationRole).toString());
        const QModelIndex valueIndex = model()->index(slice.row, 1, rootIndex());
        // The current slice is drawn with a sparser pattern than a merely selected one, and
        // unselected slices are drawn solid.
        if (currentIndex() == valueIndex)
            painter.setBrush(QBrush(color, Qt::Dense4Pattern));
        else if (selectionModel()->isSelected(valueIndex))
            painter.setBrush(QBrush(color, Qt::Dense3Pattern));
        else
            painter.setBrush(QBrush(color));
        // QPainter takes angles in sixteenths of a degree, so 90 degrees becomes 1440.
        painter.drawPie(0, 0, pieSize, pieSize, int(slice.start * 16), int(slice.sweep * 16));
    }
    painter.restore();

    for (const Slice &slice : pie) {
        const QModelIndex label = model()->index(slice.row, 0, rootIndex());
        QStyleOptionViewItem option = viewOptions();
        // The legend lines are drawn by the item delegate in their visual rectangles, with
        // selection and focus states copied from the view.
        option.rect = visualRect(label);
        if (selectionModel()->isSelected(label))
            option.state |= QStyle::State_Selected;
        if (currentIndex() == label)
            option.state |= QStyle::State_HasFocus;
        itemDelegate()->paint(&painter, option, label);
    }
}

QModelIndex diagrammView::indexAt(const QPoint &point) const
{
    if (positiveRowCount == 0)
        return QModelIndex();

    const int wx = point.x() + horizontalScrollBar()->value();
    const int wy = point.y() + verticalScrollBar()->value();
    const QVector<Slice> pie = slices();
    // Points left of x = totalSize are tested against the pie, and points right of it against the
    // legend lines.
    if (wx < totalSize) {
        const double cx = wx - totalSize / 2;
        const double cy = totalSize / 2 - wy; // positive above the centre
        const double d = std::sqrt(cx * cx + cy * cy);
        // The exact centre and points outside the pie's radius of 105 hit nothing.
        if (d == 0 || d > pieSize / 2)
            return QModelIndex();
        // acos gives 0..180 degrees, and points below the centre are mirrored to 180..360. For
        // example, a point 30 right of and 30 above the centre gives 45 degrees.
        double angle = std::acos(cx / d) * degreesPerRadian;
        if (cy < 0)
            angle = 360 - angle;
        for (const Slice &slice : pie) {
            if (slice.start <= angle && angle < slice.start + slice.sweep)
                return model()->index(slice.row, 1, rootIndex());
        }
        return QModelIndex();
    }

    // Truncated toward zero: a point just above the first line still hits it.
    const int line = int((wy - margin) / legendLineHeight());
    if (line < 0 || line >= pie.size())
        return QModelIndex();
    return model()->index(pie.at(line).row, 0, rootIndex());
}

QRect diagrammView::contentRect(const QModelIndex &index) const
{
    if (!index.isValid())
        return QRect();
    const QModelIndex valueIndex = index.column() == 1 ? index : model()->index(index.row(), 1, rootIndex());
    if (model()->data(valueIndex).toDouble() <= 0)
        return QRect();

    // k counts the positive rows above this one, which gives its legend line.
    int k = 0;
    for (int row = 0; row < index.row(); ++row) {
        if (rowValue(row) > 0)
            ++k;
    }
    if (index.column() == 0) {
        const double h = legendLineHeight();
        // The legend line begins at x = totalSize and is totalSize - margin wide.
        return QRect(totalSize, int(margin + k * h), totalSize - margin, int(h));
    }
    if (index.column() == 1)
        return QRect(0, 0, viewport()->width(), viewport()->height());
    return QRect();
}

QRect diagrammView::visualRect(const QModelIndex &index) const
{
    const QRect rect = contentRect(index);
    if (!rect.isValid())
        return rect;
    return rect.translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
}

QRegion diagrammView::sliceRegion(const QModelIndex &index) const
{
    if (!index.isValid())
        return QRegion();
    // Label cells are hit by their legend rectangle, and value cells by the slice's shape.
    if (index.column() != 1)
        return QRegion(contentRect(index));
    if (model()->data(index).toDouble() <= 0)
        return QRegion();

    for (const Slice &slice : slices()) {
        if (model()->index(slice.row, 1, rootIndex()) == index) {
            QPainterPath path;
            path.moveTo(totalSize / 2, totalSize / 2);
            // The path is built in content coordinates around the same centre, 125, 125, that
            // indexAt uses, with the arc in degrees.
            path.arcTo(QRectF(margin, margin, pieSize, pieSize), slice.start, slice.sweep);
            path.closeSubpath();
            return QRegion(path.toFillPolygon().toPolygon(), Qt::OddEvenFill);
        }
    }
    return QRegion();
}

void diagrammView::setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command)
{
    // The dragged rectangle arrives in viewport coordinates and is moved into content coordinates
    // to match sliceRegion().
    const QRect contentsRect =
        rect.translated(horizontalScrollBar()->value(), verticalScrollBar()->value()).normalized();
    const int rows = model()->rowCount(rootIndex());
    const int columns = model()->columnCount(rootIndex());

    int firstRow = rows;
    int lastRow = -1;
    int firstColumn = columns;
    int lastColumn = -1;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            if (!sliceRegion(model()->index(row, column, rootIndex())).intersects(contentsRect))
                continue;
            firstRow = qMin(firstRow, row);
            lastRow = qMax(lastRow, row);
            firstColumn = qMin(firstColumn, column);
            lastColumn = qMax(lastColumn, column);
        }
    }
    // The whole block of rows and columns between the first and last hit is selected, so rows in
    // between are included even when the rectangle misses them.
    if (lastRow >= 0) {
        const QItemSelection selection(
            model()->index(firstRow, firstColumn, rootIndex()), model()->index(lastRow, lastColumn, rootIndex()));
        selectionModel()->select(selection, command);
    } else {
        const QModelIndex noIndex;
        // With no hit, an empty selection is still passed with the command, so a clearing flag
        // still clears.
        selectionModel()->select(QItemSelection(noIndex, noIndex), command);
    }
    update();
}

QRegion diagrammView::visualRegionForSelection(const QItemSelection &selection) const
{
    QRegion region;
    for (const QItemSelectionRange &range : selection) {
        for (int row = range.top(); row <= range.bottom(); ++row) {
            for (int column = range.left(); column <= range.right(); ++column)
                region += visualRect(model()->index(row, column, rootIndex()));
        }
    }
    return region;
}

void diagrammView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    Q_UNUSED(hint)
    const QRect area = viewport()->rect();
    const QRect rect = visualRect(index);

    QScrollBar *horizontal = horizontalScrollBar();
    if (rect.left() < area.left())
        horizontal->setValue(horizontal->value() + rect.left() - area.left());
    else if (rect.right() > area.right())
        horizontal->setValue(horizontal->value() + qMin(rect.right() - area.right(), rect.left() - area.left()));

    QScrollBar *vertical = verticalScrollBar();
    if (rect.top() < area.top())
        vertical->setValue(vertical->value() + rect.top() - area.top());
    else if (rect.bottom() > area.bottom())
        vertical->setValue(vertical->value() + qMin(rect.bottom() - area.bottom(), rect.top() - area.top()));

    update();
}

int diagrammView::siblingRowCount(const QModelIndex &index) const
{
    return model()->rowCount(model()->parent(index));
}

QModelIndex diagrammView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    Q_UNUSED(modifiers)
    QModelIndex current = currentIndex();
    switch (cursorAction) {
    case MoveLeft:
    case MoveUp:
        // Left and up step to the row above, stopping at row 0; the column is kept.
        current = model()->index(current.row() > 0 ? current.row() - 1 : 0, current.column(), rootIndex());
        break;
    case MoveRight:
    case MoveDown: {
        const int last = siblingRowCount(current) - 1;
        // Right and down step to the row below, stopping at the last row.
        current = model()->index(current.row() < last ? current.row() + 1 : last, current.column(), rootIndex());
        break;
    }
    default:
        break;
    }
    viewport()->update();
    return current;
}

int diagrammView::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int diagrammView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

bool diagrammView::isIndexHidden(const QModelIndex &index) const
{
    Q_UNUSED(index)
    return false;
}

bool diagrammView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    // Only labels can be edited; values, and so slice sizes, cannot be edited here.
    if (index.column() == 0)
        return QAbstractItemView::edit(index, trigger, event);
    return false;
}

void diagrammView::updateGeometries()
{
    horizontalScrollBar()->setPageStep(viewport()->width());
    // The content is 2 * totalSize = 500 wide (pie and legend) and 250 high. For example, a
    // viewport 300 wide can scroll from 0 to 200.
    horizontalScrollBar()->setRange(0, qMax(0, 2 * totalSize - viewport()->width()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, qMax(0, totalSize - viewport()->height()));
}

void diagrammView::resizeEvent(QResizeEvent *event)
{
    Q_UNUSED(event)
    updateGeometries();
}

void diagrammView::scrollContentsBy(int dx, int dy)
{
    // Shifts the pixels already painted, and Qt repaints only the exposed strip.
    viewport()->scroll(dx, dy);
}

void diagrammView::mousePressEvent(QMouseEvent *event)
{
    QAbstractItemView::mousePressEvent(event);
    pressPoint = event->pos();
    // The band is made once, on the first press; as a child of the viewport it is deleted with it.
    if (!rubberBand)
        rubberBand = new QRubberBand(QRubberBand::Rectangle, viewport());
    rubberBand->setGeometry(QRect(pressPoint, QSize()));
    rubberBand->show();
}

void diagrammView::mouseMoveEvent(QMouseEvent *event)
{
    // The band only shows the dragged rectangle; the base class's mouse handling passes that
    // rectangle to setSelection().
    if (rubberBand)
        rubberBand->setGeometry(QRect(pressPoint, event->pos()).normalized());
    QAbstractItemView::mouseMoveEvent(event);
}

void diagrammView::mouseReleaseEvent(QMouseEvent *event)
{
    QAbstractItemView::mouseReleaseEvent(event);
    if (rubberBand)
        rubberBand->hide();
    // Repaints so that the slice patterns reflect the final selection.
    viewport()->update();
}

} // namespace kv::tray
