#include <csignal>
#include <memory>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <sys/types.h>

#include "common/mailbox.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::Mailbox;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::RawHttpClient;
using kv::test::TempInstall;

namespace {

const QString segment = QStringLiteral("_KV_SERVER_PROCESS_");
const QByteArray closeCommand = QByteArrayLiteral("_KV_SERVER_CLOSE_");
constexpr quint16 port = 3000;
// The mailbox poll of most tests; the close test keeps the program's own.
const QString shortPoll = QStringLiteral("mailboxPoll=50");
// What a server may take to end, after the close command or as a second start.
// The program needs one poll and a teardown of a few hundred ms even on a busy
// machine, but a sanitizer build then scans the heap for leaks as the process
// exits, which alone took up to 4.5 s at a load of 18. The wait returns as soon
// as the server ends; a limit of the program that the close must not sit out
// is set far beyond it (see farLimit).
constexpr int endLimitMs = 60000;
// A limit of the program set beyond endLimitMs: a server that waited for it
// would not end in time.
QString farLimit(const char *name)
{
    return QString::fromLatin1(name) + QLatin1Char('=') + QString::number(10 * endLimitMs);
}

QByteArray getRoot()
{
    return QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
}

bool servesRoot()
{
    return RawHttpClient::exchange(port, { getRoot() }, 5000).statusLine == "HTTP/1.1 200 OK";
}

// A JSON command posted as the form field "request", as a local page or curl's
// --data-urlencode sends it.
QByteArray commandRequest(const QString &command)
{
    const QByteArray form = "request=" + QUrl::toPercentEncoding(command);
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: "
        + QByteArray::number(form.size()) + "\r\n\r\n" + form;
}

// A "getlinkdescription" command for the address, posted as a local page does.
QByteArray linkDescriptionRequest(const QString &address)
{
    return commandRequest(QStringLiteral("{\"getlinkdescription\":{\"url\":\"%1\",\"title\":\"Story\"}}")
                              .arg(QString::fromLatin1(QUrl::toPercentEncoding(address))));
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Index of the first line containing `text` at or after `from`; -1 when none.
int lineWith(const QStringList &lines, const QString &text, int from = 0)
{
    for (int i = from; i < lines.size(); ++i) {
        if (lines.at(i).contains(text))
            return i;
    }
    return -1;
}

} // namespace

// The real kv_server in a temporary program folder, on 127.0.0.1:3000 (the
// port3000 lock keeps other tests off it). Each folder gives its processes a
// private TMPDIR, so the fixed segment name meets no other test. Every start
// removes DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM: the server needs no
// display.
class TestServerProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondStartEndsAndFirstServes();
    void closeCommandEndsServer();
    void otherSegmentContentsLeaveServerRunning_data();
    void otherSegmentContentsLeaveServerRunning();
    void killedServerDoesNotBlockTheNext();
    void takenPortKeepsServerRunning();
    void readLimitComesFromEnvironment();
    void linkDescriptionOfAnArticle();
    void waitingLinkDescriptionHoldsNeitherServingNorClose();
    void pageRegistrationSaysWhyItRefuses();

private:
    // Makes `origin` the folder's HTTP proxy: the pages kv_server loads come
    // from it.
    void useProxy(const FakeHttpServer &origin);
    // A kv_server started in the folder with KV_SERVER_TIMINGS = timings; the
    // test owns it until cleanup.
    QProcess *start(const QString &timings = shortPoll);
    // A mailbox on the folder's segment, for this test process: the segment's
    // key follows TMPDIR, so the folder's is taken while the key is made.
    std::unique_ptr<Mailbox> folderMailbox();
    int sendClose();
    // Sends the close command and checks that the server ends with code 0
    // within endLimitMs.
    void closeEnds(QProcess &server);

    std::unique_ptr<TempInstall> m_install;
    QList<QProcess *> m_processes;
};

void TestServerProcess::init()
{
    m_install = std::make_unique<TempInstall>();
    QVERIFY(m_install->isValid());
    QVERIFY(!m_install->addUser(1).isEmpty());
}

