/*
 * Checks that PeerOwner finds the user id owning the client end of a loopback TCP connection, both
 * through socket diagnostics (ownerFromNetlink) and through /proc/net/tcp (ownerFromProcNet), and
 * through ownerOf on the accepted descriptor. Client and server live in the test process, so the
 * expected owner is its effective uid.
 */
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

#include "server/web/peerowner.h"

using kv::server::PeerOwner;

class TestPeerOwner : public QObject
{
    Q_OBJECT

private slots:
    void findsOwnerOfLoopbackClient_data();
    void findsOwnerOfLoopbackClient();
};

void TestPeerOwner::findsOwnerOfLoopbackClient_data()
{
    QTest::addColumn<bool>("netlink");

    QTest::addRow("socket diagnostics") << true;
    QTest::addRow("/proc/net/tcp") << false;
}

void TestPeerOwner::findsOwnerOfLoopbackClient()
{
    QFETCH(bool, netlink);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);

    PeerOwner owner;
    const QHostAddress local = accepted->localAddress();
    const QHostAddress peer = accepted->peerAddress();
    const quint16 localPort = accepted->localPort();
    const quint16 peerPort = accepted->peerPort();
    // Looked up by the accepted socket's local and peer address and port; ownerFromProcNet is
    // static, while the netlink lookup needs the PeerOwner instance.
    const auto lookup = [&] {
        return netlink ? owner.ownerFromNetlink(local, localPort, peer, peerPort)
                       : PeerOwner::ownerFromProcNet(local, localPort, peer, peerPort);
    };
    QCOMPARE(lookup(), std::optional<uint>(::geteuid()));
    QCOMPARE(owner.ownerOf(accepted->socketDescriptor()), std::optional<uint>(::geteuid()));

    // Once the client's process has closed its end, the kernel comes to
    // report root as the owner of what is left of it.
    client.abort();
    // QTRY_COMPARE polls, since the kernel does not report the change at once.
    QTRY_COMPARE(lookup(), std::optional<uint>(0));

    // A port nobody uses has no owner.
    const auto none =
        netlink ? owner.ownerFromNetlink(local, 1, peer, 1) : PeerOwner::ownerFromProcNet(local, 1, peer, 1);
    QVERIFY(!none);
}

QTEST_GUILESS_MAIN(TestPeerOwner)
#include "tst_peerowner.moc"
