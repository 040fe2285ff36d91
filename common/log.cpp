#include "common/log.h"

#include <atomic>

#include <QDateTime>
#include <QDebug>
#include <QMutex>

#include "common/logwriter.h"

namespace kv {

namespace {

// Neither of these is ever destroyed: a line written while static objects are torn
// down at exit still finds its lock and its log.
QBasicMutex logMutex;
std::atomic<Log *> logInstance { nullptr };
std::atomic<int> logVariant { static_cast<int>(Log::Variant::Tray) };
// The open log file's descriptor, for writeAfterFault().
std::atomic<int> logDescriptor { -1 };

QString timeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz"));
}

QString headerCategory(Log::Variant variant)
{
    return variant == Log::Variant::Sync ? QStringLiteral("sync") : QStringLiteral("scanner");
}

QString joined(const QString &category, const QString &message)
{
    return category + QStringLiteral(": ") + message;
}

// The file keeps CR LF line ends, inside messages too.
QByteArray withCrLf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

void echo(Log::Variant variant, const QString &stamp, const QString &message)
{
    if (variant == Log::Variant::Sync)
        qDebug() << QString(QLatin1Char('[') + stamp + QStringLiteral("]:    ") + message);
    else
        qDebug() << message;
}

} // namespace

bool Log::setVariant(Variant variant)
{
    const QMutexLocker lock(&logMutex);
    if (logInstance.load())
        return false;
    logVariant.store(static_cast<int>(variant));
    return true;
}

Log::Variant Log::variant()
{
    return static_cast<Variant>(logVariant.load());
}

QString Log::fileName(Variant variant)
{
    switch (variant) {
    case Variant::Server:
        return QStringLiteral("serverlog.log");
    case Variant::Sync:
        return QStringLiteral("sync1.log");
    case Variant::Patcher:
        return QStringLiteral("update.log");
    case Variant::Tray:
        break;
    }
    return QStringLiteral("sync.log");
}

Log *Log::instance()
{
    if (Log *log = logInstance.load(std::memory_order_acquire))
        return log;
    const QMutexLocker lock(&logMutex);
    Log *log = logInstance.load(std::memory_order_relaxed);
    if (!log) {
        log = new Log; // lives until the process ends
        logInstance.store(log, std::memory_order_release);
    }
    return log;
}

Log::Log()
    : m_file(fileName(variant()))
{
    const bool fresh = variant() == Variant::Patcher;
    const QIODevice::OpenMode mode = fresh ? QIODevice::Truncate : QIODevice::Append;
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | mode)) {
        logDescriptor.store(m_file.handle());
        if (!fresh) {
            writeLine(QStringLiteral("========================"));
            writeLine(joined(headerCategory(variant()), QStringLiteral("start program")));
        }
    } else if (variant() != Variant::Server) {
        qDebug() << timeStamp() << "\t-\tlog open error";
    }
}

void Log::write(const QString &message)
{
    if (message.isEmpty())
        return;
    const QMutexLocker lock(&logMutex);
    writeLine(message);
}

void Log::write(const QString &category, const QString &message)
{
    write(joined(category, message));
}

void Log::separator()
{
    const QMutexLocker lock(&logMutex);
    if (m_file.isOpen())
        m_file.write("-----\r\n");
    qDebug().noquote() << "-----";
}

void Log::writeUnopened(const QString &category, const QString &message)
{
    echo(variant(), timeStamp(), joined(category, message));
}

void Log::writeAfterFault(const char *category, const char *message)
{
    const int descriptor = logDescriptor.load();
    if (descriptor < 0)
        return;
    char line[1024];
    int length = LogWriter::faultTimeStamp(line, 64);
    for (const char *part : { "\t: ", category, ": ", message, "\r\n" }) {
        while (*part && length < int(sizeof line))
            line[length++] = *part++;
    }
    LogWriter::writeFullyAfterFault(descriptor, line, size_t(length));
}

void Log::writeLine(const QString &message)
{
    if (message.isEmpty())
        return;
    const QString stamp = timeStamp();
    if (m_file.isOpen()) {
        // One write() of the whole line on an unbuffered append-only file: it
        // reaches the file at once, in one piece.
        const QString line = QLatin1Char('[') + stamp + QStringLiteral("]\t: ") + message + QLatin1Char('\n');
        m_file.write(withCrLf(line.toLocal8Bit()));
    }
    echo(variant(), stamp, message);
}

} // namespace kv
