/*
 * Exercises the tray balloon through its static interface. showBalloon builds and shows a tool-tip
 * window at an anchor inside an area, current and hideBalloon track and remove the live balloon,
 * and setDefaultTimeout sets the delay that a negative time-out falls back to. The placement tests
 * compare position, size and margins with formulas worked from the size hint. The behaviour tests
 * close the balloon by mouse press, close button and time-out, and watch it disappear through
 * QPointer. The last test grabs the window and checks its shape, texture and text. init and
 * cleanup reset the cursor, the default time-out and any leftover balloon so each test starts from
 * nothing.
 */
#include <QApplication>
#include <QBitmap>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "tests/support/windowtesting.h"
#include "tray/mainwindow/qballoontip.h"

using kv::test::child;
// Qt's own headers declare a class of that name in the global namespace.
using Balloon = kv::tray::QBalloonTip;

namespace {

// Rich text handed to the labels unchanged; looksAsDrawn compares the labels' text with it
// verbatim.
const QString title = QStringLiteral("<font color = #4c87d3><b>Korvel</b></font>");
// Its white font colour is what the pixel scan at the end of looksAsDrawn looks for.
const QString message = QStringLiteral(
    "<font color = #FFFFFF size = 5>Hey, I've got few              <br> new articles <br> for you!</font><br>");

QRect screenArea()
{
    // The available geometry leaves out panels and task bars, so balloons placed in it stay on
    // usable screen space.
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// The balloons that exist as windows (shown or not).
QList<Balloon *> balloons()
{
    // Hidden balloons count too, so a balloon that was only hidden and never deleted still makes
    // cleanup fail.
    QList<Balloon *> found;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *tip = qobject_cast<Balloon *>(widget))
            found << tip;
    }
    return found;
}

} // namespace

class TestBalloonTip : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void placesItselfByTheRoomAroundTheAnchor_data();
    void placesItselfByTheRoomAroundTheAnchor();
    void sitsBesideTheTrayIcon_data();
    void sitsBesideTheTrayIcon();

    void showingAnotherReplacesIt();
    void anyMousePressClosesIt_data();
    void anyMousePressClosesIt();
    void closeButtonClosesIt();
    void timeOutClosesItOnlyWithTheCursorAway_data();
    void timeOutClosesItOnlyWithTheCursorAway();

    void looksAsDrawn_data();
    void looksAsDrawn();
};

void TestBalloonTip::init()
{
    // Keeps the cursor away from balloons shown at (700, 500), because the cursor-away time-out
    // case needs it off the balloon.
    QCursor::setPos(screenArea().topLeft());
}

void TestBalloonTip::cleanup()
{
    // Removes whatever balloon a test left showing, so the next test starts with current() empty.
    Balloon::hideBalloon();
    // Undoes the 100 ms that the time-out test sets, so later balloons shown with a negative
    // time-out do not expire mid-test.
    Balloon::setDefaultTimeout(10000);
    // Balloons closed by a test go with their deferred deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(balloons().isEmpty());
}

void TestBalloonTip::placesItselfByTheRoomAroundTheAnchor_data()
{
    QTest::addColumn<QPoint>("anchor");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("below");
    QTest::addColumn<bool>("right");

    const QRect area(0, 0, 800, 600);
    QTest::addRow("below, right") << QPoint(100, 10) << area << true << true;
    QTest::addRow("above, right") << QPoint(100, 500) << area << false << true;
    QTest::addRow("below, left") << QPoint(700, 10) << area << true << false;
    QTest::addRow("above, left") << QPoint(700, 500) << area << false << false;
    QTest::addRow("right, kept off the area's left edge") << QPoint(10, 500) << area << false << true;
    QTest::addRow("left, kept off the area's right edge") << QPoint(790, 500) << area << false << false;
    // 138 - 120 = 18 is not under 18, so the balloon goes above; at 137 the result is 17 and it
    // drops below.
    QTest::addRow("above, just room enough") << QPoint(100, 138) << area << false << true;
    QTest::addRow("below, a pixel short") << QPoint(100, 137) << area << true << true;
    // The area's width decides, wherever the area lies.
    QTest::addRow("left of a narrow area") << QPoint(300, 500) << QRect(200, 0, 400, 600) << false << false;
}

