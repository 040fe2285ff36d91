// bench_syncserver's flood rows: kv_sync_server with its own default limits,
// over TLS, while clients of this machine ask more of it than any household
// would, beside the real device of another account passing every second.
// See runFloodRows() in syncbench.h.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "bench/loadaverage.h"
#include "bench/processmemory.h"
#include "bench/syncbench.h"
#include "common/passlimits.h"
#include "common/serverlistener.h"
#include "platform/account/accountstore.h"
#include "platform/sync/syncservertimings.h"
#include "tests/support/accountstandin.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"

namespace kv::syncbench {

namespace {

using kv::test::TestCertificates;

const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");
constexpr int referenceMs = 20000; // the other device without a flood
constexpr int otherEveryMs = 1000; // between the other device's passes
constexpr int loginEveryMs = 2000; // between real logins: 30 in a minute, within an account's budget
constexpr int passTimeoutMs = 30000; // the other device gives a pass up after this
constexpr int floodTimeoutMs = 120000; // a flood connection, likewise
constexpr int floodDevices = 8; // of the flooding account
constexpr int floodConnections = 64; // of each flooding address: the server's limit
constexpr int anonymousAddresses = 4;
constexpr int heldAddresses = 8;
constexpr int heldFiles = 1024; // a login shell's limit of open files
constexpr int quotaMib = 50; // row 1's quota: reached within the row
constexpr int settleMs = 10000; // after the quota is reached, before the growth must be flat
constexpr qint64 flatBytes = 1024 * 1024; // what the store may grow a minute once flat
constexpr qint64 logBytesPerMinute = 2 * 1000 * 1000;
constexpr int logLinesCompared = 2; // the log's first lines, which a flood must not push out

// Where each client connects from: 127.0.x.y, every address of 127/8 being
// this machine's.
const QHostAddress otherDeviceAddress(QStringLiteral("127.0.0.9"));
const QHostAddress loginAddress(QStringLiteral("127.0.0.10"));
const QHostAddress heldFirstAddress(QStringLiteral("127.0.4.1"));

QHostAddress floodAddress(int network, int n)
{
    return QHostAddress(QHostAddress(QStringLiteral("127.0.0.0")).toIPv4Address() + quint32(network * 256 + n));
}

QByteArray envelope(qint64 uid, qint64 pid, const QByteArray &key)
{
    QByteArray text = "{\"uid\":" + QByteArray::number(uid) + ",\"pid\":" + QByteArray::number(pid);
    if (!key.isEmpty())
        text += ",\"key\":\"" + key + '"';
    return text;
}

QByteArray randomHex(int words)
{
    QByteArray bytes(words * 4, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), words);
    return bytes.toHex();
}

// A pass carrying as many favourites as a pass may, each with a fresh key and
// a URL as long as a text may be (PassLimits::textBytes once decoded): its
// first 54 bytes name the key, the rest is the same for every one, so that
// its base64 is made once (54 being a multiple of 3, the two base64 texts
// join into that of the whole URL).
QByteArray favouritesPass(qint64 uid, qint64 pid, const QByteArray &key)
{
    static const QByteArray urlTail = QByteArray(PassLimits::textBytes - 54, 'a').toBase64();
    static const QByteArray title = QByteArray("A favourite of the flood").toBase64();
    static const QByteArray noPage = QByteArray("null").toBase64();
    QByteArray text = envelope(uid, pid, key) + ",\"fav\":{\"new\":[";
    text.reserve(PassLimits::favorites * (urlTail.size() + 200));
    const qint64 date = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < PassLimits::favorites; ++i) {
        const QByteArray itemKey = randomHex(4);
        if (i > 0)
            text += ',';
        text += "[\"" + itemKey + "\"," + QByteArray::number(date + i) + ",\""
            + QByteArray("https://example.com/" + itemKey + "/x").toBase64() + urlTail + "\",\"" + title + "\",\""
            + noPage + "\",\"\"]";
    }
    return text + "]}}";
}

// A pass as kv_sync sends it while it has links to pass: as many as a pass
// carries.
QByteArray linksPass(qint64 uid, qint64 pid, const QByteArray &key)
{
    QByteArray text = envelope(uid, pid, key) + ",\"lnk\":{\"new\":[";
    const QByteArray page = b64("http://news.example.com/");
    for (int i = 0; i < PassLimits::links; ++i) {
        const QByteArray hash = QByteArray::number(100000000 + i).toHex().left(32).leftJustified(32, '0');
        if (i > 0)
            text += ',';
        text += "[\"" + hash + "\",12345," + QByteArray::number(1700000000 + i) + ",\""
            + b64("http://news.example.com/a/" + hash) + "\",\"" + b64("Headline " + hash.left(8)) + "\",\"" + page
            + "\",\"" + b64("/a/" + hash) + "\",0]";
    }
    return text + "]}}";
}

// ---- one exchange on a connection of its own --------------------------------

// How an exchange ended, as a client tells it.
struct Ended
{
    enum Kind
    {
        Replied, // a whole reply
        BrokenOff, // a reply begun, then the close: kv_sync tries again
        Unanswered, // closed after its request with no byte of a reply: kv_sync takes it as a refusal
        Handshake, // closed or failed in its TLS handshake: kv_sync tells it as the server's identity
        Unreachable, // no connection
        TimedOut, // no reply in time
    };
    static constexpr int kinds = TimedOut + 1;

    Kind kind = Unreachable;
    QByteArray reply;
    qint64 us = 0; // from the start to the reply, or to the end
    bool requestSent = false;
};

const char *kindName(int kind)
{
    static const char *const names[] = { "replied",
        "broken off",
        "closed after 0 reply bytes",
        "closed in the TLS handshake",
        "not connected",
        "no reply in time" };
    return names[kind];
}

// One request on a connection of its own, from `from`, over TLS unless
// caFile is empty. After the reply: the acknowledgement and the close, the
// close alone, or nothing (the connection held until the server closes it).
// `done` runs once: at the reply (held: at the close), or when the exchange
// failed.
class Exchange : public QObject
{
public:
    enum class After
    {
        Acknowledge,
        Close,
        Hold,
    };
    using Done = std::function<void(const Ended &)>;

