/*
 * Tests the server's page commands ("setpageinfo", "getrules", "getcss") end to end, plus
 * JsonWorker::updateCookie called directly. Each test gets its own JsonCommandServer from init,
 * with link rows and a page 99 already stored. It posts command text built by the helpers below
 * and then checks the reply body, the host, page, config and link rows, the ScannerConfig cache,
 * the markup tool starts and the server log. The log is opened once, in a temporary folder, by
 * initTestCase, and each test reads only the part written after init noted its size.
 */
#include <memory>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "common/log.h"
#include "server/render/scannerconfig.h"
#include "server/web/jsonworker.h"
#include "tests/server/jsoncommandserver.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"

using kv::server::JsonRequest;
using kv::server::JsonWorker;
using kv::server::ScannerConfig;
using kv::test::JsonCommandServer;
using kv::test::RawHttpClient;

namespace {

// The page the tests register, as a script in it reports it.
const QString kReported = QStringLiteral("http://News.Example.com/a/#x");
// The address the server stores for kReported: the host lowercased and the fragment dropped, as
// forcedRegistrationAddsSitePageAndConfig checks.
const QString kPageUrl = QStringLiteral("http://news.example.com/a/");

// Wraps the data under one key naming the command, in compact form: jsonCommand("getcss",
// {"url":"u"}) gives {"getcss":{"url":"u"}}.
QString jsonCommand(const QString &name, const QJsonObject &data)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject { { name, data } }).toJson(QJsonDocument::Compact));
}

// The shape used by "getrules" and "getcss" when they are asked by address alone; the url goes
// unencoded.
QString withUrl(const QString &name, const QString &url)
{
    return jsonCommand(name, QJsonObject { { QStringLiteral("url"), url } });
}

// "setpageinfo" with the address and title percent-encoded, as scripts send them.
QString setPageInfo(const QString &url, bool force, const QString &title = QString(), const QString &cookie = QString())
{
    QJsonObject data { { QStringLiteral("url"), QString::fromLatin1(QUrl::toPercentEncoding(url)) } };
    // "force" is left out, not sent as false, when it is not wanted.
    if (force)
        data.insert(QStringLiteral("force"), true);
    // A null title is left out, but an empty non-null title is sent; the cookie goes unencoded.
    if (!title.isNull())
        data.insert(QStringLiteral("title"), QString::fromLatin1(QUrl::toPercentEncoding(title)));
    if (!cookie.isNull())
        data.insert(QStringLiteral("cookie"), cookie);
    return jsonCommand(QStringLiteral("setpageinfo"), data);
}

// A text as a browser puts it into a form body: "+" for a space, every other
// character but the unreserved ones percent-encoded ("+" as "%2B").
QByteArray formEncoded(const QString &text)
{
    // The space is kept out of the encoding and only then turned into "+", so a real "+" has
    // already become "%2B" and cannot be read back as a space: "C++ News" gives "C%2B%2B+News".
    return QUrl::toPercentEncoding(text, " ").replace(' ', '+');
}

// The reply to a refused registration.
QByteArray refusal(const QString &why)
{
    // The reason is pasted in without escaping, with the spacing the exact comparisons expect.
    return R"({ "error" : ")" + why.toLatin1() + R"(" })";
}

// The reason in the reply, and in the log after "not registered: ".
const QString onThisMachine =
    QStringLiteral("pages on this machine (localhost, 127.0.0.0/8, ::1, 0.0.0.0, ::) are not watched");
const QString notAWebPage = QStringLiteral("only http and https pages are watched");

// A row of view "blocks" as "getrules" writes it.
QByteArray blockRow(int id, int ban, const char *path)
{
    // The keys are in alphabetical order and pageId is always 5, since the byte-exact comparison
    // in rulesAndCssAnswerExactly needs that text and all the blocks it expects belong to page 5.
    return R"({ "ban" : )" + QByteArray::number(ban) + R"(, "broken" : 0, "channelId" : 0, "deleted" : 0, "id" : )"
        + QByteArray::number(id) + R"(, "image" : "", "pageId" : 5, "path" : ")" + path
        + R"(", "sample" : "", "sended" : 0 })";
}

} // namespace

