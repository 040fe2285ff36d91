#pragma once

#include <optional>

#include <QRect>
#include <QWidget>

namespace kv::selection {

// One of the four dimming strips over the markup view: together they darken
// everything but the block the user points at. Mouse moves and clicks pass
// through to the page, so the page keeps tracking the pointer.
class WidgetBorder : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WidgetBorder)

public:
    explicit WidgetBorder(QWidget *parent);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
};

// Where the strips go for a block frame: the frame rectangle in page
// coordinates, the page's scroll position and the visible part of the view
// (the frame less its scroll bars). A strip left out stays hidden.
struct BorderStrips
{
    std::optional<QRect> left;
    std::optional<QRect> top;
    std::optional<QRect> right;
    std::optional<QRect> bottom;

    static BorderStrips place(const QRect &frame, const QPoint &scroll, const QSize &visible);
};

} // namespace kv::selection
