#include <atomic>

#include <QDateTime>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "common/settings.h"
#include "common/stringhash.h"
#include "common/synclinksfile.h"
#include "common/worddictionary.h"
#include "scanner/analysismodule.h"
#include "scanner/write.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::SyncLinksFile;
using kv::scanner::AnalysisModule;
using kv::scanner::LinkList;
using kv::scanner::LinkRecord;

namespace {

const quint32 kDay = 86400;

quint32 now()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

// A connection of another program to the same database file.
class OtherProgram : public kv::test::SqlConnection
{
public:
    using SqlConnection::SqlConnection;

    int count(const QString &where = QStringLiteral("1"))
    {
        const auto result = rows(QStringLiteral("select count(*) as n from link where ") + where);
        return result.isEmpty() ? -1 : result.first().value(QStringLiteral("n")).toInt();
    }

    // A stored link as the scanner would have written it.
    void addLink(int pageId, const QString &url, const QString &title, quint32 date, quint32 hash = 0)
    {
        const QString error =
            exec(QStringLiteral(
                     "insert into link(pageId, url, title, hash, date, showed, parentId) values(?, ?, ?, ?, ?, 0, 0)"),
                { pageId, url, title, hash ? hash : quint32(kv::stringHash(title.toLower().toLocal8Bit())), date });
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
};

LinkRecord makeLink(int pageId, const QString &url, const QString &title, quint32 date)
{
    LinkRecord link;
    link.pageId = pageId;
    link.url = QUrl(url);
    link.href = QUrl(url).path();
    link.title = title;
    link.hash = quint32(kv::stringHash(title.toLower().toLocal8Bit()));
    link.date = date;
    link.syncHash = QString::number(qHash(url), 16);
    return link;
}

QVariantMap syncRecord(int n, int pageId = 7)
{
    const QString title = QStringLiteral("Received story %1 about rivers").arg(n);
    return { { SyncLinksFile::syncHashKey, QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('a')) },
        { SyncLinksFile::hashKey, QString::number(kv::stringHash(title.toLower().toLocal8Bit())) },
        { SyncLinksFile::dateKey, QString::number(now() - 60 + n) },
        { SyncLinksFile::urlKey, QStringLiteral("http://example.org/story/%1").arg(n) },
        { SyncLinksFile::titleKey, title },
        { SyncLinksFile::pageIdKey, QString::number(pageId) },
        { SyncLinksFile::hrefKey, QStringLiteral("/story/%1").arg(n) },
        { SyncLinksFile::channelIdKey, QStringLiteral("3") } };
}

QStringList titles(OtherProgram &db, const QString &where)
{
    QStringList result;
    const auto rows = db.rows(QStringLiteral("select title from link where ") + where + QStringLiteral(" order by id"));
    for (const QVariantMap &row : rows)
        result.append(row.value(QStringLiteral("title")).toString());
    return result;
}

} // namespace

class TestAnalysisModule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void storesEachLinkOnce();
    void groupsAlikeTitlesUnderOneParent();
    void parentsPointIntoTheBatchWhileAnotherProgramInserts();
    void importsFileOfTheSharedWriter();
    void leavesIncompleteFileForTheNextRound();
    void keepsFileUntilItsLinksAreStored();
    void spoolsPageLinksUntilStored();
    void setsAsideASpoolItCannotRead();
    void keepsLinksWhoseInsertFailedBeforeALockAtCommit();
    void importsOnItsTimerInItsOwnThread();

private:
    std::unique_ptr<AnalysisModule> store();
    // The folder of synchronised links of the test's user database.
    QString syncFolder() const { return SyncLinksFile::folder(SyncLinksFile::folderName(m_file)); }
    QString writeSyncFile(const QList<QVariantMap> &records, QString *error = nullptr) const
    {
        return SyncLinksFile::write(syncFolder(), records, error);
    }

    kv::test::TempInstall m_install;
    QTemporaryDir m_temp;
    QString m_file;
    int m_user = 0;
    kv::scanner::LinkStoreTimings m_timings;
};

