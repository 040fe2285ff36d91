#include <csignal>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include "tests/support/browser/headlessbrowser.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/filebytes.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/stoppableprocess.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"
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

// The article behind link 4, as its site serves it.
const QString storyAddress = QStringLiteral("http://harbour.example.org/news/night-boats.html");
const QStringList storyParagraphs {
    QStringLiteral("The boats came home late and the lights of the harbour were lit for them one by one."),
    QStringLiteral("The town slept while the crews carried the catch up the steps to the market hall."),
    QStringLiteral("By morning the nets were dry and the first buyers stood waiting at the doors."),
};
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
const QString status =
    QStringLiteral("(line => line.dataset.havenew + ' ' + line.textContent)(document.getElementById('status'))");
const QString notice =
    QStringLiteral("(line => line.hidden ? '' : line.textContent)(document.getElementById('notice'))");
// Everything the page reads at its start has come: the links, each count and
// whether new links wait.
const QString pageRead = shownRows
    + QStringLiteral(".length === 9 && [...document.querySelectorAll('.count')].every(badge => badge.dataset.count "
                     "!== undefined) && document.getElementById('status').dataset.havenew !== undefined");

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
// off it), on one user database: two sites with a page each and ten links,
// one of them grouped under another, one leading to an article that a
// fixture server serves as the folder's HTTP proxy (kv_server reads no
// article from an address on this machine).
// Before each function the links are as seeded again, the server runs and
// the page has been opened afresh and has read everything; a function sets
// up whatever else it needs.
class TestNewsFeedPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void listsTheLinksNewestFirstWithUnreadOnesMarked();
    void showsEverythingWhole_data();
    void showsEverythingWhole();
    void titleMadeOfMarkupStaysText();
    void searchFindsLinksByWordsOfTheirTitles();
    void markReadChangesTheRowAndTheDatabase();
    void linksGroupedDeepShowUnderTheirHead();
    void unreadLinksUnderAReadHeadOfAnotherPage();
    void spamStoresTheFolderOfTheLinkAndSaysWhich_data();
    void spamStoresTheFolderOfTheLinkAndSaysWhich();
    void lastUnreadMarkedLeavesNothingNew_data();
    void lastUnreadMarkedLeavesNothingNew();
    void favouriteIsKeptListedAndRemoved();
    void articleOfALinkShowsInThePanel();
    void markAllReadTakesOnlyTheChosenPage();
    void refreshesItselfAndSaysWhatIsNew();
    void hungServerIsSaidAndTheNextLookFindsItAgain();
    void serverThatDoesNotAnswerIsSaidAndTheListStays();

private:
    bool seedSites();
    bool seedLinks();
    bool startServer();
    bool openPage(const QUrl &address = feedAddress);
    QVariant linkValue(int id, const QString &column) const;
    // Stores batches of links of page 1 through kv_scanner's link store, as
    // two scans of the page would: each batch a list of titles, the links
    // dated in order, minutes apart.
    bool storeScans(const QList<QStringList> &batches);
    QString unreadLinks() const;
    // A screenshot of the page, kept for review as "newsfeed-<name>.png";
    // empty when it failed.
    QByteArray keptPicture(const QString &name);
    // The value of the expression once it equals `expected` (or when the
    // wait is over), as text: a failed comparison shows both.
    QString soon(const QString &expression, const QJsonValue &expected, int timeoutMs = kv::test::browserTimeoutMs);

    std::unique_ptr<TempInstall> m_install;
    std::unique_ptr<FakeHttpServer> m_articles;
    std::unique_ptr<kv::test::StoppableProcess> m_server;
    std::unique_ptr<HeadlessBrowser> m_browser;
    // The test expects the page to report failed requests.
    bool m_problemsExpected = false;
    // The date of the last link storeScans() made.
    qint64 m_lastScanDate = 0;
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
    QByteArray story = "<html><head><title>Night Boats Bring the Catch Home</title></head><body>"
                       "<p><a href=\"/news\">Harbour news</a></p><div>";
    for (const QString &paragraph : storyParagraphs)
        story += "<p>" + paragraph.toUtf8() + "</p>";
    story += "</div></body></html>";
    m_articles->setRoute(QUrl(storyAddress).path().toUtf8(), HttpResponse::html(story));
    QVERIFY(seedSites());

    m_browser = std::make_unique<HeadlessBrowser>();
    QVERIFY2(m_browser->start(), qPrintable(m_browser->errorString()));
}

