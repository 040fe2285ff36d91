/*
 * Shows at most one tray balloon at a time. The file-scope pointer `shownBalloon` records the live
 * balloon, and both hideBalloon() and the destructor clear it. showBalloon() builds the balloon
 * with a rounded mask and a background image. It shrinks the message font until the text fits
 * above the masked-off rows, then calls balloon() to place it beside the anchor and start the
 * time-out. Closing the balloon, whether by its button, a mouse press or the time-out, deletes it
 * through Qt::WA_DeleteOnClose.
 */
#include "tray/mainwindow/qballoontip.h"

#include <QAbstractTextDocumentLayout>
#include <QBitmap>
#include <QCursor>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimerEvent>
#include <QtMath>

namespace kv::tray {

namespace {

// The balloon most recently made by showBalloon(), until hideBalloon() or its destructor clears
// it; this pointer is how only one balloon is kept.
QBalloonTip *shownBalloon = nullptr;
// Used by showBalloon() whenever the caller passes a negative timeout; setDefaultTimeout() changes
// it for every later balloon.
int defaultTimeoutMs = 10000;

// The bottom rows below the mask are cut away, as are the rounded corners.
constexpr int maskHeight = 110;
constexpr int roundness = 10; // per cent of the half width and height
constexpr int closeButtonSize = 18;
constexpr int layoutMargin = 3;
// The contents margins of the side the anchor is on (below: the top).
constexpr int anchorSideMargin = 21;
constexpr int otherSideMargin = 3;
constexpr qreal smallestFont = 5.0; // points

// How much lower than its lines reach a rich text's document ends: the room
// of the empty lines at its end (a closing "<br>"), which show nothing.
int trailingEmptyHeight(const QString &html, const QFont &font)
{
    QTextDocument document;
    document.setDefaultFont(font);
    document.setHtml(html);
    qreal reached = 0;
    // Line positions are taken in document coordinates (block top plus line y). A line counts only
    // when its text holds more than white space, and `reached` ends as the bottom of the lowest
    // such line.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const qreal top = document.documentLayout()->blockBoundingRect(block).top();
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            if (!block.text().mid(line.textStart(), line.textLength()).trimmed().isEmpty())
                reached = qMax(reached, top + line.y() + line.height());
        }
    }
    // Example: document height 60, margin 4, last text line ending at 44 gives 12. With no text
    // line at all, `reached` stays 0 and the result is the whole height less the margin.
    return qMax(0, qFloor(document.size().height() - document.documentMargin() - reached));
}

} // namespace

QBalloonTip *QBalloonTip::showBalloon(
    const QString &title, const QString &message, const QPoint &anchor, const QRect &area, int timeout)
{
    // The old balloon goes first, so it is deleted before the new one is stored in shownBalloon.
    hideBalloon();
    auto *tip = new QBalloonTip(title, message);
    if (timeout < 0)
        timeout = defaultTimeoutMs;
    shownBalloon = tip;
    tip->balloon(anchor, area, timeout);
    return tip;
}

void QBalloonTip::hideBalloon()
{
    if (!shownBalloon)
        return;
    QBalloonTip *tip = shownBalloon;
    // Cleared before the delete, so the destructor finds the slot already free.
    shownBalloon = nullptr;
    tip->hide();
    delete tip;
}

QBalloonTip *QBalloonTip::current()
{
    return shownBalloon;
}

int QBalloonTip::defaultTimeout()
{
    return defaultTimeoutMs;
}

void QBalloonTip::setDefaultTimeout(int msecs)
{
    defaultTimeoutMs = msecs;
}

QPoint QBalloonTip::trayAnchor(const QRect &iconGeometry)
{
    // With an empty geometry, the anchor is the corner of the same screen area that trayArea()
    // returns, so the balloon lies inside that area. Otherwise the anchor is offset from the
    // icon's left and bottom edges.
    if (iconGeometry.isEmpty())
        return trayArea(iconGeometry).bottomRight();
    return QPoint(iconGeometry.left() + 130, iconGeometry.bottom() - 30);
}