// Each test runs against a new server and database built by init and dropped by cleanup, so rows,
// cache contents and markup calls do not carry over from one test to the next.
class TestPageCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void forcedRegistrationAddsSitePageAndConfig();
    void registrationWithoutForceOnlyMarksTheLinkRead();
    void registrationOnlyForSendersOfThePage_data();
    void registrationOnlyForSendersOfThePage();
    void registrationChangesLess_data();
    void registrationChangesLess();
    void pagesOnThisMachineAreRefusedAndLogged_data();
    void pagesOnThisMachineAreRefusedAndLogged();
    void formBodiesAreDecodedAsForms_data();
    void formBodiesAreDecodedAsForms();
    void simultaneousRegistrationsStoreThePageOnce();
    void updateCookieWritesTheCachedPage();
    void rulesAndCssAnswerExactly_data();
    void rulesAndCssAnswerExactly();

private:
    void run(const QString &text, const QVariantList &values = {}) const { m_server->run(text, values); }
    QVariant value(const QString &text, const QVariantList &values = {}) const { return db().value(text, values); }
    const kv::test::SqlConnection &db() const { return m_server->db(); }
    // The table name is pasted into the SQL, so only the fixed names used here are passed.
    int rows(const QString &table) const { return value(QStringLiteral("select count(*) from ") + table).toInt(); }
    // 1 once the command has marked the link read, 0 before; also 0 when no link row has that
    // address, since a null value reads as 0.
    int showed(const QString &url) const
    {
        return value(QStringLiteral("select showed from link where url = ?"), { url }).toInt();
    }
    // Another page is opened in the markup tool after the command; once that
    // start is seen, one the command made would be too.
    QStringList markupCallsBesideSentinel() const
    {
        // The selection command for page 99 must answer with an empty body, and the wait gives up
        // after QTest::qWaitFor's default time; either failure yields a list that no expected list
        // of page ids can equal.
        if (JsonCommandServer::jsonBody(m_server->post(QStringLiteral(R"({"selection":{"id":99}})"))) != QByteArray()
            || !QTest::qWaitFor([this] {
                   return m_server->markupCalls().contains(QStringLiteral("99"));
               }))
            return { QStringLiteral("no sentinel") };
        QStringList calls = m_server->markupCalls();
        // Only the sentinel's own start is removed, which leaves the starts the command under test
        // made.
        calls.removeAll(QStringLiteral("99"));
        return calls;
    }

    // The lines of "serverlog.log" written since the test began.
    QStringList serverLogLines() const
    {
        // m_logStart skips what earlier tests wrote; lines end in "\r\n", and SkipEmptyParts drops
        // the empty piece after the last one.
        return kv::test::readFile(m_logFolder.filePath(QStringLiteral("serverlog.log")))
            .mid(m_logStart)
            .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }

    // Created in init and reset in cleanup.
    std::unique_ptr<JsonCommandServer> m_server;
    QTemporaryDir m_logFolder; // kv_server's log opens in the working directory of its first use
    // The length of the log as init found it.
    int m_logStart = 0;
};

void TestPageCommands::initTestCase()
{
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
    QVERIFY(m_logFolder.isValid());
    // The working directory is changed only around the first Log::instance() call, so the log file
    // opens in m_logFolder and the rest of the run uses the old directory again.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_logFolder.path()));
    kv::Log::instance();
    QVERIFY(QDir::setCurrent(previous));
}

// Every test starts with an unread link of the reported address and of the
// page's own address, and page 99 of another site for the sentinel start.
void TestPageCommands::init()
{
    // A new server per test, checked for validity before anything is seeded.
    m_server = std::make_unique<JsonCommandServer>();
    QVERIFY(m_server->isValid());
    // Both links start unread, so a test can tell which of the two addresses the command marks
    // read.
    run(QStringLiteral("insert into link(pageId, url, title, showed) values(0, ?, 'r', 0), (0, ?, 'p', 0)"),
        { kReported, kPageUrl });
    // Because page 99 is always there, the page table starts with one row, and queries that look
    // for a new page exclude id 99.
    run(QStringLiteral("insert into page(id, url) values(99, 'http://other.org/')"));
    // Noted after the seeding, so serverLogLines returns only what the test itself causes.
    m_logStart = kv::test::readFile(m_logFolder.filePath(QStringLiteral("serverlog.log"))).size();
}

void TestPageCommands::cleanup()
{
    // Destroys the server and its database before the next test's init builds new ones.
    m_server.reset();
}