void TestNewsFeedPage::init()
{
    m_problemsExpected = false;
    m_articles->clearRequests();
    QVERIFY(seedLinks());
    if (!m_server || m_server->state() == QProcess::NotRunning)
        QVERIFY(startServer());
    QVERIFY(openPage());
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

bool TestNewsFeedPage::seedSites()
{
    const SqlConnection db(m_install->databasePath());
    QStringList failures;
    for (const QString &statement :
        { QStringLiteral("insert into host(id, host) values(1, 'harbour.example.org'), (2, 'hills.example.net')"),
            QStringLiteral("insert into page(id, url, title) values(1, 'http://harbour.example.org/news', 'Harbour "
                           "news'), (2, 'http://hills.example.net/walks', 'Hill walks')"),
            QStringLiteral("insert into config(pageId, hostId, top) values(1, 1, 1), (2, 2, 1)") }) {
        const QString error = db.exec(statement);
        if (!error.isEmpty())
            failures << statement + QStringLiteral(": ") + error;
    }
    if (!failures.isEmpty())
        qWarning("%s", qPrintable(failures.join(QLatin1Char('\n'))));
    return failures.isEmpty();
}

// The ten links as at the start, and nothing the page stores beside them.
bool TestNewsFeedPage::seedLinks()
{
    const SqlConnection db(m_install->databasePath());
    QStringList failures;
    const auto run = [&](const QString &text, const QVariantList &values = {}) {
        const QString error = db.exec(text, values);
        if (!error.isEmpty())
            failures << text + QStringLiteral(": ") + error;
    };
    for (const char *table : { "link", "favorite", "history", "spam" })
        run(QStringLiteral("delete from %1").arg(QLatin1String(table)));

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
        { 1, QStringLiteral("Night boats bring the catch home"), storyAddress, 0, 0 },
        { 2,
            QStringLiteral("Snow expected on the high passes by Friday"),
            QStringLiteral("http://hills.example.net/snow-report"),
            0,
            0 },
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
    m_server = std::make_unique<kv::test::StoppableProcess>();
    return m_install->startProgram(*m_server, kv::test::programPath(QStringLiteral("kv_server")), environment)
        && QTest::qWaitFor(serves, 10000);
}

// Opens the page afresh at the usual window size and waits until it has read
// what it shows.
bool TestNewsFeedPage::openPage(const QUrl &address)
{
    HeadlessBrowser &page = *m_browser;
    if (!page.setViewport(QSize(1280, 800)) || !page.open(QUrl(QStringLiteral("about:blank"))) || !page.open(address)) {
        qWarning("%s", qPrintable(page.errorString()));
        return false;
    }
    return page.waitFor(pageRead);
}

bool TestNewsFeedPage::storeScans(const QList<QStringList> &batches)
{
    // Each link a minute after the one before, also after those of an earlier
    // call within the same second: their addresses, made of the dates, stay
    // new links.
    qint64 date = qMax(QDateTime::currentSecsSinceEpoch() - 3600, m_lastScanDate);
    QStringList arguments;
    for (const QStringList &titles : batches) {
        QJsonArray batch;
        for (const QString &title : titles) {
            date += 60;
            batch.append(QJsonObject { { QStringLiteral("pageId"), 1 },
                { QStringLiteral("url"), QStringLiteral("http://harbour.example.org/news/%1.html").arg(date) },
                { QStringLiteral("title"), title },
                { QStringLiteral("date"), date } });
        }
        arguments.append(QString::fromUtf8(QJsonDocument(batch).toJson(QJsonDocument::Compact)));
    }
    m_lastScanDate = date;
    QProcess store;
    store.setWorkingDirectory(m_install->path());
    store.setProcessEnvironment(m_install->environment());
    store.start(kv::test::buildPath(QStringLiteral(KV_LINKSTORE_CHILD)), arguments);
    if (!store.waitForFinished(30000) || store.exitStatus() != QProcess::NormalExit || store.exitCode() != 0) {
        qWarning("the link store failed (%s, exit status %d, code %d): %s",
            store.state() == QProcess::NotRunning ? "ended" : "still running after 30 s",
            int(store.exitStatus()),
            store.exitCode(),
            store.readAllStandardError().constData());
        return false;
    }
    return true;
}

QVariant TestNewsFeedPage::linkValue(int id, const QString &column) const
{
    return SqlConnection(m_install->databasePath())
        .value(QStringLiteral("select %1 from link where id = ?").arg(column), { id });
}

// The ids of the unread links, in order.
QString TestNewsFeedPage::unreadLinks() const
{
    return SqlConnection(m_install->databasePath())
        .value(QStringLiteral("select ifnull(group_concat(id), '') from (select id from link where showed = 0 order "
                              "by id)"))
        .toString();
}

QByteArray TestNewsFeedPage::keptPicture(const QString &name)
{
    const QByteArray png = m_browser->screenshot();
    const QString file =
        QDir(kv::test::screenshotFolder())
            .filePath(QStringLiteral("newsfeed-%1.png").arg(QString(name).replace(QLatin1Char(' '), QLatin1Char('-'))));
    if (png.isEmpty() || !kv::test::writeBytes(file, png))
        return QByteArray();
    qInfo("picture: %s", qPrintable(file));
    return png;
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
    QCOMPARE(page.evaluate(shownRows), QJsonValue(rows));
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

    QCOMPARE(page.evaluate(siteCounts),
        QJsonValue(texts({ QStringLiteral("harbour.example.org 5"), QStringLiteral("hills.example.net 4") })));
    QCOMPARE(page.evaluate(allCount), QJsonValue(QStringLiteral("9")));
    QCOMPARE(page.evaluate(status), QJsonValue(QStringLiteral("true New links are waiting")));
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

    const QByteArray png = keptPicture(QString::fromLatin1(QTest::currentDataTag()));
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
    QCOMPARE(
        SqlConnection(m_install->databasePath())
            .exec(
                QStringLiteral(
                    "insert into link(id, pageId, url, href, title, showed, date, parentId) "
                    "values(11, 2, 'javascript:window.kvHostile = 2', 'javascript:window.kvHostile = 2', ?, 0, ?, 0)"),
                { hostileTitle, firstDate + 11 * 60 }),
        QString());
    HeadlessBrowser &page = *m_browser;
    QVERIFY(page.open(QUrl(QStringLiteral("about:blank"))));
    QVERIFY(page.open(feedAddress));
    QVERIFY(page.waitFor(shownRows + QStringLiteral(".length === 10")));

    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links > li[data-id=\"11\"] .title').textContent")),
        QJsonValue(hostileTitle));
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('#links img').length")), QJsonValue(0));
    // A "javascript:" address is no link.
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('#links > li[data-id=\"11\"] .title').tagName")),
        QJsonValue(QStringLiteral("SPAN")));
    QVERIFY2(page.click(QStringLiteral("#links > li[data-id=\"11\"] .title")), qPrintable(page.errorString()));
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
    QCOMPARE(unreadLinks(), QStringLiteral("2,3,4,5,8,9,10"));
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

