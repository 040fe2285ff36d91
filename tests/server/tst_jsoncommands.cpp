/*
 * Drives the JSON command handler through a JsonCommandServer that each test gets fresh: init
 * builds it, the test writes rows and settings before calling start, and cleanup destroys it. run
 * writes to the server's database through a connection of its own. post sends a JSON command and
 * jsonBody takes the reply body. postBody sends a raw form body, which shows that the command
 * travels in a percent-encoded request field. The cases cover the unread-link status, the empty
 * replies to every other input, the locale and user name read from settings, the origin and id
 * rules for starting the markup tool, and normalizeUrl.
 */
#include <memory>

#include <QTest>

#include "common/log.h"
#include "server/web/jsonworker.h"
#include "tests/server/jsoncommandserver.h"
#include "tests/support/sqlconnection.h"

using kv::server::JsonWorker;
using kv::test::JsonCommandServer;
using kv::test::RawHttpReply;

namespace {

// Every reply carries this JSON type with the UTF-8 charset, the empty ones included.
const QByteArray kJsonContentType = QByteArrayLiteral("application/json; charset=utf-8");

} // namespace

class TestJsonCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void getStatusTellsWhetherAnyLinkIsUnread_data();
    void getStatusTellsWhetherAnyLinkIsUnread();
    void otherTextsGetEmptyReplies_data();
    void otherTextsGetEmptyReplies();
    void getCurLocaleGivesTheLanguage_data();
    void getCurLocaleGivesTheLanguage();
    void getCurLocaleSeesChangesWhileRunning();
    void getUserStatusGivesThePercentEncodedName_data();
    void getUserStatusGivesThePercentEncodedName();
    void selectionStartsMarkupToolForAllowedSenders_data();
    void selectionStartsMarkupToolForAllowedSenders();

    void normalizeUrlCutsTheEnds_data();
    void normalizeUrlCutsTheEnds();

private:
    // Opens a connection of its own for each statement, with the values bound in order to the '?'
    // placeholders. An error records a failure with the statement text, but returns only from this
    // helper, so the caller goes on.
    void run(const QString &text, const QVariantList &values = {}) const
    {
        const kv::test::SqlConnection db(m_server->databasePath());
        const QString error = db.exec(text, values);
        QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(" in: ") + text));
    }

    // Rebuilt in init and dropped in cleanup, so no rows, settings or markup calls carry over
    // between tests.
    std::unique_ptr<JsonCommandServer> m_server;
};

void TestJsonCommands::initTestCase()
{
    // The log variant is set once for the whole run, and a refusal stops every test.
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
}

void TestJsonCommands::init()
{
    m_server = std::make_unique<JsonCommandServer>();
    QVERIFY(m_server->isValid());
}

void TestJsonCommands::cleanup()
{
    m_server.reset();
}

void TestJsonCommands::getStatusTellsWhetherAnyLinkIsUnread_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("unread");
    QTest::addColumn<int>("read");
    QTest::addColumn<QByteArray>("expected");

    const QString status = QStringLiteral(R"({"getstatus":{}})");
    // havenew is true when at least one link has showed = 0.
    QTest::addRow("one unread") << status << 1 << 2 << QByteArray(R"({ "havenew" : true })");
    QTest::addRow("only read") << status << 0 << 2 << QByteArray(R"({ "havenew" : false })");
    QTest::addRow("no links") << status << 0 << 0 << QByteArray(R"({ "havenew" : false })");
    // The command name matches whatever its case.
    QTest::addRow("command in capitals") << QStringLiteral(R"({"GETSTATUS":{}})") << 1 << 0
                                         << QByteArray(R"({ "havenew" : true })");
    // Arguments that are not an object do not stop the command; it is still answered from the
    // links.
    QTest::addRow("arguments not an object")
        << QStringLiteral(R"({"getstatus":5})") << 0 << 1 << QByteArray(R"({ "havenew" : false })");
}