void TestAnalysisModule::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    kv::setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));

    kv::scanner::DataBaseTimings timings;
    timings.busyTimeout = 50;
    timings.retryInterval = 10;
    timings.retryLimit = 1;
    kv::scanner::setDataBaseTimings(timings);
    m_timings.failedRounds = 3;
}

void TestAnalysisModule::init()
{
    // Every test has a user database, a dictionary and a folder of files of its own.
    m_file = m_install.addUser(++m_user);
    kv::WordDictionary::resetLoadedEntries();
    QDir(syncFolder()).removeRecursively();
}

std::unique_ptr<AnalysisModule> TestAnalysisModule::store()
{
    return std::make_unique<AnalysisModule>(m_timings);
}

void TestAnalysisModule::storesEachLinkOnce()
{
    OtherProgram db(m_file);
    db.addLink(1, QStringLiteral("http://a.test/old"), QStringLiteral("Old story on this page"), now() - 30 * kDay);
    db.addLink(2, QStringLiteral("http://a.test/five"), QStringLiteral("Five days ago elsewhere"), now() - 5 * kDay);
    db.addLink(2, QStringLiteral("http://a.test/eight"), QStringLiteral("Eight days ago elsewhere"), now() - 8 * kDay);
    db.addLink(3, QStringLiteral("http://b.test/x"), QStringLiteral("Same title on another page"), now() - kDay);
    db.addLink(2, QStringLiteral("HTTP://A.TEST/written"), QStringLiteral("Written otherwise"), now() - 2 * kDay);

    const quint32 t = now();
    LinkList batch {
        // Same address, title and page as a stored link, whatever its age.
        makeLink(1, QStringLiteral("http://a.test/old"), QStringLiteral("Old story on this page"), t),
        // Address stored five days ago on another page; eight days ago does not count.
        makeLink(1, QStringLiteral("http://a.test/five"), QStringLiteral("Fresh words one"), t),
        makeLink(1, QStringLiteral("http://a.test/eight"), QStringLiteral("Fresh words two"), t),
        // The same address as one stored this week, written otherwise.
        makeLink(1, QStringLiteral("http://a.test/written"), QStringLiteral("Fresh words three"), t),
        // Title stored yesterday on another page.
        makeLink(1, QStringLiteral("http://a.test/same-title"), QStringLiteral("Same title on another page"), t),
        // Twice the same title: the earlier date stays, wherever it stands in the list.
        makeLink(1, QStringLiteral("http://a.test/late"), QStringLiteral("Twice told tale"), t + 20),
        makeLink(1, QStringLiteral("http://a.test/early"), QStringLiteral("Twice told tale"), t + 10),
        // Twice the same address.
        makeLink(1, QStringLiteral("http://a.test/dup"), QStringLiteral("Dup address first"), t + 1),
        makeLink(1, QStringLiteral("http://a.test/dup"), QStringLiteral("Dup address second"), t + 2),
    };

    auto links = store();
    links->insertLinks(batch);
    const QStringList expected {
        QStringLiteral("Fresh words two"), QStringLiteral("Dup address first"), QStringLiteral("Twice told tale")
    };
    QCOMPARE(titles(db, QStringLiteral("pageId = 1 and date >= %1").arg(t)), expected);
    QCOMPARE(titles(db, QStringLiteral("url = 'http://a.test/early'")), QStringList { "Twice told tale" });
    QCOMPARE(links->lastBatch().size(), 3);

    // The same page again adds nothing; an empty page adds nothing either.
    links->insertLinks(batch);
    links->insertLinks({});
    QCOMPARE(db.count(QStringLiteral("pageId = 1")), 4);
    QVERIFY(links->lastBatch().isEmpty());
}