// The scanner's link store groups a link under the last earlier alike link
// of its scan, which may be grouped itself, and moves the stored alike links
// under a later scan's: every link shows once, under the link heading its
// group, the unread count is the unread rows shown, and marking the head read
// marks every link under it.
void TestNewsFeedPage::linksGroupedDeepShowUnderTheirHead()
{
    // Every row of the list, each with the link heading it.
    const QString everyRow =
        QStringLiteral("[...document.querySelectorAll('#links li.link')].map(row => row.dataset.id + ' under ' + "
                       "row.parentElement.closest('li.link')?.dataset.id)");
    const QString unreadRows = QStringLiteral("document.querySelectorAll('#links li.link.unread').length");
    // The rows in the order shown: the groups given, then the seeded links.
    const auto listed = [](const QStringList &groups) {
        QJsonArray rows = texts(groups);
        for (int id = 10; id >= 1; --id) {
            if (id != 7)
                rows.append(QStringLiteral("%1 under undefined").arg(id));
            if (id == 6)
                rows.append(QStringLiteral("7 under 6"));
        }
        return rows;
    };
    HeadlessBrowser &page = *m_browser;

    // One scan: C under B, under A.
    QVERIFY(storeScans({ { QStringLiteral("Ferry strike stops the harbour crossings"),
        QStringLiteral("Harbour crossings stopped by a ferry strike"),
        QStringLiteral("Ferry strike: no harbour crossings today") } }));
    QCOMPARE(linkValue(11, QStringLiteral("parentId")).toInt(), 0);
    QCOMPARE(linkValue(12, QStringLiteral("parentId")).toInt(), 11);
    QCOMPARE(linkValue(13, QStringLiteral("parentId")).toInt(), 12);
    QVERIFY(page.open(QUrl(QStringLiteral("about:blank"))));
    QVERIFY(page.open(feedAddress));
    // Newest first under the head.
    const QJsonArray chain =
        listed({ QStringLiteral("11 under undefined"), QStringLiteral("13 under 11"), QStringLiteral("12 under 11") });
    QCOMPARE(soon(everyRow, chain), shown(chain));
    QCOMPARE(soon(allCount, QStringLiteral("12")), shown(QStringLiteral("12")));
    QCOMPARE(page.evaluate(unreadRows), QJsonValue(12));
    const QJsonValue cutOff = page.evaluate(cutOffItems);
    QVERIFY2(cutOff.toArray().isEmpty(), qPrintable(shown(cutOff)));
    QVERIFY(!keptPicture(QStringLiteral("grouped-links")).isEmpty());

    // A later scan: its alike links take the stored ones in.
    QVERIFY(storeScans({ { QStringLiteral("Ferry strike ends and harbour crossings resume"),
        QStringLiteral("Harbour crossings resume as the ferry strike ends") } }));
    QVERIFY(linkValue(11, QStringLiteral("parentId")).toInt() >= 14);
    QVERIFY(page.open(QUrl(QStringLiteral("about:blank"))));
    QVERIFY(page.open(feedAddress));
    const QJsonArray moved = listed({ QStringLiteral("14 under undefined"),
        QStringLiteral("15 under 14"),
        QStringLiteral("13 under 14"),
        QStringLiteral("12 under 14"),
        QStringLiteral("11 under 14") });
    QCOMPARE(soon(everyRow, moved), shown(moved));
    QCOMPARE(soon(allCount, QStringLiteral("14")), shown(QStringLiteral("14")));
    QCOMPARE(page.evaluate(unreadRows), QJsonValue(14));

    // A link of the group alone, then the head with the whole group.
    QVERIFY2(page.click(QStringLiteral("#links li[data-id=\"13\"] > .actions button[data-action=\"read\"]")),
        qPrintable(page.errorString()));
    QCOMPARE(soon(allCount, QStringLiteral("13")), shown(QStringLiteral("13")));
    QCOMPARE(page.evaluate(unreadRows), QJsonValue(13));
    QCOMPARE(linkValue(13, QStringLiteral("showed")).toInt(), 1);
    QCOMPARE(linkValue(12, QStringLiteral("showed")).toInt(), 0);
    QVERIFY2(page.click(QStringLiteral("#links > li[data-id=\"14\"] > .actions button[data-action=\"read\"]")),
        qPrintable(page.errorString()));
    QCOMPARE(soon(allCount, QStringLiteral("9")), shown(QStringLiteral("9")));
    QCOMPARE(page.evaluate(unreadRows), QJsonValue(9));
    QCOMPARE(unreadLinks(), QStringLiteral("2,3,4,5,6,7,8,9,10"));
}