void TestServerProcess::cleanup()
{
    bool killed = false;
    for (QProcess *process : qAsConst(m_processes)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
            killed = true;
        }
    }
    qDeleteAll(m_processes);
    m_processes.clear();
    // A killed server leaves its segment behind; it goes with the last detach.
    if (killed)
        folderMailbox()->attach();
    m_install.reset();
}

QProcess *TestServerProcess::start(const QString &timings)
{
    QProcessEnvironment environment = m_install->environment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("KV_SERVER_TIMINGS"), timings);

    auto *process = new QProcess;
    m_processes.append(process);
    process->setWorkingDirectory(m_install->path());
    process->setProcessEnvironment(environment);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(kv::test::programPath(QStringLiteral("kv_server")), QStringList());
    if (!process->waitForStarted(10000))
        qWarning("kv_server did not start: %s", qPrintable(process->errorString()));
    return process;
}

std::unique_ptr<Mailbox> TestServerProcess::folderMailbox()
{
    const QByteArray ownTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(m_install->tempPath()));
    auto mailbox = std::make_unique<Mailbox>(segment);
    qputenv("TMPDIR", ownTemp);
    return mailbox;
}

// The close command as kv_tray and the patcher write it, through kv_mailbox.
int TestServerProcess::sendClose()
{
    QProcess tool;
    tool.setProcessEnvironment(m_install->environment());
    tool.start(kv::test::programPath(QStringLiteral("kv_mailbox")),
        { QStringLiteral("send"), segment, QString::fromLatin1(closeCommand) });
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    return tool.exitCode();
}

