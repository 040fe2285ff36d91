#include <memory>

#include <QDir>
#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

#include "tests/support/browser/headlessbrowser.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/filebytes.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"

using kv::test::FakeHttpServer;
using kv::test::HeadlessBrowser;
using kv::test::HttpResponse;
using kv::test::RawHttpClient;
using kv::test::SqlConnection;
using kv::test::TempInstall;

namespace {

constexpr quint16 port = 3000;
const QUrl feedAddress(QStringLiteral("http://127.0.0.1:3000/"));

const QByteArray storyText = "The boats came home late and the lights of the harbour were lit for them one by one.";
const QString hostileTitle = QStringLiteral("<img src=x onerror=\"window.kvHostile = 1\">Tide tables");
const QString favouriteTitle = QStringLiteral(u"Mountain huts 50% off + open for the season in Zürich");
constexpr qint64 firstDate = 1700000000;

// The rows of the feed, in the order shown: the link id, and " unread" for a
// link not read yet.
const QString shownRows =
    QStringLiteral("[...document.querySelectorAll('#links > li.link')]"
                   ".map(row => row.dataset.id + (row.classList.contains('unread') ? ' unread' : ''))");
// Each site of the list with its count of unread links.
const QString siteCounts = QStringLiteral("[...document.querySelectorAll('#site-list > li > button')]"
                                          ".map(site => site.querySelector('.name').textContent + ' ' + "
                                          "site.querySelector('.count').dataset.count)");
const QString allCount = QStringLiteral("document.getElementById('count-all').dataset.count");

// What of the page is cut off or sticks out of the window: the page wider
// than the window, a text, control or count beyond its edges or with more
// content than its box shows.
const QString cutOffItems = QStringLiteral(R"((() => {
    const found = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width)
        found.push('the page is ' + document.documentElement.scrollWidth + ' wide in ' + width);
    for (const item of document.querySelectorAll('h1, h2, button, input, label, .name, .title, .meta > *, .count, .status')) {
        const box = item.getBoundingClientRect();
        if (!item.getClientRects().length || getComputedStyle(item).visibility === 'hidden')
            continue;
        const name = item.tagName.toLowerCase() + ' "' + item.textContent.trim().slice(0, 40) + '"';
        if (box.left < 0 || box.right > width + 0.5)
            found.push(name + ' sticks out');
        else if (item.clientWidth && (item.scrollWidth > item.clientWidth + 1 || item.scrollHeight > item.clientHeight + 1))
            found.push(name + ' is cut off');
    }
    return found;
    })())");

QJsonArray texts(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

QString shown(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact));
}

bool serves()
{
    return RawHttpClient::exchange(port, { "GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n" }, 5000).statusLine
        == "HTTP/1.1 200 OK";
}

} // namespace

// The shipped news feed (the html folder's pages) in a real browser against
// the real kv_server on 127.0.0.1:3000 (the port3000 lock keeps other tests
// off it), on one user database the test fills: two sites with a page each and
// ten links, one of them grouped under another, one with a title made of
// markup and a "javascript:" address, one leading to an article on
// "article.test" that a fixture server serves as the folder's HTTP proxy
// (kv_server reads no article from an address on this machine).
// The functions run in order and each goes on from where the last one left the
// page and the database.
class TestNewsFeedPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void listsTheLinksNewestFirstWithUnreadOnesMarked();
    void showsEverythingWhole_data();
    void showsEverythingWhole();
    void titleMadeOfMarkupStaysText();
    void searchFindsLinksByWordsOfTheirTitles();
    void markReadChangesTheRowAndTheDatabase();
    void favouriteIsKeptListedAndRemoved();
    void articleOfALinkShowsInThePanel();
    void markAllReadTakesOnlyTheChosenPage();
    void refreshesItselfAndSaysWhatIsNew();
    void serverThatDoesNotAnswerIsSaidAndTheListStays();