// A newly watched page stores its links read, and one of them became the head
// of another page's new links: the unread links under the read head each
// have their "Mark read", and the head's page counts, keeps and marks them
// as it shows them.
void TestNewsFeedPage::unreadLinksUnderAReadHeadOfAnotherPage()
{
    // Hill walks' "Summit weather" (9), read, heads two unread links of
    // Harbour news (3 and 7).
    const SqlConnection db(m_install->databasePath());
    QCOMPARE(db.exec(QStringLiteral("update link set showed = 1 where id = 9")), QString());
    QCOMPARE(db.exec(QStringLiteral("update link set parentId = 9 where id in (3, 7)")), QString());
    HeadlessBrowser &page = *m_browser;
    QVERIFY(page.open(QUrl(QStringLiteral("about:blank"))));
    QVERIFY(page.open(feedAddress));
    const QJsonArray counts = texts({ QStringLiteral("harbour.example.org 5"), QStringLiteral("hills.example.net 5") });
    QCOMPARE(soon(siteCounts, counts), shown(counts));
    QCOMPARE(page.evaluate(allCount), QJsonValue(QStringLiteral("8")));

    // Each row's "Mark read" as drawn: shown or not.
    const QString markReadShown = QStringLiteral(
        "[...document.querySelectorAll('#links li[data-id=\"9\"], #links li[data-id=\"9\"] li.link')].map(row => "
        "row.dataset.id + ' ' + getComputedStyle(row.querySelector(':scope > .actions > "
        "button[data-action=\"read\"]')).display)");
    QCOMPARE(shown(page.evaluate(markReadShown)),
        shown(texts({ QStringLiteral("9 none"), QStringLiteral("7 block"), QStringLiteral("3 block") })));
    QVERIFY(!keptPicture(QStringLiteral("unread-under-a-read-head")).isEmpty());
    QVERIFY(page.click(QStringLiteral("#links li[data-id=\"7\"] > .actions button[data-action=\"read\"]")));
    QVERIFY(page.waitFor(
        QStringLiteral("!document.querySelector('#links li[data-id=\"7\"]').classList.contains('unread')")));
    QCOMPARE(linkValue(7, QStringLiteral("showed")).toInt(), 1);
    QCOMPARE(unreadLinks(), QStringLiteral("2,3,4,5,6,8,10"));
    QCOMPARE(shown(page.evaluate(markReadShown)),
        shown(texts({ QStringLiteral("9 none"), QStringLiteral("7 none"), QStringLiteral("3 block") })));
    const QJsonArray afterOne =
        texts({ QStringLiteral("harbour.example.org 4"), QStringLiteral("hills.example.net 4") });
    QCOMPARE(soon(siteCounts, afterOne), shown(afterOne));

    // Hill walks shows the group whole, keeps it among the unread and marks
    // it read with the page.
    QVERIFY(page.click(QStringLiteral("#site-list button.view[data-view=\"host\"][data-id=\"2\"]")));
    QVERIFY(page.click(QStringLiteral("#site-list button.view[data-view=\"page\"][data-id=\"2\"]")));
    QVERIFY(page.waitFor(QStringLiteral("document.getElementById('view-title').textContent === 'Hill walks'")));
    const QString pageCount = QStringLiteral(
        "document.querySelector('#site-list button.view[data-view=\"page\"][data-id=\"2\"] .count').dataset.count");
    QCOMPARE(soon(pageCount, QStringLiteral("4")), shown(QStringLiteral("4")));
    QVERIFY(page.click(QStringLiteral("#unread-only")));
    const QString everyRow =
        QStringLiteral("[...document.querySelectorAll('#links li.link')].map(row => row.dataset.id + "
                       "(row.classList.contains('unread') ? ' unread' : ''))");
    const QJsonArray unreadOnly = texts({ QStringLiteral("9"),
        QStringLiteral("7"),
        QStringLiteral("3 unread"),
        QStringLiteral("8 unread"),
        QStringLiteral("5 unread"),
        QStringLiteral("2 unread") });
    QCOMPARE(soon(everyRow, unreadOnly), shown(unreadOnly));
    QVERIFY(page.click(QStringLiteral("#mark-all")));
    QCOMPARE(soon(pageCount, QStringLiteral("0")), shown(QStringLiteral("0")));
    QCOMPARE(unreadLinks(), QStringLiteral("4,6,10"));
    const QJsonArray afterAll =
        texts({ QStringLiteral("harbour.example.org 3"), QStringLiteral("hills.example.net 0") });
    QCOMPARE(soon(siteCounts, afterAll), shown(afterAll));
    QVERIFY(page.waitFor(QStringLiteral("!document.getElementById('empty').hidden")));
}