    Exchange(const QHostAddress &from,
        quint16 port,
        const QString &caFile,
        const QByteArray &request,
        After after,
        int timeoutMs,
        Done done,
        QObject *parent)
        : QObject(parent)
        , m_request(request)
        , m_after(after)
        , m_done(std::move(done))
    {
        m_clock.start();
        m_socket.setParent(this);
        m_timer.setParent(this);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_ended.kind = Ended::TimedOut;
            finish();
        });
        connect(&m_socket, &kv::TlsSocket::connected, this, [this] {
            m_connected = true;
            if (!m_tls)
                send();
        });
        connect(&m_socket, &kv::TlsSocket::encrypted, this, &Exchange::send);
        connect(&m_socket, &kv::TlsSocket::readyRead, this, &Exchange::read);
        connect(&m_socket, &kv::TlsSocket::errorOccurred, this, &Exchange::closed);
        connect(&m_socket, &kv::TlsSocket::disconnected, this, &Exchange::closed);
        m_tls = !caFile.isEmpty();
        QString error;
        if (!m_socket.bind(from)
            || (m_tls && !kv::ClientTls(kv::ClientTls::Mode::On, caFile).prepare(&m_socket, &error))) {
            QTimer::singleShot(0, this, &Exchange::finish);
            return;
        }
        m_timer.start(timeoutMs);
        if (m_tls)
            m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        else
            m_socket.connectToHost(QHostAddress::LocalHost, port);
    }

    ~Exchange() override { m_socket.disconnect(this); }

    // Runs at the reply, before `done` (which, for a held exchange, waits for the close).
    void onReply(std::function<void()> replied) { m_onReply = std::move(replied); }

private:
    void send()
    {
        m_ended.requestSent = true;
        m_socket.write(FramedMessage::encode(m_request));
        m_request.clear();
    }

    void read()
    {
        if (m_replied)
            return;
        m_bytes += m_socket.bytesAvailable();
        if (m_reader.readFrom(&m_socket) != FrameReader::Complete)
            return;
        m_replied = true;
        m_ended.kind = Ended::Replied;
        m_ended.reply = m_reader.takeMessage();
        m_ended.us = m_clock.nsecsElapsed() / 1000;
        if (m_onReply)
            m_onReply();
        if (m_after == After::Hold)
            return; // until the server closes
        if (m_after == After::Acknowledge)
            m_socket.write(FramedMessage::encode(acknowledgement));
        m_socket.disconnectFromHost();
        report();
        // The close goes on; the server learns of it within a few seconds at most.
        m_timer.start(5000);
    }

    void closed()
    {
        read(); // what came with the close
        if (!m_replied) {
            m_ended.kind = m_bytes > 0 ? Ended::BrokenOff
                : m_ended.requestSent  ? Ended::Unanswered
                : m_connected && m_tls ? Ended::Handshake
                                       : Ended::Unreachable;
        }
        finish();
    }

    void report()
    {
        if (!m_done)
            return;
        if (!m_replied)
            m_ended.us = m_clock.nsecsElapsed() / 1000;
        const Done done = std::move(m_done);
        m_done = nullptr;
        done(m_ended);
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        m_socket.disconnect(this);
        m_socket.abort();
        report();
        deleteLater();
    }

    kv::TlsSocket m_socket;
    QTimer m_timer;
    QByteArray m_request;
    After m_after;
    Done m_done;
    std::function<void()> m_onReply;
    FrameReader m_reader;
    QElapsedTimer m_clock;
    Ended m_ended;
    qint64 m_bytes = 0;
    bool m_tls = false;
    bool m_connected = false;
    bool m_replied = false;
    bool m_finished = false;
};

// ---- the clients --------------------------------------------------------------

// A client that makes one exchange every `everyMs` on this thread, the next
// only once the last one ended: the other account's device, a user who logs
// in.
class Steady
{
public:
    Steady(const QHostAddress &from,
        quint16 port,
        const QString &caFile,
        const QByteArray &request,
        Exchange::After after,
        std::function<bool(const QByteArray &)> good)
        : m_from(from)
        , m_port(port)
        , m_caFile(caFile)
        , m_request(request)
        , m_after(after)
        , m_good(std::move(good))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            tick();
        });
    }

    void start(int everyMs)
    {
        tick();
        m_timer.start(everyMs);
    }
    void stop() { m_timer.stop(); }
    bool busy() const { return m_busy; }

    QVector<qint64> latenciesUs; // of the exchanges that went right
    int failed = 0;
    int failedByKind[Ended::kinds] = {};
    int wrongReplies = 0; // a whole reply, but not one that goes right
    int skipped = 0; // turns that found the last exchange still under way

private:
    void tick()
    {
        if (m_busy) {
            ++skipped;
            return;
        }
        m_busy = true;
        new Exchange(
            m_from,
            m_port,
            m_caFile,
            m_request,
            m_after,
            passTimeoutMs,
            [this](const Ended &ended) {
                m_busy = false;
                if (ended.kind == Ended::Replied && m_good(ended.reply)) {
                    latenciesUs.append(ended.us);
                    return;
                }
                ++failed;
                if (ended.kind == Ended::Replied)
                    ++wrongReplies;
                ++failedByKind[ended.kind];
            },
            QCoreApplication::instance());
    }

    QHostAddress m_from;
    quint16 m_port;
    QString m_caFile;
    QByteArray m_request;
    Exchange::After m_after;
    std::function<bool(const QByteArray &)> m_good;
    QTimer m_timer;
    bool m_busy = false;
};

// Flooding connections, each one exchange after the other (at once after the
// server read its request, 20 ms later after one that did not get so far), on
// a few threads of their own until stop().
class Crowd
{
public:
    using Request = std::function<QByteArray(int connection)>;

    Crowd(quint16 port,
        const QString &caFile,
        const QVector<QHostAddress> &from,
        Request request,
        Exchange::After after,
        const QElapsedTimer &rowClock)
        : m_port(port)
        , m_caFile(caFile)
        , m_from(from)
        , m_request(std::move(request))
        , m_after(after)
        , m_rowClock(rowClock)
    {
        const int threadCount = qBound(1, QThread::idealThreadCount() / 2, 3);
        for (int t = 0; t < threadCount; ++t) {
            m_threads.push_back(std::make_unique<QThread>());
            m_owners.push_back(std::make_unique<QObject>());
            m_owners.back()->moveToThread(m_threads.back().get());
            m_threads.back()->start();
        }
        for (int i = 0; i < from.size(); ++i) {
            QObject *owner = m_owners.at(size_t(i) % m_owners.size()).get();
            QMetaObject::invokeMethod(owner, [this, owner, i] {
                launch(owner, i);
            });
        }
    }
    ~Crowd() { stop(); }

