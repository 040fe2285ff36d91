/*
 * Gives each dimming strip its translucency and computes where the four strips go around a block
 * frame. place() moves the frame into view coordinates by the scroll offset and clips it to the
 * visible size. It then fills the space left of, above, right of and below the frame.
 */
#include "markup/widgetborder.h"

#include <QGraphicsOpacityEffect>

namespace kv::selection {

WidgetBorder::WidgetBorder(QWidget *parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    // The effect is parented to the widget, so it lives as long as the widget does.
    auto *effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.8);
    setGraphicsEffect(effect);
}

void WidgetBorder::mouseMoveEvent(QMouseEvent *event)
{
    QWidget::mouseMoveEvent(event); // ignored here: the move goes on to the view and the page
}

BorderStrips BorderStrips::place(const QRect &frame, const QPoint &scroll, const QSize &visible)
{
    int left = frame.x() - scroll.x();
    int top = frame.y() - scroll.y();
    int right = left + frame.width();
    int bottom = top + frame.height();
    const int width = visible.width();
    const int height = visible.height();

    BorderStrips strips;
    if (!(left < width && right > 0 && top < height && bottom > 0)) {
        strips.left = QRect(0, 0, width, height); // the block is out of view: all is dimmed
        return strips;
    }
    // The flags are taken before clamping, so a frame edge past the view's edge gets no strip on
    // that side.
    const bool leftStrip = left >= 0;
    const bool topStrip = top >= 0;
    const bool rightStrip = right <= width;
    const bool bottomStrip = bottom <= height;
    left = qMax(left, 0);
    top = qMax(top, 0);
    right = qMin(right, width);
    bottom = qMin(bottom, height);
    // Side strips span the full height, and the top and bottom strips span only the frame's width.
    // For example, frame (100,50,200,100), scroll (0,20) and view 800×600 give left (0,0,100,600),
    // top (100,0,200,30), right (300,0,500,600) and bottom (100,130,200,470).
    if (leftStrip)
        strips.left = QRect(0, 0, left, height);
    if (topStrip)
        strips.top = QRect(left, 0, right - left, top);
    if (rightStrip)
        strips.right = QRect(right, 0, width - right, height);
    if (bottomStrip)
        strips.bottom = QRect(left, bottom, right - left, height - bottom);
    return strips;
}

} // namespace kv::selection