private:
    bool seed();
    bool startServer();
    QVariant linkValue(int id, const QString &column) const;
    // The value of the expression once it equals `expected` (or when the
    // wait is over), as text: a failed comparison shows both.
    QString soon(const QString &expression, const QJsonValue &expected, int timeoutMs = kv::test::browserTimeoutMs);

    std::unique_ptr<TempInstall> m_install;
    std::unique_ptr<FakeHttpServer> m_articles;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<HeadlessBrowser> m_browser;
    // The test expects the page to report failed requests.
    bool m_problemsExpected = false;
};

void TestNewsFeedPage::initTestCase()
{
    m_install = std::make_unique<TempInstall>();
    QVERIFY(m_install->isValid());
    QVERIFY(!m_install->addUser(1, TempInstall::Journal::Wal).isEmpty());
    m_articles = std::make_unique<FakeHttpServer>();
    QVERIFY(m_articles->isListening());
    m_install->setSetting(QStringLiteral("network/useProxy"), true);
    m_install->setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    m_install->setSetting(QStringLiteral("network/proxyPort"), m_articles->port());
    m_articles->setRoute("/story.html",
        HttpResponse::html("<html><head><title>Night Boats</title></head><body><div><p>" + storyText + "</p><p>"
            + storyText + "</p></div></body></html>"));
    QVERIFY(seed());
    QVERIFY(startServer());

    m_browser = std::make_unique<HeadlessBrowser>();
    QVERIFY2(m_browser->start(), qPrintable(m_browser->errorString()));
    QVERIFY2(m_browser->open(feedAddress), qPrintable(m_browser->errorString()));
}