void TestPageCommands::forcedRegistrationAddsSitePageAndConfig()
{
    // The server starts only after init has seeded its rows.
    m_server->start();
    const QString cookie = QStringLiteral("sid=a%20b; lang=ru");
    // The Cyrillic title goes percent-encoded and is expected back decoded; the cookie's "%20" is
    // expected back unchanged, so the cookie is not decoded.
    QCOMPARE(
        JsonCommandServer::jsonBody(m_server->post(setPageInfo(kReported, true, QStringLiteral(u"Привет"), cookie))),
        QByteArray());

    const QList<QVariantMap> hosts = db().rows(QStringLiteral("select * from host"));
    QCOMPARE(hosts.size(), 1);
    // The reported host "News.Example.com" is stored as the site "example.com", lowercased and
    // without the subdomain.
    QCOMPARE(hosts.first().value(QStringLiteral("host")).toString(), QStringLiteral("example.com"));
    QCOMPARE(hosts.first().value(QStringLiteral("ban")).toInt(), 0);
    QCOMPARE(hosts.first().value(QStringLiteral("deleted")).toInt(), 0);
    const QList<QVariantMap> pages = db().rows(QStringLiteral("select * from page where id <> 99"));
    QCOMPARE(pages.size(), 1);
    QCOMPARE(pages.first().value(QStringLiteral("url")).toString(), kPageUrl);
    QCOMPARE(pages.first().value(QStringLiteral("title")).toString(), QStringLiteral(u"Привет"));
    const QString pageId = pages.first().value(QStringLiteral("id")).toString();
    const QList<QVariantMap> configs = db().rows(
        QStringLiteral("select pageId, hostId, top, timer, cookie, userAgent is null as noAgent from config"));
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs.first().value(QStringLiteral("pageId")).toString(), pageId);
    QCOMPARE(configs.first().value(QStringLiteral("hostId")), hosts.first().value(QStringLiteral("id")));
    // A forced registration makes a config row with top and timer at 1, and userAgent stays null.
    QCOMPARE(configs.first().value(QStringLiteral("top")).toInt(), 1);
    QCOMPARE(configs.first().value(QStringLiteral("timer")).toInt(), 1);
    QCOMPARE(configs.first().value(QStringLiteral("cookie")).toString(), cookie);
    QCOMPARE(configs.first().value(QStringLiteral("noAgent")).toInt(), 1);
    // The link of the address as reported is read; the page's own is not.
    QCOMPARE(showed(kReported), 1);
    QCOMPARE(showed(kPageUrl), 0);

    const QString css = withUrl(QStringLiteral("getcss"), kPageUrl);
    // Unlike an unknown address, which answers "" in rulesAndCssAnswerExactly, the new page
    // answers null at once, so the new config is already in the server's cache.
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(css)), QByteArray(R"({ "content" : null })"));
    const QStringList started { pageId };
    // QTRY_COMPARE waits for the markup tool, which starts without blocking the reply, and expects
    // exactly one start with the new page id.
    QTRY_COMPARE(m_server->markupCalls(), started);
}

void TestPageCommands::registrationWithoutForceOnlyMarksTheLinkRead()
{
    // A page another program has added since the cache was filled.
    run(QStringLiteral("insert into config(pageId, hostId, top) values(99, 0, 1)"));
    m_server->start();
    QCOMPARE(
        JsonCommandServer::jsonBody(m_server->post(setPageInfo(kReported, false, QStringLiteral("t")))), QByteArray());

    QCOMPARE(showed(kReported), 1);
    QCOMPARE(showed(kPageUrl), 0);
    // The single page row is page 99 from init, so no page was stored.
    QCOMPARE(rows(QStringLiteral("page")), 1);
    QCOMPARE(rows(QStringLiteral("host")), 0);
    QCOMPARE(rows(QStringLiteral("config")), 1);
    QCOMPARE(ScannerConfig::instance().count(), 1); // brought up to date
    // Nothing but the sentinel was opened in the markup tool.
    QCOMPARE(markupCallsBesideSentinel(), QStringList());
}

