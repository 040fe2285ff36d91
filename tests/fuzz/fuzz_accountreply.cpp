// Answers one request of kv_tray's account-server client with any bytes, over
// a real connection on 127.0.0.1: the first byte chooses the request (its
// type code, taken modulo 8), the rest is everything the server writes before
// it closes, framing included. The client either announces a reply, which is
// then read with the parser its request calls for, or reports the failure;
// it never waits for its reply time-out. A reply read as a success carries
// the ids and host the client goes on to use.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "common/inisettings.h"
#include "tests/fuzz/fuzzsupport.h"
#include "tests/support/fakeframedserver.h"
#include "tray/account/serverprocessing.h"

using kv::test::FakeFramedServer;
using kv::tray::serverProcessing;

namespace {

// Far beyond what a reply on the loopback takes: reaching it is a finding.
constexpr int replyTimeout = 5000;
// The server keeps every request it received: a new pair of peers now and
// then keeps that from looking like a leak.
constexpr int inputsPerPeers = 10000;

struct Peers
{
    std::unique_ptr<FakeFramedServer> server;
    std::unique_ptr<serverProcessing> client;
};

Peers *peers = nullptr;

void startPeers()
{
    peers->client.reset();
    peers->server = std::make_unique<FakeFramedServer>();
    if (!peers->server->isListening()) {
        fprintf(stderr, "no server on 127.0.0.1\n");
        std::abort();
    }
    {
        // Read from the working folder, as kv_tray reads it.
        kv::IniSettings settings(QStringLiteral("configs.ini"));
        settings.setValue(QStringLiteral("network/serverIp"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("network/serverPort"), peers->server->serverPort());
    }
    peers->client = std::make_unique<serverProcessing>();
}

void send(serverProcessing &client, int type)
{
    const QString hash = QStringLiteral("5ebe2294ecd0e0f08eab7690d2a6ee69");
    switch (type) {
    case serverProcessing::Registration:
        client.sendRegistration(
            QStringLiteral("a@b.cc"), hash, QStringLiteral("en"), QStringLiteral("Ann"), 0, QStringLiteral("3"), -1);
        break;
    case serverProcessing::Login:
        client.sendAuth(QStringLiteral("a@b.cc"), hash, 7);
        break;
    case serverProcessing::ProgramRegistration:
        client.registerProgram(42, 0, QStringLiteral("3"));
        break;
    case serverProcessing::UserInformation:
        client.requestUserInfo(42, 7);
        break;
    case serverProcessing::ProgramList:
        client.requestProgramList(42, 7);
        break;
    case serverProcessing::LoginNewDevice:
        client.sendAuthProgram(QStringLiteral("a@b.cc"), hash, 0, QStringLiteral("3"));
        break;
    case serverProcessing::UserDataUpdate:
        client.sendUserInfo(42, 7, QStringLiteral("a@b.cc"), hash, QStringLiteral("ru"), QStringLiteral("Bob"));
        break;
    default:
        client.sendConfirmEmail(42, 7);
        break;
    }
}

void checkAuth(const kv::tray::AuthAnswer &answer, bool keepsPid)
{
    if (answer.uid == -1)
        return; // refused or unreadable
    if (answer.uid <= 0 || answer.srv.isEmpty() || (keepsPid ? answer.pid <= 0 : answer.pid != -1))
        std::abort();
}

void readReply(serverProcessing &client)
{
    switch (client.requestType()) {
    case serverProcessing::Registration:
        checkAuth(client.parseRegAnswer(), true);
        break;
    case serverProcessing::Login:
        checkAuth(client.parseLoginAnswer(), false);
        break;
    case serverProcessing::LoginNewDevice:
        checkAuth(client.parseAuthAnswer(), true);
        break;
    case serverProcessing::UserInformation:
        client.parseUserInfo();
        break;
    case serverProcessing::ProgramList:
        client.parseProgramList();
        break;
    case serverProcessing::ProgramRegistration:
        client.getRegistrationProgramm();
        break;
    default:
        client.isDone();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    serverProcessing::setReplyTimeout(replyTimeout);
    peers = new Peers;
    startPeers();
    std::atexit([] {
        delete peers;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static int inputs = 0;
    if (++inputs % inputsPerPeers == 0)
        startPeers();
    serverProcessing &client = *peers->client;
    const int type = data[0] % 8;
    peers->server->queueReply(FakeFramedServer::Reply::raw(kv::fuzz::bytesOf(data + 1, size - 1)).thenClose());

    QEventLoop loop;
    bool replied = false;
    bool failed = false;
    const auto onReply = QObject::connect(&client, &serverProcessing::readyRead, [&] {
        replied = true;
        loop.quit();
    });
    // A reply the parser cannot read is reported from within it as well: only
    // a failure before any reply ends the wait.
    const auto onError = QObject::connect(&client, &serverProcessing::serverError, [&] {
        if (!replied) {
            failed = true;
            loop.quit();
        }
    });
    const auto onUndelivered = QObject::connect(&client, &serverProcessing::undelivered, [&] {
        failed = true;
        loop.quit();
    });
    QTimer late;
    late.setSingleShot(true);
    QObject::connect(&late, &QTimer::timeout, [] {
        fprintf(stderr, "the client neither read a reply nor gave up on it\n");
        std::abort();
    });
    late.start(2 * replyTimeout);

    send(client, type);
    if (!replied && !failed)
        loop.exec();
    if (replied)
        readReply(client);
    QObject::disconnect(onReply);
    QObject::disconnect(onError);
    QObject::disconnect(onUndelivered);
    // The server's side of the connection closes before the next input.
    while (peers->server->openConnections() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return 0;
}
