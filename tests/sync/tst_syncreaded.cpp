#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::test::SyncLogTail;
using kv::test::SyncPasses;
using Reply = kv::test::FakeFramedServer::Reply;

Q_DECLARE_METATYPE(Reply)

namespace {

// A key as the scanner makes one.
QString linkKey(int n)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Md5).toHex());
}

void addLink(const SyncPasses &passes, const QVariant &key, int showed = 1)
{
    passes.db.exec(QStringLiteral("INSERT INTO link(syncHash, showed) VALUES (?, ?)"), { key, showed });
}

// The read marks of a request.
QStringList readMarks(const QString &request)
{
    QStringList keys;
    const QJsonObject links =
        QJsonDocument::fromJson(request.toUtf8()).object().value(QStringLiteral("lnk")).toObject();
    for (const QJsonValue &key : links.value(QStringLiteral("rdd")).toArray())
        keys.append(key.toString());
    return keys;
}

} // namespace

// Read marks between devices: the links read here go out by key, and are
// marked reported only by the reply to the request that carried them; the
// keys of a reply mark links read here.
class TestSyncReaded : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sendsAtMost150MarksAPass();
    void aPassWithoutReplyMarksNothing_data();
    void aPassWithoutReplyMarksNothing();
    void linksWithoutAKeyToSendAreMarkedUnsent();
    void aLinkMarkedUnreadMeanwhileIsReportedAgain();
    void marksTheLinksTheServerNames();

private:
    kv::test::TempInstall m_install;
};

void TestSyncReaded::initTestCase()
{
    QVERIFY(SyncPasses::useInstall(m_install));
}

void TestSyncReaded::sendsAtMost150MarksAPass()
{
    SyncPasses passes(m_install);
    QStringList keys;
    passes.db.exec(QStringLiteral("BEGIN"));
    for (int n = 1; n <= 151; ++n) {
        keys.append(linkKey(n));
        addLink(passes, keys.last());
    }
    addLink(passes, linkKey(0), 0); // unread: not reported
    passes.db.exec(QStringLiteral("UPDATE link SET sendedReaded=1 WHERE id=1")); // reported already
    addLink(passes, linkKey(152));
    keys.removeFirst();
    keys.append(linkKey(152));
    passes.db.exec(QStringLiteral("COMMIT"));
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    // Read marks alone keep a blank inside their brackets.
    const QString first = passes.request(1);
    QVERIFY2(first.startsWith(SyncPasses::head() + QStringLiteral(R"(,"lnk":{"rdd":[ ")")), qPrintable(first));
    QVERIFY2(first.endsWith(QStringLiteral(R"(" ]}})")), qPrintable(first));
    const QStringList sent = readMarks(first);
    QCOMPARE(sent.size(), 150);
    QCOMPARE(first.size(), SyncPasses::head().size() + 16 + 150 * 35 - 1 + 4);
    // The one left over goes with the next pass, and then nothing.
    const QStringList next = readMarks(passes.request(2));
    QCOMPARE(next.size(), 1);
    QCOMPARE(QSet<QString>(sent.begin(), sent.end()) + QSet<QString> { next.first() },
        QSet<QString>(keys.begin(), keys.end()));
    QCOMPARE(passes.request(3), SyncPasses::head() + QLatin1Char('}'));
    QCOMPARE(passes.rows(QStringLiteral("SELECT count(*) FROM link WHERE sendedReaded=0")), QStringList { "1" });
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncReaded: new readed on this device: 150"),
                 QStringLiteral("SyncReaded: new readed on this device: 1") }),
        qPrintable(log.text()));
}

void TestSyncReaded::aPassWithoutReplyMarksNothing_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::newRow("closed without a reply") << Reply::close();
    QTest::newRow("reply cut short") << Reply::raw(QByteArray("\0\0\0\x20{\"rnew\":[\"", 14)).thenClose();
}