void TestAnalysisModule::groupsAlikeTitlesUnderOneParent()
{
    OtherProgram db(m_file);
    QCOMPARE(db.exec(QStringLiteral("insert into words(word, frequency) values('iphon', 60), ('weather', 3), "
                                    "('appl', 2)")),
        QString());
    db.addLink(5, QStringLiteral("http://c.test/k1"), QStringLiteral("Apple iPhone released in stores"), now() - kDay);
    db.addLink(5, QStringLiteral("http://c.test/k2"), QStringLiteral("Elections in Ohio"), now() - kDay);
    db.addLink(5, QStringLiteral("http://c.test/k3"), QStringLiteral("Apple iPhone old news"), now() - 9 * kDay);
    const int known = db.rows(QStringLiteral("select id from link where url = 'http://c.test/k1'"))
                          .first()
                          .value(QStringLiteral("id"))
                          .toInt();

    const quint32 t = now();
    auto links = store();
    links->insertLinks(
        { makeLink(6, QStringLiteral("http://c.test/c"), QStringLiteral("iPhone released by Apple"), t + 3),
            makeLink(6, QStringLiteral("http://c.test/a"), QStringLiteral("Apple releases new iPhone"), t + 1),
            makeLink(6, QStringLiteral("http://c.test/d"), QStringLiteral("Weather in London"), t + 2),
            makeLink(6, QStringLiteral("http://c.test/b"), QStringLiteral("Apple iPhone released"), t + 2) });

    QMap<QString, QVariantMap> rows;
    const auto all = db.rows(QStringLiteral("select * from link"));
    for (const QVariantMap &row : all)
        rows.insert(row.value(QStringLiteral("url")).toString(), row);
    auto id = [&](const char *url) {
        return rows.value(QString::fromLatin1(url)).value(QStringLiteral("id")).toInt();
    };
    auto parent = [&](const char *url) {
        return rows.value(QString::fromLatin1(url)).value(QStringLiteral("parentId")).toInt();
    };

    // A, then B under A, then C under B (the last earlier alike title).
    QCOMPARE(parent("http://c.test/a"), 0);
    QCOMPARE(parent("http://c.test/b"), id("http://c.test/a"));
    QCOMPARE(parent("http://c.test/c"), id("http://c.test/b"));
    QCOMPARE(parent("http://c.test/d"), 0);
    // The stored link of yesterday joins the group through its last alike new
    // link (C, whose parent is B); unlike or older links stay.
    QCOMPARE(id("http://c.test/k1"), known);
    QCOMPARE(parent("http://c.test/k1"), id("http://c.test/b"));
    QCOMPARE(parent("http://c.test/k2"), 0);
    QCOMPARE(parent("http://c.test/k3"), 0);

    // Ranked by the dictionary loaded with the store: iphon 60, weather 3 (third = 21).
    QCOMPARE(rows.value(QStringLiteral("http://c.test/a")).value(QStringLiteral("rang")).toInt(), 1);
    QCOMPARE(rows.value(QStringLiteral("http://c.test/a")).value(QStringLiteral("weight")).toDouble(), 15.0);
    QCOMPARE(rows.value(QStringLiteral("http://c.test/d")).value(QStringLiteral("rang")).toInt(), 3);
    QCOMPARE(rows.value(QStringLiteral("http://c.test/d")).value(QStringLiteral("weight")).toDouble(), 1.0);

    // The batch as written carries the rows' ids.
    const LinkList batch = links->lastBatch();
    QCOMPARE(batch.size(), 4);
    QCOMPARE(batch.at(2).id, id("http://c.test/b"));
    QCOMPARE(batch.at(2).parentId, id("http://c.test/a"));
}