void TestNewsFeedPage::spamStoresTheFolderOfTheLinkAndSaysWhich_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<int>("port"); // the harbour's links are on this port; 0: none named
    QTest::addColumn<QString>("storedBefore"); // a spam pattern there before the click
    QTest::addColumn<QString>("patterns"); // the spam table after it
    QTest::addColumn<QString>("unread"); // the unread links after it
    QTest::addColumn<QString>("said");

    const QString news = QStringLiteral("http://harbour.example.org/news");
    // Every other link of the harbour lies in its folder /news.
    QTest::addRow("folder with other links")
        << 3 << 0 << QString() << news << QStringLiteral("2,5,8,9")
        << QStringLiteral("Stored the spam pattern http://harbour.example.org/news: the links under it are marked "
                          "read, and no new link whose address contains it will be stored.");
    QTest::addRow("no other link in its folders")
        << 2 << 0 << QString() << QString() << QStringLiteral("3,4,5,6,7,8,9,10")
        << QStringLiteral("Only this link was marked read: no other stored link shares a folder with it, so no spam "
                          "pattern was stored.");
    QTest::addRow("folder stored before") << 3 << 0 << news << news << QStringLiteral("2,3,4,5,6,7,8,9,10")
                                          << QStringLiteral("http://harbour.example.org/news is a spam pattern "
                                                            "already: nothing was changed.");
    // The pattern of a site whose address names a port keeps it: the links
    // of the site lie under it, and the scanner finds it in their addresses.
    QTest::addRow("site with a port")
        << 3 << 8081 << QString() << QStringLiteral("http://harbour.example.org:8081/news") << QStringLiteral("2,5,8,9")
        << QStringLiteral("Stored the spam pattern http://harbour.example.org:8081/news: the links under it are "
                          "marked read, and no new link whose address contains it will be stored.");
}