    void stop()
    {
        if (m_stop.exchange(true))
            return;
        for (size_t t = 0; t < m_threads.size(); ++t) {
            QObject *owner = m_owners.at(t).get();
            QMetaObject::invokeMethod(
                owner,
                [owner] {
                    qDeleteAll(owner->children());
                },
                Qt::BlockingQueuedConnection);
            m_threads.at(t)->quit();
            m_threads.at(t)->wait();
        }
    }

    int ended(int kind) const { return m_ended[kind]; }
    int total() const
    {
        int sum = 0;
        for (const auto &count : m_ended)
            sum += count;
        return sum;
    }
    int full() const { return m_full; }
    // When the first reply said the account's storage is full, in ms of the
    // row; -1 when none did.
    qint64 firstFullMs() const { return m_firstFullMs; }

private:
    void launch(QObject *owner, int i)
    {
        if (m_stop)
            return;
        new Exchange(
            m_from.at(i),
            m_port,
            m_caFile,
            m_request(i),
            m_after,
            floodTimeoutMs,
            [this, owner, i](const Ended &ended) {
                ++m_ended[ended.kind];
                if (ended.kind == Ended::Replied && ended.reply.contains("\"full\":1")) {
                    ++m_full;
                    qint64 none = -1;
                    m_firstFullMs.compare_exchange_strong(none, m_rowClock.elapsed());
                }
                if (m_stop)
                    return;
                QTimer::singleShot(ended.requestSent ? 0 : 20, owner, [this, owner, i] {
                    launch(owner, i);
                });
            },
            owner);
    }

    quint16 m_port;
    QString m_caFile;
    QVector<QHostAddress> m_from;
    Request m_request;
    Exchange::After m_after;
    const QElapsedTimer &m_rowClock;
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<std::unique_ptr<QObject>> m_owners;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_ended[Ended::kinds] = {};
    std::atomic<int> m_full { 0 };
    std::atomic<qint64> m_firstFullMs { -1 };
};

// ---- the server of a row ------------------------------------------------------

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size(); // 0 when missing
}

// A kv_sync_server of its own for a row: its folder (its log in Logs/), its
// store, and what the bench watches of it every second.
class RowServer
{
public:
    RowServer(const QString &folder, const TestCertificates::Pair &pair, quint16 accountsPort)
        : m_folder(folder)
        , m_pair(pair)
        , m_accountsPort(accountsPort)
    { }
    ~RowServer() { stop(); }

    bool start(const QStringList &more = {}, const QStringList &launcher = {})
    {
        QDir().mkpath(m_folder);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its own default limits: no timings of the throughput runs.
        environment.remove(QString::fromLatin1(platform::SyncServerTimings::environmentName()));
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(m_folder);
        m_port = kv::test::startSyncServerStandIn(m_process,
            m_accountsPort,
            database(),
            QStringList { QStringLiteral("--tls-cert"), m_pair.certificate, QStringLiteral("--tls-key"), m_pair.key }
                + more,
            launcher)
                     .port;
        if (m_port == 0)
            return false;
        // Its first lines reach the file within a second (its log flush).
        QElapsedTimer waited;
        waited.start();
        while (firstLines().size() < logLinesCompared && !waited.hasExpired(5000))
            QThread::msleep(100);
        m_firstLines = firstLines();
        m_startKiB = memory().residentKiB;
        QObject::connect(&m_sampler, &QTimer::timeout, [this] {
            sample();
        });
        m_sampler.start(1000);
        sample();
        return m_firstLines.size() == logLinesCompared;
    }

    // SIGTERM, as an administrator stops it; its standard error kept.
    void stop()
    {
        m_sampler.stop();
        if (m_pages) {
            m_pages = false;
            QSqlDatabase::database(m_folder, false).close();
            QSqlDatabase::removeDatabase(m_folder);
        }
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        m_errors += m_process.readAllStandardError();
    }

    quint16 port() const { return m_port; }
    QString database() const { return m_folder + QStringLiteral("/syncserver.db3"); }
    QString logPath() const { return m_folder + QStringLiteral("/Logs/syncserver.log"); }
    ProcessMemory memory() const { return ProcessMemory::ofProcess(QString::number(m_process.processId())); }
    long startKiB() const { return m_startKiB; }
    long peakKiB() const { return m_peakKiB; }
    int mostFiles() const { return m_mostFiles; }

    // The log and the file it set aside, whole.
    QByteArray logText() const
    {
        QByteArray text;
        for (const QString &path : QStringList { logPath() + QStringLiteral(".1"), logPath() }) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                text += file.readAll();
        }
        return text;
    }
    QByteArray errors() const { return m_errors; }

    // Bytes the log took in since `mark()`, the files it set aside counted.
    void mark()
    {
        m_logWritten = 0;
        sample();
    }
    qint64 logWritten() const { return m_logWritten; }

    // Whether the lines the log began with are still in it, or in the file
    // it set aside ("syncserver.log", "syncserver.log.1"); empty when gone.
    QString firstLinesKeptIn() const
    {
        for (const QString &path : QStringList { logPath(), logPath() + QStringLiteral(".1") }) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                QList<QByteArray> lines;
                for (int i = 0; i < logLinesCompared && !file.atEnd(); ++i)
                    lines.append(file.readLine());
                if (lines == m_firstLines)
                    return QFileInfo(path).fileName();
            }
        }
        return QString();
    }

    // The store's file and its write-ahead log as sampled, with their time,
    // and the bytes of the pages the store uses, as read through its log
    // (-1 unless watched): the log's file is used again from its start once
    // its pages are copied, up to a bound (see SqliteCheckpointer), and the
    // file keeps the size it had, so only the pages in use tell what the
    // store holds.
    struct Sizes
    {
        qint64 atMs = 0;
        qint64 database = 0;
        qint64 wal = 0;
        qint64 used = -1;
    };
    Sizes sizesNow() const
    {
        return { m_clock.elapsed(), fileSize(database()), fileSize(database() + QStringLiteral("-wal")), pagesInUse() };
    }
    // Samples the pages in use too, on a connection of the bench's own that
    // only reads.
    void watchPages()
    {
        QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_folder);
        connection.setDatabaseName(database());
        connection.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
        m_pages = connection.open();
    }
    const QVector<Sizes> &sizes() const { return m_sizes; }
    const QElapsedTimer &clock() const { return m_clock; }
    void startClock()
    {
        m_clock.start();
        m_sizes.clear();
        sample();
    }

    // How often `text` occurs in the log (or any text).
    static int count(const QByteArray &log, const char *text)
    {
        int n = 0;
        for (int at = log.indexOf(text); at >= 0; at = log.indexOf(text, at + 1))
            ++n;
        return n;
    }

