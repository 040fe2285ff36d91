#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace kv {

// The process-wide writer of the log files in "Logs" (kv_scanner's
// "scanner.log" and "webpage.log", kv_server's "server.log").
//
// Each line reads "[dd.MM.yyyy hh:mm:ss:zzz] :\t<category>\t: <message>\n" in
// the local 8-bit encoding. Lines are kept in one buffer per file; a write that
// finds its file's buffer over 1023 bytes first appends that buffer to the file
// (the new line starts the next batch). A file that has reached 10485760 bytes
// is emptied before the next batch, or, in a process that keeps the earlier
// file (setKeepsEarlierFile()), renamed to "<name>.1" beside it (replacing an
// older one) and a new file begun. What is still buffered is written out by
// flushAll(), by the crash handler and at the normal end of the process.
// A file that cannot be opened keeps its lines in memory for a later attempt.
// kv_scanner's build also echoes each message to the debug output: debug
// builds always, release builds when the logging category "kv.log.echo" is
// enabled for debug messages (QT_LOGGING_RULES="kv.log.echo.debug=true").
//
// Every thread may write through the one object.
class LogWriter
{
public:
    static LogWriter *instance();

    void write(const QString &category, const QString &message, const QString &file);

    // For a process whose log is its record (the account and synchronisation
    // servers): a full file is set aside as "<name>.1" rather than emptied,
    // so a flood of lines leaves the lines before it in that file. Set once,
    // before the first write; the crash handler follows it too.
    static void setKeepsEarlierFile(bool keep);

    // The time stamp that starts a line written at the instant, in local time:
    // "[dd.MM.yyyy hh:mm:ss:zzz]", as QDateTime formats it.
    static QByteArray timeStamp(qint64 msecsSinceEpoch);

    // Writes out every buffer, in order of file name. Buffers that could be
    // written are dropped; a later write starts a new one.
    void flushAll();

    // For the crash handler only: appends every buffered line and then the
    // line of `category` and `message` to `file`, with write(2), without
    // locking and without allocating. Later writes are ignored.
    static void writeOutAfterFault(const char *category, const char *message, const char *file);
    // The same for the buffered lines alone, without a line of its own.
    static void writeOutAfterFault();

    // For a crash handler: puts the time stamp of the instant into `out`
    // (capacity bytes, not terminated), in the local time that
    // prepareForFault() and the last write() saw; returns its length. No lock,
    // no allocation.
    static int faultTimeStamp(char *out, int capacity);
    // For a crash handler: writes the bytes whole to the descriptor with
    // write(2), going on after an interruption.
    static void writeFullyAfterFault(int descriptor, const char *bytes, size_t size);

    // Remembers what writeOutAfterFault cannot ask the system for: the local
    // time's offset from UTC (write() keeps it current) and the log folder.
    static void prepareForFault();

    struct FileBuffer;

private:
    LogWriter();
    ~LogWriter();
    Q_DISABLE_COPY_MOVE(LogWriter)

    FileBuffer *addBuffer(const QString &file);
    bool flush(FileBuffer *buffer);

    QMap<QString, FileBuffer *> m_buffers;
    FileBuffer *m_lastBuffer = nullptr; // the buffer of the last write
};

} // namespace kv
