/*
 * Tests kv::server::Views against a user database in a temporary program folder, reading back its
 * rows through a second connection. Each test adds a fresh user with a write-ahead journal, so its
 * view table starts empty. The tests cover daily counts of views, how start and stop pair into one
 * recorded row, including a stop with no start, and that threads recording views under one key
 * lose none.
 */
#include <memory>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QTest>
#include <QThread>

#include "common/log.h"
#include "common/settings.h"
#include "server/web/views.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::server::Views;
using kv::test::TempInstall;

namespace {

// Another program's connection to the user database.
using OtherProgram = kv::test::SqlConnection;

// Seconds since the epoch, the unit of the view table's start column, used to bracket the times
// the recorded rows must fall between.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

class TestViews : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void dailyCountsGroupViewsIntoDayLongWindows();
    void stopRecordsTheViewSinceItsStart();
    void threadsLoseNoView();

private:
    TempInstall m_install;
    // Grows by one in each init, so every test writes to its own user's database file, m_file.
    qint64 m_user = 0;
    QString m_file;
};

void TestViews::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    kv::setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
}

void TestViews::init()
{
    m_file = m_install.addUser(++m_user, TempInstall::Journal::Wal);
    QVERIFY(!m_file.isEmpty());
}

void TestViews::dailyCountsGroupViewsIntoDayLongWindows()
{
    const QString url = QStringLiteral("http://a.example/story");
    OtherProgram other(m_file);
    // The url gets views at 10:00 and 09:00 on one day and at 08:00 on the day before, 26 h
    // earlier. The view of the other address must not count.
    const QDateTime tenToday(QDate(2024, 3, 12), QTime(10, 0), Qt::UTC);
    for (const QDateTime &at : { tenToday, tenToday.addSecs(-3600), tenToday.addDays(-1).addSecs(-2 * 3600) }) {
        QCOMPARE(other.exec(QStringLiteral("insert into view(url, start, duration) values(?, ?, 5)"),
                     { url, at.toSecsSinceEpoch() }),
            QString());
    }
    QCOMPARE(other.exec(QStringLiteral("insert into view(url, start, duration) values('http://other.example/', ?, 5)"),
                 { tenToday.toSecsSinceEpoch() }),
        QString());

    Views views;
    // The later window holds the two views of the 12th and comes first, and the view of the 11th
    // gives the 1. An address with no views yields an empty vector, not zeros.
    QCOMPARE(views.dailyCounts(url), (QVector<int> { 2, 1 }));
    QCOMPARE(views.dailyCounts(QStringLiteral("http://a.example/none")), QVector<int>());
}

void TestViews::stopRecordsTheViewSinceItsStart()
{
    Views views;
    const qint64 before = now();
    views.start(QStringLiteral("tab 1"), QStringLiteral("http://a.example/"));
    views.stop(QStringLiteral("tab 1"), QStringLiteral("http://a.example/"));
    // Stopped again, or never started: the view counts from 0.
    views.stop(QStringLiteral("tab 1"), QStringLiteral("http://a.example/"));
    views.stop(QStringLiteral("tab 2"), QStringLiteral("http://b.example/"));
    const qint64 after = now();

    OtherProgram other(m_file);
    const auto rows = other.rows(QStringLiteral("select url, start, duration from view order by rowid"));
    QCOMPARE(rows.size(), 3);
    const qint64 start = rows.at(0).value(QStringLiteral("start")).toLongLong();
    QVERIFY(start >= before && start <= after);
    // Start and stop both fall in the bracket, so the duration is at most after minus before
    // seconds.
    QVERIFY(rows.at(0).value(QStringLiteral("duration")).toLongLong() <= after - before);
    // Rows 1 and 2 had no open start, so start is 0 and duration is the stop time itself: a stop
    // at epoch second 1710237600 records duration 1710237600.
    for (int i : { 1, 2 }) {
        QCOMPARE(rows.at(i).value(QStringLiteral("start")).toLongLong(), 0);
        const qint64 duration = rows.at(i).value(QStringLiteral("duration")).toLongLong();
        QVERIFY2(duration >= before && duration <= after, qPrintable(QString::number(duration)));
    }
    QCOMPARE(rows.at(2).value(QStringLiteral("url")).toString(), QStringLiteral("http://b.example/"));
}

void TestViews::threadsLoseNoView()
{
    // Four threads, each with its own Views, record 200 views each under the same key with
    // distinct URLs. Each start must outlive the other threads' starts and stops until its own
    // stop, so 4 × 200 = 800 rows with nonzero start are expected.
    constexpr int threadCount = 4;
    constexpr int viewsEach = 200;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([t] {
            Views views;
            for (int i = 0; i < viewsEach; ++i) {
                const QString url = QStringLiteral("http://a.example/%1/%2").arg(t).arg(i);
                views.start(QStringLiteral("one key"), url);
                views.stop(QStringLiteral("one key"), url);
            }
        }));
        threads.back()->start();
    }
    for (const auto &thread : threads)
        QVERIFY(thread->wait(60000));

    OtherProgram other(m_file);
    QCOMPARE(other.value(QStringLiteral("select count(*) from view")).toInt(), threadCount * viewsEach);
    // A start lost to another thread's change of the open views reads as 0.
    QCOMPARE(other.value(QStringLiteral("select count(*) from view where start = 0")).toInt(), 0);
}

QTEST_GUILESS_MAIN(TestViews)
#include "tst_views.moc"