private:
    qint64 pagesInUse() const
    {
        if (!m_pages)
            return -1;
        QSqlQuery query(QSqlDatabase::database(m_folder, false));
        qint64 values[3] = { -1, -1, -1 };
        const char *const pragmas[] = { "PRAGMA page_count", "PRAGMA freelist_count", "PRAGMA page_size" };
        for (int i = 0; i < 3; ++i) {
            if (!query.exec(QString::fromLatin1(pragmas[i])) || !query.next())
                return -1;
            values[i] = query.value(0).toLongLong();
        }
        query.finish();
        return (values[0] - values[1]) * values[2];
    }

    QList<QByteArray> firstLines() const
    {
        QFile file(logPath());
        QList<QByteArray> lines;
        if (file.open(QIODevice::ReadOnly)) {
            while (lines.size() < logLinesCompared && !file.atEnd()) {
                const QByteArray line = file.readLine();
                if (!line.endsWith('\n'))
                    break;
                lines.append(line);
            }
        }
        return lines;
    }

    void sample()
    {
        const ProcessMemory now = memory();
        m_peakKiB = qMax(m_peakKiB, now.peakResidentKiB);
        m_mostFiles = qMax(m_mostFiles,
            int(QDir(QStringLiteral("/proc/%1/fd").arg(m_process.processId()))
                    .entryList(QDir::NoDotAndDotDot | QDir::System)
                    .size()));
        // A full log is set aside as ".1", a new one begun: what the file
        // set aside gained since the last sample is counted too.
        const qint64 log = fileSize(logPath());
        const qint64 earlier = fileSize(logPath() + QStringLiteral(".1"));
        if (m_logSize >= 0)
            m_logWritten += log >= m_logSize && earlier == m_earlierSize ? log - m_logSize
                                                                         : log + qMax<qint64>(0, earlier - m_logSize);
        m_logSize = log;
        m_earlierSize = earlier;
        if (m_clock.isValid())
            m_sizes.append(sizesNow());
    }

    QString m_folder;
    TestCertificates::Pair m_pair;
    quint16 m_accountsPort;
    QProcess m_process;
    quint16 m_port = 0;
    QList<QByteArray> m_firstLines;
    QByteArray m_errors;
    QTimer m_sampler;
    long m_startKiB = -1;
    long m_peakKiB = -1;
    int m_mostFiles = 0;
    qint64 m_logSize = -1;
    qint64 m_earlierSize = 0;
    qint64 m_logWritten = 0;
    QElapsedTimer m_clock;
    QVector<Sizes> m_sizes;
    bool m_pages = false; // a connection named m_folder reads the pages in use
};

// ---- what the rows share --------------------------------------------------------

// A device of the account server, with its credential.
struct Enrolled
{
    qint64 uid = 0;
    qint64 pid = 0;
    QByteArray key;
};

struct Setup
{
    QString folder;
    TestCertificates *certificates = nullptr;
    TestCertificates::Pair pair;
    quint16 accountsPort = 0; // the account server
    quint16 checksPort = 0; // the relay in front of it that counts the device checks
    std::function<int()> deviceChecks; // those that crossed the relay so far
    Enrolled other; // the other account's device
    QVector<Enrolled> flooding; // row 1's account's devices
    Enrolled held; // row 3's device
    bool quota = false; // the server has --quota-rows and --quota-mib
    int floodMs = 60000;
};

