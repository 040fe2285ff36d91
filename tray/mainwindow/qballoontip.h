#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

class QMouseEvent;
class QPaintEvent;
class QResizeEvent;
class QTimerEvent;

namespace kv::tray {

// The tray balloon: a small frameless tool-tip window with its own background
// image, a bold title, a close button and a message, placed beside a point of
// the screen (the tray icon). At most one exists: showing a balloon replaces
// the one shown before.
//
// A balloon closes, and is deleted, on its close button, on any mouse press
// on it, and when its time-out ends while the mouse is not over it (with the
// mouse over it, it stays until clicked or replaced).
class QBalloonTip : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QBalloonTip)

public:
    static constexpr int fixedWidth = 225;
    static constexpr int fixedHeight = 120;

    // Replaces the current balloon by a new one with the title and the message
    // (both rich text) and shows it at `anchor` (screen coordinates), inside
    // `area`. timeout in ms: negative for defaultTimeout(), 0 for none.
    static QBalloonTip *showBalloon(
        const QString &title, const QString &message, const QPoint &anchor, const QRect &area, int timeout);
    // Hides and deletes the current balloon, if any.
    static void hideBalloon();
    // The balloon shown now; null when none is.
    static QBalloonTip *current();

    // The time-out of a balloon shown with a negative one; 10000 ms unless set.
    static int defaultTimeout();
    static void setDefaultTimeout(int msecs);

    // The anchor and the area for a balloon at the tray icon: beside the icon
    // when the tray tells where it is; when it does not (an empty geometry),
    // in the bottom-right corner of the screen's available area.
    static QPoint trayAnchor(const QRect &iconGeometry);
    static QRect trayArea(const QRect &iconGeometry);

    // Places the balloon by its size hint, below or above the anchor and to
    // its right or left as the room allows, starts the time-out (when
    // positive) and shows it.
    void balloon(const QPoint &anchor, const QRect &area, int timeout);

    // The fixed size: the placement reckons with what the window takes.
    QSize sizeHint() const override;

    ~QBalloonTip() override;

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QBalloonTip(const QString &title, const QString &message);

    int timerId = -1;
};

} // namespace kv::tray