void TestServerProcess::closeEnds(QProcess &server)
{
    QCOMPARE(sendClose(), 0);
    QVERIFY(server.waitForFinished(endLimitMs));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

void TestServerProcess::secondStartEndsAndFirstServes()
{
    QProcess &first = *start();
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);

    QProcess &second = *start();
    QVERIFY(second.waitForFinished(endLimitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    const QByteArray errors = second.readAllStandardError();
    QVERIFY2(errors.contains("kv_server: server already running"), errors.constData());

    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(servesRoot());
    // The second start opened no log: its line went to the debug output only.
    QCOMPARE(linesOf(m_install->filePath(QStringLiteral("serverlog.log"))).filter(QStringLiteral("already")).size(), 0);
}

void TestServerProcess::closeCommandEndsServer()
{
    // The program's own mailbox poll; a connection's read limit beyond the
    // close's.
    QProcess &server = *start(farLimit("readLimit"));
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);
    const std::unique_ptr<Mailbox> mailbox = folderMailbox();
    QVERIFY2(mailbox->attach(), qPrintable(mailbox->errorString()));

    // A client that stopped halfway through its request holds a connection
    // thread; the close does not wait for it.
    RawHttpClient halfSent(port);
    QVERIFY(halfSent.waitForConnected());
    halfSent.send("GET / HTTP/1.1\r\nHost: 127.0");
    QTest::qWait(100);

    closeEnds(server);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY(halfSent.isClosed());
    QVERIFY(halfSent.received().isEmpty());

    // The command stays in the segment for every process still attached.
    QCOMPARE(mailbox->copy().left(21), QByteArray::fromHex("00000011") + closeCommand);

    const QStringList log = linesOf(m_install->filePath(QStringLiteral("serverlog.log")));
    const int header = lineWith(log, QStringLiteral("========================"));
    QVERIFY2(header >= 0, qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY(log.value(header + 1).trimmed().endsWith(QLatin1String("scanner: start program")));
    const int databaseOpen = lineWith(log, QStringLiteral("database write open: "), header);
    QVERIFY2(databaseOpen > header, qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY(log.at(databaseOpen).trimmed().endsWith(QLatin1String("\t: database write open:")));

    const QStringList serverLog = linesOf(m_install->filePath(QStringLiteral("Logs/server.log")));
    const int created = lineWith(serverLog, QStringLiteral("\tserver\t: create connection thread"));
    QVERIFY2(created >= 0, qPrintable(serverLog.join(QLatin1Char('\n'))));
    QVERIFY(lineWith(serverLog, QStringLiteral("\tserver\t: local port open"), created) > created);
}

void TestServerProcess::otherSegmentContentsLeaveServerRunning_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::addRow("one letter off") << Mailbox::encodeMessage("_KV_SERVER_CLOSF_");
    QTest::addRow("zero-filled") << QByteArray(21, '\0');
    QTest::addRow("length beyond the segment") << QByteArray::fromHex("00000016") + closeCommand;
}

void TestServerProcess::otherSegmentContentsLeaveServerRunning()
{
    QFETCH(QByteArray, bytes);
    QProcess &server = *start();
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);
    const std::unique_ptr<Mailbox> mailbox = folderMailbox();
    QVERIFY(mailbox->attach());
    QVERIFY(mailbox->write(bytes));

    QTest::qWait(300); // six polls
    QCOMPARE(server.state(), QProcess::Running);
    QVERIFY(servesRoot());
    QCOMPARE(mailbox->copy().left(bytes.size()), bytes);

    QCOMPARE(sendClose(), 0);
    QVERIFY(server.waitForFinished(endLimitMs));
    QCOMPARE(server.exitCode(), 0);
}

void TestServerProcess::killedServerDoesNotBlockTheNext()
{
    // This one would read its mailbox only after a minute: the close command
    // below is still unread when it is killed.
    QProcess &killed = *start(QStringLiteral("mailboxPoll=60000"));
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);
    QCOMPARE(sendClose(), 0);
    QCOMPARE(::kill(pid_t(killed.processId()), SIGKILL), 0);
    QVERIFY(killed.waitForFinished(5000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
    // The segment outlives its holder, with the command in it. (Looking at it
    // would remove it: a process that detaches last takes it along.)

    QProcess &next = *start();
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);
    QTest::qWait(300); // six polls of a fresh segment
    QCOMPARE(next.state(), QProcess::Running);
    QVERIFY(servesRoot());

    QCOMPARE(sendClose(), 0);
    QVERIFY(next.waitForFinished(endLimitMs));
    QCOMPARE(next.exitStatus(), QProcess::NormalExit);
    QCOMPARE(next.exitCode(), 0);
    const QStringList log = linesOf(m_install->filePath(QStringLiteral("serverlog.log")));
    QCOMPARE(log.filter(QStringLiteral("scanner: start program")).size(), 2);
}

void TestServerProcess::takenPortKeepsServerRunning()
{
    QTcpServer holder;
    QVERIFY2(holder.listen(QHostAddress::LocalHost, port), qPrintable(holder.errorString()));

    QProcess &server = *start();
    // The Analyzer's lines come just before the listener's try.
    QTRY_VERIFY_WITH_TIMEOUT(
        lineWith(linesOf(m_install->filePath(QStringLiteral("serverlog.log"))), QStringLiteral("database write open"))
            >= 0,
        10000);
    QTest::qWait(300);
    QCOMPARE(server.state(), QProcess::Running);

    QCOMPARE(sendClose(), 0);
    QVERIFY(server.waitForFinished(endLimitMs));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    const QStringList serverLog = linesOf(m_install->filePath(QStringLiteral("Logs/server.log")));
    QVERIFY2(lineWith(serverLog,
                 QStringLiteral("\tserver\t: local port can't be open because The bound address is already in use"))
            >= 0,
        qPrintable(serverLog.join(QLatin1Char('\n'))));
    QCOMPARE(lineWith(serverLog, QStringLiteral("local port open")), -1);
}

void TestServerProcess::readLimitComesFromEnvironment()
{
    start(QStringLiteral("readLimit=500,") + shortPoll);
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);

    RawHttpClient silent(port);
    QVERIFY(silent.waitForConnected());
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    QVERIFY(silent.waitForClosed(5000));
    // The program's own limit is 10 s.
    QVERIFY2(sinceConnect.elapsed() >= 400 && sinceConnect.elapsed() < 5000,
        qPrintable(QString::number(sinceConnect.elapsed())));
    QVERIFY(silent.received().isEmpty());
}