// Compares placement with formulas worked from the size hint. For example, anchor (790, 500) gives
// 790 + 225 - 17 = 998 > 800, so the balloon goes left, and x = min(790 + 18 - 225, 799 - 2 - 225)
// = min(583, 572) = 572.
void TestBalloonTip::placesItselfByTheRoomAroundTheAnchor()
{
    QFETCH(QPoint, anchor);
    QFETCH(QRect, area);
    QFETCH(bool, below);
    QFETCH(bool, right);

    Balloon *tip = Balloon::showBalloon(title, message, anchor, area, 0);
    QVERIFY(tip->isVisible());
    // The modes are worked out from the size hint, not from the current size, so the checks use
    // the same numbers as the placement.
    const int w = tip->sizeHint().width();
    const int h = tip->sizeHint().height();
    // Its modes as the size hint gives them.
    QCOMPARE(anchor.y() - h < 18, below);
    QCOMPARE(anchor.x() + w - 17 <= area.width(), right);

    // With anchor (10, 500) the right branch gives max(-8, 2) = 2, the clamp named in that data
    // row.
    const int x = right ? qMax(anchor.x() - 18, area.left() + 2) : qMin(anchor.x() + 18 - w, area.right() - 2 - w);
    const int y = below ? anchor.y() : anchor.y() - h;
    QCOMPARE(tip->pos(), QPoint(x, y));
    // The window size is the same whichever side it opens on; only the margins move.
    QCOMPARE(tip->size(), QSize(225, 120));
    // The room for the pointer side: the top below the anchor, else the bottom.
    const QMargins margins = tip->contentsMargins();
    QCOMPARE(margins, below ? QMargins(4, 21, 4, 3) : QMargins(4, 3, 4, 21));
}

void TestBalloonTip::sitsBesideTheTrayIcon_data()
{
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<QRect>("expected");

    // x = icon right - 2 - w, y = icon bottom - 30 - h.
    QTest::addRow("tray at the bottom right")
        << QRect(1257, 777, 22, 22) << QRect(1278 - 2 - 225, 798 - 30 - 120, 225, 120);
    // Hanging below the anchor, 30 px above the icon's bottom.
    QTest::addRow("tray at the top right") << QRect(1257, 1, 22, 22) << QRect(1278 - 2 - 225, 22 - 30, 225, 120);
    // Without a geometry the screen's available area stands in, and its
    // bottom-right corner is the anchor.
    const QRect screen = screenArea();
    // An empty QRect marks a tray icon whose geometry is unknown.
    QTest::addRow("tray without a geometry")
        << QRect() << QRect(screen.right() - 2 - 225, screen.bottom() - 120, 225, 120);
}

void TestBalloonTip::sitsBesideTheTrayIcon()
{
    QFETCH(QRect, icon);
    QFETCH(QRect, expected);

    // trayAnchor and trayArea turn the icon's rectangle into the anchor and area that showBalloon
    // places by, so each expected rectangle tests both calls together.
    Balloon *tip = Balloon::showBalloon(title, message, Balloon::trayAnchor(icon), Balloon::trayArea(icon), 0);
    // Its position is that of the window's frame (which a tool-tip window
    // has none of on a desktop).
    const QRect placed(tip->pos(), tip->size());
    QCOMPARE(placed, expected);
    // The fallback has to stay on the screen, because no icon position constrains it.
    if (icon.isEmpty())
        QVERIFY(screenArea().contains(placed));
}

void TestBalloonTip::showingAnotherReplacesIt()
{
    QPointer<Balloon> first = Balloon::showBalloon(title, message, QPoint(700, 500), screenArea(), 0);
    Balloon *second = Balloon::showBalloon(title, message, QPoint(700, 500), screenArea(), 0);
    // The first balloon is already destroyed when the second showBalloon returns, with no event
    // processing in between.
    QVERIFY(!first);
    QCOMPARE(balloons(), QList<Balloon *> { second });
    QCOMPARE(Balloon::current(), second);

    Balloon::hideBalloon();
    // hideBalloon removes the window at once, without flushing deferred deletions.
    QVERIFY(balloons().isEmpty());
    QVERIFY(!Balloon::current());
}