// "%1" in an Origin stands for the server's port.
void TestPageCommands::registrationOnlyForSendersOfThePage_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<bool>("registers");

    QTest::addRow("the page's own origin") << QByteArray("http://news.example.com") << true;
    // Writing out the default port still counts as the page's own origin.
    QTest::addRow("the page's origin, default port") << QByteArray("http://news.example.com:80") << true;
    // The loopback address with the server's own port, filled in after start.
    QTest::addRow("server's own pages") << QByteArray("http://127.0.0.1:%1") << true;
    QTest::addRow("browser extension") << QByteArray("moz-extension://x") << true;
    // The scheme must match: an https origin may not register an http page.
    QTest::addRow("other scheme") << QByteArray("https://news.example.com") << false;
    // The parent host is refused even though the site stored would be "example.com".
    QTest::addRow("the site's other host") << QByteArray("http://example.com") << false;
    QTest::addRow("other site") << QByteArray("http://evil.example") << false;
    QTest::addRow("opaque origin") << QByteArray("null") << false;
    // An Origin that carries a path is refused, not trimmed.
    QTest::addRow("origin with a path") << QByteArray("http://news.example.com/a/") << false;
}

void TestPageCommands::registrationOnlyForSendersOfThePage()
{
    QFETCH(QByteArray, origin);
    QFETCH(bool, registers);
    // With a config row already in the database, the ScannerConfig count shows whether the cache
    // was reloaded.
    run(QStringLiteral("insert into config(pageId, hostId, top) values(99, 0, 1)"));
    m_server->start();
    // The port is known only once the server listens, so the placeholder is replaced after start.
    origin.replace("%1", QByteArray::number(m_server->port()));

    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(setPageInfo(kReported, true, QStringLiteral("t")), origin)),
        registers ? QByteArray()
                  : refusal(QStringLiteral(
                      "only the page itself, the server's pages and browser extensions may register it")));
    const QStringList calls = markupCallsBesideSentinel();
    const QString pageId = value(QStringLiteral("select id from page where url = ?"), { kPageUrl }).toString();
    if (registers) {
        QVERIFY(!pageId.isEmpty());
        QCOMPARE(calls, QStringList { pageId });
        QCOMPARE(rows(QStringLiteral("host")), 1);
        // Page 99's config row plus the new one.
        QCOMPARE(rows(QStringLiteral("config")), 2);
        QCOMPARE(showed(kReported), 1);
        QCOMPARE(ScannerConfig::instance().count(), 2);
    } else {
        // A refused sender leaves no trace: no page, host or config row, no markup start, and the
        // link stays unread.
        QVERIFY(pageId.isEmpty());
        QCOMPARE(calls, QStringList());
        QCOMPARE(rows(QStringLiteral("host")), 0);
        QCOMPARE(rows(QStringLiteral("config")), 1);
        QCOMPARE(showed(kReported), 0);
        QCOMPARE(ScannerConfig::instance().count(), 0); // not even brought up to date
    }
}

void TestPageCommands::registrationChangesLess_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reported");
    QTest::addColumn<int>("sites"); // rows of "host" afterwards
    QTest::addColumn<int>("top"); // of the new config row; -1 for none
    QTest::addColumn<bool>("linkRead");
    QTest::addColumn<QByteArray>("reply"); // a success answers nothing, a refusal why

    // A page already stored under kPageUrl is a success that adds nothing and leaves the link
    // unread.
    QTest::addRow("page watched already")
        << QStringLiteral("insert into page(url) values('http://news.example.com/a/')") << kReported << 0 << -1 << false
        << QByteArray();
    // A deleted site is refused with its name in the reason; its host row stays, so one site
    // remains.
    QTest::addRow("site deleted") << QStringLiteral("insert into host(host, deleted) values('example.com', 1)")
                                  << kReported << 1 << -1 << false
                                  << refusal(QStringLiteral("the site example.com was deleted from the watched sites"));
    // A banned site still gets a config row, with top 0, and the link is marked read.
    QTest::addRow("site banned") << QStringLiteral("insert into host(host, ban) values('example.com', 1)") << kReported
                                 << 1 << 0 << true << QByteArray();
    // An existing site row is reused rather than added again.
    QTest::addRow("site stored") << QStringLiteral("insert into host(host) values('example.com')") << kReported << 1
                                 << 1 << true << QByteArray();
    // Another program's rule drops the page row: no config row without it,
    // and no markup tool without a page id.
    QTest::addRow("page row not stored") << QStringLiteral(
        "create trigger drop_page before insert on page begin select raise(ignore); end")
                                         << kReported << 1 << -1 << true << QByteArray();
    // These addresses differ from kReported, so the test adds a link row for each.
    QTest::addRow("localhost") << QString() << QStringLiteral("http://localhost/x") << 0 << -1 << false
                               << refusal(onThisMachine);
    QTest::addRow("loopback address") << QString() << QStringLiteral("http://127.0.0.1:8080/x") << 0 << -1 << false
                                      << refusal(onThisMachine);
    QTest::addRow("ftp") << QString() << QStringLiteral("ftp://x/") << 0 << -1 << false << refusal(notAWebPage);
    // A null address goes as an empty "url" and gets the same refusal as ftp.
    QTest::addRow("no address") << QString() << QString() << 0 << -1 << false << refusal(notAWebPage);
}