void TestAnalysisModule::parentsPointIntoTheBatchWhileAnotherProgramInserts()
{
    // The store waits for the other program's transaction rather than give up.
    const kv::scanner::DataBaseTimings timings = kv::scanner::dataBaseTimings();
    const auto restore = qScopeGuard([timings] {
        kv::scanner::setDataBaseTimings(timings);
    });
    kv::scanner::DataBaseTimings patient = timings;
    patient.busyTimeout = 5000;
    kv::scanner::setDataBaseTimings(patient);

    auto links = store();
    const quint32 t = now();
    for (int b = 0; b < 3; ++b) {
        // Another program has begun inserting links when the store reads the
        // table, and commits them while the store waits to write: the largest
        // id the store could have seen is no longer the one before its rows.
        std::atomic<bool> begun { false };
        const QString file = m_file;
        QThread *other = QThread::create([&begun, file] {
            OtherProgram db(file);
            db.exec(QStringLiteral("begin immediate"));
            for (int i = 0; i < 3; ++i)
                db.exec(QStringLiteral("insert into link(pageId, url, title, hash, date, parentId) "
                                       "values(99, 'http://other.test/', 'Topic alpha beta other', 0, 0, 0)"));
            begun = true;
            QThread::msleep(200);
            db.exec(QStringLiteral("commit"));
        });
        other->start();
        QTRY_VERIFY(begun.load());

        LinkList batch;
        for (int i = 0; i < 6; ++i) {
            // Within a batch every title is alike the others; across batches none is.
            batch.append(makeLink(1000 + b,
                QStringLiteral("http://batch.test/%1/%2").arg(b).arg(i),
                QStringLiteral("Topic%1 alpha%1 beta%1 word%2").arg(b).arg(i),
                t + quint32(i)));
        }
        links->insertLinks(batch);
        QVERIFY(other->wait(5000));
        delete other;
    }

    OtherProgram db(m_file);
    const auto rows = db.rows(QStringLiteral("select child.id as id, child.pageId as page, parent.pageId as parentPage "
                                             "from link child left join link parent on parent.id = child.parentId "
                                             "where child.pageId >= 1000"));
    QCOMPARE(rows.size(), 3 * 6);
    int grouped = 0;
    for (const QVariantMap &row : rows) {
        const QVariant parentPage = row.value(QStringLiteral("parentPage"));
        if (parentPage.isNull())
            continue; // a group's first link
        ++grouped;
        QCOMPARE(parentPage.toInt(), row.value(QStringLiteral("page")).toInt());
    }
    QCOMPARE(grouped, 3 * 5);
    QCOMPARE(db.count(QStringLiteral("pageId >= 1000 and parentId = 0")), 3);
    // The other program's rows came in between the batches' rows.
    QCOMPARE(db.count(QStringLiteral("pageId = 99")), 9);
    QCOMPARE(db.rows(QStringLiteral("select count(*) as n from link a, link b where a.pageId = 99 and b.pageId = 1000 "
                                    "and a.id > b.id"))
                 .first()
                 .value(QStringLiteral("n"))
                 .toInt(),
        6 * 6);
}