void TestJsonCommands::getStatusTellsWhetherAnyLinkIsUnread()
{
    QFETCH(QString, command);
    QFETCH(int, unread);
    QFETCH(int, read);
    QFETCH(QByteArray, expected);

    // The first unread rows get showed 0 and the rest 1; each url differs by its index.
    for (int i = 0; i < unread + read; ++i) {
        run(QStringLiteral("insert into link(pageId, url, title, showed) values(1, ?, 't', ?)"),
            { QStringLiteral("http://a.com/%1").arg(i), i < unread ? 0 : 1 });
    }
    // Started only after the rows exist.
    m_server->start();
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(command)), expected);
}

// Every one of these is answered 200 with an empty body, though an unread link
// exists: no other command runs in its place.
void TestJsonCommands::otherTextsGetEmptyReplies_data()
{
    QTest::addColumn<QByteArray>("body");

    // Percent-encodes the JSON so that its quotes and braces arrive intact in the form field.
    const auto request = [](const char *command) -> QByteArray {
        return "request=" + QUrl::toPercentEncoding(QString::fromUtf8(command));
    };
    QTest::addRow("a key before the command") << request(R"({"Abc":1,"getstatus":{}})");
    // Without a request field, or with an empty one, there is nothing to run.
    QTest::addRow("no request field") << QByteArray("other=1");
    QTest::addRow("empty request") << QByteArray("request=");
    QTest::addRow("no body") << QByteArray();
    QTest::addRow("array") << request("[]");
    QTest::addRow("empty object") << request("{}");
    QTest::addRow("no JSON") << request("getstatus");
    // Two getstatus keys in one object also get an empty reply.
    QTest::addRow("command named twice") << request(R"({"getstatus":{"a":1},"getstatus":{}})");
    QTest::addRow("unknown command") << request(R"({"getnothing":{}})");
    // These two command names also get empty bodies.
    QTest::addRow("getchanges") << request(R"({"getchanges":{"since":1}})");
    QTest::addRow("getblocks") << request(R"({"getblocks":{"id":1}})");
}

void TestJsonCommands::otherTextsGetEmptyReplies()
{
    QFETCH(QByteArray, body);
    // One unread link exists, so a getstatus that did run would answer havenew true.
    run(QStringLiteral("insert into link(pageId, url, title, showed) values(1, 'http://a.com/', 't', 0)"));
    m_server->start();
    const RawHttpReply reply = m_server->postBody(body);
    // Status line, type and empty body are all checked, so an error reply fails as well.
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(reply.header("Content-Type"), kJsonContentType);
    QCOMPARE(reply.body, QByteArray());
}

void TestJsonCommands::getCurLocaleGivesTheLanguage_data()
{
    QTest::addColumn<QVariant>("language");
    QTest::addColumn<QByteArray>("expected");

    // The part before '_' is taken and lowered, and a single letter is lowered too.
    QTest::addRow("language and region") << QVariant(QStringLiteral("ru_RU")) << QByteArray(R"({ "locale" : "ru" })");
    QTest::addRow("one letter") << QVariant(QStringLiteral("E")) << QByteArray(R"({ "locale" : "e" })");
    // With no setting the locale is an empty string, not a missing key.
    QTest::addRow("missing") << QVariant() << QByteArray(R"({ "locale" : "" })");
}

void TestJsonCommands::getCurLocaleGivesTheLanguage()
{
    QFETCH(QVariant, language);
    QFETCH(QByteArray, expected);
    m_server->install().setSetting(QStringLiteral("lang/current"), language);
    m_server->start();
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(QStringLiteral(R"({"getcurlocale":{}})"))), expected);
}