void TestNewsFeedPage::cleanup()
{
    if (!m_browser)
        return;
    const QStringList problems = m_browser->problems();
    m_browser->clearProblems();
    if (!m_problemsExpected)
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void TestNewsFeedPage::cleanupTestCase()
{
    m_browser.reset();
    if (m_server && m_server->state() != QProcess::NotRunning) {
        m_server->kill();
        m_server->waitForFinished(5000);
    }
}

bool TestNewsFeedPage::seed()
{
    const SqlConnection db(m_install->databasePath());
    const QString story = QStringLiteral("http://article.test/story.html");
    QStringList failures;
    const auto run = [&](const QString &text, const QVariantList &values) {
        const QString error = db.exec(text, values);
        if (!error.isEmpty())
            failures << text + QStringLiteral(": ") + error;
    };
    for (const auto &[id, host] : { std::pair { 1, "harbour.example.org" }, { 2, "hills.example.net" } })
        run(QStringLiteral("insert into host(id, host) values(?, ?)"), { id, QString::fromLatin1(host) });
    run(QStringLiteral("insert into page(id, url, title) values(1, 'http://harbour.example.org/news', 'Harbour news')"),
        {});
    run(QStringLiteral("insert into page(id, url, title) values(2, 'http://hills.example.net/walks', 'Hill walks')"),
        {});
    run(QStringLiteral("insert into config(pageId, hostId, top) values(1, 1, 1), (2, 2, 1)"), {});

    struct Link
    {
        int pageId;
        QString title;
        QString url;
        int showed;
        int parentId;
    };
    const QList<Link> links {
        { 1,
            QStringLiteral("Ferry timetable changes for the winter"),
            QStringLiteral("http://harbour.example.org/news/ferry.html"),
            1,
            0 },
        { 2,
            QStringLiteral("Ridge path reopened after the storm"),
            QStringLiteral("http://hills.example.net/ridge"),
            0,
            0 },
        { 1,
            QStringLiteral("Lighthouse keeper retires after forty years"),
            QStringLiteral("http://harbour.example.org/news/keeper.html"),
            0,
            0 },
        { 1, QStringLiteral("Night boats"), story, 0, 0 },
        { 2, hostileTitle, QStringLiteral("javascript:window.kvHostile = 2"), 0, 0 },
        { 1,
            QStringLiteral("Fish market moves to the old quay"),
            QStringLiteral("http://harbour.example.org/news/market.html"),
            0,
            0 },
        { 1,
            QStringLiteral("Fish market: the map"),
            QStringLiteral("http://harbour.example.org/news/market-map.html"),
            0,
            6 },
        { 2, favouriteTitle, QStringLiteral("http://hills.example.net/huts?season=summer&price=50%25"), 0, 0 },
        { 2,
            QStringLiteral("Summit weather for the weekend"),
            QStringLiteral("http://hills.example.net/weather"),
            0,
            0 },
        { 1,
            QStringLiteral("Harbour festival programme"),
            QStringLiteral("http://harbour.example.org/news/festival"),
            0,
            0 },
    };
    int id = 0;
    for (const Link &link : links) {
        ++id;
        run(QStringLiteral("insert into link(id, pageId, url, href, title, showed, date, parentId) "
                           "values(?, ?, ?, ?, ?, ?, ?, ?)"),
            { id, link.pageId, link.url, link.url, link.title, link.showed, firstDate + id * 60, link.parentId });
    }
    if (!failures.isEmpty())
        qWarning("%s", qPrintable(failures.join(QLatin1Char('\n'))));
    return failures.isEmpty();
}

bool TestNewsFeedPage::startServer()
{
    QProcessEnvironment environment = m_install->environment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    m_server = std::make_unique<QProcess>();
    return m_install->startProgram(*m_server, kv::test::programPath(QStringLiteral("kv_server")), environment)
        && QTest::qWaitFor(serves, 10000);
}

QVariant TestNewsFeedPage::linkValue(int id, const QString &column) const
{
    return SqlConnection(m_install->databasePath())
        .value(QStringLiteral("select %1 from link where id = ?").arg(column), { id });
}

QString TestNewsFeedPage::soon(const QString &expression, const QJsonValue &expected, int timeoutMs)
{
    return shown(m_browser->waitForValue(expression, expected, timeoutMs));
}

void TestNewsFeedPage::listsTheLinksNewestFirstWithUnreadOnesMarked()
{
    HeadlessBrowser &page = *m_browser;
    const QJsonArray rows = texts({ QStringLiteral("10 unread"),
        QStringLiteral("9 unread"),
        QStringLiteral("8 unread"),
        QStringLiteral("6 unread"),
        QStringLiteral("5 unread"),
        QStringLiteral("4 unread"),
        QStringLiteral("3 unread"),
        QStringLiteral("2 unread"),
        QStringLiteral("1") });
    QCOMPARE(soon(shownRows, rows), shown(rows));
    // The grouped link under its parent.
    QCOMPARE(page.evaluate(QStringLiteral("[...document.querySelectorAll('#links > li[data-id=\"6\"] .grouped "
                                          "li.link')].map(row => row.dataset.id)")),
        QJsonValue(texts({ QStringLiteral("7") })));
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links > li[data-id=\"10\"] .title').textContent")),
        QJsonValue(QStringLiteral("Harbour festival programme")));
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links > li[data-id=\"10\"] .page').textContent")),
        QJsonValue(QStringLiteral("Harbour news")));
    // Links open in a tab of their own.
    QCOMPARE(page.evaluate(QStringLiteral("(a => a.href + ' ' + a.target)(document.querySelector('#links > "
                                          "li[data-id=\"10\"] a.title'))")),
        QJsonValue(QStringLiteral("http://harbour.example.org/news/festival _blank")));

    const QJsonArray counts = texts({ QStringLiteral("harbour.example.org 5"), QStringLiteral("hills.example.net 4") });
    QCOMPARE(soon(siteCounts, counts), shown(counts));
    QCOMPARE(page.evaluate(allCount), QJsonValue(QStringLiteral("9")));
    QCOMPARE(soon(QStringLiteral("document.getElementById('status').dataset.havenew"), QStringLiteral("true")),
        shown(QStringLiteral("true")));
}

void TestNewsFeedPage::showsEverythingWhole_data()
{
    QTest::addColumn<QSize>("viewport");

    QTest::addRow("desktop") << QSize(1280, 800);
    QTest::addRow("narrow window") << QSize(720, 900);
}