void TestPageCommands::registrationChangesLess()
{
    QFETCH(QString, setup);
    QFETCH(QString, reported);
    QFETCH(int, sites);
    QFETCH(int, top);
    QFETCH(bool, linkRead);
    QFETCH(QByteArray, reply);
    // Only the rows that test a stored state have setup SQL.
    if (!setup.isEmpty())
        run(setup);
    if (reported != kReported)
        run(QStringLiteral("insert into link(pageId, url, title, showed) values(0, ?, 'l', 0)"), { reported });
    // Counts page 99 and any page the setup stored, so the test can check that no page was added.
    const int pagesBefore = rows(QStringLiteral("page"));
    m_server->start();

    const kv::test::RawHttpReply answer = m_server->post(setPageInfo(reported, true, QStringLiteral("t")));
    // A refusal still comes with 200 OK; only the JSON body carries the reason.
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(JsonCommandServer::jsonBody(answer), reply);
    const QStringList calls = markupCallsBesideSentinel();
    QCOMPARE(rows(QStringLiteral("host")), sites);
    QCOMPARE(showed(reported), linkRead ? 1 : 0);
    // Where no config row is expected, the page count must be unchanged and the markup tool must
    // not have started.
    if (top < 0) {
        QCOMPARE(rows(QStringLiteral("page")), pagesBefore);
        // The test seeds no config rows, so any row here was made by the command.
        QCOMPARE(rows(QStringLiteral("config")), 0);
        QCOMPARE(calls, QStringList());
        return;
    }
    // With the left join, a config row that points to no host row would show an empty host and
    // fail the comparison below.
    const QList<QVariantMap> configs = db().rows(QStringLiteral("select config.pageId, config.top, host.host from "
                                                                "config left join host on host.id = config.hostId"));
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs.first().value(QStringLiteral("top")).toInt(), top);
    QCOMPARE(configs.first().value(QStringLiteral("host")).toString(), QStringLiteral("example.com"));
    // The markup tool must have started for exactly the page of the new config row.
    QCOMPARE(calls, QStringList { configs.first().value(QStringLiteral("pageId")).toString() });
}

