/*
 * Tests PageStageLog: line() turns a stage and page number into a bracketed, day-first timestamp,
 * a tab, the stage text and CRLF; write() appends such a line after what the file already holds;
 * and a file larger than emptiedAbove is emptied before the new line goes in. initTestCase makes
 * the temporary install the current folder and fixes the log path, and init deletes the file so
 * each row starts without it.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "scanner/pagestagelog.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::scanner::PageStageLog;

// The stage log's lines and how the file is kept.
class TestPageStageLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void linesNameTheStageAndThePage_data();
    void linesNameTheStageAndThePage();
    void emptiedOnlyBeyondTheLimit_data();
    void emptiedOnlyBeyondTheLimit();

private:
    kv::test::TempInstall m_install;
    QString m_file;
};

void TestPageStageLog::initTestCase()
{
    QVERIFY(m_install.isValid());
    // write() takes no path, so the test relies on it writing log.log in the current folder.
    QVERIFY(QDir::setCurrent(m_install.path()));
    m_file = m_install.filePath(QStringLiteral("log.log"));
}

void TestPageStageLog::init()
{
    QFile::remove(m_file);
}

void TestPageStageLog::linesNameTheStageAndThePage_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("text");

    QTest::addRow("queued") << int(PageStageLog::Queued) << QStringLiteral("analyzer: insert for scan page 7");
    QTest::addRow("load") << int(PageStageLog::LoadStarted) << QStringLiteral("updatescanner: start page load 7");
    QTest::addRow("render") << int(PageStageLog::SentToRender) << QStringLiteral("webloader: send page to render 7");
    QTest::addRow("parser") << int(PageStageLog::ParseStarted) << QStringLiteral("updatescanner: start page parser 7");
    QTest::addRow("changes") << int(PageStageLog::ChangesHandled)
                             << QStringLiteral("analyzer: handle changes from page 7");
}

void TestPageStageLog::linesNameTheStageAndThePage()
{
    QFETCH(int, stage);
    QFETCH(QString, text);

    // A fixed local time makes the expected text exact; ISODateWithMs keeps the 123 ms, which
    // line() prints after a colon rather than a dot.
    const qint64 time =
        QDateTime::fromString(QStringLiteral("2013-03-05T10:11:12.123"), Qt::ISODateWithMs).toMSecsSinceEpoch();
    QCOMPARE(QString::fromUtf8(PageStageLog::line(PageStageLog::Stage(stage), 7, time)),
        QStringLiteral("[05.03.2013 10:11:12:123]\t: ") + text + QStringLiteral("\r\n"));

    // Appended after what the file holds.
    QFile file(m_file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("earlier\r\n");
    file.close();
    PageStageLog::write(PageStageLog::Stage(stage), 7);
    const QString written = kv::test::readFile(m_file);
    // write() stamps the current time, so only the timestamp's shape is matched, and the stage
    // text is escaped to match literally.
    const QRegularExpression line(
        QStringLiteral("^earlier\r\n\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3}\\]\t: ")
        + QRegularExpression::escape(text) + QStringLiteral("\r\n$"));
    QVERIFY2(line.match(written).hasMatch(), qPrintable(written));
}

void TestPageStageLog::emptiedOnlyBeyondTheLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("emptied");

    // A file exactly at the limit is kept and one byte more is emptied, so the check is strictly
    // greater-than.
    QTest::addRow("at the limit") << PageStageLog::emptiedAbove << false;
    QTest::addRow("beyond it") << PageStageLog::emptiedAbove + 1 << true;
}

void TestPageStageLog::emptiedOnlyBeyondTheLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, emptied);

    QFile file(m_file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));
    file.close();
    PageStageLog::write(PageStageLog::Queued, 12);
    // Time 0 gives a line of the same length as the current time, because every timestamp field is
    // fixed-width.
    const qint64 line = PageStageLog::line(PageStageLog::Queued, 12, 0).size();
    // For a size of emptiedAbove + 1, the file ends up holding just the new line.
    QCOMPARE(QFileInfo(m_file).size(), emptied ? line : size + line);
}

QTEST_GUILESS_MAIN(TestPageStageLog)
#include "tst_pagestagelog.moc"
