// Puts any bytes into kv_server's single-instance segment and polls it as the
// running server does. Whatever the segment holds, the server closes exactly
// when its message, up to the first zero byte, is the close command, and a
// poll never changes the segment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>

#include "common/mailbox.h"
#include "server/web/sharedmemoryreader.h"
#include "tests/fuzz/fuzzsupport.h"

using kv::Mailbox;
using kv::server::SharedMemoryReader;

namespace {

struct Marker
{
    std::unique_ptr<SharedMemoryReader> server;
    std::unique_ptr<Mailbox> sender; // as kv_tray and the patcher see the segment
    int closes = 0;
};

Marker *marker = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    const QString name = QStringLiteral("kv_fuzz_%1_server").arg(QCoreApplication::applicationPid());
    marker = new Marker;
    // Polled by hand: the timer never fires, as no event loop runs.
    marker->server = std::make_unique<SharedMemoryReader>(name, 3600000);
    marker->sender = std::make_unique<Mailbox>(name);
    if (!marker->server->createServerMarker() || !marker->sender->attach()) {
        fprintf(stderr, "no server segment: %s\n", qPrintable(marker->server->errorString()));
        std::abort();
    }
    QObject::connect(marker->server.get(), &SharedMemoryReader::close, [] {
        ++marker->closes;
    });
    // Segments outlive a process that ends without removing them.
    std::atexit([] {
        delete marker;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Mailbox &sender = *marker->sender;
    QByteArray content = kv::fuzz::bytesOf(data, size).left(sender.size());
    content.append(QByteArray(sender.size() - content.size(), '\0'));
    if (!sender.write(content) || sender.copy() != content)
        std::abort();

    QByteArray message = Mailbox::decodeMessage(content);
    const int zero = message.indexOf('\0');
    if (zero >= 0)
        message.truncate(zero);
    marker->closes = 0;
    marker->server->poll();
    if (marker->closes != (message == SharedMemoryReader::closeCommand() ? 1 : 0) || sender.copy() != content)
        std::abort();
    return 0;
}
