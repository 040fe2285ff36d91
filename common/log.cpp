#include "common/log.h"

#include <atomic>

#include <QDateTime>
#include <QDebug>
#include <QMutex>

#include "common/debugoutput.h"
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

// One line as the file holds it.
QByteArray fileLine(const QString &stamp, const QString &message)
{
    const QString line = QLatin1Char('[') + stamp + QStringLiteral("]\t: ") + message + QLatin1Char('\n');
    return withCrLf(line.toLocal8Bit());
}

void echo(Log::Variant variant, const QString &stamp, const QString &message)
{
    if (!logEcho().isDebugEnabled())
        return;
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
        m_size = m_file.size();
        if (m_size >= sizeCap)
            startNewFile();
        else
            writeStartLines();
    } else if (variant() != Variant::Server) {
        qWarning() << timeStamp() << "\t-\tlog open error";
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
        append(QByteArrayLiteral("-----\r\n"));
    if (logEcho().isDebugEnabled())
        qDebug().noquote() << "-----";
}

void Log::writeUnopened(const QString &category, const QString &message)
{
    tellUser(category, message);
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
    if (m_file.isOpen())
        append(fileLine(stamp, message));
    echo(variant(), stamp, message);
}

void Log::writeStartLines()
{
    if (variant() == Variant::Patcher)
        return; // it holds the lines of the last run alone
    // Both lines in one write: a file never ends between them.
    const QString stamp = timeStamp();
    const QString lines[] = { QStringLiteral("========================"),
        joined(headerCategory(variant()), QStringLiteral("start program")) };
    const QByteArray bytes = fileLine(stamp, lines[0]) + fileLine(stamp, lines[1]);
    // One write() of the whole text on an unbuffered append-only file: it
    // reaches the file at once, in one piece.
    if (m_file.write(bytes) > 0)
        m_size += bytes.size();
    for (const QString &line : lines)
        echo(variant(), stamp, line);
}

void Log::append(const QByteArray &bytes)
{
    if (m_size >= sizeCap) {
        startNewFile();
        if (!m_file.isOpen())
            return;
    }
    if (m_file.write(bytes) > 0)
        m_size += bytes.size();
}

void Log::startNewFile()
{
    const QString name = m_file.fileName();
    const QString previous = name + QStringLiteral(".1");
    logDescriptor.store(-1);
    m_file.close();
    QFile::remove(previous);
    QFile::rename(name, previous);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        qWarning() << timeStamp() << "\t-\tlog open error";
        return;
    }
    logDescriptor.store(m_file.handle());
    // A file that could not be moved aside is written on, and tried again
    // once it has grown by another cap's worth.
    m_size = 0;
    writeStartLines();
}

} // namespace kv
