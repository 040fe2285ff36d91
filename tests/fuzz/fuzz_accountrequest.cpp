// Feeds any bytes, cut into pieces as a connection delivers them, to the
// stand-in account server's request reading: framed requests gathered as the
// server gathers them from its socket, each complete one answered from a
// real account database. Every answer is "fail", "done" or a JSON value, and
// no answer carries a password hash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "common/framedmessage.h"
#include "platform/account/accountserver.h"
#include "platform/account/accountstore.h"
#include "tests/fuzz/fuzzsupport.h"

using kv::FrameReader;
using kv::platform::AccountServer;
using kv::platform::AccountStore;

namespace {

// As the server reads: requests of at most 64 KiB.
constexpr quint32 maxRequestLength = 64u * 1024u;

struct StandIn
{
    std::unique_ptr<AccountStore> store;
    std::unique_ptr<AccountServer> server;
};

StandIn *standIn = nullptr;

void checkReply(const QByteArray &reply)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + reply + "]", &error);
    if (error.error != QJsonParseError::NoError)
        std::abort();
    // The user information holds an empty text where the digest stood.
    const QJsonArray info = document.array().at(0).toArray();
    if (info.at(0).isString() && info.at(1) != QJsonValue(QString()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    standIn = new StandIn;
    standIn->store = std::make_unique<AccountStore>(kv::fuzz::workFolder() + QStringLiteral("/account.db3"));
    QString error;
    if (!standIn->store->open(&error)) {
        fprintf(stderr, "no account database: %s\n", qPrintable(error));
        std::abort();
    }
    standIn->server = std::make_unique<AccountServer>(standIn->store.get(), QStringLiteral("sync.example.org"));
    // A user with a device, so that requests by device can be answered.
    standIn->server->handle(R"({"reg":{"login":"ann@example.org","pass":"0123456789abcdef0123456789abcdef",)"
                            R"("lang":"en","name":"Ann","type":1,"ver":"1.0"}})");
    std::atexit([] {
        delete standIn;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kv::fuzz::PieceDevice connection;
    FrameReader reader(maxRequestLength);
    for (const QByteArray &piece : kv::fuzz::pieces(kv::fuzz::bytesOf(data, size))) {
        connection.arrive(piece);
        FrameReader::Status status;
        while ((status = reader.readFrom(&connection)) == FrameReader::Complete)
            checkReply(standIn->server->handle(reader.takeMessage()));
        if (status == FrameReader::TooLong)
            break; // the server drops the connection
    }
    return 0;
}