// A page on this machine is told by its host, and its refusal is logged; a
// site whose name merely holds such a text registers.
void TestPageCommands::pagesOnThisMachineAreRefusedAndLogged_data()
{
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("site"); // empty: refused
    QTest::addColumn<QString>("logged"); // the log line, from its category on

    // The log text from its category on; the reply's reason is the part after "not registered: ".
    const QString local = QStringLiteral("not registered: ") + onThisMachine;
    QTest::addRow("loopback with a port") << QStringLiteral("http://127.0.0.1:8080/") << QString()
                                          << QStringLiteral("setpageinfo: \"http://127.0.0.1:8080/\" ") + local;
    QTest::addRow("other loopback address") << QStringLiteral("http://127.0.0.5/news") << QString()
                                            << QStringLiteral("setpageinfo: \"http://127.0.0.5/news\" ") + local;
    QTest::addRow("IPv6 loopback") << QStringLiteral("http://[::1]:8000/a b") << QString()
                                   << QStringLiteral("setpageinfo: \"http://[::1]:8000/a%20b\" ") + local;
    QTest::addRow("localhost") << QStringLiteral("https://localhost/") << QString()
                               << QStringLiteral("setpageinfo: \"https://localhost/\" ") + local;
    // The unspecified address reaches this machine too, in every spelling.
    QTest::addRow("any IPv4 address with a port") << QStringLiteral("http://0.0.0.0:3000/") << QString()
                                                  << QStringLiteral("setpageinfo: \"http://0.0.0.0:3000/\" ") + local;
    QTest::addRow("any IPv4 address as a number") << QStringLiteral("http://0/news") << QString()
                                                  << QStringLiteral("setpageinfo: \"http://0.0.0.0/news\" ") + local;
    QTest::addRow("any IPv4 address in hex, short") << QStringLiteral("http://0x0.0:8080/") << QString()
                                                    << QStringLiteral("setpageinfo: \"http://0.0.0.0:8080/\" ") + local;
    QTest::addRow("any IPv4 address in octal") << QStringLiteral("http://000.000.000.000/") << QString()
                                               << QStringLiteral("setpageinfo: \"http://0.0.0.0/\" ") + local;
    // The trailing dot stays in the logged address, and the address is still refused.
    QTest::addRow("any IPv4 address, root dot") << QStringLiteral("http://0.0.0.0./") << QString()
                                                << QStringLiteral("setpageinfo: \"http://0.0.0.0./\" ") + local;
    QTest::addRow("any IPv6 address") << QStringLiteral("http://[::]:3000/") << QString()
                                      << QStringLiteral("setpageinfo: \"http://[::]:3000/\" ") + local;
    QTest::addRow("any IPv6 address written out")
        << QStringLiteral("http://[0:0::0]/") << QString() << QStringLiteral("setpageinfo: \"http://[::]/\" ") + local;
    QTest::addRow("any IPv4 address in IPv6") << QStringLiteral("http://[::ffff:0.0.0.0]/") << QString()
                                              << QStringLiteral("setpageinfo: \"http://[::ffff:0.0.0.0]/\" ") + local;
    QTest::addRow("not a web page") << QStringLiteral("ftp://files.example.org/") << QString()
                                    << QStringLiteral("setpageinfo: \"ftp://files.example.org/\" not registered: ")
            + notAWebPage;
    // Here the site column holds the host row expected instead, and no log line.
    QTest::addRow("a site whose name ends in localhost")
        << QStringLiteral("http://notlocalhost.example/") << QStringLiteral("notlocalhost.example") << QString();
    // Only the last two labels make up the site, so "127.0.0.1.example.org" is stored as
    // "example.org".
    QTest::addRow("a site whose name begins with 127.0.0.1")
        << QStringLiteral("http://127.0.0.1.example.org/") << QStringLiteral("example.org") << QString();
    QTest::addRow("a site whose name begins with 0.0.0.0")
        << QStringLiteral("http://0.0.0.0.example.net/") << QStringLiteral("example.net") << QString();
}

void TestPageCommands::pagesOnThisMachineAreRefusedAndLogged()
{
    QFETCH(QString, reported);
    QFETCH(QString, site);
    QFETCH(QString, logged);
    m_server->start();

    // The reply says what the log says.
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(setPageInfo(reported, true, QStringLiteral("t")))),
        site.isEmpty() ? refusal(logged.section(QStringLiteral("not registered: "), 1)) : QByteArray());
    const QStringList calls = markupCallsBesideSentinel();
    // Only lines that name the command are kept, since the server may log other things meanwhile.
    QStringList lines = serverLogLines().filter(QStringLiteral("setpageinfo"));
    for (QString &line : lines)
        line = line.section(QStringLiteral("\t: "), 1); // after the time stamp
    if (site.isEmpty()) {
        // A refusal logs exactly one line.
        QCOMPARE(lines, QStringList { logged });
        // The single page row is page 99 from init.
        QCOMPARE(rows(QStringLiteral("page")), 1);
        QCOMPARE(rows(QStringLiteral("host")), 0);
        QCOMPARE(calls, QStringList());
        return;
    }
    // A successful registration logs no "setpageinfo" line.
    QCOMPARE(lines, QStringList());
    QCOMPARE(value(QStringLiteral("select host from host")).toString(), site);
    // These addresses have no fragment or uppercase letters, so the page is stored under the
    // reported address itself.
    const QString pageId = value(QStringLiteral("select id from page where url = ?"), { reported }).toString();
    QVERIFY(!pageId.isEmpty());
    QCOMPARE(calls, QStringList { pageId });
}

// The command as a browser posts a form: the field is decoded as a form
// first ("+" is a space), then the values as the command's own encoding.
void TestPageCommands::formBodiesAreDecodedAsForms_data()
{
    QTest::addColumn<QString>("title"); // in the command's JSON text
    QTest::addColumn<QString>("stored");

    // Spaces travel as "+" in the body and must come back as spaces.
    QTest::addRow("spaces") << QStringLiteral("Local News") << QStringLiteral("Local News");
    // A literal "+" travels as "%2B" and must not turn into a space.
    QTest::addRow("a plus of the title") << QStringLiteral("C++ News") << QStringLiteral("C++ News");
    // After the form decoding, the script's own percent-encoding is decoded too, so "%2B" ends up
    // as "+".
    QTest::addRow("percent-encoded by the script")
        << QStringLiteral("Local%20News%2B%2B") << QStringLiteral("Local News++");
    // Non-ASCII letters survive both decodings.
    QTest::addRow("Cyrillic") << QStringLiteral(u"Новости дня") << QStringLiteral(u"Новости дня");
}