// What a user sees: a screenshot kept for review, nothing of the page cut off
// or sticking out, and the list in view with its rows drawn.
void TestNewsFeedPage::showsEverythingWhole()
{
    QFETCH(QSize, viewport);
    HeadlessBrowser &page = *m_browser;
    QVERIFY2(page.setViewport(viewport), qPrintable(page.errorString()));
    QVERIFY(page.evaluate(QStringLiteral("window.scrollTo(0, 0); new Promise(done => "
                                         "requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"))
                .toBool());

    const QJsonValue cutOff = page.evaluate(cutOffItems);
    QVERIFY2(cutOff.toArray().isEmpty(), qPrintable(shown(cutOff)));

    // The first rows of the list are in view.
    const QJsonValue firstRows = page.evaluate(QStringLiteral(R"((() => {
        const rows = [...document.querySelectorAll('#links > li.link')].slice(0, 3);
        return rows.map(row => row.getBoundingClientRect())
            .map(box => [box.left, box.top, box.width, box.height]);
    })())"));
    QCOMPARE(firstRows.toArray().size(), 3);

    const QByteArray png = page.screenshot();
    const QString file =
        QDir(kv::test::screenshotFolder())
            .filePath(
                QStringLiteral("newsfeed-%1.png")
                    .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
    QVERIFY(kv::test::writeBytes(file, png));
    qInfo("picture: %s", qPrintable(file));
    const QImage picture = QImage::fromData(png, "PNG");
    QCOMPARE(picture.size(), viewport);
    for (const QJsonValue &row : firstRows.toArray()) {
        const QJsonArray box = row.toArray();
        const QRect rect(
            int(box.at(0).toDouble()), int(box.at(1).toDouble()), int(box.at(2).toDouble()), int(box.at(3).toDouble()));
        QVERIFY2(picture.rect().contains(rect), qPrintable(shown(row)));
        // Text is drawn there: more than a handful of colours in the row.
        QSet<QRgb> colours;
        for (int y = rect.top(); y <= rect.bottom(); y += 2) {
            for (int x = rect.left(); x <= rect.right(); x += 2)
                colours.insert(picture.pixel(x, y));
        }
        QVERIFY2(colours.size() > 8, qPrintable(shown(row)));
    }
}

void TestNewsFeedPage::titleMadeOfMarkupStaysText()
{
    HeadlessBrowser &page = *m_browser;
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links > li[data-id=\"5\"] .title').textContent")),
        QJsonValue(hostileTitle));
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('#links img').length")), QJsonValue(0));
    // A "javascript:" address is no link.
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links > li[data-id=\"5\"] .title').tagName")),
        QJsonValue(QStringLiteral("SPAN")));
    QVERIFY2(page.click(QStringLiteral("#links > li[data-id=\"5\"] .title")), qPrintable(page.errorString()));
    QCOMPARE(page.evaluate(QStringLiteral("typeof window.kvHostile")), QJsonValue(QStringLiteral("undefined")));
    // Nothing was refused either (the policy would have logged it).
}

void TestNewsFeedPage::searchFindsLinksByWordsOfTheirTitles()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY2(page.type(QStringLiteral("#search"), QStringLiteral("lighthouse")), qPrintable(page.errorString()));
    QVERIFY(page.pressKey(QStringLiteral("Enter")));
    const QJsonArray one = texts({ QStringLiteral("3 unread") });
    QCOMPARE(soon(shownRows, one), shown(one));

    // Several words find the titles with any of them.
    QVERIFY(page.type(QStringLiteral("#search"), QStringLiteral("festival market")));
    QVERIFY(page.pressKey(QStringLiteral("Enter")));
    const QJsonArray two = texts({ QStringLiteral("10 unread"), QStringLiteral("6 unread") });
    QCOMPARE(soon(shownRows, two), shown(two));

    QVERIFY(page.type(QStringLiteral("#search"), QStringLiteral("cathedral")));
    QVERIFY(page.pressKey(QStringLiteral("Enter")));
    QCOMPARE(soon(shownRows, QJsonArray()), shown(QJsonArray()));
    QVERIFY(page.waitFor(QStringLiteral("!document.getElementById('empty').hidden")));

    QVERIFY(page.type(QStringLiteral("#search"), QString()));
    QVERIFY(page.pressKey(QStringLiteral("Enter")));
    QVERIFY(page.waitFor(shownRows + QStringLiteral(".length === 9")));
}