void TestBalloonTip::anyMousePressClosesIt_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("where");

    QTest::addRow("left on the message") << int(Qt::LeftButton) << QStringLiteral("messageLabel");
    QTest::addRow("right on the message") << int(Qt::RightButton) << QStringLiteral("messageLabel");
    QTest::addRow("middle on the title") << int(Qt::MiddleButton) << QStringLiteral("titleLabel");
    QTest::addRow("left on the background") << int(Qt::LeftButton) << QString();
}

void TestBalloonTip::anyMousePressClosesIt()
{
    QFETCH(int, button);
    QFETCH(QString, where);

    QPointer<Balloon> tip = Balloon::showBalloon(title, message, QPoint(700, 500), screenArea(), 0);
    // Mouse events reach a window only once it is mapped.
    QVERIFY(QTest::qWaitForWindowExposed(tip));
    QWidget *target = where.isEmpty() ? static_cast<QWidget *>(tip) : child<QWidget>(tip, where);
    // Pressing 3 px from the right edge at half height reaches the balloon itself rather than one
    // of its child labels.
    const QPoint at = where.isEmpty() ? QPoint(tip->width() - 3, tip->height() / 2) : target->rect().center();
    QTest::mousePress(target, Qt::MouseButton(button), {}, at);
    // Polls until the pointer goes null, because the balloon may be destroyed through a later
    // event.
    QTRY_VERIFY(!tip);
    QVERIFY(!Balloon::current());
}

void TestBalloonTip::closeButtonClosesIt()
{
    QPointer<Balloon> tip = Balloon::showBalloon(title, message, QPoint(700, 500), screenArea(), 0);
    QVERIFY(QTest::qWaitForWindowExposed(tip));
    // Goes by object name, so renaming the button in the balloon breaks this lookup.
    QTest::mouseClick(child<QPushButton>(tip, QStringLiteral("closeButton")), Qt::LeftButton);
    QTRY_VERIFY(!tip);
}

void TestBalloonTip::timeOutClosesItOnlyWithTheCursorAway_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("cursorOver");

    QTest::addRow("cursor away") << 100 << false;
    QTest::addRow("cursor over it") << 100 << true;
    // With the default set to 100 ms just below, a negative value must expire as fast as the
    // explicit 100 ms.
    QTest::addRow("negative: the default time-out") << -1 << false;
}

void TestBalloonTip::timeOutClosesItOnlyWithTheCursorAway()
{
    QFETCH(int, timeout);
    QFETCH(bool, cursorOver);

    // cleanup puts back 10000.
    Balloon::setDefaultTimeout(100);
    QPointer<Balloon> tip = Balloon::showBalloon(title, message, QPoint(700, 500), screenArea(), timeout);
    QVERIFY(QTest::qWaitForWindowExposed(tip));
    if (cursorOver)
        QCursor::setPos(tip->geometry().center());
    if (!cursorOver) {
        // The 2000 ms limit leaves room for window setup on slow displays, well past the 100 ms
        // time-out.
        QTRY_VERIFY_WITH_TIMEOUT(!tip, 2000);
        return;
    }
    // Its one time-out has passed over it, and it does not come again.
    QTest::qWait(400);
    // 400 ms is four time-outs, so a repeating timer would have closed it if the cursor were
    // ignored.
    QVERIFY(tip && tip->isVisible());
    QCursor::setPos(screenArea().topLeft());
    // Moving the cursor away does not start a new countdown.
    QTest::qWait(300);
    QVERIFY(tip && tip->isVisible());
}

void TestBalloonTip::looksAsDrawn_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font
    QTest::addColumn<QPoint>("anchor");

    QTest::addRow("above-9pt") << 9 << QPoint(700, 500);
    QTest::addRow("below-10pt") << 10 << QPoint(700, 10);
    QTest::addRow("above-default") << 0 << QPoint(700, 500);
}

