#pragma once

#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSslSocket>
#include <QTcpSocket>

#include "common/serverlistener.h"
#include "tests/support/testcertificates.h"

namespace kv::test::serverlistener {

// Makes the test binary a flood of connections (floodFlag port tls count).
inline constexpr char floodFlag[] = "--flood";

// The flood the test binary becomes: `count` connections to `port`, with or
// without TLS, held until it is killed.
int flood(quint16 port, bool tls, int count);

} // namespace kv::test::serverlistener

// ServerListener as the servers use it. Its TLS handshakes, the connections
// handed back to it and its TLS settings are in tst_serverlistener.cpp, with
// main(); the limits of connections, per client and in all, in
// tst_serverlistenerlimits.cpp.
class TestServerListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesEveryHandshakeWhileOneStalls();
    void refusesHandshakesThatFailOrStall_data();
    void refusesHandshakesThatFailOrStall();
    void endsHandshakesUnderWayWhenDeleted();
    void handsOutEveryConnectionDoneAsItStops();
    void limitsConnectionsPerAddress_data();
    void limitsConnectionsPerAddress();
    void keysAClientByItsAddressOrItsIPv6Network_data();
    void keysAClientByItsAddressOrItsIPv6Network();
    void givesWayToANewConnectionAtItsBound_data();
    void givesWayToANewConnectionAtItsBound();
    void givesWayByTheClientHoldingTheMost_data();
    void givesWayByTheClientHoldingTheMost();
    void countsAConnectionUntilItsFilesAreClosed_data();
    void countsAConnectionUntilItsFilesAreClosed();
    void leavesNewClientsRoomWhileAFloodCloses();
    void keepsItsFilesInAFloodAtItsBound_data();
    void keepsItsFilesInAFloodAtItsBound();
    void acceptsAgainOnceFilesAreFree();
    void endsAConnectionHandedBack_data();
    void endsAConnectionHandedBack();
    void clientReadsChangedAuthoritiesAgain();
    void carriesLargeFramesWhole();
    void freesAConnectionWhoseClientLeavesMidReply();
    void sendsTheChainOfACertificateAlone_data();
    void sendsTheChainOfACertificateAlone();
    void takesTls12OnlyWithForwardSecrecyAndAead_data();
    void takesTls12OnlyWithForwardSecrecyAndAead();

private:
    kv::ListenerOptions tlsOptions(int handshakeWait = kv::ListenerOptions::defaultHandshakeWait);
    // A client that has its request written as soon as it is connected: it
    // leaves with the handshake's last bytes. From `from` when it is given.
    std::unique_ptr<QSslSocket> client(quint16 port, const QByteArray &request, const QHostAddress &from = {});
    static std::unique_ptr<QTcpSocket> rawClient(quint16 port,
        const QByteArray &bytes,
        const QHostAddress &from = {},
        const QHostAddress &to = QHostAddress::LocalHost);

    kv::test::TestCertificates m_certificates;
    kv::test::TestCertificates::Pair m_pair;
};