void TestNewsFeedPage::markReadChangesTheRowAndTheDatabase()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY2(page.click(QStringLiteral("#links > li[data-id=\"6\"] > .actions button[data-action=\"read\"]")),
        qPrintable(page.errorString()));
    QVERIFY(page.waitFor(
        QStringLiteral("!document.querySelector('#links > li[data-id=\"6\"]').classList.contains('unread')")));
    // The grouped link is read with it, in the page and in the database.
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links li[data-id=\"7\"]').className")),
        QJsonValue(QStringLiteral("link")));
    QCOMPARE(linkValue(6, QStringLiteral("showed")).toInt(), 1);
    QCOMPARE(linkValue(7, QStringLiteral("showed")).toInt(), 1);
    QCOMPARE(linkValue(10, QStringLiteral("showed")).toInt(), 0);
    const QList<QVariantMap> history =
        SqlConnection(m_install->databasePath()).rows(QStringLiteral("select page, host, link from history"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(
        history.first().value(QStringLiteral("page")).toString(), QStringLiteral("http://harbour.example.org/news"));
    QCOMPARE(history.first().value(QStringLiteral("host")).toString(), QStringLiteral("harbour.example.org"));
    QCOMPARE(history.first().value(QStringLiteral("link")).toString(),
        QStringLiteral("http://harbour.example.org/news/market.html"));

    const QJsonArray counts = texts({ QStringLiteral("harbour.example.org 3"), QStringLiteral("hills.example.net 4") });
    QCOMPARE(soon(siteCounts, counts), shown(counts));
    QCOMPARE(page.evaluate(allCount), QJsonValue(QStringLiteral("7")));
}

void TestNewsFeedPage::favouriteIsKeptListedAndRemoved()
{
    HeadlessBrowser &page = *m_browser;
    const QString star = QStringLiteral("#links > li[data-id=\"8\"] > .actions button[data-action=\"favourite\"]");
    QVERIFY2(page.click(star), qPrintable(page.errorString()));
    QVERIFY(page.waitFor(QStringLiteral("document.querySelector(%1).getAttribute('aria-pressed') === 'true'")
                             .arg(HeadlessBrowser::literal(star))));

    // As kv_sync expects a favourite made on this device: no key yet, not
    // sent, not received.
    const SqlConnection db(m_install->databasePath());
    const QList<QVariantMap> kept = db.rows(QStringLiteral(
        "select pageId, isFavorite, url, href, title, date, ifnull(syncHash, '') as syncHash, device, sended "
        "from favorite"));
    QCOMPARE(kept.size(), 1);
    const QVariantMap favourite = kept.first();
    QCOMPARE(favourite.value(QStringLiteral("pageId")).toInt(), 2);
    QCOMPARE(favourite.value(QStringLiteral("isFavorite")).toInt(), 1);
    QCOMPARE(favourite.value(QStringLiteral("url")).toString(), linkValue(8, QStringLiteral("url")).toString());
    QCOMPARE(favourite.value(QStringLiteral("href")).toString(), linkValue(8, QStringLiteral("href")).toString());
    QCOMPARE(favourite.value(QStringLiteral("title")).toString(), favouriteTitle);
    QVERIFY(favourite.value(QStringLiteral("date")).toLongLong() > firstDate);
    QCOMPARE(favourite.value(QStringLiteral("syncHash")).toString(), QString());
    QCOMPARE(favourite.value(QStringLiteral("device")).toInt(), 0);
    QCOMPARE(favourite.value(QStringLiteral("sended")).toInt(), 0);

    const QString listed = QStringLiteral(
        "[...document.querySelectorAll('#favourites > li.link .title')].map(title => title.textContent)");
    QVERIFY(page.click(QStringLiteral("button.view[data-view=\"favourites\"]")));
    QCOMPARE(soon(listed, texts({ favouriteTitle })), shown(texts({ favouriteTitle })));

    QVERIFY(page.click(QStringLiteral("#favourites > li.link button[data-action=\"unfavourite\"]")));
    QCOMPARE(soon(listed, QJsonArray()), shown(QJsonArray()));
    // Taken away and waiting to be reported to the other devices.
    QCOMPARE(
        db.value(QStringLiteral("select isFavorite || ',' || sended from favorite")).toString(), QStringLiteral("0,0"));

    QVERIFY(page.click(QStringLiteral("button.view[data-view=\"all\"]")));
    QVERIFY(page.waitFor(QStringLiteral("document.querySelector(%1)?.getAttribute('aria-pressed') === 'false'")
                             .arg(HeadlessBrowser::literal(star))));
}

void TestNewsFeedPage::articleOfALinkShowsInThePanel()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY(page.setViewport(QSize(1280, 800)));
    QVERIFY2(page.click(QStringLiteral("#links > li[data-id=\"4\"] > .actions button[data-action=\"describe\"]")),
        qPrintable(page.errorString()));
    QCOMPARE(soon(QStringLiteral("document.getElementById('panel').dataset.state"), QStringLiteral("shown"), 30000),
        shown(QStringLiteral("shown")));
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('panel-title').textContent")),
        QJsonValue(QStringLiteral("Night Boats")));
    QCOMPARE(page.evaluate(QStringLiteral("[...document.querySelectorAll('#article p')].map(p => p.textContent)")),
        QJsonValue(texts({ QString::fromLatin1(storyText), QString::fromLatin1(storyText) })));
    QCOMPARE(m_articles->requestsFor("/story.html").isEmpty(), false);

    const QJsonValue cutOff = page.evaluate(cutOffItems);
    QVERIFY2(cutOff.toArray().isEmpty(), qPrintable(shown(cutOff)));
    const QByteArray png = page.screenshot();
    const QString file = QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("newsfeed-article.png"));
    QVERIFY(kv::test::writeBytes(file, png));
    qInfo("picture: %s", qPrintable(file));

    QVERIFY(page.click(QStringLiteral("#panel-close")));
    QVERIFY(page.waitFor(QStringLiteral("document.getElementById('panel').hidden")));
}

