#include <future>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include "platform/sync/storeworkers.h"
#include "platform/sync/syncstore.h"
#include "tests/platform/synchash.h"
#include "tests/support/sqlconnection.h"

using kv::platform::PassRequest;
using kv::platform::StoreWorkers;
using kv::platform::SyncStore;
using kv::test::hex;

namespace {

// A request of device 1 of user 7 with these links.
PassRequest request(std::initializer_list<int> links)
{
    PassRequest request;
    request.uid = 7;
    request.pid = 1;
    for (const int i : links) {
        kv::platform::LinkItem link;
        link.hash = hex(i);
        link.url = link.title = link.page = link.href = QStringLiteral("aA==");
        request.links.append(link);
    }
    return request;
}

// What a write's worker said: its own statements, then the transaction's end.
struct Outcome
{
    bool stored = false;
    QString storeError;
    bool committed = false;
    QString commitError;
};

// Keeps the writer in a first write from construction to release(), so
// that the writes posted meanwhile are queued together.
class HeldWriter
{
public:
    explicit HeldWriter(StoreWorkers *workers)
    {
        std::shared_future<void> gone = m_go.get_future().share();
        workers->post(
            [this, gone](SyncStore *) {
                m_writing.set_value();
                gone.wait();
            },
            [](SyncStore *, bool, const QString &) {});
        m_writing.get_future().wait();
    }
    // A test that ends early lets the writer go too.
    ~HeldWriter() { release(); }

    void release()
    {
        if (!m_released) {
            m_released = true;
            m_go.set_value();
        }
    }

private:
    std::promise<void> m_writing;
    std::promise<void> m_go;
    bool m_released = false;
};

} // namespace

// The writes queued together on an SQLite store share one transaction;
// small ones go ahead of large ones.
class TestStoreWorkers : public QObject
{
    Q_OBJECT

private slots:
    void failsOnlyTheWritesAFailureUndid_data();
    void failsOnlyTheWritesAFailureUndid();
    void smallWritesGoAheadOfLargeOnesByTurns();
};

void TestStoreWorkers::failsOnlyTheWritesAFailureUndid_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("earlierKept");
    // A failed statement is undone with its own write alone; a failure that
    // undoes the whole transaction takes the writes before it along, and
    // those must not be reported as committed.
    QTest::newRow("statement") << QStringLiteral("ABORT") << true;
    QTest::newRow("transaction") << QStringLiteral("ROLLBACK") << false;
}

void TestStoreWorkers::failsOnlyTheWritesAFailureUndid()
{
    QFETCH(QString, fault);
    QFETCH(bool, earlierKept);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("store.db3"));
    const std::unique_ptr<SyncStore> first = SyncStore::create(file);
    QString error;
    QVERIFY2(first->open(5000, &error), qPrintable(error));
    const kv::test::SqlConnection connection(file);
    // The fault: one link the store refuses, as a full disk or a broken
    // file would, in the middle of its request.
    QCOMPARE(connection.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON item WHEN NEW.key='%1'"
                                            " BEGIN SELECT RAISE(%2, 'refused'); END")
                                 .arg(hex(2), fault)),
        QString());

    StoreWorkers workers(first.get(), 2);
    QVERIFY2(workers.start(&error), qPrintable(error));
    // The writer waits in a first write while the others are queued: they
    // are taken together.
    HeldWriter held(&workers);

    // The bad request's first link is stored before its second fails.
    const QList<PassRequest> requests { request({ 1 }), request({ 4, 2 }), request({ 3 }) };
    std::vector<std::promise<Outcome>> outcomes(requests.size());
    std::vector<Outcome> told(requests.size());
    for (int i = 0; i < requests.size(); ++i) {
        workers.post(
            [&, i](SyncStore *store) {
                QByteArrayList ids;
                bool full = false;
                told[i].stored = store->store(requests.at(i), 1, {}, &ids, &full, &told[i].storeError);
            },
            [&, i](SyncStore *, bool committed, const QString &why) {
                told[i].committed = committed;
                told[i].commitError = why;
                outcomes[i].set_value(told[i]);
            });
    }
    held.release();
    QList<Outcome> results;
    for (std::promise<Outcome> &outcome : outcomes)
        results.append(outcome.get_future().get());
    workers.stop();

    QVERIFY(results.at(0).stored);
    QCOMPARE(results.at(0).committed, earlierKept);
    if (!earlierKept)
        QVERIFY2(results.at(0).commitError.contains(QLatin1String("refused")), qPrintable(results.at(0).commitError));
    QVERIFY(!results.at(1).stored);
    QVERIFY2(results.at(1).storeError.contains(QLatin1String("refused")), qPrintable(results.at(1).storeError));
    QVERIFY(results.at(2).stored);
    QVERIFY(results.at(2).committed);

    // What was reported committed is in the file, and nothing else: not the
    // bad request's first link, not a change number it took.
    QStringList kept;
    for (const QVariantMap &row : connection.rows(QStringLiteral("SELECT key FROM item WHERE uid=7 ORDER BY change")))
        kept.append(row.value(QStringLiteral("key")).toString());
    const QStringList expected = earlierKept ? QStringList { hex(1), hex(3) } : QStringList { hex(3) };
    QCOMPARE(kept, expected);
    QCOMPARE(connection.value(QStringLiteral("SELECT lastChange FROM syncUser WHERE uid=7")).toInt(), kept.size());
    QCOMPARE(connection.value(QStringLiteral("SELECT max(change) FROM item WHERE uid=7")).toInt(), kept.size());
}

void TestStoreWorkers::smallWritesGoAheadOfLargeOnesByTurns()
{
    QTemporaryDir dir;
    const std::unique_ptr<SyncStore> first = SyncStore::create(dir.filePath(QStringLiteral("store.db3")));
    QString error;
    QVERIFY2(first->open(5000, &error), qPrintable(error));
    StoreWorkers workers(first.get(), 2);
    QVERIFY2(workers.start(&error), qPrintable(error));
    HeldWriter held(&workers);

    // Queued while the writer waits: more large writes than a batch holds,
    // then small ones. Each notes when it ran and when its batch committed.
    const int large = StoreWorkers::writesTogether + 1;
    const int small = 3;
    std::vector<int> ran;
    std::vector<int> committedAt(large + small, -1);
    std::vector<std::promise<void>> done(large + small);
    for (int i = 0; i < large + small; ++i) {
        workers.post(
            [&ran, i](SyncStore *) {
                ran.push_back(i);
            },
            [&, i](SyncStore *, bool committed, const QString &) {
                committedAt[i] = committed ? int(ran.size()) : -1;
                done[i].set_value();
            },
            i < large ? StoreWorkers::Size::Large : StoreWorkers::Size::Small);
    }
    held.release();
    for (std::promise<void> &one : done)
        one.get_future().wait();
    workers.stop();

    // The small ones first, committed before any large one ran; then the
    // large ones in their order, in as many batches as they need.
    std::vector<int> expected;
    for (int i = large; i < large + small; ++i)
        expected.push_back(i);
    for (int i = 0; i < large; ++i)
        expected.push_back(i);
    QCOMPARE(ran, expected);
    for (int i = large; i < large + small; ++i)
        QCOMPARE(committedAt[i], small);
    for (int i = 0; i < StoreWorkers::writesTogether; ++i)
        QCOMPARE(committedAt[i], small + StoreWorkers::writesTogether);
    QCOMPARE(committedAt[large - 1], small + large);
}

QTEST_GUILESS_MAIN(TestStoreWorkers)
#include "tst_storeworkers.moc"