void TestAnalysisModule::importsFileOfTheSharedWriter()
{
    QVariantMap noUrl = syncRecord(10);
    noUrl.remove(SyncLinksFile::urlKey);
    QVariantMap noPage = syncRecord(11);
    noPage.remove(SyncLinksFile::pageIdKey);
    const QList<QVariantMap> records { syncRecord(1), syncRecord(2), noUrl, syncRecord(3), noPage };
    QString error;
    const QString first = writeSyncFile(records, &error);
    QVERIFY2(!first.isEmpty(), qPrintable(error));
    QCOMPARE(QFileInfo(first).absolutePath(), syncFolder());

    auto links = store();
    links->insertSyncLinks();
    QVERIFY(!QFile::exists(first));

    OtherProgram db(m_file);
    const auto rows = db.rows(QStringLiteral("select * from link order by date"));
    QCOMPARE(rows.size(), 3);
    // The records as written (their dates come from the clock when made).
    const QList<QVariantMap> stored { records.at(0), records.at(1), records.at(3) };
    for (int i = 0; i < 3; ++i) {
        const QVariantMap &expected = stored.at(i);
        const QVariantMap &row = rows.at(i);
        for (const QString &key : { SyncLinksFile::syncHashKey,
                 SyncLinksFile::hashKey,
                 SyncLinksFile::dateKey,
                 SyncLinksFile::urlKey,
                 SyncLinksFile::titleKey,
                 SyncLinksFile::pageIdKey,
                 SyncLinksFile::hrefKey,
                 SyncLinksFile::channelIdKey })
            QCOMPARE(row.value(key).toString(), expected.value(key).toString());
        QCOMPARE(row.value(QStringLiteral("device")).toInt(), 1);
        QCOMPARE(row.value(QStringLiteral("sendedNew")).toInt(), 1);
        QCOMPARE(row.value(QStringLiteral("showed")).toInt(), 0);
        QCOMPARE(row.value(QStringLiteral("description")).toString(), QString());
    }

    // The same links again (another file, or the same one presented twice)
    // store nothing new, and the file goes all the same.
    const QString second = writeSyncFile(records);
    const QString third = writeSyncFile({ syncRecord(2) });
    links->insertSyncLinks();
    QCOMPARE(db.count(), 3);
    QVERIFY(!QFile::exists(second));
    QVERIFY(!QFile::exists(third));
    QVERIFY(QDir(syncFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

void TestAnalysisModule::leavesIncompleteFileForTheNextRound()
{
    const QByteArray whole = SyncLinksFile::encode({ syncRecord(1), syncRecord(2) });
    auto put = [this](const QString &name, const QByteArray &data) {
        QFile file(syncFolder() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(data), data.size());
    };

    auto links = store();
    links->insertSyncLinks(); // makes the folder
    put(QStringLiteral("1700000000.dat"), whole.left(whole.size() - 7));
    links->insertSyncLinks();
    OtherProgram db(m_file);
    QCOMPARE(db.count(), 0);
    QVERIFY(QFile::exists(syncFolder() + QStringLiteral("/1700000000.dat")));

    // Finished by now: read whole, stored, removed.
    put(QStringLiteral("1700000000.dat"), whole);
    links->insertSyncLinks();
    QCOMPARE(db.count(), 2);
    QVERIFY(!QFile::exists(syncFolder() + QStringLiteral("/1700000000.dat")));

    // One that never becomes whole is set aside after the bounded rounds.
    put(QStringLiteral("1700000001.dat"), whole.left(10));
    for (int round = 0; round < m_timings.failedRounds; ++round) {
        QVERIFY(QFile::exists(syncFolder() + QStringLiteral("/1700000001.dat")));
        links->insertSyncLinks();
    }
    QVERIFY(!QFile::exists(syncFolder() + QStringLiteral("/1700000001.dat")));
    QFile aside(syncFolder() + QStringLiteral("/1700000001.failed"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), whole.left(10));
}

void TestAnalysisModule::keepsFileUntilItsLinksAreStored()
{
    auto links = store();
    OtherProgram lockHolder(m_file);
    OtherProgram db(m_file);

    const QString file = writeSyncFile({ syncRecord(1), syncRecord(2) });
    QVERIFY(!file.isEmpty());
    QCOMPARE(lockHolder.exec(QStringLiteral("begin exclusive")), QString());
    links->insertSyncLinks();
    // A page's links meet the locked database too.
    links->insertLinks({ makeLink(4, QStringLiteral("http://d.test/page"), QStringLiteral("Page link kept"), now()) });
    QCOMPARE(lockHolder.exec(QStringLiteral("commit")), QString());

    QVERIFY(QFile::exists(file));
    QCOMPARE(db.count(), 0);

    // The next round stores both the file's links and the page's.
    links->insertSyncLinks();
    QVERIFY(!QFile::exists(file));
    QCOMPARE(db.count(), 3);
    QCOMPARE(db.count(QStringLiteral("device = 0 and title = 'Page link kept'")), 1);

    // A database that stays locked: the file is set aside, not deleted.
    const QString stuck = writeSyncFile({ syncRecord(5) });
    QCOMPARE(lockHolder.exec(QStringLiteral("begin exclusive")), QString());
    for (int round = 0; round < m_timings.failedRounds; ++round)
        links->insertSyncLinks();
    QCOMPARE(lockHolder.exec(QStringLiteral("commit")), QString());
    QVERIFY(!QFile::exists(stuck));
    QList<QVariantMap> kept;
    QCOMPARE(SyncLinksFile::read(QFileInfo(stuck).path() + QLatin1Char('/') + QFileInfo(stuck).completeBaseName()
                     + QStringLiteral(".failed"),
                 &kept),
        SyncLinksFile::ReadStatus::Complete);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().value(SyncLinksFile::titleKey), syncRecord(5).value(SyncLinksFile::titleKey));
}

// Page links whose write failed outlive the store that held them: the next
// store made on the same database reads them back, stores them once with its
// first batch (even an empty one) and removes the spool; links that keep
// failing are given up with a log line.
void TestAnalysisModule::spoolsPageLinksUntilStored()
{
    OtherProgram lockHolder(m_file);
    OtherProgram db(m_file);
    const QString spool = QFileInfo(m_file).absolutePath() + QStringLiteral("/unstored-links.dat");

    LinkRecord kept =
        makeLink(4, QStringLiteral("http://d.test/kept?a=1"), QStringLiteral("Kept across a stop"), now());
    kept.description = QStringLiteral("A longer text about the story");
    kept.channelId = 3;
    kept.showed = 1;
    {
        auto links = store();
        QCOMPARE(lockHolder.exec(QStringLiteral("begin exclusive")), QString());
        links->insertLinks({ kept });
        QCOMPARE(lockHolder.exec(QStringLiteral("commit")), QString());
        QVERIFY(QFile::exists(spool));
        QCOMPARE(int(QFile::permissions(spool) & 0x0777), 0x0600);
    } // the store goes, as at a stop or a kill

    auto links = store();
    links->insertLinks({});
    QVERIFY(!QFile::exists(spool));
    const auto rows = db.rows(QStringLiteral("select pageId, url, href, title, description, hash, date, channelId, "
                                             "syncHash, showed, device from link"));
    QCOMPARE(rows.size(), 1);
    const QVariantMap row = rows.first();
    QCOMPARE(row.value(QStringLiteral("url")).toString(), kept.url.toString());
    QCOMPARE(row.value(QStringLiteral("href")).toString(), kept.href);
    QCOMPARE(row.value(QStringLiteral("title")).toString(), kept.title);
    QCOMPARE(row.value(QStringLiteral("description")).toString(), kept.description);
    QCOMPARE(row.value(QStringLiteral("hash")).toUInt(), kept.hash);
    QCOMPARE(row.value(QStringLiteral("date")).toUInt(), kept.date);
    QCOMPARE(row.value(QStringLiteral("channelId")).toInt(), 3);
    QCOMPARE(row.value(QStringLiteral("syncHash")).toString(), kept.syncHash);
    QCOMPARE(row.value(QStringLiteral("showed")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("device")).toInt(), 0);
    links->insertLinks({});
    QCOMPARE(db.count(), 1);

    // Given up after the last failed round: logged, and the spool goes.
    const LinkRecord lost = makeLink(4, QStringLiteral("http://d.test/lost"), QStringLiteral("Never stored"), now());
    QCOMPARE(lockHolder.exec(QStringLiteral("begin exclusive")), QString());
    links->insertLinks({ lost });
    QVERIFY(QFile::exists(spool));
    for (int round = 1; round < m_timings.failedRounds; ++round)
        links->insertLinks({});
    QCOMPARE(lockHolder.exec(QStringLiteral("commit")), QString());
    QVERIFY(!QFile::exists(spool));
    kv::LogWriter::instance()->flushAll();
    QFile log(m_install.filePath(QStringLiteral("Logs/scanner.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("1 new links of scanned pages given up after 3 failed writes"));
}

// A spool that cannot be read whole is logged and set aside; the store
// works on.
void TestAnalysisModule::setsAsideASpoolItCannotRead()
{
    const QString spool = QFileInfo(m_file).absolutePath() + QStringLiteral("/unstored-links.dat");
    const QByteArray whole = kv::SyncLinksFile::encode(
        { { { QStringLiteral("url"), QStringLiteral("http://d.test/a") }, { QStringLiteral("pageId"), 4 } } });
    for (const QByteArray &content : { whole.left(whole.size() - 3),
             kv::SyncLinksFile::encode({ { { QStringLiteral("title"), QStringLiteral("no address") } } }) }) {
        QFile file(spool);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();

        auto links = store();
        QVERIFY(!QFile::exists(spool));
        links->insertLinks({ makeLink(4, QStringLiteral("http://d.test/b"), QStringLiteral("Stored"), now()) });
        kv::LogWriter::instance()->flushAll();
        QFile log(m_install.filePath(QStringLiteral("Logs/scanner.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("unstored links file cannot be read: " + spool.toUtf8()));
    }
    QVERIFY(QFile::exists(spool + QStringLiteral(".failed")));
    QVERIFY(QFile::exists(spool + QStringLiteral(".failed_1")));
    OtherProgram db(m_file);
    QCOMPARE(db.count(), 1);
}

// A page link carried over from a locked round whose insert then fails while
// the round's COMMIT meets a reader's lock: the round must not count as stored,
// or the link is forgotten and the file of received links deleted.
void TestAnalysisModule::keepsLinksWhoseInsertFailedBeforeALockAtCommit()
{
    const kv::scanner::DataBaseTimings timings = kv::scanner::dataBaseTimings();
    const auto restore = qScopeGuard([timings] {
        kv::scanner::setDataBaseTimings(timings);
    });
    auto links = store();
    OtherProgram db(m_file);
    QCOMPARE(db.exec(QStringLiteral("begin exclusive")), QString());
    links->insertLinks(
        { makeLink(4, QStringLiteral("http://d.test/page"), QStringLiteral("Carried page link"), now()) });
    QCOMPARE(db.exec(QStringLiteral("commit")), QString());
    QCOMPARE(db.count(), 0);

    const QString file = writeSyncFile({ syncRecord(1) });
    QVERIFY(!file.isEmpty());
    QCOMPARE(db.exec(QStringLiteral("create trigger refuse before insert on link when new.title = 'Carried page link' "
                                    "begin select raise(abort, 'refused'); end")),
        QString());
    kv::scanner::DataBaseTimings patient = timings;
    patient.retryLimit = 50;
    kv::scanner::setDataBaseTimings(patient);
    // A reader of the rollback-journal database blocks COMMIT for a while.
    kv::test::LockHolder reader(m_file, kv::test::LockHolder::Lock::Read, 300);
    QVERIFY(reader.isHolding());
    links->insertSyncLinks();
    QVERIFY(reader.wait());
    QCOMPARE(db.count(QStringLiteral("device > 0")), 1);
    QVERIFY(QFile::exists(file));

    // Once the insert works again, the next round stores the carried link.
    QCOMPARE(db.exec(QStringLiteral("drop trigger refuse")), QString());
    links->insertSyncLinks();
    QCOMPARE(db.count(QStringLiteral("title = 'Carried page link'")), 1);
    QCOMPARE(db.count(), 2);
    QVERIFY(!QFile::exists(file));
}

void TestAnalysisModule::importsOnItsTimerInItsOwnThread()
{
    kv::scanner::LinkStoreTimings quick = m_timings;
    quick.importInterval = 20;
    auto *links = new AnalysisModule(quick);
    auto *thread = new QThread;
    links->moveToThread(thread);
    connect(thread, &QThread::finished, links, &QObject::deleteLater);
    thread->start();

    QVERIFY(!writeSyncFile({ syncRecord(1), syncRecord(2) }).isEmpty());
    OtherProgram db(m_file);
    QTRY_COMPARE(db.count(QStringLiteral("device = 1")), 2);

    // Pages are stored from the main thread meanwhile.
    for (int i = 0; i < 5; ++i) {
        links->insertLinks({ makeLink(
            8, QStringLiteral("http://e.test/%1").arg(i), QStringLiteral("Page story %1 here").arg(i), now()) });
        QVERIFY(!writeSyncFile({ syncRecord(10 + i) }).isEmpty());
    }
    QTRY_COMPARE(db.count(QStringLiteral("device = 1")), 7);
    QCOMPARE(db.count(QStringLiteral("device = 0")), 5);

    thread->quit();
    QVERIFY(thread->wait(5000));
    delete thread;
}

QTEST_GUILESS_MAIN(TestAnalysisModule)
#include "tst_analysismodule.moc"