// Runs the event loop for `ms`.
void runFor(int ms)
{
    QTimer::singleShot(ms, [] {
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
}

// Runs the event loop until the clients' last exchanges ended (at most a pass's timeout).
void settle(const std::vector<const Steady *> &clients)
{
    QElapsedTimer waited;
    waited.start();
    const auto busy = [&clients] {
        for (const Steady *client : clients) {
            if (client->busy())
                return true;
        }
        return false;
    };
    while (busy() && !waited.hasExpired(passTimeoutMs + 5000))
        runFor(100);
}

Steady otherDevice(const Setup &setup, quint16 port)
{
    return Steady(otherDeviceAddress,
        port,
        setup.certificates->caFile(),
        envelope(setup.other.uid, setup.other.pid, setup.other.key) + '}',
        Exchange::After::Acknowledge,
        [](const QByteArray &reply) {
            // "[]" when there is nothing for it.
            return reply.startsWith('{') || reply.startsWith('[');
        });
}

Steady realLogins(const Setup &setup, const QString &login)
{
    return Steady(loginAddress,
        setup.accountsPort,
        QString(),
        R"({"auth":{"login":")" + login.toLatin1() + R"(","pass":")" + digest.toLatin1() + R"("}})",
        Exchange::After::Close,
        [](const QByteArray &reply) {
            return reply.contains("\"uid\"");
        });
}

double ms(qint64 us)
{
    return us / 1000.0;
}

QString mb(qint64 bytes)
{
    return bytes < 1024 * 1024 ? QStringLiteral("%1 KiB").arg(bytes / 1024.0, 0, 'f', 1)
                               : QStringLiteral("%1 MiB").arg(bytes / 1048576.0, 0, 'f', 1);
}

// The verdicts of a row: each target with its figure.
class Targets
{
public:
    void add(const QString &what, bool met)
    {
        m_lines << what + (met ? QStringLiteral(" met") : QStringLiteral(" MISSED"));
        m_met = m_met && met;
    }
    bool met() const { return m_met; }
    void print() const { std::printf("  targets: %s\n", qPrintable(m_lines.join(QStringLiteral(", ")))); }

private:
    QStringList m_lines;
    bool m_met = true;
};

// The other device's line, with the reference's figures and the row's before.
void printOther(const char *what, const Steady &other, const Steady *reference, const char *before)
{
    const qint64 p99 = percentile(other.latenciesUs, 0.99);
    int overSecond = 0;
    for (const qint64 us : other.latenciesUs)
        overSecond += us >= 1000000 ? 1 : 0;
    std::printf("  %s: %d passes, median %.1f ms, p99 %.1f ms, max %.1f ms, %d over 1 s, %d failed",
        what,
        int(other.latenciesUs.size()) + other.failed,
        ms(percentile(other.latenciesUs, 0.5)),
        ms(p99),
        ms(percentile(other.latenciesUs, 1.0)),
        overSecond,
        other.failed);
    QStringList kinds;
    for (int kind = 1; kind < Ended::kinds; ++kind) {
        if (other.failedByKind[kind] > 0)
            kinds << QStringLiteral("%1 %2").arg(other.failedByKind[kind]).arg(QLatin1String(kindName(kind)));
    }
    if (other.wrongReplies > 0)
        kinds << QStringLiteral("%1 not a reply of a pass").arg(other.wrongReplies);
    if (!kinds.isEmpty())
        std::printf(" (%s)", qPrintable(kinds.join(QStringLiteral(", "))));
    if (reference && !reference->latenciesUs.isEmpty())
        std::printf(
            "; p99 %.2f x the reference's", double(p99) / qMax<qint64>(1, percentile(reference->latenciesUs, 0.99)));
    std::printf("\n");
    if (before)
        std::printf("    before: %s\n", before);
}

void printFlood(const Crowd &crowd, int floodMs)
{
    QStringList kinds;
    for (int kind = 0; kind < Ended::kinds; ++kind) {
        if (crowd.ended(kind) > 0)
            kinds << QStringLiteral("%1 %2").arg(crowd.ended(kind)).arg(QLatin1String(kindName(kind)));
    }
    std::printf("  the flood: %d passes in %.0f s (%.0f a second): %s\n",
        crowd.total(),
        floodMs / 1000.0,
        crowd.total() * 1000.0 / floodMs,
        qPrintable(kinds.join(QStringLiteral(", "))));
}

// The log's growth and its first lines, the server's memory; adds the log's targets.
void printLogAndMemory(const RowServer &server, int floodMs, Targets *targets)
{
    const double perMinute = server.logWritten() * 60000.0 / floodMs;
    const QString keptIn = server.firstLinesKeptIn();
    std::printf("  log: +%s in the row, %.2f MB a minute; its first lines %s\n",
        qPrintable(mb(server.logWritten())),
        perMinute / 1e6,
        keptIn.isEmpty() ? "GONE" : qPrintable(QStringLiteral("kept (in %1)").arg(keptIn)));
    const ProcessMemory end = server.memory();
    std::printf(
        "  server memory: %.1f MB resident at the start, %.1f MB at the end, peak %.1f MB; at most %d open files\n",
        server.startKiB() / 1024.0,
        end.residentKiB / 1024.0,
        qMax(server.peakKiB(), end.peakResidentKiB) / 1024.0,
        server.mostFiles());
    targets->add(QStringLiteral("log < 2 MB a minute"), perMinute < logBytesPerMinute);
    targets->add(QStringLiteral("its first lines kept"), !keptIn.isEmpty());
}

// What the log said, by kind of line, between the row's start and its end.
void printLogLines(const QByteArray &log)
{
    static const char *const kinds[] = { "closed without a reply",
        "reply broken off",
        "held back: too many",
        "the request carries no device credential",
        "not a device of the user with this credential",
        "closed for a new connection",
        "connections of the address",
        "lines held back in",
        "Too many open files" };
    QStringList counts;
    for (const char *kind : kinds) {
        const int n = RowServer::count(log, kind);
        if (n > 0)
            counts << QStringLiteral("%1 \"%2\"").arg(n).arg(QLatin1String(kind));
    }
    std::printf("  log lines: %s\n", counts.isEmpty() ? "none of note" : qPrintable(counts.join(QStringLiteral(", "))));
    // The throttle's summaries, once an interval: how many lines of each
    // kind it held back, which tells how often each thing happened.
    static const QRegularExpression summary(QStringLiteral(R"re((\d+) more "([^"]+)" lines held back)re"));
    QMap<QString, qint64> held;
    QRegularExpressionMatchIterator it = summary.globalMatch(QString::fromLatin1(log));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        held[match.captured(2)] += match.captured(1).toLongLong();
    }
    QStringList heldCounts;
    for (auto kind = held.cbegin(); kind != held.cend(); ++kind)
        heldCounts << QStringLiteral("%1 \"%2\"").arg(kind.value()).arg(kind.key());
    if (!heldCounts.isEmpty())
        std::printf("  held back by the log's throttle (its summaries so far): %s\n",
            qPrintable(heldCounts.join(QStringLiteral(", "))));
}

void printTook(const char *row, const QElapsedTimer &took)
{
    std::printf("  (%s took %.0f s)\n", row, took.elapsed() / 1000.0);
    std::fflush(stdout);
}

// ---- the rows -----------------------------------------------------------------

// The other device passing every second, and a user logging in every two,
// with no flood: what the rows are measured against.
int reference(const Setup &setup, Steady **other, Steady **logins)
{
    QElapsedTimer took;
    took.start();
    RowServer server(setup.folder + QStringLiteral("/reference"), setup.pair, setup.checksPort);
    if (!server.start()) {
        std::fprintf(stderr, "reference: the server did not start\n");
        return 1;
    }
    *other = new Steady(otherDevice(setup, server.port()));
    *logins = new Steady(realLogins(setup, QStringLiteral("login0@example.com")));
    (*other)->start(otherEveryMs);
    (*logins)->start(loginEveryMs);
    runFor(referenceMs);
    (*other)->stop();
    (*logins)->stop();
    settle({ *other, *logins });
    server.stop();
    std::printf("reference, no flood, %d s:\n", referenceMs / 1000);
    printOther("the other device", **other, nullptr, "0.050 s a pass");
    printOther("real logins on the account server", **logins, nullptr, nullptr);
    printTook("the reference", took);
    return (*other)->failed == 0 && (*logins)->failed == 0 ? 0 : 1;
}

// Row 1: one account's eight devices pass as many favourites as a pass may,
// fresh ones each time, as fast as the server answers; another account's
// device passes every second.
int itemFlood(const Setup &setup, const Steady &reference, bool *met)
{
    QElapsedTimer took;
    took.start();
    RowServer server(setup.folder + QStringLiteral("/items"), setup.pair, setup.checksPort);
    QStringList quota;
    if (setup.quota)
        quota = QStringList { QStringLiteral("--quota-mib"), QString::number(quotaMib) };
    if (!server.start(quota)) {
        std::fprintf(stderr, "row 1: the server did not start\n");
        return 1;
    }
    Steady other = otherDevice(setup, server.port());
    other.start(otherEveryMs);
    server.mark();
    server.watchPages();
    server.startClock();
    QVector<QHostAddress> from(floodDevices, floodAddress(1, 1));
    {
        const QVector<Enrolled> devices = setup.flooding;
        Crowd crowd(
            server.port(),
            setup.certificates->caFile(),
            from,
            [devices](int connection) {
                const Enrolled &device = devices.at(connection);
                return favouritesPass(device.uid, device.pid, device.key);
            },
            Exchange::After::Acknowledge,
            server.clock());
        runFor(setup.floodMs);
        crowd.stop();
        other.stop();
        settle({ &other });
        runFor(1500); // the log's last lines reach the file
        const RowServer::Sizes end = server.sizesNow();

        std::printf("row 1, one account's item flood: %d devices of one account (%s) each passing %d favourites with "
                    "fresh keys and %d-byte URLs, one pass after the other%s; another account's device passing every "
                    "second; %d s\n",
            floodDevices,
            qPrintable(from.first().toString()),
            PassLimits::favorites,
            PassLimits::textBytes,
            setup.quota ? qPrintable(QStringLiteral(", the server's quota --quota-mib %1").arg(quotaMib))
                        : " (this kv_sync_server has no --quota-rows: the quota's target is not measured)",
            setup.floodMs / 1000);
        printFlood(crowd, setup.floodMs);
        std::printf("    before: 324 passes acknowledged in 60 s\n");
        Targets targets;
        printOther("the other device",
            other,
            &reference,
            "p99 1.28 s, max 2.42 s, 13 of 67 over 1 s; 0.050 s without the flood");
        targets.add(
            QStringLiteral("p99 < 1 s"), !other.latenciesUs.isEmpty() && percentile(other.latenciesUs, 0.99) < 1000000);
        targets.add(QStringLiteral("none failed"), other.failed == 0);

        const QVector<RowServer::Sizes> &sizes = server.sizes();
        const RowServer::Sizes start = sizes.isEmpty() ? RowServer::Sizes() : sizes.first();
        std::printf("  store: syncserver.db3 %s -> %s, its -wal %s -> %s; pages in use %s -> %s\n",
            qPrintable(mb(start.database)),
            qPrintable(mb(end.database)),
            qPrintable(mb(start.wal)),
            qPrintable(mb(end.wal)),
            qPrintable(mb(start.used)),
            qPrintable(mb(end.used)));
        if (setup.quota) {
            // The store's growth from settleMs after the first reply that
            // said the account's storage is full to the end of the flood
            // (the pages in use: what the store holds), a minute's worth.
            const qint64 fullMs = crowd.firstFullMs();
            std::optional<RowServer::Sizes> settled;
            std::optional<RowServer::Sizes> last;
            for (const RowServer::Sizes &s : sizes) {
                if (fullMs >= 0 && s.atMs >= fullMs + settleMs && s.used >= 0 && !settled)
                    settled = s;
                if (settled && s.atMs <= setup.floodMs && s.used >= 0)
                    last = s;
            }
            const qint64 window = settled && last ? last->atMs - settled->atMs : 0;
            const double perMinute = window > 0 ? (last->used - settled->used) * 60000.0 / window : -1;
            if (fullMs < 0) {
                std::printf("  the account's quota: never reached (%d replies said \"full\")\n", crowd.full());
            } else if (window > 0) {
                std::printf("  the account's quota: reached at %.1f s (%d replies said \"full\"); from %.0f s on, "
                            "pages in use %s -> %s over %.0f s (%s a minute), syncserver.db3 %s -> %s, its -wal %s "
                            "-> %s\n",
                    fullMs / 1000.0,
                    crowd.full(),
                    settled->atMs / 1000.0,
                    qPrintable(mb(settled->used)),
                    qPrintable(mb(last->used)),
                    window / 1000.0,
                    qPrintable(mb(qint64(perMinute))),
                    qPrintable(mb(settled->database)),
                    qPrintable(mb(last->database)),
                    qPrintable(mb(settled->wal)),
                    qPrintable(mb(last->wal)));
            } else {
                std::printf("  the account's quota: reached at %.1f s, too late in the row to tell whether the store "
                            "stays flat\n",
                    fullMs / 1000.0);
            }
            targets.add(QStringLiteral("store flat once the quota is reached (pages in use < 1 MiB a minute from %1 s "
                                       "after it)")
                            .arg(settleMs / 1000),
                window >= 10000 && perMinute < flatBytes);
        }
        std::printf("    before: syncserver.db3 4 KiB -> 2.45 GB and its WAL -> 1.41 GB in a minute, item 0 -> 650,000 "
                    "rows, RSS 23 -> 194 MB\n");
        printLogAndMemory(server, setup.floodMs, &targets);
        printLogLines(server.logText());
        server.stop();
        {
            QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("items"));
            connection.setDatabaseName(server.database());
            connection.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            QSqlQuery rows(connection);
            if (connection.open() && rows.exec(QStringLiteral("SELECT count(*) FROM item")) && rows.next())
                std::printf("  item rows kept: %lld\n", rows.value(0).toLongLong());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("items"));
        targets.print();
        *met = targets.met();
    }
    printTook("row 1", took);
    return 0;
}

// Row 2: 4 addresses of 64 connections each pass as fast as the server
// answers, naming random ids and no credential, then (on a server of its own)
// random well-formed credentials, each a device check unless its verdict is
// kept; another account's device passes every second, and a user logs in on
// the account server every two.
int anonymousFlood(
    const Setup &setup, bool credentials, const Steady &reference, const Steady &loginReference, bool *met)
{
    QElapsedTimer took;
    took.start();
    RowServer server(setup.folder + (credentials ? QStringLiteral("/credentials") : QStringLiteral("/anonymous")),
        setup.pair,
        setup.checksPort);
    if (!server.start()) {
        std::fprintf(stderr, "row 2: the server did not start\n");
        return 1;
    }
    Steady other = otherDevice(setup, server.port());
    Steady logins =
        realLogins(setup, credentials ? QStringLiteral("login2@example.com") : QStringLiteral("login1@example.com"));
    other.start(otherEveryMs);
    logins.start(loginEveryMs);
    server.mark();
    server.startClock();
    const int checksBefore = setup.deviceChecks();
    QVector<QHostAddress> from;
    for (int a = 0; a < anonymousAddresses; ++a) {
        for (int c = 0; c < floodConnections; ++c)
            from.append(floodAddress(2, a + 1));
    }
    Crowd crowd(
        server.port(),
        setup.certificates->caFile(),
        from,
        [credentials](int) {
            const qint64 uid = 1 + QRandomGenerator::global()->bounded(1000000);
            const qint64 pid = 1 + QRandomGenerator::global()->bounded(1000000);
            QByteArray request = envelope(uid, pid, credentials ? randomHex(8) : QByteArray());
            request += '}';
            return request;
        },
        Exchange::After::Acknowledge,
        server.clock());
    runFor(setup.floodMs);
    crowd.stop();
    other.stop();
    logins.stop();
    settle({ &other, &logins });
    runFor(1500);
    const int checks = setup.deviceChecks() - checksBefore;

    std::printf(
        "row 2%s, passes without an account: %d addresses x %d connections (%s to %s) passing random ids %s, "
        "one pass after the other; another account's device passing every second, a user logging in every %d s; "
        "%d s\n",
        credentials ? "b" : "a",
        anonymousAddresses,
        floodConnections,
        qPrintable(from.first().toString()),
        qPrintable(from.last().toString()),
        credentials ? "with random well-formed credentials" : "without a credential",
        loginEveryMs / 1000,
        setup.floodMs / 1000);
    printFlood(crowd, setup.floodMs);
    std::printf("    before: %s\n", credentials ? "28,314 passes in 60 s" : "44,344 passes in 60 s");
    Targets targets;
    printOther("the other device", other, &reference, credentials ? "p99 1.10 s" : nullptr);
    targets.add(
        QStringLiteral("p99 < 1 s"), !other.latenciesUs.isEmpty() && percentile(other.latenciesUs, 0.99) < 1000000);
    targets.add(QStringLiteral("none failed"), other.failed == 0);
    printOther("real logins on the account server", logins, &loginReference, credentials ? "p99 0.55 s" : nullptr);
    std::printf("  device checks that reached the account server: %d (%.1f a second)\n",
        checks,
        checks * 1000.0 / setup.floodMs);
    if (credentials)
        std::printf("    before: each pass one, about 470 a second\n");
    printLogAndMemory(server, setup.floodMs, &targets);
    const QByteArray log = server.logText();
    printLogLines(log);
    std::printf("    before: %s\n",
        credentials ? "log +9.7 MB a minute"
                    : "log +15 MB a minute (17,305 \"no device credential\", 17,306 \"closed without a reply: "
                      "refused device\", 12,177 \"more than 64 connections of the address\"), emptied at 10 MiB: no "
                      "earlier line survived a minute");
    server.stop();
    targets.print();
    *met = targets.met();
    printTook(credentials ? "row 2b" : "row 2a", took);
    return 0;
}

// Row 3: on a server limited to a login shell's 1,024 open files, one
// device's first pass read and never acknowledged, then 8 addresses of 64
// connections each sending a whole pass of that device and holding on; the
// real device of another account passes every second.
int heldPasses(const Setup &setup, const Steady &reference, bool *met)
{
    QElapsedTimer took;
    took.start();
    RowServer server(setup.folder + QStringLiteral("/held"), setup.pair, setup.checksPort);
    if (!server.start(
            {}, { QStringLiteral("prlimit"), QStringLiteral("--nofile=%1:%1").arg(heldFiles), QStringLiteral("--") })) {
        std::fprintf(stderr, "row 3: the server did not start\n");
        return 1;
    }
    const QByteArray poll = envelope(setup.held.uid, setup.held.pid, setup.held.key) + '}';
    // The device's first pass: its reply read, never acknowledged.
    bool firstReplied = false;
    auto *first = new Exchange(
        heldFirstAddress,
        server.port(),
        setup.certificates->caFile(),
        poll,
        Exchange::After::Hold,
        floodTimeoutMs,
        [](const Ended &) {},
        QCoreApplication::instance());
    first->onReply([&firstReplied] {
        firstReplied = true;
    });
    QElapsedTimer waited;
    waited.start();
    while (!waited.hasExpired(10000) && !firstReplied)
        runFor(100);
    Steady other = otherDevice(setup, server.port());
    other.start(otherEveryMs);
    server.mark();
    server.startClock();
    QVector<QHostAddress> from;
    for (int a = 0; a < heldAddresses; ++a) {
        for (int c = 0; c < floodConnections; ++c)
            from.append(floodAddress(3, a + 1));
    }
    const QByteArray pass = linksPass(setup.held.uid, setup.held.pid, setup.held.key);
    Crowd crowd(
        server.port(),
        setup.certificates->caFile(),
        from,
        [pass](int) {
            return pass;
        },
        Exchange::After::Hold,
        server.clock());
    runFor(setup.floodMs);
    crowd.stop();
    other.stop();
    settle({ &other });
    runFor(1500);
    const QByteArray log = server.logText();
    const QByteArray boundLine = log.mid(log.indexOf("at most "), 80);
    std::printf("row 3, one device's held passes at %d files: the server under prlimit --nofile=%d:%d (%s); the "
                "device's first pass read and never acknowledged, then %d addresses x %d connections (%s to %s) each "
                "sending a whole pass of that device (%d links) and holding on; another account's device passing "
                "every second; %d s\n",
        heldFiles,
        heldFiles,
        heldFiles,
        qPrintable(QString::fromLatin1(boundLine.left(boundLine.indexOf('\n')))),
        heldAddresses,
        floodConnections,
        qPrintable(from.first().toString()),
        qPrintable(from.last().toString()),
        PassLimits::links,
        setup.floodMs / 1000);
    if (!firstReplied)
        std::printf("  (the device's first pass was not served within 10 s)\n");
    printFlood(crowd, setup.floodMs);
    std::printf("    before: 38,989 \"closed for a new connection\"\n");
    Targets targets;
    printOther("the other device",
        other,
        &reference,
        "42 of 70 failed (closed after 0 of 4 reply bytes, or in the TLS handshake)");
    targets.add(
        QStringLiteral("p99 < 1 s"), !other.latenciesUs.isEmpty() && percentile(other.latenciesUs, 0.99) < 1000000);
    targets.add(QStringLiteral("none failed"), other.failed == 0);
    printLogAndMemory(server, setup.floodMs, &targets);
    printLogLines(log);
    server.stop();
    const int tooMany =
        RowServer::count(log, "Too many open files") + RowServer::count(server.errors(), "Too many open files");
    std::printf("  \"Too many open files\" in the log or on standard error: %d (before: 22)\n", tooMany);
    targets.add(QStringLiteral("no \"Too many open files\""), tooMany == 0);
    targets.print();
    *met = targets.met();
    printTook("row 3", took);
    return 0;
}

// Whether kv_sync_server knows the account quota's options.
bool serverHasQuota()
{
    QProcess help;
    help.start(kv::test::programPath(QStringLiteral("kv_sync_server")), { QStringLiteral("--help") });
    return help.waitForFinished(10000) && help.readAllStandardOutput().contains("--quota-rows");
}

} // namespace

int runFloodRows(const QTemporaryDir &dir, const QStringList &rows, int floodMs)
{
    QElapsedTimer took;
    took.start();
    // Hundreds of connections of its own.
    ListenerOptions::raiseOpenFileLimit();
    Setup setup;
    setup.folder = dir.filePath(QStringLiteral("floods"));
    setup.floodMs = floodMs;
    QDir().mkpath(setup.folder);
    TestCertificates certificates;
    setup.certificates = &certificates;
    setup.pair = certificates.server(QStringLiteral("floods"));
    if (setup.pair.certificate.isEmpty())
        return 1;
    setup.quota = serverHasQuota();

    // The accounts: the other one's device, the flooding one's eight, the
    // device whose passes are held, and users who log in.
    const QString database = setup.folder + QStringLiteral("/account.db3");
    {
        platform::AccountStore store(database);
        QString error;
        if (!store.open(&error)) {
            std::fprintf(stderr, "the account store did not open: %s\n", qPrintable(error));
            return 1;
        }
        const auto device = [&store](const QString &login, int devices, QVector<Enrolled> *into) {
            const std::optional<qint64> uid = store.addUser(login, digest, QStringLiteral("en"), login);
            if (!uid)
                return false;
            for (int d = 1; d <= devices; ++d) {
                if (!store.attachDevice(*uid, d))
                    return false;
                into->append({ *uid, d, store.issueDeviceKey(*uid, d).toLatin1() });
            }
            return true;
        };
        QVector<Enrolled> other;
        QVector<Enrolled> held;
        const bool made = store.transaction([&] {
            for (int i = 0; i < 3; ++i) {
                if (!store.addUser(QStringLiteral("login%1@example.com").arg(i),
                        digest,
                        QStringLiteral("en"),
                        QStringLiteral("L")))
                    return false;
            }
            return device(QStringLiteral("other@example.com"), 1, &other)
                && device(QStringLiteral("flood@example.com"), floodDevices, &setup.flooding)
                && device(QStringLiteral("held@example.com"), 1, &held);
        });
        if (!made) {
            std::fprintf(stderr, "the rows' accounts could not be made\n");
            return 1;
        }
        setup.other = other.first();
        setup.held = held.first();
    }
    // The account server, plain on loopback as the synchronisation server
    // reaches it there; its device checks through a relay that counts them.
    QProcess accounts;
    setup.accountsPort = kv::test::startAccountStandIn(accounts, database);
    if (setup.accountsPort == 0) {
        std::fprintf(stderr, "the account server did not start\n");
        return 1;
    }
    QThread relayThread;
    relayThread.start();
    QObject relayOwner;
    relayOwner.moveToThread(&relayThread);
    kv::test::RoundRobinRelay *relay = nullptr;
    QMetaObject::invokeMethod(
        &relayOwner,
        [&] {
            relay = new kv::test::RoundRobinRelay({ setup.accountsPort }, &relayOwner);
        },
        Qt::BlockingQueuedConnection);
    setup.checksPort = relay->serverPort();
    setup.deviceChecks = [relay] {
        int checks = 0;
        QMetaObject::invokeMethod(
            relay,
            [relay, &checks] {
                for (const kv::test::RoundRobinRelay::Recorded &connection : relay->recorded())
                    checks += RowServer::count(connection.fromClient, "\"devcheck\"");
            },
            Qt::BlockingQueuedConnection);
        return checks;
    };
    {
        // The trusted authorities read before any clock starts.
        kv::TlsSocket first;
        QString error;
        kv::ClientTls(kv::ClientTls::Mode::On, certificates.caFile()).prepare(&first, &error);
    }

    std::printf("machine load (1, 5, 15 min): %s; %d cores\n", qPrintable(loadAverage()), QThread::idealThreadCount());
    std::printf("flood rows: kv_sync_server over TLS with its default limits, a fresh one for each row; another "
                "account's device (%s) passes every second; the account server plain on loopback; targets: the other "
                "device's p99 < 1 s and none failed, the store flat once an account reached its quota, the log < 2 MB "
                "a minute with its first lines kept, no \"Too many open files\"\n",
        qPrintable(otherDeviceAddress.toString()));
    if (!setup.quota)
        std::printf("this kv_sync_server has no --quota-rows: row 1 runs without a quota, its store's flatness not "
                    "measured\n");
    std::fflush(stdout);

    int code = 0;
    bool allMet = true;
    Steady *other = nullptr;
    Steady *logins = nullptr;
    code = reference(setup, &other, &logins);
    const std::unique_ptr<Steady> otherReference(other);
    const std::unique_ptr<Steady> loginReference(logins);
    const auto run = [&](const QString &row, const std::function<int(bool *)> &body) {
        if (code != 0 || (!rows.isEmpty() && !rows.contains(row)))
            return;
        bool met = false;
        code = body(&met);
        allMet = allMet && met;
    };
    run(QStringLiteral("items"), [&](bool *met) {
        return itemFlood(setup, *other, met);
    });
    run(QStringLiteral("anonymous"), [&](bool *met) {
        bool without = false;
        bool with = false;
        const int first = anonymousFlood(setup, false, *other, *logins, &without);
        const int second = first != 0 ? first : anonymousFlood(setup, true, *other, *logins, &with);
        *met = without && with;
        return second;
    });
    run(QStringLiteral("held"), [&](bool *met) {
        return heldPasses(setup, *other, met);
    });

    QMetaObject::invokeMethod(
        &relayOwner,
        [&relayOwner] {
            qDeleteAll(relayOwner.children());
        },
        Qt::BlockingQueuedConnection);
    relayThread.quit();
    relayThread.wait();
    accounts.terminate();
    accounts.waitForFinished(10000);
    std::printf("machine load (1, 5, 15 min) at the end: %s; the flood rows took %.0f s\n",
        qPrintable(loadAverage()),
        took.elapsed() / 1000.0);
    if (code != 0)
        return code;
    return allMet ? 0 : 3;
}

} // namespace kv::syncbench
