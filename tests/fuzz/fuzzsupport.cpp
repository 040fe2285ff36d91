#include "tests/fuzz/fuzzsupport.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/processservices.h"

namespace kv::fuzz {

namespace {

std::unique_ptr<QTemporaryDir> folder;

void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg)
        return;
    const QByteArray text = message.toLocal8Bit();
    fprintf(stderr, "fatal: %s\n", text.constData());
    std::abort();
}

} // namespace

void initialize(int *argc, char ***argv)
{
    if (folder)
        return;
    setCrashHandlerEnabled(false);
    // Never deleted: the process ends with it (exit handlers run after Qt's
    // own clean-up, too late for an application object's destructor).
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    qInstallMessageHandler(quietMessages);
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kv-fuzz-XXXXXX"));
    if (!folder->isValid() || !QDir::setCurrent(folder->path())) {
        fprintf(stderr, "no private working folder in %s\n", qPrintable(QDir::tempPath()));
        std::abort();
    }
    // The line logs are never cut and flush every line: a run of millions of
    // inputs writes them to nowhere.
    for (const char *log : { "sync.log", "serverlog.log", "sync1.log" })
        QFile::link(QStringLiteral("/dev/null"), QDir(folder->path()).filePath(QLatin1String(log)));
}

QString workFolder()
{
    return folder ? folder->path() : QString();
}

QList<QByteArray> pieces(const QByteArray &input)
{
    QList<QByteArray> out;
    if (input.isEmpty())
        return out;
    const int cut = static_cast<unsigned char>(input.at(0));
    const QByteArray stream = input.mid(1);
    if (cut == 0) {
        out.append(stream);
        return out;
    }
    int at = 0;
    for (int size = 1; at < stream.size(); size = size % cut + 1) {
        out.append(stream.mid(at, size));
        at += size;
    }
    return out;
}

PieceDevice::PieceDevice()
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 PieceDevice::readData(char *data, qint64 maxSize)
{
    const int count = static_cast<int>(qMin<qint64>(maxSize, m_pending.size()));
    std::memcpy(data, m_pending.constData(), static_cast<size_t>(count));
    m_pending.remove(0, count);
    return count;
}

} // namespace kv::fuzz

// The set-up of a target that needs nothing more; a target that does defines
// its own, which calls initialize() first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    return 0;
}
