/*
 * Tests kv::test::TestPostgres, the private PostgreSQL server that the store tests start for
 * themselves. The first test starts one server and checks several things: its URL does not show
 * the password, its process is not root, its databases can be made, used, dropped while a
 * connection is open and made again empty, and a wrong password is turned away. The second test
 * starts two servers and stops one of them. It then checks that the stopped server's port no
 * longer accepts connections while the other server still works. Each QSqlDatabase handle lives in
 * its own block, so removeDatabase only runs once no copy of that connection is left.
 */
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>

#include "tests/support/testpostgres.h"

using kv::test::TestPostgres;

// The tests' own PostgreSQL: what the store tests rely on when they use it.
class TestTestPostgres : public QObject
{
    Q_OBJECT

private slots:
    void servesOnLoopbackWithItsPasswordOnly();
    void stopEndsTheServerByItsProcessId();
};

namespace {

// Reads the real user id, the first number after "Uid:", from Linux's /proc/<pid>/status. It
// returns uint(-1) when the file cannot be opened or has no such line, and that value is never
// root's 0.
uint processUid(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return uint(-1);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toUInt();
    }
    return uint(-1);
}

} // namespace

void TestTestPostgres::servesOnLoopbackWithItsPasswordOnly()
{
    TestPostgres pg;
    QVERIFY2(pg.start(), qPrintable(pg.errorString()));
    QVERIFY(pg.isRunning());
    QVERIFY(pg.port() > 0);
    QVERIFY(pg.url(QStringLiteral("store")).startsWith(QStringLiteral("postgresql://")));
    // The URL is expected to hold no password, so it can be logged or shown without revealing it.
    QVERIFY(!pg.url(QStringLiteral("store")).contains(pg.password()));
    // The server never runs as root, which it would refuse anyway.
    QVERIFY(processUid(pg.pid()) != 0);

    QVERIFY2(pg.createDatabase(QStringLiteral("store")), qPrintable(pg.errorString()));
    // A database name that is not a plain identifier, such as one with a semicolon and a space,
    // must be refused rather than created.
    QVERIFY(!pg.createDatabase(QStringLiteral("bad; drop")));
    {
        // The second argument is the Qt connection name, which removeDatabase later uses to
        // release this connection once the block has destroyed every handle to it.
        QSqlDatabase db = pg.connect(QStringLiteral("store"), QStringLiteral("right"));
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (a integer)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO t VALUES (7)")));
        QVERIFY(query.exec(QStringLiteral("SELECT a FROM t")) && query.next());
        QCOMPARE(query.value(0).toInt(), 7);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("right"));
    {
        // The connection is built by hand with the server's own host, port and user but a password
        // with one extra character, so the test expects the login failure to mention the password.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("wrong"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(pg.port());
        db.setUserName(pg.user());
        db.setPassword(pg.password() + QStringLiteral("x"));
        db.setDatabaseName(QStringLiteral("store"));
        QVERIFY(!db.open());
        QVERIFY2(db.lastError().text().contains(QStringLiteral("password")), qPrintable(db.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("wrong"));

    // Dropped while a connection to it is open, and made again empty.
    {
        // This connection stays open across the drop, so dropDatabase must succeed even while a
        // session is still attached to the database.
        QSqlDatabase open = pg.connect(QStringLiteral("store"), QStringLiteral("open"));
        QVERIFY(open.isOpen());
        QVERIFY2(pg.dropDatabase(QStringLiteral("store")), qPrintable(pg.errorString()));
        QVERIFY(!pg.dropDatabase(QStringLiteral("bad; drop")));
        QVERIFY2(pg.createDatabase(QStringLiteral("store")), qPrintable(pg.errorString()));
        QSqlDatabase again = pg.connect(QStringLiteral("store"), QStringLiteral("again"));
        QVERIFY2(again.isOpen(), qPrintable(again.lastError().text()));
        QSqlQuery query(again);
        // The database made again is empty: table t from the first database no longer exists.
        QVERIFY(!query.exec(QStringLiteral("SELECT a FROM t")));
        QVERIFY2(
            query.lastError().text().contains(QStringLiteral("does not exist")), qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("open"));
    QSqlDatabase::removeDatabase(QStringLiteral("again"));
}

void TestTestPostgres::stopEndsTheServerByItsProcessId()
{
    TestPostgres first;
    TestPostgres second;
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    // Two servers in one process must get different ports, or stopping one could not be told apart
    // from stopping the other.
    QVERIFY(first.port() != second.port());
    const quint16 port = first.port();

    QVERIFY(first.stop());
    QVERIFY(!first.isRunning());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // After stop, a TCP connect to the old port must not succeed within 2000 ms.
    QVERIFY(!socket.waitForConnected(2000));
    // The other server is untouched.
    QVERIFY(second.isRunning());
    // The second server must still do real work, not merely report that it is running.
    QVERIFY(second.createDatabase(QStringLiteral("still")));
}

// Creates a QCoreApplication without a GUI, which Qt's SQL driver plugins are loaded through.
QTEST_GUILESS_MAIN(TestTestPostgres)
#include "tst_testpostgres.moc"
