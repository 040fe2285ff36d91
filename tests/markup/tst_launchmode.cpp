/*
 * Checks how LaunchMode::choose turns command-line arguments into a mode, a page id, a list of
 * block ids and a URL. Each row of choosesModeFromArguments_data drives one run of
 * choosesModeFromArguments, which compares all four fields with the row. The rows cover no
 * argument, a single numeric argument, the URL screenshot form, a page with underscore-separated
 * block ids, and too many arguments.
 */
#include <QTest>

#include "markup/launchmode.h"

using kv::selection::LaunchMode;

// Lets LaunchMode::Mode be a QTest data column and be read back with QFETCH;
// addColumn<LaunchMode::Mode> needs the type registered this way.
Q_DECLARE_METATYPE(LaunchMode::Mode)

class TestLaunchMode : public QObject
{
    Q_OBJECT

private slots:
    void choosesModeFromArguments_data();
    void choosesModeFromArguments();
};

void TestLaunchMode::choosesModeFromArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<LaunchMode::Mode>("mode");
    QTest::addColumn<int>("pageId");
    QTest::addColumn<QList<int>>("blockIds");
    QTest::addColumn<QString>("url");

    // Empty block-id list shared by every row that expects none, so the comparison of blockIds is
    // against an empty list, not a missing value.
    const QList<int> none;
    QTest::addRow("no argument") << QStringList() << LaunchMode::ParameterMismatch << 0 << none << QString();
    QTest::addRow("page 5") << QStringList { QStringLiteral("5") } << LaunchMode::Markup << 5 << none << QString();
    // The page id is read from leading digits and accepts a leading blank and sign: " +5" gives 5
    // and "7abc" gives 7, and the mode is Markup either way.
    QTest::addRow("blank and sign") << QStringList { QStringLiteral(" +5") } << LaunchMode::Markup << 5 << none
                                    << QString();
    QTest::addRow("digits then letters") << QStringList { QStringLiteral("7abc") } << LaunchMode::Markup << 7 << none
                                         << QString();
    // Text with no digits still picks Markup, with page 0.
    QTest::addRow("no digits") << QStringList { QStringLiteral("x") } << LaunchMode::Markup << 0 << none << QString();
    // A number beyond int range also falls back to 0 instead of wrapping.
    QTest::addRow("beyond int") << QStringList { QStringLiteral("99999999999") } << LaunchMode::Markup << 0 << none
                                << QString();
    QTest::addRow("page screenshot") << QStringList { QStringLiteral("urlScr"), QStringLiteral("http://a.example/x") }
                                     << LaunchMode::PageScreenshot << 0 << none << QStringLiteral("http://a.example/x");
    // Only the exact word "urlScr" selects the page screenshot; "URLSCR" is taken as a page id (0)
    // followed by block ids, and "x" becomes block id 0.
    QTest::addRow("mode word in capitals") << QStringList { QStringLiteral("URLSCR"), QStringLiteral("x") }
                                           << LaunchMode::BlockScreenshots << 0 << QList<int> { 0 } << QString();
    // The block ids are split on '_' and empty parts are dropped: "3__4_" gives 3 and 4.
    QTest::addRow("empty parts dropped") << QStringList { QStringLiteral("12"), QStringLiteral("3__4_") }
                                         << LaunchMode::BlockScreenshots << 12 << QList<int> { 3, 4 } << QString();
    QTest::addRow("as kv_scanner writes it")
        << QStringList { QStringLiteral("12"), QStringLiteral("21_22_") } << LaunchMode::BlockScreenshots << 12
        << QList<int> { 21, 22 } << QString();
    QTest::addRow("block id no number") << QStringList { QStringLiteral("12"), QStringLiteral("a") }
                                        << LaunchMode::BlockScreenshots << 12 << QList<int> { 0 } << QString();
    // Repeated ids are kept in their order, not de-duplicated.
    QTest::addRow("duplicates stay") << QStringList { QStringLiteral("1"), QStringLiteral("4_2_4") }
                                     << LaunchMode::BlockScreenshots << 1 << QList<int> { 4, 2, 4 } << QString();
    // More than two arguments is a mismatch, with every other field at its default.
    QTest::addRow("three arguments") << QStringList { QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }
                                     << LaunchMode::ParameterMismatch << 0 << none << QString();
}

void TestLaunchMode::choosesModeFromArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(LaunchMode::Mode, mode);
    QFETCH(int, pageId);
    QFETCH(QList<int>, blockIds);
    QFETCH(QString, url);

    // Every field is compared on every row, so each row must state even the defaults it expects.
    const LaunchMode launch = LaunchMode::choose(arguments);
    QCOMPARE(launch.mode, mode);
    QCOMPARE(launch.pageId, pageId);
    QCOMPARE(launch.blockIds, blockIds);
    QCOMPARE(launch.url, url);
}

QTEST_APPLESS_MAIN(TestLaunchMode)
#include "tst_launchmode.moc"