void TestPageCommands::formBodiesAreDecodedAsForms()
{
    QFETCH(QString, title);
    QFETCH(QString, stored);
    m_server->start();

    // The data does not go through setPageInfo, so the url and title are sent without the script's
    // percent-encoding.
    const QJsonObject data {
        { QStringLiteral("url"), kReported }, { QStringLiteral("title"), title }, { QStringLiteral("force"), true }
    };
    // The whole JSON text becomes the value of the "request" form field.
    const QByteArray body = "request=" + formEncoded(jsonCommand(QStringLiteral("setpageinfo"), data));
    QCOMPARE(JsonCommandServer::jsonBody(m_server->postBody(body)), QByteArray());
    // The title is looked up under kPageUrl, the address the page is stored under.
    QCOMPARE(value(QStringLiteral("select title from page where url = ?"), { kPageUrl }).toString(), stored);
}

void TestPageCommands::simultaneousRegistrationsStoreThePageOnce()
{
    m_server->start();
    // The command text, already percent-encoded by setPageInfo, is percent-encoded once more for
    // the body.
    const QByteArray body = "request=" + QUrl::toPercentEncoding(setPageInfo(kReported, true, QStringLiteral("t")));
    // The request is written by hand so that both sockets send the same bytes, with a
    // Content-Length that matches the body.
    const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->port())
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Both connections are up before either sends, so two workers take them.
    RawHttpClient first(m_server->port());
    RawHttpClient second(m_server->port());
    QVERIFY(first.waitForConnected());
    QVERIFY(second.waitForConnected());
    first.send(request);
    second.send(request);
    // Each reply is complete once the server closes the connection.
    QVERIFY(first.waitForClosed());
    QVERIFY(second.waitForClosed());
    QCOMPARE(JsonCommandServer::jsonBody(first.reply()), QByteArray());
    QCOMPARE(JsonCommandServer::jsonBody(second.reply()), QByteArray());

    // Despite two workers handling the same registration, there is one host, one page and one
    // config row.
    QCOMPARE(rows(QStringLiteral("host")), 1);
    QCOMPARE(value(QStringLiteral("select count(*) from page where url = ?"), { kPageUrl }).toInt(), 1);
    QCOMPARE(rows(QStringLiteral("config")), 1);
}

void TestPageCommands::updateCookieWritesTheCachedPage()
{
    // No server is started; the worker is called directly against the seeded rows.
    run(QStringLiteral("insert into page(id, url) values(5, 'http://a.com/x/')"));
    run(QStringLiteral("insert into config(pageId, hostId, top, cookie) values(5, 0, 1, 'old')"));
    JsonWorker worker;
    JsonRequest request;
    // The request's user agent is written into the config row together with the cookie.
    request.userAgent = QStringLiteral("Agent/1.0");
    worker.setRequest(request);

    // Returns the page id, 5; the address matches even though its scheme and host are spelled in
    // uppercase.
    QCOMPARE(worker.updateCookie(QStringLiteral("HTTP://A.com/x/"), QStringLiteral("sid=1")), 5);
    const QList<QVariantMap> configs = db().rows(QStringLiteral("select cookie, userAgent from config"));
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs.first().value(QStringLiteral("cookie")).toString(), QStringLiteral("sid=1"));
    QCOMPARE(configs.first().value(QStringLiteral("userAgent")).toString(), QStringLiteral("Agent/1.0"));

    // An unknown address returns 0 and leaves the stored cookie alone.
    QCOMPARE(worker.updateCookie(QStringLiteral("http://b.com/"), QStringLiteral("sid=2")), 0);
    QCOMPARE(value(QStringLiteral("select cookie from config")).toString(), QStringLiteral("sid=1"));
}