void TestJsonCommands::getCurLocaleSeesChangesWhileRunning()
{
    m_server->install().setSetting(QStringLiteral("lang/current"), QStringLiteral("ru_RU"));
    m_server->start();
    const QString command = QStringLiteral(R"({"getcurlocale":{}})");
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(command)), QByteArray(R"({ "locale" : "ru" })"));
    // The setting changes while the server runs and the next reply shows it, so it is read for
    // each request and not only at start.
    m_server->install().setSetting(QStringLiteral("lang/current"), QStringLiteral("en_US"));
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(command)), QByteArray(R"({ "locale" : "en" })"));
}

void TestJsonCommands::getUserStatusGivesThePercentEncodedName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected");

    // A space becomes %20, not '+'.
    QTest::addRow("space") << QStringLiteral("John Smith") << QByteArray(R"({ "user" : "John%20Smith" })");
    // Non-ASCII names are percent-encoded as UTF-8 bytes, two per Cyrillic letter.
    QTest::addRow("Cyrillic") << QStringLiteral(u"Иван") << QByteArray(R"({ "user" : "%D0%98%D0%B2%D0%B0%D0%BD" })");
    // '-', '.', '_' and '~' stay, while '/' becomes %2F.
    QTest::addRow("unreserved stay") << QStringLiteral("a-b.c_d~e/f") << QByteArray(R"({ "user" : "a-b.c_d~e%2Ff" })");
}

void TestJsonCommands::getUserStatusGivesThePercentEncodedName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    // The name is read from the separate settings file given as the third argument.
    m_server->install().setSetting(
        QStringLiteral("device/userName"), name, QStringLiteral("users/0000000001/u_settings.ini"));
    m_server->start();
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(QStringLiteral(R"({"getuserstatus":{}})"))), expected);
}

// Page 7 is a page of news.example.com; page 8 of another site. "%1" in an
// Origin stands for the server's port.
void TestJsonCommands::selectionStartsMarkupToolForAllowedSenders_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<bool>("starts");

    // The id may come as text or as a number.
    const QString text = QStringLiteral(R"({"selection":{"id":"7"}})");
    const QString number = QStringLiteral(R"({"selection":{"id":7}})");
    QTest::addRow("text id, no origin") << text << QByteArray() << true;
    QTest::addRow("number id, no origin") << number << QByteArray() << true;
    // The server's own origin is allowed only with its own port, whether given by address or as
    // localhost.
    QTest::addRow("server's own pages") << text << QByteArray("http://127.0.0.1:%1") << true;
    QTest::addRow("server by name") << number << QByteArray("http://localhost:%1") << true;
    // Any chrome-extension or moz-extension origin is allowed, whatever the extension id.
    QTest::addRow("browser extension") << text << QByteArray("chrome-extension://abc") << true;
    QTest::addRow("other extension") << number << QByteArray("moz-extension://x") << true;
    // The page's origin must match in scheme, host and port; page 7's URL has no port, so 8080
    // fails.
    QTest::addRow("the page's own origin") << text << QByteArray("http://news.example.com") << true;
    QTest::addRow("other scheme") << text << QByteArray("https://news.example.com") << false;
    QTest::addRow("other port") << number << QByteArray("http://news.example.com:8080") << false;
    QTest::addRow("other site") << text << QByteArray("http://evil.example") << false;
    QTest::addRow("parent domain") << text << QByteArray("http://example.com") << false;
    // The literal origin "null" is refused.
    QTest::addRow("opaque origin") << text << QByteArray("null") << false;
    QTest::addRow("local port of another server") << text << QByteArray("http://127.0.0.1:1") << false;
    // The id must name an existing page by a positive whole number: a missing id, letters, 0, a
    // fraction and an unknown id are all refused.
    QTest::addRow("no id") << QStringLiteral(R"({"selection":{}})") << QByteArray() << false;
    QTest::addRow("id with letters") << QStringLiteral(R"({"selection":{"id":"7a"}})") << QByteArray() << false;
    QTest::addRow("id 0") << QStringLiteral(R"({"selection":{"id":0}})") << QByteArray() << false;
    QTest::addRow("fractional id") << QStringLiteral(R"({"selection":{"id":7.5}})") << QByteArray() << false;
    QTest::addRow("no such page") << QStringLiteral(R"({"selection":{"id":"99"}})") << QByteArray() << false;
}

