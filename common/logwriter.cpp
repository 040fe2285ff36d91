#include "common/logwriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debugoutput.h"
#include "common/processservices.h"
#include "common/stringhash.h"

namespace kv {

namespace {

// A write that finds more than this many bytes buffered writes them out first.
constexpr size_t kFlushAbove = 1023;
// A file larger than this is emptied (or set aside, setKeepsEarlierFile())
// before the next batch is written.
constexpr qint64 kTruncateAbove = 10485759;
// What a full file is set aside as, after its own name.
constexpr char kEarlierSuffix[] = ".1";
constexpr size_t kInitialCapacity = 2048;
// Buffers grown by a very long message are given back after their flush.
constexpr size_t kShrinkAbove = 64 * 1024;
// Files whose lines the crash handler can still reach.
constexpr int kFaultSlots = 64;

QBasicMutex g_mutex;

// What the crash handler reads. It takes no lock, so buffers publish their
// contents with atomics (see FileBuffer::append).
std::atomic<LogWriter::FileBuffer *> g_slots[kFaultSlots];
std::atomic<int> g_slotCount { 0 };
std::atomic<bool> g_faulted { false };
std::atomic<bool> g_keepEarlier { false };
std::atomic<long> g_utcOffset { 0 };
char g_faultFolder[1024];

// ---- Time stamps: "[dd.MM.yyyy hh:mm:ss:zzz]" in local time.

// Room for a stamp with a year of up to 19 digits.
constexpr int kStampCapacity = 48;

// The stamp of the last second formatted, up to its milliseconds
// ("[dd.MM.yyyy hh:mm:ss:"). Lines come many to a second, and the local-time
// breakdown is what costs. Guarded by g_mutex.
struct StampCache
{
    long long second = std::numeric_limits<long long>::min();
    char prefix[kStampCapacity];
    int length = 0;
};
StampCache g_stampCache;

qint64 currentMSecs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char *putNumber(char *out, long long value, int width)
{
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    while (count < width)
        digits[count++] = '0';
    if (negative)
        *out++ = '-';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// Writes the stamp of the instant into out (kStampCapacity bytes, not
// terminated) and returns its length. The caller holds g_mutex. Also keeps the
// offset from UTC that the crash handler stamps with.
int formatTimeStamp(qint64 msecs, char *out)
{
    long long second = msecs / 1000;
    long long milli = msecs % 1000;
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    StampCache &cache = g_stampCache;
    if (second != cache.second) {
        // Read the zone again, as QDateTime does for every conversion: a
        // changed TZ takes effect from the next second on.
        ::tzset();
        const time_t seconds = time_t(second);
        tm local {};
        if (::localtime_r(&seconds, &local)) {
            char *p = cache.prefix;
            *p++ = '[';
            p = putNumber(p, local.tm_mday, 2);
            *p++ = '.';
            p = putNumber(p, local.tm_mon + 1, 2);
            *p++ = '.';
            p = putNumber(p, local.tm_year + 1900LL, 4);
            *p++ = ' ';
            p = putNumber(p, local.tm_hour, 2);
            *p++ = ':';
            p = putNumber(p, local.tm_min, 2);
            *p++ = ':';
            p = putNumber(p, local.tm_sec, 2);
            *p++ = ':';
            cache.length = int(p - cache.prefix);
            cache.second = second;
            g_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
        } else {
            // Outside what the system converts: left to QDateTime, uncached.
            const QByteArray text = QDateTime::fromMSecsSinceEpoch(msecs)
                                        .toString(QStringLiteral("[dd.MM.yyyy hh:mm:ss:zzz]"))
                                        .toLatin1()
                                        .left(kStampCapacity);
            std::memcpy(out, text.constData(), size_t(text.size()));
            return int(text.size());
        }
    }
    std::memcpy(out, cache.prefix, size_t(cache.length));
    char *p = putNumber(out + cache.length, milli, 3);
    *p++ = ']';
    return int(p - out);
}

} // namespace

// The lines of one file since its last batch. The bytes live in a block of our
// own so that a signal handler can read them at any moment: a grown block is
// published before the size that needs it, and the old block is freed only after.
struct LogWriter::FileBuffer
{
    QString name;
    QByteArray line; // the line being written, its room kept
    QByteArray nameBytes;
    QByteArray folderBytes; // where the crash handler writes
    QByteArray pathBytes;
    QByteArray earlierPathBytes; // where the crash handler sets a full file aside
    std::atomic<char *> data { nullptr };
    std::atomic<size_t> size { 0 };
    size_t capacity = 0;
    // The file the last batch went to, kept open for the batches of the same
    // second: a busy writer opens each file about once a second rather than
    // once a kilobyte.
    // The file's name is worked out when the log folder's name changes; a
    // relative name is resolved by the system at each use.
    QString batchFolder;
    QByteArray batchPath;
    int fd = -1;
    QByteArray fdPath;
    long long fdSecond = 0;
    dev_t fdDevice = 0;
    ino_t fdInode = 0;