// Page 5, "http://a.com/x/", is scanned, with three blocks of which the second
// is banned; page 6 is watched but not scanned; "user_adv" holds rows 1 to 3.
void TestPageCommands::rulesAndCssAnswerExactly_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("expected");

    // The answer when no page is matched: empty lists and pageId 0.
    const QByteArray none = R"({ "adv" : [  ], "block" : [  ], "pageId" : 0, "scan" : [  ] })";
    // The full answer for page 5: user_adv rows by id from 3 down to 1, the banned block 2 under
    // "block", and the unbanned blocks 1 and 3 under "scan" in id order.
    const QByteArray all = R"({ "adv" : [ { "id" : 3, "url" : "c.net" }, { "id" : 2, "url" : "b.net" }, )"
                           R"({ "id" : 1, "url" : "a.net" } ], "block" : [ )"
        + blockRow(2, 1, "div.ad;a") + R"( ], "pageId" : 5, "scan" : [ )" + blockRow(1, 0, "div.news;a") + ", "
        + blockRow(3, 0, "ul#list;li") + " ] }";
    const QByteArray scanned = R"({ "content" : null })";
    const QByteArray notScanned = R"({ "content" : "" })";

    // An id alone gives pageId 5 but empty lists; with any address added, "x" here, the full rules
    // come back.
    QTest::addRow("rules by id alone") << QStringLiteral(
        R"({"getrules":{"id":5}})") << QByteArray(R"({ "adv" : [  ], "block" : [  ], "pageId" : 5, "scan" : [  ] })");
    QTest::addRow("rules by id, with an address") << QStringLiteral(R"({"getrules":{"url":"x","id":5}})") << all;
    // The id is also accepted as the text "5".
    QTest::addRow("rules by id as text") << QStringLiteral(R"({"getrules":{"url":"x","id":"5"}})") << all;
    QTest::addRow("rules by address") << withUrl(QStringLiteral("getrules"), QStringLiteral("http://a.com/x")) << all;
    QTest::addRow("rules by address with its /")
        << withUrl(QStringLiteral("getrules"), QStringLiteral("http://a.com/x/")) << none;
    QTest::addRow("rules of an unknown address")
        << withUrl(QStringLiteral("getrules"), QStringLiteral("http://unknown.example/")) << none;
    // An encoded address is not decoded first, so it matches no page.
    QTest::addRow("rules by encoded address")
        << withUrl(QStringLiteral("getrules"), QStringLiteral("http%3A%2F%2Fa.com%2Fx")) << none;
    QTest::addRow("rules of nothing") << QStringLiteral(R"({"getrules":{}})") << none;
    QTest::addRow("css of a scanned page")
        << withUrl(QStringLiteral("getcss"), QStringLiteral("http://a.com/x/")) << scanned;
    // The uppercase spelling and the "#tavikselection" fragment still match page 5.
    QTest::addRow("css with the marker") << withUrl(
        QStringLiteral("getcss"), QStringLiteral("HTTP://A.com/X/#tavikselection"))
                                         << scanned;
    // Page 6, stored with top 0, answers "" just like an unknown address, not null.
    QTest::addRow("css of a page not scanned")
        << withUrl(QStringLiteral("getcss"), QStringLiteral("http://b.com/y")) << notScanned;
    QTest::addRow("css of an unknown address")
        << withUrl(QStringLiteral("getcss"), QStringLiteral("http://unknown.example/")) << notScanned;
    // An encoded address is not decoded here either.
    QTest::addRow("css by encoded address")
        << withUrl(QStringLiteral("getcss"), QStringLiteral("http%3A%2F%2Fa.com%2Fx%2F")) << notScanned;
}

void TestPageCommands::rulesAndCssAnswerExactly()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, expected);
    run(QStringLiteral("insert into page(id, url) values(5, 'http://a.com/x/'), (6, 'http://b.com/y')"));
    run(QStringLiteral("insert into config(pageId, hostId, top) values(5, 0, 1), (6, 0, 0)"));
    // Block 4 belongs to page 6 and must not appear in any answer about page 5.
    run(QStringLiteral("insert into block(id, pageId, path, ban) values(1, 5, 'div.news;a', 0), (2, 5, 'div.ad;a', 1), "
                       "(3, 5, 'ul#list;li', 0), (4, 6, 'p;a', 0)"));
    run(QStringLiteral("insert into user_adv(id, url) values(1, 'a.net'), (2, 'b.net'), (3, 'c.net')"));
    m_server->start();
    // Bytes are compared exactly, so key order, spacing and list order all count.
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(command)), expected);
}

QTEST_GUILESS_MAIN(TestPageCommands)
#include "tst_pagecommands.moc"
