/*
 * Sets up a synchronisation server in this process for each data row, together with a fake account
 * server and the store that row names: an SQLite file or a fresh PostgreSQL database. It then
 * drives device passes against the server over loopback. setUp() reads the store type from the
 * global "backend" column, builds the fake with a handler that the test steers through flags, and
 * calls startServer(). startServer() opens the store before building the server on it. pass()
 * frames a request and hands it to exchange(). exchange() waits for the server's passEnded signal,
 * so the store has settled before a test reads it through storeConnection() or tables().
 */
#include "tests/platform/syncserverfixture.h"

#include <QSignalSpy>
#include <QTest>

namespace kv::test {

using kv::platform::DeliveryRules;
using kv::platform::SyncServer;
using kv::platform::SyncStore;
using namespace syncpass;

// These rows go on the global data table, so every test function runs once per back end, and
// setUp() reads the row's value with QFETCH_GLOBAL.
void SyncServerFixture::addBackends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void SyncServerFixture::startPostgres()
{
    // The PostgreSQL server lives for the whole test case, and setUp() asks it for one database
    // per test, so this must run before the first setUp().
    m_postgres = std::make_unique<TestPostgres>();
    // QVERIFY2 returns from this function on failure, so PGPASSWORD is set only once the server
    // has started.
    QVERIFY2(m_postgres->start(), qPrintable(m_postgres->errorString()));
    // The store takes the password as every PostgreSQL client does.
    qputenv("PGPASSWORD", m_postgres->password().toLatin1());
}

void SyncServerFixture::setUp()
{
    QFETCH_GLOBAL(QString, backend);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir::setCurrent(m_dir->path()); // the server's Logs/ goes there
    if (backend == QLatin1String("postgresql")) {
        // m_databases only counts up, so each test gets a name not used before in this run
        // (store1, store2, …) and starts from an empty store.
        const QString name = QStringLiteral("store%1").arg(++m_databases);
        QVERIFY2(m_postgres->createDatabase(name), qPrintable(m_postgres->errorString()));
        m_database = m_postgres->url(name);
    } else {
        m_database = m_dir->filePath(QStringLiteral("syncserver.db3"));
    }
    // Both flags are reset for each test, so a test that took the account server down or stalled
    // it does not carry that into the next one.
    m_accountsDown = false;
    m_accountsStalled = false;
    m_accounts = std::make_unique<FakeFramedServer>();
    // The checks run in order: down closes the connection, stalled sends nothing, a set
    // m_accountsReply wins over everything else, and only after these is the request parsed as
    // JSON.
    m_accounts->setHandler([this](const QByteArray &message) {
        if (m_accountsDown)
            return FakeFramedServer::Reply::close();
        if (m_accountsStalled)
            return FakeFramedServer::Reply::none();
        if (!m_accountsReply.isEmpty())
            return FakeFramedServer::Reply::text(m_accountsReply);
        // No credential is ever replaced here.
        const QJsonObject request = QJsonDocument::fromJson(message).object();
        // A request carrying "replaced" is answered with an empty key list, whatever else it
        // holds.
        if (request.contains(QStringLiteral("replaced")))
            return FakeFramedServer::Reply::text(R"({"run":"fake","at":0,"keys":[]})");
        const QJsonObject ids = request.value(QStringLiteral("devcheck")).toObject();
        const int uid = ids.value(QStringLiteral("uid")).toInt();
        const int pid = ids.value(QStringLiteral("pid")).toInt();
        bool known = false;
        // uid and pid are read with toInt(), so a missing member reads as 0 and matches none of
        // the five pairs.
        for (const Device &device : { deviceA, deviceB, deviceC, Device { 7, 4 }, Device { 8, 5 } })
            known = known || (device.uid == uid && device.pid == pid);
        // A known uid and pid pair with any other credential is still answered with "dev":0.
        if (ids.value(QStringLiteral("key")).toString() != kv::test::TempInstall::testDeviceKey())
            known = false;
        return FakeFramedServer::Reply::text(
            known ? R"({"dev":1,"run":"fake","at":0})" : R"({"dev":0,"run":"fake","at":0})");
    });
    // The log is cleared before the server starts, so logText() holds only this test's lines.
    m_log.clear();
    startServer();
}

int SyncServerFixture::deviceChecksAsked() const
{
    int asked = 0;
    // This counts every request the fake recorded whose raw bytes name "devcheck", whatever the
    // fake answered to it.
    for (const QByteArray &request : m_accounts->requests())
        asked += request.contains("\"devcheck\"") ? 1 : 0;
    return asked;
}

void SyncServerFixture::tearDown()
{
    stopServer();
    m_accounts.reset();
}

void SyncServerFixture::startServer(const DeliveryRules &rules,
    const SyncServerTimings &timings,
    const std::function<void(SyncServer::Options &)> &adjust)
{
    // A new store object is made on each start and opened with the timings' busy wait before the
    // server exists; the server is given only its raw pointer, while m_store keeps ownership.
    m_store = SyncStore::create(m_database);
    QString error;
    QVERIFY2(m_store->open(timings.busyWait, &error), qPrintable(error));
    SyncServer::Options options;
    options.listener.address = QHostAddress::LocalHost;
    options.accountsPort = m_accounts->serverPort();
    options.rules = rules;
    options.timings = timings;
    // adjust runs after every option above has been set, so a test can override any of them,
    // including the listener address and the account port.
    if (adjust)
        adjust(options);
    m_server = std::make_unique<SyncServer>(m_store.get(), options);
    // The slot's context object is the server itself, so the connection goes away when
    // stopServer() resets it.
    QObject::connect(m_server.get(), &SyncServer::logged, m_server.get(), [this](const QString &line) {
        m_log.append(line);
    });
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

void SyncServerFixture::stopServer()
{
    // The server is reset before the store because it holds a raw pointer into m_store.
    m_server.reset();
    m_store.reset();
}

QByteArray SyncServerFixture::pass(
    const Device &device, const QByteArray &lists, const QByteArray &answer, int replyWaitMs)
{
    return exchange(framedRequest(device, lists), answer, replyWaitMs);
}

QByteArray SyncServerFixture::exchange(const QByteArray &bytes, const QByteArray &answer, int replyWaitMs)
{
    // The spy exists before the client connects, so a passEnded emitted at any point of the
    // exchange is counted.
    QSignalSpy ended(m_server.get(), &SyncServer::passEnded);
    SyncTestClient client;
    // This marker differs from closed and brokenOff, so a failed connect cannot pass for the
    // server's refusal.
    if (!client.connectTo(QHostAddress::LocalHost, m_server->serverPort()))
        return "<no connection>";
    client.send(bytes);
    QByteArray reply;
    const bool replied = client.awaitReply(&reply, replyWaitMs);
    // The client answers and closes only when a whole reply frame came; otherwise the socket is
    // left for the server to end.
    if (replied) {
        if (!answer.isNull())
            client.sendFrame(answer);
        client.close();
    }
    // The wait covers up to 10 s even after a reply, so the server has finished the pass and its
    // store writes before the test reads the store; a timeout only warns.
    if (!QTest::qWaitFor(
            [&ended] {
                return ended.count() > 0;
            },
            10000))
        qWarning("the pass did not end");
    if (replied)
        return reply;
    // Without a reply, buffered bytes of a partial frame give brokenOff, and no bytes at all give
    // closed.
    return client.replyBegan() ? brokenOff : closed;
}

std::unique_ptr<SqlConnection> SyncServerFixture::storeConnection() const
{
    // On PostgreSQL the database name is the URL's path with its first character, the leading
    // slash, dropped.
    if (onPostgres())
        return std::make_unique<SqlConnection>(*m_postgres, QUrl(m_database).path().mid(1));
    return std::make_unique<SqlConnection>(m_database);
}

QStringList SyncServerFixture::tables() const
{
    const auto connection = storeConnection();
    QStringList result;
    // Each row becomes "table col=value …" with columns in QVariantMap key order, which is sorted,
    // so two states compare as plain lists of text.
    for (const char *table :
        { "item", "device", "mark", "channel", "held", "acknowledgement", "markSent", "syncUser" }) {
        for (const QVariantMap &row : connection->rows(QStringLiteral("SELECT * FROM ") + QLatin1String(table))) {
            QStringList values;
            for (auto it = row.cbegin(); it != row.cend(); ++it)
                values.append(it.key() + QLatin1Char('=') + it.value().toString());
            result.append(QLatin1String(table) + QLatin1Char(' ') + values.join(QLatin1Char(' ')));
        }
    }
    // PostgreSQL keeps no row order.
    result.sort();
    return result;
}

} // namespace kv::test