void TestJsonCommands::selectionStartsMarkupToolForAllowedSenders()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, origin);
    QFETCH(bool, starts);

    // Page 8 exists so the follow-up start below always has a page to name.
    run(QStringLiteral("insert into page(id, url) values(7, 'http://news.example.com/a/'), (8, 'http://b.org/')"));
    m_server->start();
    // The port is known only after start, so the %1 placeholder is filled in here.
    if (origin.contains("%1"))
        origin.replace("%1", QByteArray::number(m_server->port()));

    // The reply body is empty whether or not the start is refused, so only markupCalls tells the
    // two apart.
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(command, origin)), QByteArray());
    // A start that nothing refuses comes after it: once that one has run, the
    // first would have too.
    QCOMPARE(JsonCommandServer::jsonBody(m_server->post(QStringLiteral(R"({"selection":{"id":8}})"))), QByteArray());
    // QTRY polls with the event loop running until page 8's call has been recorded.
    QTRY_VERIFY(m_server->markupCalls().contains(QStringLiteral("8")));
    if (starts)
        QTRY_COMPARE(m_server->markupCalls().size(), 2);
    QStringList calls = m_server->markupCalls();
    // Sorted so the check does not depend on the order in which the calls were recorded.
    calls.sort();
    // Ids are recorded as text, "7" even when the command sent the number 7.
    QCOMPARE(
        calls, starts ? QStringList({ QStringLiteral("7"), QStringLiteral("8") }) : QStringList(QStringLiteral("8")));
}

void TestJsonCommands::normalizeUrlCutsTheEnds_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("hostMode");
    QTest::addColumn<QString>("expected");

    // Scheme, host and path are lowered, and the trailing "/?/" goes.
    QTest::addRow("capitals and /?/") << QStringLiteral("HTTP://News.Example.COM/A/?/") << false
                                      << QStringLiteral("http://news.example.com/a");
    // The fragment goes, then the trailing '/'.
    QTest::addRow("marker, then /") << QStringLiteral("http://a.com/x/#tavikselection") << false
                                    << QStringLiteral("http://a.com/x");
    // Only one trailing '/' is cut.
    QTest::addRow("one / only") << QStringLiteral("http://a.com/x//") << false << QStringLiteral("http://a.com/x/");
    // An empty fragment goes together with its '#'.
    QTest::addRow("empty fragment") << QStringLiteral("http://a.com/x#") << false << QStringLiteral("http://a.com/x");
    // Plain http URLs on the loopback address or localhost give an empty string.
    QTest::addRow("loopback") << QStringLiteral("http://127.0.0.1/x") << false << QString();
    QTest::addRow("localhost") << QStringLiteral("http://localhost:3000/") << false << QString();
    // Over https, localhost is kept.
    QTest::addRow("https on localhost") << QStringLiteral("https://localhost/x") << false
                                        << QStringLiteral("https://localhost/x");
    QTest::addRow("host mode") << QStringLiteral("http://WWW.Example.com/a/b?c") << true
                               << QStringLiteral("example.com");
    // Other subdomains stay.
    QTest::addRow("host mode without www")
        << QStringLiteral("https://news.example.com/") << true << QStringLiteral("news.example.com");
}

void TestJsonCommands::normalizeUrlCutsTheEnds()
{
    QFETCH(QString, url);
    QFETCH(bool, hostMode);
    QFETCH(QString, expected);
    QCOMPARE(JsonWorker::normalizeUrl(url, hostMode), expected);
}

// GUILESS provides a QCoreApplication, whose event loop the server and the QTRY waits need.
QTEST_GUILESS_MAIN(TestJsonCommands)
#include "tst_jsoncommands.moc"