    ~FileBuffer()
    {
        std::free(data.load());
        closeFile();
    }

    void closeFile()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool isEmpty() const { return size.load(std::memory_order_relaxed) == 0; }

    void append(const QByteArray &line)
    {
        const size_t used = size.load(std::memory_order_relaxed);
        const size_t needed = used + size_t(line.size());
        if (needed <= capacity) {
            std::memcpy(data.load(std::memory_order_relaxed) + used, line.constData(), size_t(line.size()));
            size.store(needed, std::memory_order_release);
            return;
        }
        size_t grown = std::max(kInitialCapacity, capacity * 2);
        while (grown < needed)
            grown *= 2;
        char *block = static_cast<char *>(std::malloc(grown));
        if (!block)
            return; // out of memory: this line is lost, the others stay
        char *old = data.load(std::memory_order_relaxed);
        if (used)
            std::memcpy(block, old, used);
        std::memcpy(block + used, line.constData(), size_t(line.size()));
        data.store(block, std::memory_order_release);
        size.store(needed, std::memory_order_release);
        capacity = grown;
        std::free(old);
    }

    void clear()
    {
        size.store(0, std::memory_order_release);
        if (capacity <= kShrinkAbove)
            return;
        char *block = static_cast<char *>(std::malloc(kInitialCapacity));
        if (!block)
            return;
        char *old = data.exchange(block, std::memory_order_acq_rel);
        capacity = kInitialCapacity;
        std::free(old);
    }
};

LogWriter *LogWriter::instance()
{
    static LogWriter writer;
    return &writer;
}

LogWriter::LogWriter()
{
    prepareForFault();
}

LogWriter::~LogWriter()
{
    QMutexLocker locker(&g_mutex);
    for (FileBuffer *buffer : qAsConst(m_buffers)) {
        if (!buffer->isEmpty())
            flush(buffer);
    }
    g_slotCount.store(0);
    for (auto &slot : g_slots)
        slot.store(nullptr);
    qDeleteAll(m_buffers);
    m_buffers.clear();
    m_lastBuffer = nullptr;
}

void LogWriter::write(const QString &category, const QString &message, const QString &file)
{
    if (serviceBuild() == ServiceBuild::Scanner && logEcho().isDebugEnabled())
        qDebug() << message;

    QMutexLocker locker(&g_mutex);
    if (g_faulted.load())
        return;
    // Lines come in runs to one file: the last file's buffer is tried first.
    FileBuffer *buffer = m_lastBuffer && m_lastBuffer->name == file ? m_lastBuffer : m_buffers.value(file);
    if (!buffer)
        buffer = addBuffer(file);
    m_lastBuffer = buffer;
    // The line's bytes, written into room kept from line to line.
    QByteArray &line = buffer->line;
    line.resize(0);
    char stamp[kStampCapacity];
    line.append(stamp, formatTimeStamp(currentMSecs(), stamp));
    line.append(" :\t");
    appendLocal8Bit(line, category);
    line.append("\t: ");
    appendLocal8Bit(line, message);
    line.append('\n');
    // Checked before the new line goes in: the new line starts the next batch.
    if (buffer->size.load(std::memory_order_relaxed) > kFlushAbove)
        flush(buffer);
    buffer->append(line);
}

QByteArray LogWriter::timeStamp(qint64 msecsSinceEpoch)
{
    QMutexLocker locker(&g_mutex);
    char stamp[kStampCapacity];
    const int length = formatTimeStamp(msecsSinceEpoch, stamp);
    return QByteArray(stamp, length);
}

void LogWriter::setKeepsEarlierFile(bool keep)
{
    g_keepEarlier.store(keep);
}

void LogWriter::flushAll()
{
    QMutexLocker locker(&g_mutex);
    if (g_faulted.load())
        return;
    // The map is ordered by file name. A file that cannot be written keeps its
    // lines for a later attempt rather than losing them.
    for (FileBuffer *buffer : qAsConst(m_buffers)) {
        if (!buffer->isEmpty())
            flush(buffer);
    }
}

LogWriter::FileBuffer *LogWriter::addBuffer(const QString &file)
{
    auto *buffer = new FileBuffer;
    buffer->name = file;
    buffer->nameBytes = QFile::encodeName(file);
    buffer->folderBytes = QFile::encodeName(logsFolder());
    buffer->pathBytes = buffer->folderBytes + '/' + buffer->nameBytes;
    buffer->earlierPathBytes = buffer->pathBytes + kEarlierSuffix;
    m_buffers.insert(file, buffer);

    const int slot = g_slotCount.load(std::memory_order_relaxed);
    if (slot < kFaultSlots) {
        g_slots[slot].store(buffer, std::memory_order_release);
        g_slotCount.store(slot + 1, std::memory_order_release);
    }
    return buffer;
}

bool LogWriter::flush(FileBuffer *buffer)
{
    // A batch costs a look at the file's name and a write, and an open once a
    // second. The file is opened anew when the second changes and when its name
    // no longer leads to the open file: the working folder changed (the folder
    // is named relative to it, or its absolute name changed), or the file was
    // removed or replaced meanwhile. The folder is made only when the file
    // cannot be opened for want of it.
    const QString folder = logsFolder();
    if (buffer->batchPath.isEmpty() || folder != buffer->batchFolder) {
        buffer->batchFolder = folder;
        buffer->batchPath = QFile::encodeName(folder % QLatin1Char('/') % buffer->name);
    }
    const QByteArray &path = buffer->batchPath;
    const long long second = currentMSecs() / 1000;
    struct stat info
    {
    };
    if (buffer->fd >= 0
        && (second != buffer->fdSecond || path != buffer->fdPath || ::stat(path.constData(), &info) != 0
            || info.st_dev != buffer->fdDevice || info.st_ino != buffer->fdInode)) {
        buffer->closeFile();
    }
    const auto openFile = [&] {
        int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENOENT) {
            logsPath();
            fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        }
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        buffer->fd = fd;
        buffer->fdPath = path;
        buffer->fdSecond = second;
        buffer->fdDevice = info.st_dev;
        buffer->fdInode = info.st_ino;
        return true;
    };
    if (buffer->fd < 0 && !openFile())
        return false;
    if (info.st_size > kTruncateAbove) {
        // Set aside whole where the process keeps it, the batch beginning a
        // new file; emptied otherwise, or when it cannot be set aside.
        bool setAside = false;
        if (g_keepEarlier.load(std::memory_order_relaxed)
            && ::rename(path.constData(), QByteArray(path + kEarlierSuffix).constData()) == 0) {
            buffer->closeFile();
            if (!openFile())
                return false;
            setAside = true;
        }
        if (!setAside && ::ftruncate(buffer->fd, 0) != 0) {
            buffer->closeFile();
            return false;
        }
    }
    const char *data = buffer->data.load(std::memory_order_relaxed);
    size_t left = buffer->size.load(std::memory_order_relaxed);
    bool written = true;
    while (left > 0) {
        const ssize_t n = ::write(buffer->fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        left -= size_t(n);
    }
    // A batch the disk did not take stays buffered: a line may then appear
    // twice, but none is lost. The next attempt opens the file again.
    if (written)
        buffer->clear();
    else
        buffer->closeFile();
    return written;
}

void LogWriter::prepareForFault()
{
    g_utcOffset.store(QDateTime::currentDateTime().offsetFromUtc(), std::memory_order_relaxed);
    const QByteArray folder = QFile::encodeName(logsFolder());
    if (size_t(folder.size()) < sizeof g_faultFolder) {
        std::memcpy(g_faultFolder, folder.constData(), size_t(folder.size()));
        g_faultFolder[folder.size()] = '\0';
    }
}

// ---- Everything below runs inside a signal handler: async-signal-safe calls only.

namespace {

struct LineBuilder
{
    char text[1024];
    size_t length = 0;