void TestSyncReaded::aPassWithoutReplyMarksNothing()
{
    QFETCH(Reply, reply);
    SyncPasses passes(m_install);
    addLink(passes, linkKey(1));
    addLink(passes, linkKey(2));
    passes.answer([reply](int, const QByteArray &) {
        return reply;
    });
    passes.start();

    // Two passes have failed once the third request comes.
    QTRY_VERIFY(passes.requests().size() >= 3);
    QCOMPARE(readMarks(passes.request(3)).size(), 2);
    QCOMPARE(passes.rows(QStringLiteral("SELECT sendedReaded FROM link")), (QStringList { "0", "0" }));
}

void TestSyncReaded::linksWithoutAKeyToSendAreMarkedUnsent()
{
    SyncPasses passes(m_install);
    // 150 keys that cannot go into the request, and one that can: the
    // others must not keep it out of every request.
    const QVariantList unfit { QString(),
        QStringLiteral(""),
        QStringLiteral("ab\"],\"uid\":1,\"x\":[\""),
        linkKey(1).toUpper(),
        QString(linkKey(2) + QLatin1Char('0')) };
    passes.db.exec(QStringLiteral("BEGIN"));
    for (int n = 0; n < 150; ++n)
        addLink(passes, unfit.at(n % unfit.size()));
    addLink(passes, linkKey(3));
    passes.db.exec(QStringLiteral("COMMIT"));
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.requests().size() >= 3);
    QStringList sent;
    for (int n = 1; n <= 3; ++n) {
        QVERIFY2(SyncPasses::isJson(passes.request(n)), qPrintable(passes.request(n)));
        sent += readMarks(passes.request(n));
    }
    QCOMPARE(sent, QStringList { linkKey(3) });
    QCOMPARE(passes.rows(QStringLiteral("SELECT count(*) FROM link WHERE sendedReaded=0")), QStringList { "0" });
    QCOMPARE(log.count(QStringLiteral("SyncReaded: not sent, without a link key: 150")), 1);
}

void TestSyncReaded::aLinkMarkedUnreadMeanwhileIsReportedAgain()
{
    SyncPasses passes(m_install);
    addLink(passes, linkKey(1));
    // The user marks the link unread while the pass that reports it is in
    // flight, and then reads it again.
    passes.answer([&passes](int n, const QByteArray &) {
        if (n == 1)
            passes.db.exec(QStringLiteral("UPDATE link SET showed=0"));
        return Reply::text(QByteArrayLiteral("[]"));
    });
    passes.start();

    QTRY_VERIFY(passes.passEnded(1));
    QCOMPARE(passes.rows(QStringLiteral("SELECT showed, sendedReaded FROM link")), QStringList { "0|0" });
    passes.db.exec(QStringLiteral("UPDATE link SET showed=1"));
    QTRY_VERIFY(readMarks(passes.requests().constLast()) == QStringList { linkKey(1) });
}

void TestSyncReaded::marksTheLinksTheServerNames()
{
    SyncPasses passes(m_install);
    for (const QString &key :
        { QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h4") })
        addLink(passes, key, 0);
    passes.answerFirst({ QByteArrayLiteral(R"({"rnew":["h1","h2"],"lnk":{"new":[],"rdd":["h2","h3"]}})") });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.passEnded(1));
    QCOMPARE(passes.rows(QStringLiteral("SELECT syncHash, showed, sendedReaded FROM link ORDER BY id")),
        (QStringList { "h1|1|1", "h2|1|1", "h3|1|1", "h4|0|0" }));
    // Each list in one transaction of its own.
    const QStringList transaction { QStringLiteral("SyncReaded: readed on other device: 2"),
        QStringLiteral("DataBase: Start transaction"),
        QStringLiteral("DataBase: End transaction") };
    const QStringList lines = log.lines();
    const int first = lines.indexOf(transaction.first());
    QVERIFY2(first >= 0, qPrintable(log.text()));
    QCOMPARE(lines.mid(first, 3), transaction);
    QCOMPARE(lines.mid(lines.indexOf(transaction.first(), first + 1), 3), transaction);
    // Marked as reported already, nothing goes back.
    QTRY_VERIFY(passes.requests().size() >= 2);
    QCOMPARE(passes.request(2), SyncPasses::head() + QLatin1Char('}'));
}

QTEST_GUILESS_MAIN(TestSyncReaded)
#include "tst_syncreaded.moc"