void TestNewsFeedPage::markAllReadTakesOnlyTheChosenPage()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY(page.click(QStringLiteral("#site-list button.view[data-view=\"host\"][data-id=\"2\"]")));
    QVERIFY(page.click(QStringLiteral("#site-list button.view[data-view=\"page\"][data-id=\"2\"]")));
    QVERIFY(page.waitFor(QStringLiteral("document.getElementById('view-title').textContent === 'Hill walks'")));
    const QJsonArray hills = texts({ QStringLiteral("9 unread"),
        QStringLiteral("8 unread"),
        QStringLiteral("5 unread"),
        QStringLiteral("2 unread") });
    QCOMPARE(soon(shownRows, hills), shown(hills));

    QVERIFY(page.click(QStringLiteral("#mark-all")));
    const QJsonArray read =
        texts({ QStringLiteral("9"), QStringLiteral("8"), QStringLiteral("5"), QStringLiteral("2") });
    QCOMPARE(soon(shownRows, read), shown(read));
    const SqlConnection db(m_install->databasePath());
    QCOMPARE(db.value(QStringLiteral("select count(*) from link where pageId = 2 and showed = 0")).toInt(), 0);
    QCOMPARE(db.value(QStringLiteral("select group_concat(id) from link where showed = 0")).toString(),
        QStringLiteral("3,4,10"));
    const QJsonArray counts = texts({ QStringLiteral("harbour.example.org 3"), QStringLiteral("hills.example.net 0") });
    QCOMPARE(soon(siteCounts, counts), shown(counts));
    // Nothing of a link row was deleted.
    QCOMPARE(db.value(QStringLiteral("select count(*) from link")).toInt(), 10);
}