    void add(const char *s)
    {
        while (*s && length < sizeof text)
            text[length++] = *s++;
    }
    void addNumber(long long value, int width)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < int(sizeof digits));
        while (count < width && count < int(sizeof digits))
            digits[count++] = '0';
        while (count > 0 && length < sizeof text)
            text[length++] = digits[--count];
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civilFromDays(long long days, long long &year, int &month, int &day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void addTimeStamp(LineBuilder &line)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = now.tv_sec + g_utcOffset.load(std::memory_order_relaxed);
    long long days = local / 86400;
    long long second = local % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    long long year;
    int month, day;
    civilFromDays(days, year, month, day);
    line.add("[");
    line.addNumber(day, 2);
    line.add(".");
    line.addNumber(month, 2);
    line.add(".");
    line.addNumber(year, 4);
    line.add(" ");
    line.addNumber(second / 3600, 2);
    line.add(":");
    line.addNumber(second / 60 % 60, 2);
    line.add(":");
    line.addNumber(second % 60, 2);
    line.add(":");
    line.addNumber(now.tv_nsec / 1000000, 3);
    line.add("]");
}

void writeFully(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        size -= size_t(written);
    }
}

// `earlier`: where a full file is set aside when the process keeps it.
int openForBatch(const char *folder, const char *path, const char *earlier)
{
    ::mkdir(folder, 0777);
    struct stat info;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (::stat(path, &info) == 0 && info.st_size > kTruncateAbove
        && !(g_keepEarlier.load(std::memory_order_relaxed) && ::rename(path, earlier) == 0))
        flags |= O_TRUNC;
    else
        flags |= O_APPEND;
    return ::open(path, flags, 0666);
}

} // namespace

void LogWriter::writeFullyAfterFault(int descriptor, const char *bytes, size_t size)
{
    writeFully(descriptor, bytes, size);
}

int LogWriter::faultTimeStamp(char *out, int capacity)
{
    LineBuilder stamp;
    addTimeStamp(stamp);
    const int length = std::min(int(stamp.length), capacity);
    std::memcpy(out, stamp.text, size_t(std::max(length, 0)));
    return length;
}

void LogWriter::writeOutAfterFault()
{
    writeOutAfterFault(nullptr, nullptr, nullptr);
}

void LogWriter::writeOutAfterFault(const char *category, const char *message, const char *file)
{
    g_faulted.store(true);

    LineBuilder line;
    if (file) {
        addTimeStamp(line);
        line.add(" :\t");
        line.add(category);
        line.add("\t: ");
        line.add(message);
        if (line.length == sizeof line.text)
            --line.length;
        line.text[line.length++] = '\n';
    }

    bool lineWritten = false;
    const int count = g_slotCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const FileBuffer *buffer = g_slots[i].load(std::memory_order_acquire);
        if (!buffer)
            continue;
        // Size first: a block published with a larger size is never older than it.
        const size_t size = buffer->size.load(std::memory_order_acquire);
        const char *bytes = buffer->data.load(std::memory_order_acquire);
        const bool takesLine = file && !lineWritten && std::strcmp(buffer->nameBytes.constData(), file) == 0;
        if (size == 0 && !takesLine)
            continue;
        const int fd = openForBatch(
            buffer->folderBytes.constData(), buffer->pathBytes.constData(), buffer->earlierPathBytes.constData());
        if (fd < 0)
            continue;
        writeFully(fd, bytes, size);
        if (takesLine) {
            writeFully(fd, line.text, line.length);
            lineWritten = true;
        }
        ::close(fd);
    }
    if (!file || lineWritten || g_faultFolder[0] == '\0')
        return;

    LineBuilder path;
    path.add(g_faultFolder);
    path.add("/");
    path.add(file);
    LineBuilder earlier = path;
    earlier.add(kEarlierSuffix);
    if (earlier.length >= sizeof earlier.text)
        return;
    path.text[path.length] = '\0';
    earlier.text[earlier.length] = '\0';
    const int fd = openForBatch(g_faultFolder, path.text, earlier.text);
    if (fd < 0)
        return;
    writeFully(fd, line.text, line.length);
    ::close(fd);
}

} // namespace kv
