/*
 * Tests the page log dialog against stage logs that the test writes into a temporary install.
 * initTestCase makes the install the current directory. init deletes log.log there before each
 * test. writeLog and logLines then write the lines a row or test needs, ending each with CRLF. The
 * test builds a logDialog for one page id and reads its text view back through viewLines. The data
 * rows pin down the matching rules: which lines count as a page's stage, how the time stamp is
 * reshaped, and where a line ends.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/dialogs/logdialog.h"

using kv::test::child;
using kv::tray::logDialog;

namespace {

// Every dialog gets this as the page's address. The "named by its address" row passes page id 99,
// which appears in no line, so that line can only match through this address.
const QString address = QStringLiteral("http://example.org/news");

// The lines of a log as the scanner's stage log holds them.
QByteArray logLines(const QStringList &lines)
{
    // Starts empty, so an empty list writes a file of zero bytes rather than a lone line break.
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + "\r\n";
    return bytes;
}

// The view's plain text as lines, split on '\n' with empty parts dropped. An empty view gives an
// empty list, which compares equal to a QStringList() in the data.
QStringList viewLines(const logDialog &dialog)
{
    return child<QTextEdit>(&dialog, QStringLiteral("logView"))
        ->toPlainText()
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// The page log view on stage logs written by the test.
class TestPageLog : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all tests; the working directory it sets holds for the whole run.
    void initTestCase();
    // Runs before each test, so no test sees a log left by the one before.
    void init();

    void showsThePageStages_data();
    void showsThePageStages();
    void refreshReadsTheLogAgain();
    void missingLogGivesAnEmptyView();

    void screenshot_data();
    void screenshot();

private:
    // WriteOnly truncates the file to the new bytes; Append adds them after what the file already
    // holds.
    void writeLog(const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly);

    // One temporary install shared by every test in the class; init resets only its log.log.
    kv::test::TempInstall m_install;
};

void TestPageLog::initTestCase()
{
    QVERIFY(m_install.isValid());
    // The tests build the dialog with no path to the log, so the install must be the current
    // directory for the log.log written there to be found.
    QVERIFY(QDir::setCurrent(m_install.path()));
}

void TestPageLog::init()
{
    // Nothing happens if the file is absent, as it is before the first test.
    QFile::remove(m_install.filePath(QStringLiteral("log.log")));
}

void TestPageLog::writeLog(const QByteArray &bytes, QIODevice::OpenMode mode)
{
    // Writes into the same log.log that init removes.
    QFile file(m_install.filePath(QStringLiteral("log.log")));
    QVERIFY(file.open(mode));
    // Comparing the byte count catches a short write before a test reads the view.
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

void TestPageLog::showsThePageStages_data()
{
    // The page the dialog is built for, the raw log lines, and the view lines expected in return.
    QTest::addColumn<int>("pageId");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("shown");

    // The view drops the brackets and milliseconds of the stamp. It also drops the program prefix
    // and the page id, then capitalises the stage. For example, "[05.03.2013 10:11:12:123]\t:
    // analyzer: insert for scan page 7" becomes "05.03.2013 10:11:12:   Insert for scan page".
    const QString stamp = QStringLiteral("[05.03.2013 10:11:12:123]\t: ");
    const QString time = QStringLiteral("05.03.2013 10:11:12");
    // A single stage line that ends in the page's id.
    QTest::addRow("queued") << 7 << QStringList { stamp + QStringLiteral("analyzer: insert for scan page 7") }
                            << QStringList { time + QStringLiteral(":   Insert for scan page") };
    // All five stages are shown, each on its own view line, in the order of the file. The dialog
    // does not sort them into a scan order: here "handle changes" comes first.
    QTest::addRow("every stage, in the log's order")
        << 7
        << QStringList { stamp + QStringLiteral("analyzer: handle changes from page 7"),
               QStringLiteral("[05.03.2013 10:11:13:000]\t: updatescanner: start page parser 7"),
               QStringLiteral("[05.03.2013 10:11:14:000]\t: webloader: send page to render 7"),
               QStringLiteral("[05.03.2013 10:11:15:000]\t: updatescanner: start page load 7"),
               QStringLiteral("[05.03.2013 10:11:16:000]\t: analyzer: insert for scan page 7") }
        << QStringList { time + QStringLiteral(":   Handle changes from page"),
               QStringLiteral("05.03.2013 10:11:13:   Start page parser"),
               QStringLiteral("05.03.2013 10:11:14:   Send page to render"),
               QStringLiteral("05.03.2013 10:11:15:   Start page load"),
               QStringLiteral("05.03.2013 10:11:16:   Insert for scan page") };
    // The stamp holds 7, 10, 11, 12, 13 and 2013 before the page is named.
    QTest::addRow("id only in the time stamp")
        << 12
        << QStringList { stamp + QStringLiteral("analyzer: insert for scan page 5"),
               QStringLiteral("[12.12.2013 12:12:12:012]\t: updatescanner: start page load 8") }
        << QStringList();
    // The id must stand as a whole number. 17 and 70 both contain the digit 7, yet only the line
    // ending in 7 itself is shown.
    QTest::addRow("page 7 is not 17 or 70")
        << 7
        << QStringList { stamp + QStringLiteral("analyzer: insert for scan page 17"),
               stamp + QStringLiteral("analyzer: insert for scan page 70"),
               stamp + QStringLiteral("updatescanner: start page load 7") }
        << QStringList { time + QStringLiteral(":   Start page load") };
    // A longer number that begins with the id does not match either.
    QTest::addRow("page 12 is not 123") << 12
                                        << QStringList { stamp + QStringLiteral("analyzer: insert for scan page 123") }
                                        << QStringList();
    // One line that holds two markers still gives one view line, and that line shows the render
    // stage. The insert marker follows it in the text but is not the one shown.
    QTest::addRow("two markers: the later in the table")
        << 7
        << QStringList { stamp + QStringLiteral("webloader: send page to render 7 analyzer: insert for scan page") }
        << QStringList { time + QStringLiteral(":   Send page to render") };
    // No id here: the line ends in the page's address instead, and that is enough for it to be
    // shown.
    QTest::addRow("named by its address")
        << 99 << QStringList { stamp + QStringLiteral("webloader: send page to render ") + address }
        << QStringList { time + QStringLiteral(":   Send page to render") };
    // The line ends in the id, but "add to queue" is not one of the stage markers, so nothing is
    // shown.
    QTest::addRow("no marker") << 7 << QStringList { stamp + QStringLiteral("analyzer: add to queue page 7") }
                               << QStringList();
    // A line shorter than a full stamp gives nothing, even though "page 7" is in it.
    QTest::addRow("short line") << 7 << QStringList { QStringLiteral("[05.03.2013] page 7") } << QStringList();
    // The first line is cut at the zero byte, before its id, so it is not shown. The second line
    // matches on "insert" before its zero byte, and the render marker after the zero is never
    // seen.
    QTest::addRow("a line ends at its first zero byte")
        << 7
        << QStringList { stamp + QStringLiteral("analyzer: insert for scan page") + QChar(0) + QStringLiteral(" 7"),
               stamp + QStringLiteral("analyzer: insert for scan page 7") + QChar(0)
                   + QStringLiteral("webloader: send page to render") }
        << QStringList { time + QStringLiteral(":   Insert for scan page") };
}

void TestPageLog::showsThePageStages()
{
    QFETCH(int, pageId);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, shown);

    // The log is complete before the dialog exists; the view is checked without showing the
    // dialog.
    writeLog(logLines(lines));
    logDialog dialog(pageId, address, nullptr, QStringLiteral("Logs"));
    QCOMPARE(viewLines(dialog), shown);
}

// First the log holds one line. Then 30 more lines are appended and Refresh is clicked, to show
// that the view is rebuilt from the file.
void TestPageLog::refreshReadsTheLogAgain()
{
    writeLog(logLines({ QStringLiteral("[05.03.2013 10:11:12:123]\t: analyzer: insert for scan page 7") }));
    logDialog dialog(7, address, nullptr, QStringLiteral("Logs"));
    dialog.show();
    // The dialog is shown and exposed so the view has a real size, which gives its scroll bar a
    // range that can be checked.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(viewLines(dialog).size(), 1);

    QStringList more;
    // One line for each second from 10 to 39, which is 30 lines, ending at 10:12:39.
    for (int second = 10; second < 40; ++second)
        more << QStringLiteral("[05.03.2013 10:12:%1:000]\t: updatescanner: start page load 7").arg(second);
    writeLog(logLines(more), QIODevice::Append);
    auto *refresh = child<QPushButton>(&dialog, QStringLiteral("refreshButton"));
    QCOMPARE(refresh->text(), QStringLiteral("Refresh"));
    refresh->click();
    const QStringList lines = viewLines(dialog);
    // The first line plus the 30 appended ones gives 31.
    QCOMPARE(lines.size(), 31);
    QCOMPARE(lines.first(), QStringLiteral("05.03.2013 10:11:12:   Insert for scan page"));
    QCOMPARE(lines.last(), QStringLiteral("05.03.2013 10:12:39:   Start page load"));
    // Scrolled to the newest.
    QScrollBar *scroll = child<QTextEdit>(&dialog, QStringLiteral("logView"))->verticalScrollBar();
    // A maximum above 0 shows the view really overflows, so the next check that the scroll bar
    // sits at its maximum cannot pass just because both are 0.
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());

    // Filled anew each time: nothing twice.
    refresh->click();
    // A second Refresh gives the same 31 lines, not 62, so the view is replaced rather than
    // appended to.
    QCOMPARE(viewLines(dialog), lines);
}

// init has removed log.log, so the dialog opens with no file at all. This test also pins the
// dialog's frame: a fixed 400 by 300 size, modal, and no help button.
void TestPageLog::missingLogGivesAnEmptyView()
{
    logDialog dialog(7, address, nullptr, QStringLiteral("Logs"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Logs"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(400, 300));
    QCOMPARE(dialog.maximumSize(), QSize(400, 300));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(
        child<QGroupBox>(&dialog, QStringLiteral("logGroup"))->title(), QStringLiteral("Log for page: ") + address);
    QCOMPARE(child<QPushButton>(&dialog, QStringLiteral("okButton"))->text(), QStringLiteral("&Ok"));
    QVERIFY(viewLines(dialog).isEmpty());
}

void TestPageLog::screenshot_data()
{
    // Each row is used as the picture's name.
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font

    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
    QTest::addRow("default") << 0;
}

// The address is longer than the dialog is wide. The title must then be shortened with an ellipsis
// inside it, keeping both ends, while the tooltip keeps the full address.
void TestPageLog::screenshot()
{
    QFETCH(int, pointSize);

    // The desktop font is changed for this test's scope only and put back when it ends.
    const kv::test::ScopedDesktopFont font(pointSize);
    writeLog(logLines({ QStringLiteral("[05.03.2013 10:11:12:123]\t: analyzer: insert for scan page 7"),
        QStringLiteral("[05.03.2013 10:11:12:130]\t: updatescanner: start page load 7"),
        QStringLiteral("[05.03.2013 10:11:13:402]\t: webloader: send page to render 7"),
        QStringLiteral("[05.03.2013 10:11:14:020]\t: updatescanner: start page parser 7"),
        QStringLiteral("[05.03.2013 10:11:14:311]\t: analyzer: handle changes from page 7") }));
    // An address longer than the dialog is wide.
    logDialog dialog(7,
        QStringLiteral("http://example.org/news/2013/03/05/an-address-longer-than-the-window.html"),
        nullptr,
        QStringLiteral("Logs"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // savePicture must return something non-empty for the picture to count as saved.
    QVERIFY(!kv::test::savePicture(&dialog, QStringLiteral("logdialog")).isEmpty());
    auto *group = child<QGroupBox>(&dialog, QStringLiteral("logGroup"));
    // The 10 pixel margin leaves room for the group box's frame around the title.
    QVERIFY2(group->fontMetrics().horizontalAdvance(group->title()) < group->width() - 10, qPrintable(group->title()));
    QVERIFY(group->title().startsWith(QLatin1String("Log for page: http://")));
    // U+2026 is the horizontal ellipsis, which marks where the title was shortened.
    QVERIFY(group->title().contains(QChar(0x2026)));
    QCOMPARE(
        group->toolTip(), QStringLiteral("http://example.org/news/2013/03/05/an-address-longer-than-the-window.html"));
    // Its start and its end ".html" both survive, so the ellipsis sits in the middle of the
    // address.
    QVERIFY(group->title().endsWith(QLatin1String(".html")));
    const QStringList cut = kv::test::cutOffWidgets(&dialog);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    // Each stage on a line of its own, none wrapped; whole in view with a
    // desktop's font.
    auto *view = child<QTextEdit>(&dialog, QStringLiteral("logView"));
    // Five stages give six document lines here. A stage that wrapped would add a line and raise
    // the count.
    QCOMPARE(view->document()->lineCount(), 6);
    // With the platform's default font (point size 0), only the line count is checked, not the
    // widths.
    if (pointSize > 0) {
        for (const QString &line : viewLines(dialog))
            QVERIFY2(view->fontMetrics().horizontalAdvance(line) < view->viewport()->width(), qPrintable(line));
    }
}

QTEST_MAIN(TestPageLog)
#include "tst_pagelog.moc"