// A click on "Spam" stores the narrowest folder of the link that holds other
// links too, marks its links read (kv_scanner then drops every new link whose
// address contains it), and the page says which pattern it stored.
void TestNewsFeedPage::spamStoresTheFolderOfTheLinkAndSaysWhich()
{
    QFETCH(int, link);
    QFETCH(int, port);
    QFETCH(QString, storedBefore);
    QFETCH(QString, patterns);
    QFETCH(QString, unread);
    QFETCH(QString, said);

    const SqlConnection db(m_install->databasePath());
    if (!storedBefore.isEmpty())
        QCOMPARE(db.exec(QStringLiteral("insert into spam(url) values(?)"), { storedBefore }), QString());
    if (port != 0) {
        QCOMPARE(db.exec(QStringLiteral("update link set url = replace(url, '//harbour.example.org/', ?), href = "
                                        "replace(href, '//harbour.example.org/', ?)"),
                     { QStringLiteral("//harbour.example.org:%1/").arg(port),
                         QStringLiteral("//harbour.example.org:%1/").arg(port) }),
            QString());
        QVERIFY(openPage());
    }
    HeadlessBrowser &page = *m_browser;
    const QString spam =
        QStringLiteral("#links > li[data-id=\"%1\"] > .actions button[data-action=\"spam\"]").arg(link);
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelector(%1).title").arg(HeadlessBrowser::literal(spam))),
        QJsonValue(QStringLiteral("Spam: store this link's folder as a spam pattern, mark its links read and store no "
                                  "new link whose address contains it")));
    QVERIFY2(page.click(spam), qPrintable(page.errorString()));
    QCOMPARE(soon(notice, said), shown(said));
    const QJsonValue cutOff = page.evaluate(cutOffItems);
    QVERIFY2(cutOff.toArray().isEmpty(), qPrintable(shown(cutOff)));
    QVERIFY(!keptPicture(QStringLiteral("spam ") + QString::fromLatin1(QTest::currentDataTag())).isEmpty());
    QCOMPARE(db.value(QStringLiteral("select ifnull(group_concat(url, ' '), '') from spam")).toString(), patterns);
    QCOMPARE(unreadLinks(), unread);
    // The list shows it (link 7 is grouped under 6).
    QVERIFY(page.waitFor(
        QStringLiteral("[...document.querySelectorAll('#links > li.link.unread')].map(row => row.dataset.id).sort((a, "
                       "b) => a - b).join(',') === %1")
            .arg(HeadlessBrowser::literal(QString(unread).remove(QStringLiteral(",7"))))));
}

void TestNewsFeedPage::lastUnreadMarkedLeavesNothingNew_data()
{
    QTest::addColumn<QString>("action");

    QTest::addRow("read") << QStringLiteral("read");
    QTest::addRow("spam") << QStringLiteral("spam");
}

// Once the last unread link is marked, the page says so at once, not at its
// next look.
void TestNewsFeedPage::lastUnreadMarkedLeavesNothingNew()
{
    QFETCH(QString, action);

    QCOMPARE(SqlConnection(m_install->databasePath()).exec(QStringLiteral("update link set showed = 1 where id <> 2")),
        QString());
    HeadlessBrowser &page = *m_browser;
    QCOMPARE(page.evaluate(status), QJsonValue(QStringLiteral("true New links are waiting")));
    QVERIFY(page.click(QStringLiteral("#links > li[data-id=\"2\"] > .actions button[data-action=\"%1\"]").arg(action)));
    QCOMPARE(soon(status, QStringLiteral("false Nothing new")), shown(QStringLiteral("false Nothing new")));
    QCOMPARE(unreadLinks(), QString());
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
    // Shown only where it can choose something: not beside the favourites.
    const QString unreadOnlyShown =
        QStringLiteral("document.getElementById('unread-only-choice').getClientRects().length > 0");
    QVERIFY(page.click(QStringLiteral("button.view[data-view=\"favourites\"]")));
    QCOMPARE(soon(listed, texts({ favouriteTitle })), shown(texts({ favouriteTitle })));
    QCOMPARE(page.evaluate(unreadOnlyShown), QJsonValue(false));

    QVERIFY(page.click(QStringLiteral("#favourites > li.link button[data-action=\"unfavourite\"]")));
    QCOMPARE(soon(listed, QJsonArray()), shown(QJsonArray()));
    // Taken away and waiting to be reported to the other devices.
    QCOMPARE(
        db.value(QStringLiteral("select isFavorite || ',' || sended from favorite")).toString(), QStringLiteral("0,0"));

    QVERIFY(page.click(QStringLiteral("button.view[data-view=\"all\"]")));
    QVERIFY(page.waitFor(QStringLiteral("document.querySelector(%1)?.getAttribute('aria-pressed') === 'false'")
                             .arg(HeadlessBrowser::literal(star))));
    QCOMPARE(page.evaluate(unreadOnlyShown), QJsonValue(true));
}

