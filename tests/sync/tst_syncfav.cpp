/*
 * Checks how favourites travel between devices, both through whole sync passes with a SyncPasses
 * harness and through SyncFav::applyFavorites called directly on reply lists. The harness's fake
 * server answers each request through a callback. addPage and addFavorite put rows straight into
 * the install's database. passes.rows reads them back as "|"-joined text, which shows when keys
 * and sent flags were written. Each test opens its own SyncPasses on the single TempInstall, so
 * initTestCase must prepare that install first. Requests are compared as exact text, so the order
 * of fragments and items matters, not only their JSON meaning.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "sync/syncfav.h"
#include "tests/sync/syncpasses.h"
#include "tests/sync/synctesting.h"

using kv::sync::SyncFav;
using kv::test::SyncLogTail;
using kv::test::SyncPasses;
using Reply = kv::test::FakeFramedServer::Reply;

namespace {

// The fixed opening of every request; a request with nothing to report is this followed only by a
// closing brace.
const QString head = SyncPasses::head();
// The key of the favourite "Hello" below, as every device makes it.
const QString helloKey = QStringLiteral("e413483654618d6d2983732abab8838d");
// A key stored on a favourite before any reply, so that received items under it count as already
// held.
const QString heldKey = QStringLiteral("0123456789abcdef0123456789abcdef");
// Every favourite with its page address, or NULL when pageId names no page, in insertion order; in
// storesTheFavouritesOfAReply the first row is the held favourite, which the checks drop with
// mid(1).
const QString favoriteRows = QStringLiteral(
    "SELECT coalesce(page.url, 'NULL'), favorite.url, favorite.title, href, date, syncHash, device, favorite.sended, "
    "isFavorite FROM favorite LEFT JOIN page ON page.id = favorite.pageId ORDER BY favorite.id");

void addPage(const SyncPasses &passes, const QString &url)
{
    // The page is stored as local and already sent; as the first page added it gets id 1, which
    // the pageId 1 favourites here rely on.
    passes.db.exec(QStringLiteral("INSERT INTO page(url, local, sended) VALUES (?, 1, 1)"), { url });
}

// A favourite on page `pageId` (a page that may not exist).
void addFavorite(const SyncPasses &passes,
    int pageId,
    const QString &url,
    const QString &title,
    const QVariant &date,
    int isFavorite = 1,
    const QVariant &key = QVariant(),
    int sended = 0)
{
    // The href is always the address plus "#x" and the device is always 0; a null date or key
    // becomes SQL NULL, and sended defaults to 0, so the favourite is waiting to go out.
    passes.db.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, syncHash, device, "
                                  "sended) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)"),
        { pageId, isFavorite, url, QString(url + QStringLiteral("#x")), title, date, key, sended });
}

// The "fav" object of a request.
QJsonObject favorites(const QString &request)
{
    // Yields an empty object when the request is not JSON or has no "fav" member, so the lookups
    // after it give empty arrays instead of failing.
    return QJsonDocument::fromJson(request.toUtf8()).object().value(QStringLiteral("fav")).toObject();
}

} // namespace

// Favourites between devices: added ones go out under a key made from their
// page, address and title, removed ones under the key the server knows, each
// marked by the reply to its request; received ones are stored once, with
// the pages they need.
class TestSyncFav : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sendsAddedFavouritesUnderTheirKey();
    void aRemovalGoesOutUnderTheKeyTheServerKnows();
    void storesTheFavouritesOfAReply_data();
    void storesTheFavouritesOfAReply();
    void aFavouriteRemovedElsewhereIsNotReportedBack();

private:
    // One temporary install shared by every test and kept for the whole run.
    kv::test::TempInstall m_install;
};

void TestSyncFav::initTestCase()
{
    QVERIFY(SyncPasses::useInstall(m_install));
}

void TestSyncFav::sendsAddedFavouritesUnderTheirKey()
{
    SyncPasses passes(m_install);
    addPage(passes, QStringLiteral("http://example.com/news"));
    // A favourite on the stored page with a fixed date, so its key and the text of its item are
    // known in advance.
    addFavorite(passes, 1, QStringLiteral("http://example.com/a"), QStringLiteral("Hello"), 1700000000);
    // No page, no date.
    addFavorite(passes, 99, QStringLiteral("http://x.test/f"), QStringLiteral("F"), QVariant());
    QStringList seen; // the keys and flags at each request
    // The callback runs as each request arrives, before it is answered: request 1 is closed
    // unanswered and every later one gets an empty list.
    passes.answer([&](int n, const QByteArray &) {
        seen.append(passes.rows(QStringLiteral("SELECT group_concat(coalesce(syncHash, 'NULL') || ':' || sended, "
                                               "' ') FROM favorite")));
        return n == 1 ? Reply::close() : Reply::text(QByteArrayLiteral("[]"));
    });
    passes.start();

    // Three requests are needed: the first goes unanswered, the second is answered, and the third
    // shows whether anything was left to send.
    QTRY_VERIFY(passes.requests().size() >= 3);
    const QString first = passes.request(1);
    QVERIFY2(SyncPasses::isJson(first), qPrintable(first));
    // The whole item of "Hello", and the start of the next.
    const QString hello = QStringLiteral(
        ",\"fav\":{\"new\":[[\"e413483654618d6d2983732abab8838d\",1700000000,\"aHR0cDovL2V4YW1wbGUuY29tL2E=\","
        "\"SGVsbG8=\",\"aHR0cDovL2V4YW1wbGUuY29tL25ld3M=\",\"aHR0cDovL2V4YW1wbGUuY29tL2EjeA==\"],[\"");
    // Items go out in favourite id order, as key, date, then address, title, page address and
    // href, each in base64; the check stops at the start of the second item because its key is not
    // known in advance.
    QVERIFY2(first.startsWith(head + hello), qPrintable(first));
    const QJsonArray pageless = favorites(first).value(QStringLiteral("new")).toArray().at(1).toArray();
    QCOMPARE(pageless.size(), 6);
    // A missing date goes out as 0.
    QCOMPARE(pageless.at(1).toInt(-1), 0);
    QCOMPARE(pageless.at(4).toString(), QStringLiteral("bnVsbA=="));
    const QString pagelessKey = pageless.at(0).toString();
    // Even without a page, the key is 32 lower-case hex digits like the others.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(pagelessKey).hasMatch());
    // Without a reply nothing was stored, and the same keys went out again.
    QCOMPARE(passes.request(2), first);
    // Trace: at requests 1 and 2 both rows are still NULL:0, because keys and flags are written
    // only on a reply; at request 3, after the reply to request 2, both hold their keys with
    // sended 1.
    QCOMPARE(seen.mid(0, 3),
        (QStringList { "NULL:0 NULL:0", "NULL:0 NULL:0", helloKey + QStringLiteral(":1 ") + pagelessKey + ":1" }));
    // With both favourites marked, the third pass has nothing to send.
    QCOMPARE(passes.request(3), head + QLatin1Char('}'));
}

void TestSyncFav::aRemovalGoesOutUnderTheKeyTheServerKnows()
{
    SyncPasses passes(m_install);
    addPage(passes, QStringLiteral("http://example.com/news"));
    // "Hello" has date 1 here but still gets helloKey, the key it had with date 1700000000, so its
    // key does not depend on the date.
    addFavorite(passes, 1, QStringLiteral("http://example.com/a"), QStringLiteral("Hello"), 1);
    // Added and removed before any pass: it has no key yet.
    addFavorite(passes, 1, QStringLiteral("http://example.com/b"), QStringLiteral("Gone"), 1, 0);
    // The user removes "Hello" while the pass that reports its addition is in
    // flight.
    // The rows as the first pass left them, read when the second request
    // arrives (the next pass may follow at once and mark its own items).
    QStringList afterFirst;
    // On request 1, "Hello" is removed and marked unsent after that request's items were
    // collected; on request 2 the rows are read before that request is answered.
    passes.answer([&](int n, const QByteArray &) {
        if (n == 1)
            passes.db.exec(QStringLiteral("UPDATE favorite SET isFavorite=0, sended=0 WHERE id=1"));
        if (n == 2)
            afterFirst =
                passes.rows(QStringLiteral("SELECT coalesce(syncHash, 'NULL'), sended, isFavorite FROM favorite"));
        return Reply::text(QByteArrayLiteral("[]"));
    });
    passes.start();

    QTRY_VERIFY(passes.passEnded(1));
    const QJsonObject first = favorites(passes.request(1));
    // Only "Hello" is new; the favourite that was already removed goes only among the removals.
    QCOMPARE(first.value(QStringLiteral("new")).toArray().size(), 1);
    // Having no key, the removed favourite goes out as an empty string.
    QCOMPARE(first.value(QStringLiteral("rm")).toArray(), QJsonArray { QString() });
    QTRY_VERIFY(passes.passEnded(2));
    // Trace: the reply to request 1 gave "Hello" its key but left sended at 0, because the row
    // changed while in flight; "Gone" was marked sent although it never gets a key.
    QCOMPARE(afterFirst, (QStringList { helloKey + QStringLiteral("|0|0"), "NULL|1|0" }));
    // The removal of "Hello" now goes out under the key stored from the first reply, with no "new"
    // list.
    QCOMPARE(passes.request(2), head + QStringLiteral(R"(,"fav":{"rm":[")") + helloKey + QStringLiteral(R"("]}})"));
    // After the reply to request 2 both rows are marked and nothing is pending.
    QCOMPARE(passes.rows(QStringLiteral("SELECT sended FROM favorite")), (QStringList { "1", "1" }));
}

void TestSyncFav::storesTheFavouritesOfAReply_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("received"); // page|url|title|href|date|syncHash|device|sended|isFavorite
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<QStringList>("hosts");
    // The log lines expected after the transaction: skipped items first, then the two counts.
    QTest::addColumn<QStringList>("logged");

    // Builds an item as the server sends it: key, a fixed date, then address, title, page and href
    // in base64, the href being the address plus "#r".
    const auto item = [](const QString &key, const QString &page, const QString &url, const QString &title) {
        return QStringLiteral(R"(["%1",1700000000,"%2","%3","%4","%5"])")
            .arg(key,
                SyncFav::toBase64(url),
                SyncFav::toBase64(title),
                SyncFav::toBase64(page),
                SyncFav::toBase64(url + QStringLiteral("#r")));
    };
    // The row favoriteRows should show for a stored item: the date as text, the href carried over
    // from the item, and device, sended and isFavorite all 1.
    const auto row = [](const QString &page, const QString &url, const QString &title, const QString &key) {
        return QStringList { page,
            url,
            title,
            url + QStringLiteral("#r"),
            QStringLiteral("1700000000"),
            key,
            QStringLiteral("1"),
            QStringLiteral("1"),
            QStringLiteral("1") }
            .join(QLatin1Char('|'));
    };
    // The two summary lines each apply logs, even when it stores nothing.
    const auto counts = [](int favorites, int pages) {
        return QStringList { QStringLiteral("SyncFav: new favs from other device: %1").arg(favorites),
            QStringLiteral("SyncFav: \tnew pages from fav: %1").arg(pages) };
    };
    const QString held = QStringLiteral("http://example.com/news");
    const QString site = QStringLiteral("http://site.test/p");
    const QString k1 = QStringLiteral("11111111111111111111111111111111");
    const QString k2 = QStringLiteral("22222222222222222222222222222222");
    const QStringList heldPages { held };
    const QStringList heldHosts { QStringLiteral("example.com") };

    // Two favourites on one unknown page: the page and its host are created once, and the log
    // counts two favourites and one page.
    QTest::newRow("two on one new page")
        << QLatin1Char('[') + item(k1, site, QStringLiteral("http://site.test/1"), QStringLiteral("One"))
            + QLatin1Char(',') + item(k2, site, QStringLiteral("http://site.test/2"), QStringLiteral("Two"))
            + QLatin1Char(']')
        << QStringList { row(site, QStringLiteral("http://site.test/1"), QStringLiteral("One"), k1),
               row(site, QStringLiteral("http://site.test/2"), QStringLiteral("Two"), k2) }
        << (heldPages + QStringList { site }) << (heldHosts + QStringList { QStringLiteral("site.test") })
        << counts(2, 1);
    // A page already stored is reused, so no page is counted.
    QTest::newRow("on a page held here") << QLatin1Char('[')
            + item(k1, held, QStringLiteral("http://example.com/1"), QStringLiteral("One"))
            + QLatin1Char(
                ']') << QStringList { row(held, QStringLiteral("http://example.com/1"), QStringLiteral("One"), k1) }
                                         << heldPages << heldHosts << counts(1, 0);
    // The page text "null" stores the favourite with no page, instead of creating a page with that
    // address.
    QTest::newRow("without a page")
        << QLatin1Char('[') + item(k1, QStringLiteral("null"), QStringLiteral("http://x.test/1"), QStringLiteral("One"))
            + QLatin1Char(']')
        << QStringList { row(QStringLiteral("NULL"), QStringLiteral("http://x.test/1"), QStringLiteral("One"), k1) }
        << heldPages << heldHosts << counts(1, 0);
    // Held here already, or twice in the list.
    QTest::newRow("a key held") << QLatin1Char('[')
            + item(heldKey, site, QStringLiteral("http://site.test/1"), QStringLiteral("One")) + QLatin1Char(',')
            + item(k1, held, QStringLiteral("http://example.com/1"), QStringLiteral("One")) + QLatin1Char(',')
            + item(k1, held, QStringLiteral("http://example.com/1"), QStringLiteral("One"))
            + QLatin1Char(
                ']') << QStringList { row(held, QStringLiteral("http://example.com/1"), QStringLiteral("One"), k1) }
                                << heldPages << heldHosts << counts(1, 0);

    // An item with the wrong number of values or a bad key is logged with its values joined by
    // commas and unquoted, and nothing of it is stored.
    const QString skipped = QStringLiteral("SyncFav: skipped item: ");
    QTest::newRow("five values") << QStringLiteral(R"([["%1",1,"dQ==","dA==","bnVsbA=="]])").arg(k1) << QStringList()
                                 << heldPages << heldHosts
                                 << (QStringList { skipped + QStringLiteral("[%1,1,dQ==,dA==,bnVsbA==]").arg(k1) }
                                        + counts(0, 0));
    // A key unlike the 32-digit ones is skipped even with six values.
    QTest::newRow("key not a key") << QStringLiteral(R"([["x1",1,"dQ==","dA==","bnVsbA==","aA=="]])") << QStringList()
                                   << heldPages << heldHosts
                                   << (QStringList { skipped + QStringLiteral("[x1,1,dQ==,dA==,bnVsbA==,aA==]") }
                                          + counts(0, 0));
}

void TestSyncFav::storesTheFavouritesOfAReply()
{
    QFETCH(QString, list);
    QFETCH(QStringList, received);
    QFETCH(QStringList, pages);
    QFETCH(QStringList, hosts);
    QFETCH(QStringList, logged);
    SyncPasses passes(m_install);
    addPage(passes, QStringLiteral("http://example.com/news"));
    passes.db.exec(QStringLiteral("INSERT INTO host(host) VALUES ('example.com')"));
    // The held favourite, already sent under heldKey, which received items under the same key must
    // not duplicate.
    addFavorite(passes, 1, QStringLiteral("http://example.com/a"), QStringLiteral("Hello"), 1, 1, heldKey, 1);
    // The step is used directly, with no server.
    SyncFav step;
    const SyncLogTail log;

    // Applying the same list twice must leave every table as the first round left it.
    for (int round = 1; round <= 2; ++round) {
        // The second time as from a reply sent again: nothing more is stored.
        QVERIFY(step.applyFavorites(list));
        QCOMPARE(passes.rows(favoriteRows).mid(1), received);
        QCOMPARE(passes.rows(QStringLiteral("SELECT url FROM page ORDER BY id")), pages);
        QCOMPARE(passes.rows(QStringLiteral("SELECT host FROM host ORDER BY id")), hosts);
        // One configuration for each new page, under its site.
        QCOMPARE(passes.rows(QStringLiteral("SELECT page.url, host.host, config.timer, config.top FROM config JOIN "
                                            "page ON page.id = config.pageId JOIN host ON host.id = config.hostId")),
            pages.mid(1).isEmpty() ? QStringList()
                                   : QStringList { QStringLiteral("http://site.test/p|site.test|1|0") });
    }
    // The transaction must open and close before the expected tail of lines appears in the log.
    QVERIFY2(log.holdsInOrder(QStringList { QStringLiteral("DataBase: Start transaction"),
                                  QStringLiteral("DataBase: End transaction") }
                 + logged),
        qPrintable(log.text()));
    // No SQL statement of either apply may fail.
    QVERIFY2(!log.text().contains(QStringLiteral("Easy exec error")), qPrintable(log.text()));
}

void TestSyncFav::aFavouriteRemovedElsewhereIsNotReportedBack()
{
    SyncPasses passes(m_install);
    // Two favourites already sent under known keys; no page is added here.
    addFavorite(passes, 1, QStringLiteral("http://example.com/a"), QStringLiteral("Hello"), 1, 1, heldKey, 1);
    addFavorite(passes, 1, QStringLiteral("http://example.com/b"), QStringLiteral("Kept"), 1, 1, helloKey, 1);
    // The first reply lists heldKey as removed on another device.
    passes.answerFirst({ QStringLiteral(R"({"fav":{"rm":["%1"]}})").arg(heldKey).toLatin1() });
    const SyncLogTail log;
    passes.start();

    QTRY_VERIFY(passes.passEnded(1));
    // Trace: the first favourite is unset and stays marked sent, so it is not reported back; the
    // other is left as it was.
    QCOMPARE(passes.rows(QStringLiteral("SELECT isFavorite, sended FROM favorite ORDER BY id")),
        (QStringList { "0|1", "1|1" }));
    // The removal count is logged before the transaction that stores it.
    QVERIFY2(log.holdsInOrder({ QStringLiteral("SyncFav: removed favs from other device: 1"),
                 QStringLiteral("DataBase: Start transaction"),
                 QStringLiteral("DataBase: End transaction") }),
        qPrintable(log.text()));
    QTRY_VERIFY(passes.requests().size() >= 2);
    // The second request is empty: the removal that came from the server is not sent back.
    QCOMPARE(passes.request(2), head + QLatin1Char('}'));
}

// Creates a core application without a GUI, which the QTRY waits need to process events while
// passes run.
QTEST_GUILESS_MAIN(TestSyncFav)
#include "tst_syncfav.moc"