void TestNewsFeedPage::refreshesItselfAndSaysWhatIsNew()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY(page.click(QStringLiteral("button.view[data-view=\"all\"]")));
    QVERIFY(page.waitFor(QStringLiteral("document.getElementById('view-title').textContent === 'All sites'")));
    QVERIFY(page.click(QStringLiteral("#mark-all")));
    QCOMPARE(soon(QStringLiteral("document.getElementById('status').dataset.havenew"), QStringLiteral("false")),
        shown(QStringLiteral("false")));
    QCOMPARE(SqlConnection(m_install->databasePath())
                 .value(QStringLiteral("select count(*) from link where showed = 0"))
                 .toInt(),
        0);

    // The page looks again every second now; kv_scanner finds a link.
    QVERIFY(page.open(QUrl(QStringLiteral("about:blank"))));
    QVERIFY2(page.open(QUrl(feedAddress.toString() + QStringLiteral("#refresh=1"))), qPrintable(page.errorString()));
    QVERIFY(page.waitFor(shownRows + QStringLiteral(".length === 9")));
    QCOMPARE(SqlConnection(m_install->databasePath())
                 .exec(QStringLiteral("insert into link(id, pageId, url, title, showed, date, parentId) "
                                      "values(11, 1, 'http://harbour.example.org/news/regatta', "
                                      "'Regatta moved to Sunday', 0, ?, 0)"),
                     { firstDate + 11 * 60 }),
        QString());
    QCOMPARE(soon(QStringLiteral("document.getElementById('status').dataset.havenew"), QStringLiteral("true")),
        shown(QStringLiteral("true")));
    QCOMPARE(soon(shownRows + QStringLiteral("[0]"), QStringLiteral("11 unread")), shown(QStringLiteral("11 unread")));
    QCOMPARE(soon(allCount, QStringLiteral("1")), shown(QStringLiteral("1")));
}

void TestNewsFeedPage::serverThatDoesNotAnswerIsSaidAndTheListStays()
{
    HeadlessBrowser &page = *m_browser;
    // At its usual pace the page looks again only in a minute: what it says
    // next is about the user's action.
    QVERIFY(page.open(QUrl(QStringLiteral("about:blank"))));
    QVERIFY2(page.open(feedAddress), qPrintable(page.errorString()));
    QCOMPARE(soon(shownRows + QStringLiteral("[0]"), QStringLiteral("11 unread")), shown(QStringLiteral("11 unread")));
    // The counts and the favourites come beside the links: the page has read
    // them all before the server goes.
    QVERIFY(page.waitFor(
        QStringLiteral("[...document.querySelectorAll('.count')].every(badge => badge.dataset.count !== undefined)")));
    m_problemsExpected = true;
    m_server->kill();
    QVERIFY(m_server->waitForFinished(5000));

    QVERIFY(page.click(QStringLiteral("#links > li[data-id=\"11\"] > .actions button[data-action=\"read\"]")));
    const QString error =
        QStringLiteral("(line => line.hidden ? '' : line.textContent)(document.getElementById('error'))");
    const QString said =
        QStringLiteral("Could not mark the link read: Korvel's server does not answer. Is Korvel running?");
    QCOMPARE(soon(error, said), shown(said));
    // The links stay as they were.
    QCOMPARE(page.evaluate(shownRows + QStringLiteral(".length")), QJsonValue(10));
    QCOMPARE(page.evaluate(shownRows + QStringLiteral("[0]")), QJsonValue(QStringLiteral("11 unread")));
}

QTEST_GUILESS_MAIN(TestNewsFeedPage)

#include "tst_newsfeedpage.moc"
