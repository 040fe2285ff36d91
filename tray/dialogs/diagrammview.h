#pragma once

#include <QAbstractItemView>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QVector>

class QRubberBand;

namespace kv::tray {

// A pie chart of a two-column model, with a legend to its right. Column 1 of
// each row holds the row's value, column 0 its label (display role) and its
// colour (decoration role). Only rows whose value is above 0 get a slice and a
// legend line; slices follow row order counter-clockwise from three o'clock.
//
// The content is 2 * totalSize wide and totalSize high: the pie in the left
// square, the legend lines (one font height each) from x = totalSize. Slices
// and legend lines are picked with the mouse, a rubber band and the arrow
// keys; the current slice is drawn hatched densely, selected ones lightly.
class diagrammView : public QAbstractItemView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(diagrammView)

public:
    explicit diagrammView(QWidget *parent = nullptr);

    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint &point) const override;

    // The totals the slices are drawn from.
    int positiveRows() const { return positiveRowCount; }
    double sumOfValues() const { return valueSum; }

public slots:
    // A new statement of a query model resets the model instead of removing and
    // inserting rows, so the totals are counted afresh here.
    void reset() override;

protected slots:
    void dataChanged(const QModelIndex &topLeft,
        const QModelIndex &bottomRight,
        const QVector<int> &roles = QVector<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &index) const override;
    void setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection &selection) const override;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;

private:
    // In content coordinates: the legend line of a column-0 index, the whole
    // viewport for a column-1 index, nothing for a row without a slice.
    QRect contentRect(const QModelIndex &index) const;
    // In content coordinates: the slice of a column-1 index, the legend line of
    // a column-0 one.
    QRegion sliceRegion(const QModelIndex &index) const;
    int siblingRowCount(const QModelIndex &index) const;
    // The value of a row (column 1, display role); text that is no number is 0.
    double rowValue(int row) const;
    // The rows with a value above 0, in row order, with their angles in degrees.
    struct Slice
    {
        int row;
        double start;
        double sweep;
    };
    QVector<Slice> slices() const;
    double legendLineHeight() const;
    void recount();

    int margin;
    int totalSize;
    int pieSize;
    int positiveRowCount;
    double valueSum;
    QPoint pressPoint;
    QRubberBand *rubberBand;
};

} // namespace kv::tray
