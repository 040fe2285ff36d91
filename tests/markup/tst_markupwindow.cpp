#include <QGridLayout>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

#include "markup/mainwindow.h"
#include "tests/support/windowtesting.h"

using kv::selection::MainWindow;

class TestMarkupWindow : public QObject
{
    Q_OBJECT

private slots:
    void bareWindowShowsItsFormMaximised();
};

void TestMarkupWindow::bareWindowShowsItsFormMaximised()
{
    MainWindow window(5);
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("MainWindow"));
    QVERIFY(window.windowState() & Qt::WindowMaximized);
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    QCOMPARE(grid->spacing(), 5);
    QCOMPARE(grid->contentsMargins(), QMargins(3, 3, 3, 3));
    QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("centralWidget"));
    QVERIFY(window.findChild<QMenuBar *>(QStringLiteral("menuBar")));
    QVERIFY(window.findChild<QToolBar *>(QStringLiteral("mainToolBar")));
    QVERIFY(window.findChild<QStatusBar *>(QStringLiteral("statusBar")));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString folder = kv::test::screenshotFolder();
    QVERIFY(window.grab().save(folder + QStringLiteral("/markupwindow-bare.png")));
}

QTEST_MAIN(TestMarkupWindow)
#include "tst_markupwindow.moc"