void TestServerProcess::useProxy(const FakeHttpServer &origin)
{
    m_install->setSetting(QStringLiteral("network/useProxy"), true);
    m_install->setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    m_install->setSetting(QStringLiteral("network/proxyPort"), origin.port());
}

void TestServerProcess::linkDescriptionOfAnArticle()
{
    FakeHttpServer origin;
    QVERIFY(origin.isListening());
    const QByteArray text = "The boats came home late and the lights of the harbour were lit for them one by one.";
    origin.setRoute("/story.html",
        HttpResponse::html("<html><head><title>Night Boats</title></head><body><div><p>" + text + "</p><p>" + text
            + "</p></div></body></html>"));
    useProxy(origin);
    start();
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);

    const kv::test::RawHttpReply reply = RawHttpClient::exchange(
        port, { linkDescriptionRequest(QStringLiteral("http://article.test/story.html")) }, 20000);
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QVERIFY2(
        reply.body.startsWith("{ \"baseUrl\" : \"http://article.test/story.html\", \"content\" : \"<div><p>" + text),
        reply.body.constData());
    QVERIFY2(reply.body.endsWith("\"title\" : \"Night Boats\", \"type\" : \"html\", \"url\" : "
                                 "\"http://article.test/story.html\" }"),
        reply.body.constData());
}

void TestServerProcess::waitingLinkDescriptionHoldsNeitherServingNorClose()
{
    FakeHttpServer origin;
    QVERIFY(origin.isListening());
    origin.setRoute("/endless.html", HttpResponse::endless("text/html", "<html><body><p>Never"));
    useProxy(origin);
    QProcess &server = *start(farLimit("documentLoading") + QLatin1Char(',') + shortPoll);
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);

    RawHttpClient waiting(port);
    waiting.send(linkDescriptionRequest(QStringLiteral("http://article.test/endless.html")));
    // The probe has its head; the document load is under way.
    QTRY_VERIFY_WITH_TIMEOUT(origin.requestsFor("/endless.html").size() >= 2, 10000);
    QVERIFY(servesRoot());

    closeEnds(server);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(waiting.waitForClosed());
}

// The page registration of the README's example: a success answers nothing,
// a refusal why (the log says it too).
void TestServerProcess::pageRegistrationSaysWhyItRefuses()
{
    {
        kv::test::SqlConnection db(m_install->databasePath());
        // Watched already: the command has nothing to do and opens no markup
        // tool.
        QCOMPARE(db.exec(QStringLiteral("insert into page(url, title) values('https://example.org/news', 'News')")),
            QString());
    }
    start();
    QTRY_VERIFY_WITH_TIMEOUT(servesRoot(), 10000);
    const auto registration = [](const char *encodedUrl) {
        return commandRequest(QStringLiteral(R"({"setpageinfo":{"url":"%1","title":"News","force":true}})")
                                  .arg(QLatin1String(encodedUrl)));
    };

    kv::test::RawHttpReply reply =
        RawHttpClient::exchange(port, { registration("https%3A%2F%2Fexample.org%2Fnews") }, 20000);
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(reply.body, QByteArray());

    reply = RawHttpClient::exchange(port, { registration("http%3A%2F%2F127.0.0.1%3A8081%2Fnews.html") }, 20000);
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(reply.body,
        QByteArray(
            R"({ "error" : "pages on this machine (localhost, 127.0.0.0/8, ::1, 0.0.0.0, ::) are not watched" })"));
    QTRY_VERIFY_WITH_TIMEOUT(kv::test::readFile(m_install->filePath(QStringLiteral("serverlog.log")))
                                 .contains(QLatin1String("\"http://127.0.0.1:8081/news.html\" not registered")),
        10000);
}

QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_serverprocess.moc"