// The article appears once, from one extraction: its address is asked twice,
// first for its headers alone (what it holds), then as the page to read.
void TestNewsFeedPage::articleOfALinkShowsInThePanel()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY2(page.click(QStringLiteral("#links > li[data-id=\"4\"] > .actions button[data-action=\"describe\"]")),
        qPrintable(page.errorString()));
    QCOMPARE(soon(QStringLiteral("document.getElementById('panel').dataset.state"), QStringLiteral("shown"), 30000),
        shown(QStringLiteral("shown")));
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('panel-title').textContent")),
        QJsonValue(QStringLiteral("Night Boats Bring the Catch Home")));
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('panel-source').textContent")),
        QJsonValue(QStringLiteral("harbour.example.org")));
    QCOMPARE(page.evaluate(QStringLiteral("[...document.querySelectorAll('#article p')].map(p => p.textContent)")),
        QJsonValue(QJsonArray::fromStringList(storyParagraphs)));
    const QList<kv::test::HttpRequest> asked = m_articles->requestsFor(QUrl(storyAddress).path().toUtf8());
    QCOMPARE(asked.size(), 2);
    // The plain request of the headers, then the web engine's, which says what
    // it accepts.
    QVERIFY(!asked.at(0).hasHeader("Accept"));
    QVERIFY(asked.at(1).header("Accept").startsWith("text/html"));

    const QJsonValue cutOff = page.evaluate(cutOffItems);
    QVERIFY2(cutOff.toArray().isEmpty(), qPrintable(shown(cutOff)));
    QVERIFY(!keptPicture(QStringLiteral("article")).isEmpty());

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
    QCOMPARE(unreadLinks(), QStringLiteral("3,4,6,7,10"));
    const QJsonArray counts = texts({ QStringLiteral("harbour.example.org 5"), QStringLiteral("hills.example.net 0") });
    QCOMPARE(soon(siteCounts, counts), shown(counts));
    // Nothing of a link row was deleted.
    QCOMPARE(SqlConnection(m_install->databasePath()).value(QStringLiteral("select count(*) from link")).toInt(), 10);
}

void TestNewsFeedPage::refreshesItselfAndSaysWhatIsNew()
{
    HeadlessBrowser &page = *m_browser;
    QVERIFY(page.click(QStringLiteral("#mark-all")));
    QCOMPARE(soon(status, QStringLiteral("false Nothing new")), shown(QStringLiteral("false Nothing new")));
    QCOMPARE(unreadLinks(), QString());

    // The page looks again every second now; kv_scanner finds a link.
    QVERIFY(openPage(QUrl(feedAddress.toString() + QStringLiteral("#refresh=1"))));
    QCOMPARE(SqlConnection(m_install->databasePath())
                 .exec(QStringLiteral("insert into link(id, pageId, url, title, showed, date, parentId) "
                                      "values(11, 1, 'http://harbour.example.org/news/regatta', "
                                      "'Regatta moved to Sunday', 0, ?, 0)"),
                     { firstDate + 11 * 60 }),
        QString());
    QCOMPARE(soon(status, QStringLiteral("true New links are waiting")),
        shown(QStringLiteral("true New links are waiting")));
    QCOMPARE(soon(shownRows + QStringLiteral("[0]"), QStringLiteral("11 unread")), shown(QStringLiteral("11 unread")));
    QCOMPARE(soon(allCount, QStringLiteral("1")), shown(QStringLiteral("1")));
}

