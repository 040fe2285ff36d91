#pragma once

#include <QFile>
#include <QString>

namespace kv {

// The process-wide line log of kv_tray ("sync.log"), kv_server ("serverlog.log"),
// kv_sync ("sync1.log") and the patcher ("update.log"), in the working directory.
//
// Every line is "[dd.MM.yyyy hh:mm:ss:zzz]" + "\t: " + message + CR LF, written and
// flushed at once under one process-wide mutex, so lines of several threads never
// interleave; each line is also echoed to the debug output while logEcho() is on
// (debug builds; see common/debugoutput.h). Every line break inside
// a message becomes CR LF as well. Each run starts with the lines
// "========================" and "<category>: start program".
//
// The file is never truncated, but it is capped: before a line is written, a file
// of sizeCap bytes or more is renamed to "<name>.1" (replacing an older one) and a
// new file is begun with the two start lines. So a log takes about twice the cap
// at most. The size is counted in memory from the file's size at opening.
//
// The patcher's log is the exception: each run empties it and writes no start
// lines, so it holds the last update's lines alone.
//
// Callers mask passwords and password digests before they write: no secret may
// reach a line.
class Log
{
    Q_DISABLE_COPY_MOVE(Log)

public:
    static constexpr qint64 sizeCap = 10485760;

    // Which program's log this process keeps. Chosen once in main(), before the
    // first instance(); kv_tray's is the default.
    enum class Variant
    {
        Tray, // "sync.log", header category "scanner"
        Server, // "serverlog.log", header category "scanner", open failure is silent
        Sync, // "sync1.log", header category "sync", echo with time stamp
        Patcher, // "update.log", emptied at open, no header
    };

    // False (and nothing changes) once the log exists.
    static bool setVariant(Variant variant);
    static Variant variant();
    static QString fileName(Variant variant);

    // The one log of the process, created and opened on first use.
    static Log *instance();

    // Appends one line; an empty message writes nothing at all.
    void write(const QString &message);
    // Writes category + ": " + message, so an empty message still gives a line.
    void write(const QString &category, const QString &message);
    // Appends "-----" and a line end, without time stamp (kv_sync's pass marker).
    void separator();

    // For the time before the log is opened (kv_server's "already running"
    // check): "<category>: <message>" goes to standard error in every build
    // type (see tellUser()), and this log's file is not opened.
    static void writeUnopened(const QString &category, const QString &message);

    // For a crash handler: appends the line of `category` and `message` to the
    // open log file with write(2), without locking or allocating, stamped as
    // LogWriter::faultTimeStamp() stamps. Nothing when no log file is open.
    static void writeAfterFault(const char *category, const char *message);

private:
    Log();
    // The caller holds the mutex, or is the constructor.
    void writeLine(const QString &message);
    void writeStartLines();
    void append(const QByteArray &bytes); // starts a new file first when the cap is reached
    void startNewFile();

    QFile m_file;
    qint64 m_size = 0;
};

} // namespace kv
