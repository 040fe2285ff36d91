// Puts any bytes into real mailbox segments and reads them as the programs
// do: as a message (kv_scanner's command reader polling its segment), as
// raw text (the markup tool's segment) and as the ids kv_sync reads. Whatever the bytes, a message is the
// announced number of bytes after the length or nothing, a text ends at the
// first zero byte or the segment's end, and a command acts only when the
// message is exactly that command.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QtEndian>

#include "common/mailbox.h"
#include "common/syncids.h"
#include "scanner/scannercommandreader.h"
#include "tests/fuzz/fuzzsupport.h"

using kv::Mailbox;
using kv::scanner::ScannerCommandReader;

namespace {

constexpr int textSegmentSize = 21;

struct Segments
{
    std::unique_ptr<ScannerCommandReader> reader;
    std::unique_ptr<Mailbox> commands; // the reader's segment, as a sender sees it
    std::unique_ptr<Mailbox> text;
    int closes = 0;
    int pauses = 0;
};

Segments *segments = nullptr;

QString segmentName(const char *what)
{
    return QStringLiteral("kv_fuzz_%1_%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(what));
}

QByteArray upToZero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

// The segment's whole content after `bytes` are written over a zeroed one.
QByteArray fill(Mailbox &mailbox, const QByteArray &bytes)
{
    if (!mailbox.write(QByteArray(mailbox.size(), '\0')) || !mailbox.write(bytes))
        std::abort();
    QByteArray content = bytes.left(mailbox.size());
    content.append(QByteArray(mailbox.size() - content.size(), '\0'));
    if (mailbox.copy() != content)
        std::abort();
    return content;
}

// "_SYNC_IDS_" holds one serialised text: what is read of it is that text.
void checkSyncIds(const QByteArray &bytes)
{
    const QString text = kv::SyncIds::decode(bytes);
    if (text.isNull())
        return;
    const QByteArray again = kv::SyncIds::encodeText(text);
    if (!bytes.startsWith(again))
        std::abort();
    const std::pair<QString, QString> ids = kv::SyncIds::split(text);
    if (ids.first.contains(QLatin1Char(' '))
        || (!ids.second.isNull() && ids.first.size() + 1 + ids.second.size() != text.size()))
        std::abort();
}

void checkDecoded(const QByteArray &bytes)
{
    const QByteArray message = Mailbox::decodeMessage(bytes);
    if (message.isEmpty())
        return;
    const quint32 length = qFromBigEndian<quint32>(bytes.constData());
    if (quint32(message.size()) != length || message != bytes.mid(4, message.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    segments = new Segments;
    // Polled by hand: the timer never fires, as no event loop runs.
    segments->reader = std::make_unique<ScannerCommandReader>(segmentName("commands"), 3600000);
    segments->commands = std::make_unique<Mailbox>(segmentName("commands"));
    segments->text = std::make_unique<Mailbox>(segmentName("text"));
    if (!segments->reader->createProcessKey() || !segments->commands->attach()
        || !segments->text->create(textSegmentSize)) {
        fprintf(stderr, "no mailbox segments: %s\n", qPrintable(segments->reader->errorString()));
        std::abort();
    }
    QObject::connect(segments->reader.get(), &ScannerCommandReader::close, [] {
        ++segments->closes;
    });
    QObject::connect(segments->reader.get(), &ScannerCommandReader::pause, [] {
        ++segments->pauses;
    });
    // Segments outlive a process that ends without removing them.
    std::atexit([] {
        delete segments;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = kv::fuzz::bytesOf(data, size);
    checkDecoded(bytes);
    checkSyncIds(bytes);

    // The command segment, as kv_scanner's scheduler polls it.
    const QByteArray content = fill(*segments->commands, bytes);
    const QByteArray command = upToZero(Mailbox::decodeMessage(content));
    segments->closes = segments->pauses = 0;
    segments->reader->poll();
    const bool close = command == ScannerCommandReader::closeCommand();
    const bool pause = command == ScannerCommandReader::pauseCommand();
    if (segments->closes != (close ? 1 : 0) || segments->pauses != (pause ? 1 : 0))
        std::abort();
    if (pause) {
        // Consumed: the next poll finds no command.
        segments->reader->poll();
        if (segments->pauses != 1 || !Mailbox::decodeMessage(segments->commands->copy()).isEmpty())
            std::abort();
    }

    // The raw-text segment.
    const QByteArray text = upToZero(fill(*segments->text, bytes));
    if (segments->text->readText() != text
        || segments->text->readMessage()
            != Mailbox::decodeMessage(bytes.left(textSegmentSize).leftJustified(textSegmentSize, '\0')))
        std::abort();
    if (!segments->text->replaceText(text, "x") || segments->text->replaceText(text + "y", "z"))
        std::abort();
    return 0;
}