void TestBalloonTip::looksAsDrawn()
{
    QFETCH(int, pointSize);
    QFETCH(QPoint, anchor);

    // Sets the application font for this row and restores it when the scope ends.
    const kv::test::ScopedDesktopFont font(pointSize);
    Balloon *tip = Balloon::showBalloon(title, message, anchor, screenArea(), 0);
    QVERIFY(QTest::qWaitForWindowExposed(tip));
    // Saves the grab for visual inspection; the check only needs a non-empty result.
    QVERIFY(!kv::test::savePicture(tip, QStringLiteral("balloon")).isEmpty());
    QVERIFY(tip->windowFlags() & Qt::ToolTip);
    QVERIFY(!tip->parent());
    QCOMPARE(child<QLabel>(tip, QStringLiteral("titleLabel"))->text(), title);
    QCOMPARE(child<QLabel>(tip, QStringLiteral("messageLabel"))->text(), message);
    // QImage equality needs matching formats, so the resource image is converted to the format of
    // the brush's texture first.
    QCOMPARE(tip->palette().brush(QPalette::Inactive, tip->backgroundRole()).textureImage(),
        QImage(QStringLiteral(":/images/popup.png"))
            .convertToFormat(tip->palette().brush(QPalette::Inactive, tip->backgroundRole()).textureImage().format()));

    // The rounded shape: the corners and the bottom ten rows are cut away.
    const QRegion shape = tip->mask();
    // The shape is 110 rows high in a 120-row window, so the cut-away band is the bottom ten rows.
    QCOMPARE(shape.boundingRect(), QRect(0, 0, 225, 110));
    for (const QPoint &corner : { QPoint(0, 0), QPoint(224, 0), QPoint(0, 109), QPoint(224, 109) })
        QVERIFY(!shape.contains(corner));
    QVERIFY(shape.contains(QPoint(112, 55)));

    // What it shows lies whole within that shape. (The close button is as
    // small as its icon, without the room a push button's frame asks for;
    // the message is looked at below.)
    const QStringList cut = kv::test::cutOffWidgets(tip).filter(
        QRegularExpression(QStringLiteral("^(?!QPushButton closeButton|QLabel messageLabel)")));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
    auto *close = child<QPushButton>(tip, QStringLiteral("closeButton"));
    QCOMPARE(close->size(), close->iconSize());
    for (const char *name : { "titleLabel", "closeButton" })
        QVERIFY2(QRect(0, 0, 225, 110).contains(child<QWidget>(tip, QLatin1String(name))->geometry()), name);

    // The message's white lines all show: the last one ends above the bottom
    // of its label and of the shape.
    const QImage picture = tip->grab().toImage();
    // From here on, message names the label's rectangle and hides the global string.
    const QRect message = child<QLabel>(tip, QStringLiteral("messageLabel"))->geometry();
    int lowestWhite = -1;
    // Rows are scanned top to bottom, so lowestWhite ends at the lowest row holding a pixel whose
    // three channels are all above 200.
    for (int y = message.top(); y <= message.bottom(); ++y) {
        for (int x = message.left(); x <= message.right(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            if (pixel.red() > 200 && pixel.green() > 200 && pixel.blue() > 200)
                lowestWhite = y;
        }
    }
    QVERIFY(lowestWhite >= 0);
    // The limit is whichever comes first: two rows above the label's bottom or row 108 of the
    // shape. For example, a label ending at row 115 requires the text to end by row 107.
    QVERIFY2(lowestWhite < qMin(message.bottom() - 1, 110 - 2),
        qPrintable(
            QStringLiteral("text down to %1 in %2..%3").arg(lowestWhite).arg(message.top()).arg(message.bottom())));
}

// Generates main with a QApplication, which the widgets need; the moc include is needed because
// the Q_OBJECT class sits in this .cpp file.
QTEST_MAIN(TestBalloonTip)
#include "tst_balloontip.moc"