// A kv_server that hangs (here stopped) holds no look of the page for good:
// its reads give up after their limit and the page says "Not connected", as
// when the server is gone; the next look after the server goes on finds it
// again. A write is given no limit: one sent meanwhile is not reported as
// failed, and takes effect when the server goes on.
void TestNewsFeedPage::hungServerIsSaidAndTheNextLookFindsItAgain()
{
    HeadlessBrowser &page = *m_browser;
    m_problemsExpected = true; // the requests given up
    QVERIFY(openPage(QUrl(feedAddress.toString() + QStringLiteral("#refresh=1&readLimit=2"))));
    // Every error the page shows from now on, once each time it is shown.
    QCOMPARE(page.evaluate(QStringLiteral(R"((() => {
        const line = document.getElementById('error');
        window.kvErrors = [];
        new MutationObserver(() => line.hidden || kvErrors.push(line.textContent))
            .observe(line, { attributes: true, childList: true, characterData: true, subtree: true });
        return true;
        })())")),
        QJsonValue(true));
    const QString errors = QStringLiteral("kvErrors");
    const QString lookFailed =
        QStringLiteral("Could not ask for new links: Korvel's server does not answer. Is Korvel running?");

    const pid_t server = pid_t(m_server->processId());
    QCOMPARE(::kill(server, SIGSTOP), 0);
    auto resume = qScopeGuard([server] {
        ::kill(server, SIGCONT);
    });
    QCOMPARE(soon(status, QStringLiteral("unknown Not connected")), shown(QStringLiteral("unknown Not connected")));
    QCOMPARE(page.evaluate(errors + QStringLiteral(".at(-1)")), QJsonValue(lookFailed));
    QVERIFY(!keptPicture(QStringLiteral("hung-server")).isEmpty());
    QCOMPARE(page.evaluate(shownRows + QStringLiteral(".length")), QJsonValue(9));

    // The click clears the error line. Two more looks fail after it: the
    // second was sent after the first had given up, so the write has waited
    // longer than a read may.
    const int before = page.evaluate(errors + QStringLiteral(".length")).toInt();
    QVERIFY(page.click(QStringLiteral("#links > li[data-id=\"10\"] > .actions button[data-action=\"read\"]")));
    QVERIFY(page.waitFor(errors
            + QStringLiteral(".slice(%1).filter(text => text === %2).length >= 2")
                  .arg(before)
                  .arg(HeadlessBrowser::literal(lookFailed)),
        20000));
    QCOMPARE(linkValue(10, QStringLiteral("showed")).toInt(), 0);

    QCOMPARE(::kill(server, SIGCONT), 0);
    QCOMPARE(soon(status, QStringLiteral("true New links are waiting")),
        shown(QStringLiteral("true New links are waiting")));
    QVERIFY(page.waitFor(QStringLiteral("document.getElementById('error').hidden")));
    QTRY_COMPARE_WITH_TIMEOUT(linkValue(10, QStringLiteral("showed")).toInt(), 1, 20000);
    QCOMPARE(soon(shownRows + QStringLiteral("[0]"), QStringLiteral("10")), shown(QStringLiteral("10")));
    // Only the looks were said to fail.
    const QJsonValue said = page.evaluate(
        errors + QStringLiteral(".filter(text => text !== %1)").arg(HeadlessBrowser::literal(lookFailed)));
    QCOMPARE(shown(said), shown(QJsonArray()));
    QVERIFY(!keptPicture(QStringLiteral("server-back")).isEmpty());
}

void TestNewsFeedPage::serverThatDoesNotAnswerIsSaidAndTheListStays()
{
    HeadlessBrowser &page = *m_browser;
    // At its usual pace the page looks again only in a minute: what it says
    // next is about the user's action.
    m_problemsExpected = true;
    m_server->kill();
    QVERIFY(m_server->waitForFinished(5000));

    QVERIFY(page.click(QStringLiteral("#links > li[data-id=\"10\"] > .actions button[data-action=\"read\"]")));
    const QString error =
        QStringLiteral("(line => line.hidden ? '' : line.textContent)(document.getElementById('error'))");
    const QString said =
        QStringLiteral("Could not mark the link read: Korvel's server does not answer. Is Korvel running?");
    QCOMPARE(soon(error, said), shown(said));
    // Whether anything is new is not known now.
    QCOMPARE(page.evaluate(status), QJsonValue(QStringLiteral("unknown Not connected")));
    QVERIFY(!keptPicture(QStringLiteral("no-server")).isEmpty());
    // The links stay as they were.
    QCOMPARE(page.evaluate(shownRows + QStringLiteral(".length")), QJsonValue(9));
    QCOMPARE(page.evaluate(shownRows + QStringLiteral("[0]")), QJsonValue(QStringLiteral("10 unread")));
}

QTEST_GUILESS_MAIN(TestNewsFeedPage)

#include "tst_newsfeedpage.moc"