QRect QBalloonTip::trayArea(const QRect &iconGeometry)
{
    if (!iconGeometry.isEmpty())
        return iconGeometry;
    // Some trays place their icons without telling where.
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QBalloonTip::QBalloonTip(const QString &title, const QString &message)
    : QWidget(nullptr, Qt::ToolTip)
{
    // A close() from the button, a mouse press or the time-out therefore ends in deletion, and the
    // destructor then clears shownBalloon.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(fixedWidth, fixedHeight);

    QBitmap mask(fixedWidth, maskHeight);
    mask.fill(Qt::color0);
    {
        QPainter painter(&mask);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::color1);
        painter.drawRoundedRect(QRect(0, 0, fixedWidth, maskHeight), roundness, roundness, Qt::RelativeSize);
    }
    setMask(mask);

    QPalette look = palette();
    look.setBrush(QPalette::All, backgroundRole(), QBrush(QPixmap(QStringLiteral(":/images/popup.png"))));
    setPalette(look);

    auto *titleLabel = new QLabel;
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setTextFormat(Qt::RichText);
    titleLabel->setText(title);
    QFont bold = titleLabel->font();
    bold.setWeight(QFont::Bold);
    titleLabel->setFont(bold);

    auto *closeButton = new QPushButton;
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setIcon(style()->standardIcon(QStyle::SP_DockWidgetCloseButton));
    closeButton->setIconSize(QSize(closeButtonSize, closeButtonSize));
    closeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    closeButton->setFixedSize(closeButtonSize, closeButtonSize);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    auto *messageLabel = new QLabel;
    messageLabel->setObjectName(QStringLiteral("messageLabel"));
    messageLabel->setTextFormat(Qt::RichText);
    messageLabel->setText(message);
    messageLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // A long message wraps within a third of the screen.
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Example: an available area 1920 pixels wide gives 640. With no primary screen the limit is 0
    // and the message never wraps.
    const int limit = screen ? screen->availableGeometry().width() / 3 : 0;
    if (limit > 0 && messageLabel->sizeHint().width() > limit) {
        messageLabel->setWordWrap(true);
        messageLabel->setFixedSize(limit, messageLabel->heightForWidth(limit));
    }

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(layoutMargin, layoutMargin, layoutMargin, layoutMargin);
    layout->addWidget(titleLabel, 0, 0, 1, 2);
    layout->addWidget(closeButton, 0, 2);
    layout->addWidget(messageLabel, 1, 0, 1, 3);

    // The size is fixed, as for a small desktop font. With a larger one the
    // message's font shrinks until its lines fit in what the rounded shape
    // shows below the title, on whichever side the anchor is. The message
    // takes what the title leaves.
    messageLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    // Example: a 16-pixel title row becomes 18 to fit the button. With a spacing of 6, bottom is
    // min(110, 114) = 110 and room is 110 - 21 - 3 - 18 - 6 = 62 pixels.
    const auto room = [&] {
        const int titleRow = qMax(closeButtonSize, titleLabel->sizeHint().height());
        const int spacing = qMax(0, layout->verticalSpacing());
        const int bottom = qMin(maskHeight, fixedHeight - otherSideMargin - layoutMargin);
        return bottom - anchorSideMargin - layoutMargin - titleRow - spacing;
    };
    // A trailing empty line is left out of the count, since it would push the message past the
    // room while showing nothing.
    const auto needed = [&] {
        return messageLabel->sizeHint().height() - trailingEmptyHeight(message, messageLabel->font());
    };
    QFont font = messageLabel->font();
    // Each pass takes half a point off. The loop also stops at 5 points even if the message still
    // does not fit. A font sized in pixels has a pointSizeF() of -1, so it is left as it is.
    while (needed() > room() && font.pointSizeF() > smallestFont) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
        messageLabel->setFont(font);
    }
}

QBalloonTip::~QBalloonTip()
{
    // Covers balloons deleted through close(), which never pass through hideBalloon().
    if (shownBalloon == this)
        shownBalloon = nullptr;
}

QSize QBalloonTip::sizeHint() const
{
    return QSize(fixedWidth, fixedHeight);
}

void QBalloonTip::balloon(const QPoint &anchor, const QRect &area, int timeout)
{
    const QSize first = sizeHint();
    // The balloon goes below when it would not fit above the anchor. Example: anchor y 100 with
    // height 120 gives -20, which is under 18, so it hangs down from the anchor.
    const bool below = anchor.y() - first.height() < 18;
    if (below)
        setContentsMargins(4, 21, 4, 3);
    else
        setContentsMargins(4, 3, 4, 21);
    updateGeometry();
    const QSize hint = sizeHint();

    // Example: anchor x 1800, width 225, area width 1920 gives 1800 + 225 - 17 = 2008, which
    // exceeds 1920. The balloon therefore opens to the left, at min(1593, area.right() - 227).
    const bool right = anchor.x() + first.width() - 17 <= area.width();
    const int x = right ? qMax(anchor.x() - 18, area.left() + 2)
                        : qMin(anchor.x() + 18 - hint.width(), area.right() - 2 - hint.width());
    // When above, the balloon's bottom edge sits on the anchor.
    const int y = below ? anchor.y() : anchor.y() - hint.height();
    move(x, y);

    if (timeout > 0)
        timerId = startTimer(timeout);
    show();
}

void QBalloonTip::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timerId) {
        QWidget::timerEvent(event);
        return;
    }
    killTimer(timerId);
    timerId = -1;
    // The timer fires once. With the cursor over the balloon it stays open, and no timer is
    // started again.
    if (!geometry().contains(QCursor::pos(screen())))
        close();
}

void QBalloonTip::mousePressEvent(QMouseEvent *)
{
    // Any mouse button anywhere on the balloon closes it, which also deletes it.
    close();
}

void QBalloonTip::paintEvent(QPaintEvent *)
{
    // The background image is all there is to paint.
}

void QBalloonTip::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
}

} // namespace kv::tray
