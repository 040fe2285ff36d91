// kv_server's static files against nginx, in one run. Both serve the same
// program folder (the shipped "html" folder plus a 3 KB page, a 12 KB
// stylesheet, a 60 KB PNG and a 1 MiB JPEG) on 127.0.0.1, and wrk loads each
// file on each server with one connection per request, as kv_server always
// works:
//     wrk -t4 -c64 -d10s -H "Connection: close" --latency <url>
// Targets per file: kv_server reaches at least half of nginx's requests per
// second (0.7 of them on the 1 MiB file), its p99 stays under 10 ms on the
// three small files (on the large one it is shown beside nginx's), and
// neither side shows a socket error or a reply other than 2xx. In the same
// run the worker pool is checked: kv_server's thread count (from /proc) stays
// within its idle count plus 64, and a connection that sends nothing during a
// load run is closed about 10 s after it opened, without a reply.
//
// First of all, on the fresh server, memory after a burst: 64 connections
// for 3 s each on the 1 MiB file, on a JSON command of 1 MiB and on a REST
// listing of 5,000 rows. Target: kv_server's resident size 30 s after the
// burst is within 50 MB of what it was before it (its peak is shown).
//
// `bench_server [rounds]` repeats the loads (one round by default); within a
// round the server that goes first alternates from file to file, and the
// table shows the medians of the rounds. The load average at the start and
// the end tells how busy the machine was.
//
// kv_server runs from the build's bin folder on port 3000 with a TMPDIR of
// its own and is ended with its close command; nginx runs as the current user
// with a generated configuration, everything it writes inside the bench's
// folder. Both are ended when the run ends, whatever its outcome.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "bench/loadaverage.h"
#include "bench/median.h"
#include "bench/processmemory.h"
#include "common/mailbox.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace {

constexpr quint16 kvPort = 3000;
constexpr int loadSeconds = 10;
constexpr int warmUpSeconds = 2;
constexpr int poolLimit = 64;
// The burst before the idle time, and how far memory may stay above its start after it.
constexpr int burstSeconds = 3;
constexpr int idleSeconds = 30;
constexpr long burstRetainedTargetKiB = 50 * 1000 * 1000 / 1024; // 50 MB
constexpr int listedRows = 5000;
constexpr int commandBytes = 1000 * 1000;
// The server's read limit, and how far the silent connection's end may stray from it.
constexpr double silentCloseSeconds = 10;
constexpr double silentCloseSlack = 1.5;

const QString segmentName = QStringLiteral("_KV_SERVER_PROCESS_");

struct BenchFile
{
    QString name;
    int size;
    double ratioTarget; // of nginx's requests per second
    double p99TargetMs; // 0: none, only shown
};

const QList<BenchFile> files = {
    { QStringLiteral("page.html"), 3 * 1024, 0.5, 10 },
    { QStringLiteral("style.css"), 12 * 1024, 0.5, 10 },
    { QStringLiteral("image.png"), 60 * 1024, 0.5, 10 },
    { QStringLiteral("photo.jpg"), 1024 * 1024, 0.7, 0 },
};

void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

bool fail(const QString &text)
{
    std::fprintf(stderr, "bench_server: %s\n", qPrintable(text));
    return false;
}

// --- the program folder ---------------------------------------------------

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray filler(int size, const QByteArray &head, const QByteArray &line, const QByteArray &tail)
{
    QByteArray bytes = head;
    for (int i = 0; bytes.size() + line.size() + tail.size() <= size; ++i)
        bytes += line;
    bytes += QByteArray(size - bytes.size() - tail.size(), ' ');
    return bytes + tail;
}

QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A picture of noise, which PNG cannot shrink: about 60 KB.
QByteArray noisePng()
{
    QImage image(142, 142, QImage::Format_RGB888);
    auto *random = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < image.width() * 3; ++x)
            line[x] = uchar(random->bounded(256));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool layOutFiles(const QString &htmlFolder, QList<BenchFile> &laidOut)
{
    laidOut.clear();
    for (const BenchFile &file : files) {
        QByteArray bytes;
        if (file.name.endsWith(QLatin1String(".html"))) {
            bytes = filler(file.size,
                "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Bench</title>"
                "<link rel=\"stylesheet\" href=\"style.css\"></head><body>\n",
                "<p>A line of text of the bench page, <a href=\"image.png\">with a link</a>.</p>\n",
                "</body></html>\n");
        } else if (file.name.endsWith(QLatin1String(".css"))) {
            bytes = filler(file.size, "/* bench stylesheet */\n", ".block a { color: #335; margin: 0 4px; }\n", "\n");
        } else if (file.name.endsWith(QLatin1String(".png"))) {
            bytes = noisePng();
        } else {
            bytes = noise(file.size);
        }
        if (!writeFile(QDir(htmlFolder).filePath(file.name), bytes))
            return fail(QStringLiteral("cannot write ") + file.name);
        laidOut.append({ file.name, int(bytes.size()), file.ratioTarget, file.p99TargetMs });
    }
    return true;
}

// --- the two servers ------------------------------------------------------

bool portIsFree(quint16 port, QString *error)
{
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port))
        return true;
    *error = probe.errorString();
    return false;
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QByteArray getRequest(quint16 port, const QString &file)
{
    return "GET /" + file.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nConnection: close\r\n\r\n";
}

// Waits until the server answers the file with 200 and its whole content.
bool waitUntilServing(quint16 port, const BenchFile &file, const QProcess &process, int timeoutMs = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (process.state() != QProcess::Running)
            return false;
        const auto reply = kv::test::RawHttpClient::exchange(port, { getRequest(port, file.name) }, 2000);
        if (reply.statusLine == "HTTP/1.1 200 OK" && reply.body.size() == file.size)
            return true;
        QThread::msleep(100);
    }
    return false;
}

QString userLine()
{
    const passwd *user = ::getpwuid(::geteuid());
    const group *userGroup = ::getgrgid(::getegid());
    if (!user || !userGroup)
        return QString();
    return QStringLiteral("user %1 %2;\n")
        .arg(QString::fromLocal8Bit(user->pw_name), QString::fromLocal8Bit(userGroup->gr_name));
}

// nginx's configuration: one worker per core, no access log, the pid file,
// error log and temporary files in `folder`. The user line names the current
// user: started by root, nginx would otherwise give its workers to an account
// that cannot read the bench's private folder.
QByteArray nginxConfiguration(const QString &folder, const QString &root, quint16 port, int workers)
{
    const QString user = userLine();
    QString text = user + QStringLiteral("worker_processes %1;\n").arg(workers)
        + QStringLiteral("daemon off;\n"
                         "pid %1/nginx.pid;\n"
                         "error_log %1/error.log warn;\n"
                         "events { worker_connections 4096; }\n"
                         "http {\n"
                         "    access_log off;\n"
                         "    client_body_temp_path %1/body;\n"
                         "    proxy_temp_path %1/proxy;\n"
                         "    fastcgi_temp_path %1/fastcgi;\n"
                         "    uwsgi_temp_path %1/uwsgi;\n"
                         "    scgi_temp_path %1/scgi;\n"
                         "    types { text/html html; text/css css; image/png png; image/jpeg jpg; "
                         "application/javascript js; }\n"
                         "    default_type application/octet-stream;\n"
                         "    sendfile on;\n"
                         "    server {\n"
                         "        listen 127.0.0.1:%2;\n"
                         "        root %3;\n"
                         "        location / { }\n"
                         "    }\n"
                         "}\n")
              .arg(folder)
              .arg(port)
              .arg(root);
    return text.toLocal8Bit();
}

// The processes the bench starts; the destructor ends whatever still runs.
class Servers
{
public:
    Servers() = default;
    Servers(const Servers &) = delete;
    Servers &operator=(const Servers &) = delete;
    ~Servers()
    {
        stopServer();
        stopNginx();
    }

    QProcess server;
    QProcess nginx;

    // The close command; a kill when it goes unheard.
    void stopServer()
    {
        if (server.state() == QProcess::NotRunning)
            return;
        kv::Mailbox::sendMessage(segmentName, QByteArrayLiteral("_KV_SERVER_CLOSE_"));
        if (!server.waitForFinished(5000)) {
            fail(QStringLiteral("kv_server did not end on its close command; killed"));
            server.kill();
            server.waitForFinished(5000);
        }
    }

    void stopNginx()
    {
        if (nginx.state() == QProcess::NotRunning)
            return;
        nginx.terminate();
        if (!nginx.waitForFinished(5000)) {
            nginx.kill();
            nginx.waitForFinished(5000);
        }
    }
};

// --- measuring -------------------------------------------------------------

struct LoadResult
{
    bool ran = false;
    double requestsPerSecond = 0;
    double p50Ms = -1;
    double p99Ms = -1;
    qint64 requests = 0;
    double bytesRead = 0;
    qint64 socketErrors = 0;
    QString socketErrorLine; // wrk's own line, which tells the kinds
    qint64 badReplies = 0;
    QString output;
};

double toMs(const QString &value, const QString &unit)
{
    const double number = value.toDouble();
    if (unit == QLatin1String("us"))
        return number / 1000;
    if (unit == QLatin1String("s"))
        return number * 1000;
    if (unit == QLatin1String("m"))
        return number * 60000;
    return number;
}

double toBytes(const QString &value, const QString &unit)
{
    const double number = value.toDouble();
    if (unit == QLatin1String("KB"))
        return number * 1024;
    if (unit == QLatin1String("MB"))
        return number * 1024 * 1024;
    if (unit == QLatin1String("GB"))
        return number * 1024 * 1024 * 1024;
    return number;
}

LoadResult parseWrk(const QString &output)
{
    LoadResult result;
    result.output = output;
    const auto rps = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(output);
    const auto p50 = QRegularExpression(QStringLiteral("\\n\\s+50%\\s+([0-9.]+)(us|ms|s|m)")).match(output);
    const auto p99 = QRegularExpression(QStringLiteral("\\n\\s+99%\\s+([0-9.]+)(us|ms|s|m)")).match(output);
    const auto total =
        QRegularExpression(QStringLiteral("(\\d+) requests in [0-9.]+\\w+, ([0-9.]+)(B|KB|MB|GB) read")).match(output);
    if (!rps.hasMatch() || !p50.hasMatch() || !p99.hasMatch() || !total.hasMatch())
        return result;
    result.ran = true;
    result.requestsPerSecond = rps.captured(1).toDouble();
    result.p50Ms = toMs(p50.captured(1), p50.captured(2));
    result.p99Ms = toMs(p99.captured(1), p99.captured(2));
    result.requests = total.captured(1).toLongLong();
    result.bytesRead = toBytes(total.captured(2), total.captured(3));
    const auto errors =
        QRegularExpression(QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"))
            .match(output);
    if (errors.hasMatch()) {
        for (int i = 1; i <= 4; ++i)
            result.socketErrors += errors.captured(i).toLongLong();
        result.socketErrorLine = errors.captured(0);
    }
    const auto bad = QRegularExpression(QStringLiteral("Non-2xx or 3xx responses: (\\d+)")).match(output);
    if (bad.hasMatch())
        result.badReplies = bad.captured(1).toLongLong();
    return result;
}

// Runs wrk while the event loop goes on (for the samplers below).
LoadResult runWrk(quint16 port, const QString &file, int seconds, const QStringList &options = {})
{
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    QEventLoop loop;
    QObject::connect(&wrk, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    QObject::connect(&wrk, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    const QStringList common { QStringLiteral("-t4"),
        QStringLiteral("-c64"),
        QStringLiteral("-d%1s").arg(seconds),
        QStringLiteral("-H"),
        QStringLiteral("Connection: close"),
        QStringLiteral("--latency") };
    wrk.start(QStringLiteral("wrk"),
        common + options + QStringList { QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(file) });
    QTimer::singleShot((seconds + 30) * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    if (wrk.state() != QProcess::NotRunning) {
        wrk.kill();
        wrk.waitForFinished(5000);
    }
    LoadResult result = parseWrk(QString::fromLocal8Bit(wrk.readAll()));
    if (!result.ran)
        fail(QStringLiteral("wrk gave no figures for %1:\n%2").arg(file, result.output));
    return result;
}

int threadCount(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// Samples the thread count of a process while it runs.
class ThreadSampler
{
public:
    explicit ThreadSampler(qint64 pid)
        : m_pid(pid)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_highest = std::max(m_highest, threadCount(m_pid));
        });
        m_timer.start(20);
    }
    int highest() const { return m_highest; }

private:
    qint64 m_pid;
    QTimer m_timer;
    int m_highest = -1;
};

// A client that connects and sends nothing: when did the server close it, and
// did anything come back?
class SilentConnection
{
public:
    explicit SilentConnection(quint16 port)
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] {
            m_opened.start();
        });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
            m_received += m_socket.readAll().size();
        });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] {
            m_closedAfter = m_opened.isValid() ? double(m_opened.elapsed()) / 1000 : -1;
        });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(5000);
    }

    bool waitForClose(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_closedAfter && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return bool(m_closedAfter);
    }
    std::optional<double> closedAfter() const { return m_closedAfter; }
    qint64 received() const { return m_received; }

private:
    QTcpSocket m_socket;
    QElapsedTimer m_opened;
    std::optional<double> m_closedAfter;
    qint64 m_received = 0;
};

QString nginxVersion()
{
    QProcess nginx;
    nginx.setProcessChannelMode(QProcess::MergedChannels);
    nginx.start(QStringLiteral("nginx"), { QStringLiteral("-v") });
    if (!nginx.waitForFinished(5000))
        return QString();
    return QString::fromLocal8Bit(nginx.readAll()).section(QLatin1Char('/'), 1).trimmed();
}

// Several runs of one file on one server: the medians of their figures, their
// requests, bytes and errors summed.
LoadResult combined(const QList<LoadResult> &runs)
{
    LoadResult result;
    QVector<double> rates;
    QVector<double> p50s;
    QVector<double> p99s;
    QStringList errorLines;
    for (const LoadResult &run : runs) {
        rates.append(run.requestsPerSecond);
        p50s.append(run.p50Ms);
        p99s.append(run.p99Ms);
        result.requests += run.requests;
        result.bytesRead += run.bytesRead;
        result.socketErrors += run.socketErrors;
        result.badReplies += run.badReplies;
        if (!run.socketErrorLine.isEmpty())
            errorLines.append(run.socketErrorLine);
    }
    result.ran = !runs.isEmpty();
    if (result.ran) {
        result.requestsPerSecond = median(rates);
        result.p50Ms = median(p50s);
        result.p99Ms = median(p99s);
    }
    result.socketErrorLine = errorLines.join(QStringLiteral("; "));
    return result;
}

// --- memory after a burst ---------------------------------------------------

// The user database gets rows to list; a wrk script posts a JSON command of
// about 1 MB (a long argument the command does not read).
bool prepareBurst(kv::test::TempInstall &install, QString *commandScript)
{
    const kv::test::SqlConnection db(install.databasePath());
    QString error = db.exec(QStringLiteral("begin"));
    for (int i = 1; error.isEmpty() && i <= listedRows; ++i)
        error = db.exec(QStringLiteral("insert into words(word, frequency) values (?, ?)"),
            { QStringLiteral("word%1").arg(i), i % 97 });
    if (error.isEmpty())
        error = db.exec(QStringLiteral("commit"));
    if (!error.isEmpty())
        return fail(QStringLiteral("cannot fill the user database: ") + error);

    const QByteArray prefix = "request=" + QUrl::toPercentEncoding(QStringLiteral(R"({"getstatus":{"note":")"));
    const QByteArray suffix = QUrl::toPercentEncoding(QStringLiteral(R"("}})"));
    const QByteArray body = prefix + QByteArray(commandBytes - prefix.size() - suffix.size(), 'a') + suffix;
    const QString bodyFile = install.filePath(QStringLiteral("command.txt"));
    *commandScript = install.filePath(QStringLiteral("command.lua"));
    return (writeFile(bodyFile, body)
               && writeFile(*commandScript,
                   "wrk.method = \"POST\"\n"
                   "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n"
                   "local file = io.open(\""
                       + bodyFile.toUtf8()
                       + "\", \"rb\")\n"
                         "wrk.body = file:read(\"*a\")\n"
                         "file:close()\n"))
        || fail(QStringLiteral("cannot write the command's script"));
}

struct Burst
{
    long beforeKiB = -1;
    long peakKiB = -1;
    long afterKiB = -1;
    QStringList requests; // answered in each load
    QStringList faults; // of the loads
    qint64 listingAloneMs = -1; // one listing on the idle server afterwards
};

// The three loads one after the other, then the idle time.
Burst runBurst(qint64 pid, const QString &commandScript, const BenchFile &largeFile)
{
    const QString pidText = QString::number(pid);
    Burst burst;
    burst.beforeKiB = ProcessMemory::ofProcess(pidText).residentKiB;
    // Requests that take long under load are waited for: the burst is about
    // what they leave behind.
    const QStringList patient { QStringLiteral("--timeout"), QStringLiteral("60s") };
    const QList<std::pair<QString, QStringList>> loads {
        { largeFile.name, patient },
        { QString(), patient + QStringList { QStringLiteral("-s"), commandScript } },
        { QStringLiteral("words?range=0,%1").arg(listedRows),
            patient + QStringList { QStringLiteral("-H"), QStringLiteral("X-Requested-With: XMLHttpRequest") } },
    };
    for (const auto &[target, options] : loads) {
        const LoadResult result = runWrk(kvPort, target, burstSeconds, options);
        burst.requests << QStringLiteral("%1 of /%2").arg(result.requests).arg(target);
        if (!result.ran || result.requests == 0 || result.socketErrors > 0 || result.badReplies > 0)
            burst.faults << QStringLiteral("/%1: %2 requests, %3 socket errors (%4), %5 replies other than 2xx")
                                .arg(target)
                                .arg(result.requests)
                                .arg(result.socketErrors)
                                .arg(result.socketErrorLine)
                                .arg(result.badReplies);
    }
    burst.peakKiB = ProcessMemory::ofProcess(pidText).peakResidentKiB;
    QThread::sleep(idleSeconds);
    burst.afterKiB = ProcessMemory::ofProcess(pidText).residentKiB;
    // What one listing costs alone, beside the burst's count of them.
    QElapsedTimer listing;
    listing.start();
    const kv::test::RawHttpReply reply = kv::test::RawHttpClient::exchange(kvPort,
        { QStringLiteral("GET /words?range=0,%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nX-Requested-With: "
                         "XMLHttpRequest\r\n\r\n")
                .arg(listedRows)
                .arg(kvPort)
                .toLatin1() },
        60000);
    if (reply.statusLine.endsWith("200 OK"))
        burst.listingAloneMs = listing.elapsed();
    return burst;
}

QString megabytes(long kib)
{
    return QStringLiteral("%1 MB").arg(double(kib) * 1024 / 1e6, 0, 'f', 1);
}

struct Row
{
    BenchFile file;
    LoadResult server;
    LoadResult nginx;
};

QString figures(const LoadResult &result)
{
    return QStringLiteral("%1 %2 %3")
        .arg(result.requestsPerSecond, 12, 'f', 0)
        .arg(result.p50Ms, 7, 'f', 2)
        .arg(result.p99Ms, 7, 'f', 2);
}

// A run whose replies were shorter than the file did not serve it.
bool servedWhole(const LoadResult &result, int fileSize)
{
    return result.requests > 0 && result.bytesRead / double(result.requests) >= fileSize * 0.99;
}

int runBench(int rounds)
{
    const int cores = QThread::idealThreadCount();
    const QString version = nginxVersion();
    if (version.isEmpty()) {
        fail(QStringLiteral("nginx was not found: run scripts/install-deps.sh --tests (nginx-light, wrk)"));
        return 2;
    }
    QString portError;
    if (!portIsFree(kvPort, &portError)) {
        fail(QStringLiteral("port %1 on 127.0.0.1 is taken (%2). End the program that listens there (a "
                            "running kv_server ends with: kv_mailbox send _KV_SERVER_PROCESS_ _KV_SERVER_CLOSE_) "
                            "and run the bench again.")
                 .arg(kvPort)
                 .arg(portError));
        return 2;
    }

    kv::test::TempInstall install;
    if (!install.isValid() || install.addUser(1).isEmpty()) {
        fail(QStringLiteral("cannot lay out the program folder"));
        return 2;
    }
    // kv_server's mailbox key follows TMPDIR: the bench takes the server's own.
    qputenv("TMPDIR", QFile::encodeName(install.tempPath()));
    const QString htmlFolder = install.filePath(QStringLiteral("html"));
    QList<BenchFile> laidOut;
    if (!layOutFiles(htmlFolder, laidOut))
        return 2;

    Servers servers;
    servers.server.setWorkingDirectory(install.path());
    servers.server.setProcessEnvironment(install.environment());
    servers.server.setStandardOutputFile(QProcess::nullDevice());
    servers.server.setStandardErrorFile(install.filePath(QStringLiteral("kv_server.err")));
    servers.server.start(kv::test::programPath(QStringLiteral("kv_server")), QStringList());
    if (!servers.server.waitForStarted(10000) || !waitUntilServing(kvPort, laidOut.first(), servers.server)) {
        fail(QStringLiteral("kv_server did not serve on port %1").arg(kvPort));
        return 2;
    }

    const QString nginxFolder = install.filePath(QStringLiteral("nginx"));
    QDir().mkpath(nginxFolder);
    const quint16 nginxPort = freePort();
    const QString configuration = QDir(nginxFolder).filePath(QStringLiteral("nginx.conf"));
    if (nginxPort == 0 || !writeFile(configuration, nginxConfiguration(nginxFolder, htmlFolder, nginxPort, cores))) {
        fail(QStringLiteral("cannot prepare nginx"));
        return 2;
    }
    servers.nginx.setWorkingDirectory(nginxFolder);
    servers.nginx.setProcessChannelMode(QProcess::MergedChannels);
    servers.nginx.setStandardOutputFile(QDir(nginxFolder).filePath(QStringLiteral("nginx.out")));
    servers.nginx.start(QStringLiteral("nginx"),
        { QStringLiteral("-p"),
            nginxFolder,
            QStringLiteral("-e"),
            QDir(nginxFolder).filePath(QStringLiteral("error.log")),
            QStringLiteral("-c"),
            configuration });
    if (!servers.nginx.waitForStarted(10000) || !waitUntilServing(nginxPort, laidOut.first(), servers.nginx)) {
        QFile log(QDir(nginxFolder).filePath(QStringLiteral("error.log")));
        log.open(QIODevice::ReadOnly);
        fail(QStringLiteral("nginx did not serve on port %1:\n%2")
                 .arg(nginxPort)
                 .arg(QString::fromLocal8Bit(log.readAll())));
        return 2;
    }

    QString commandScript;
    if (!prepareBurst(install, &commandScript))
        return 2;
    const qint64 serverPid = servers.server.processId();
    say(QStringLiteral("kv_server against nginx %1: static files on 127.0.0.1, one connection per request")
            .arg(version));
    say(QStringLiteral("memory after a burst: wrk -t4 -c64 -d%1s on the 1 MiB file, a JSON command of 1 MB and a "
                       "REST listing of %2 rows, then %3 s idle; load average %4")
            .arg(burstSeconds)
            .arg(listedRows)
            .arg(idleSeconds)
            .arg(loadAverage()));
    const Burst burst = runBurst(serverPid, commandScript, laidOut.last());
    const long retained = burst.afterKiB - burst.beforeKiB;
    say(QStringLiteral("requests answered: ") + burst.requests.join(QStringLiteral(", "))
        + QStringLiteral("; one listing alone afterwards: %1 ms").arg(burst.listingAloneMs));
    say(QStringLiteral("kv_server resident: before %1, peak %2, %3 s after %4: %5%6 (target within %7)")
            .arg(megabytes(burst.beforeKiB), megabytes(burst.peakKiB))
            .arg(idleSeconds)
            .arg(megabytes(burst.afterKiB),
                retained >= 0 ? QStringLiteral("+") : QString(),
                megabytes(retained),
                megabytes(burstRetainedTargetKiB)));
    say(QString());

    const int idleThreads = threadCount(serverPid);
    say(QStringLiteral("wrk -t4 -c64 -d%1s -H \"Connection: close\"; %2 cores, nginx with %2 workers; %3 round(s), "
                       "medians shown; load average at start %4")
            .arg(loadSeconds)
            .arg(cores)
            .arg(rounds)
            .arg(loadAverage()));

    ThreadSampler sampler(serverPid);
    for (const BenchFile &file : qAsConst(laidOut)) {
        runWrk(kvPort, file.name, warmUpSeconds);
        runWrk(nginxPort, file.name, warmUpSeconds);
    }

    // Per file, the runs of each server; within a round the server that goes
    // first alternates from file to file, and from round to round.
    QVector<QList<LoadResult>> serverRuns(laidOut.size());
    QVector<QList<LoadResult>> nginxRuns(laidOut.size());
    std::optional<double> silentClosedAfter;
    qint64 silentReceived = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < laidOut.size(); ++i) {
            const QString &name = laidOut.at(i).name;
            const auto runServer = [&] {
                if (round > 0 || i > 0)
                    return runWrk(kvPort, name, loadSeconds);
                // Opened before the load.
                SilentConnection silent(kvPort);
                LoadResult result = runWrk(kvPort, name, loadSeconds);
                silent.waitForClose(int((silentCloseSeconds + silentCloseSlack) * 1000));
                silentClosedAfter = silent.closedAfter();
                silentReceived = silent.received();
                return result;
            };
            if ((i + round) % 2 == 0) {
                nginxRuns[i].append(runWrk(nginxPort, name, loadSeconds));
                serverRuns[i].append(runServer());
            } else {
                serverRuns[i].append(runServer());
                nginxRuns[i].append(runWrk(nginxPort, name, loadSeconds));
            }
            if (!serverRuns[i].last().ran || !nginxRuns[i].last().ran)
                return 1;
        }
    }
    QList<Row> rows;
    for (int i = 0; i < laidOut.size(); ++i)
        rows.append({ laidOut.at(i), combined(serverRuns[i]), combined(nginxRuns[i]) });
    const int highestThreads = sampler.highest();
    const QString endLoad = loadAverage();

    servers.stopServer();
    const bool serverEndedCleanly =
        servers.server.exitStatus() == QProcess::NormalExit && servers.server.exitCode() == 0;
    servers.stopNginx();

    say(QString());
    say(QStringLiteral("file          bytes |    kv_server req/s  p50 ms  p99 ms |        nginx req/s  p50 ms  p99 ms "
                       "| ratio"));
    QStringList misses;
    for (const Row &row : qAsConst(rows)) {
        const double ratio = row.server.requestsPerSecond / row.nginx.requestsPerSecond;
        say(QStringLiteral("%1 %2 | %3 | %4 | %5")
                .arg(row.file.name, -10)
                .arg(row.file.size, 8)
                .arg(QStringLiteral("%1 %2").arg(QString(), 6).arg(figures(row.server)))
                .arg(QStringLiteral("%1 %2").arg(QString(), 6).arg(figures(row.nginx)))
                .arg(ratio, 5, 'f', 2));
        if (ratio < row.file.ratioTarget)
            misses << QStringLiteral("%1: kv_server reached %2x nginx (target %3x)")
                          .arg(row.file.name)
                          .arg(ratio, 0, 'f', 2)
                          .arg(row.file.ratioTarget);
        if (row.file.p99TargetMs > 0 && row.server.p99Ms >= row.file.p99TargetMs)
            misses << QStringLiteral("%1: kv_server's p99 is %2 ms (target under %3 ms)")
                          .arg(row.file.name)
                          .arg(row.server.p99Ms, 0, 'f', 2)
                          .arg(row.file.p99TargetMs);
        for (const auto &[name, result] :
            { std::pair<QString, const LoadResult &> { QStringLiteral("kv_server"), row.server },
                std::pair<QString, const LoadResult &> { QStringLiteral("nginx"), row.nginx } }) {
            if (result.socketErrors > 0 || result.badReplies > 0)
                misses << QStringLiteral("%1: %2 had %3 socket errors (%4) and %5 replies other than 2xx")
                              .arg(row.file.name, name)
                              .arg(result.socketErrors)
                              .arg(result.socketErrorLine)
                              .arg(result.badReplies);
            if (!servedWhole(result, row.file.size))
                misses << QStringLiteral("%1: %2's replies were shorter than the file").arg(row.file.name, name);
        }
    }

    say(QString());
    say(QStringLiteral("worker pool: %1 threads idle, at most %2 under load (limit %3)")
            .arg(idleThreads)
            .arg(highestThreads)
            .arg(idleThreads + poolLimit));
    if (idleThreads < 0 || highestThreads > idleThreads + poolLimit)
        misses << QStringLiteral("kv_server's thread count exceeded its idle count plus %1").arg(poolLimit);
    say(QStringLiteral("silent connection during the load: %1, %2 bytes received")
            .arg(silentClosedAfter ? QStringLiteral("closed after %1 s").arg(*silentClosedAfter, 0, 'f', 2)
                                   : QStringLiteral("not closed"))
            .arg(silentReceived));
    if (!silentClosedAfter || std::abs(*silentClosedAfter - silentCloseSeconds) > silentCloseSlack
        || silentReceived > 0)
        misses << QStringLiteral("the silent connection was not closed about %1 s after it opened without a reply")
                      .arg(silentCloseSeconds);
    if (!serverEndedCleanly)
        misses << QStringLiteral("kv_server did not end with code 0 on its close command");
    if (burst.beforeKiB < 0 || burst.afterKiB < 0 || retained > burstRetainedTargetKiB)
        misses << QStringLiteral("kv_server held %1 more %2 s after the burst (target within %3)")
                      .arg(megabytes(retained))
                      .arg(idleSeconds)
                      .arg(megabytes(burstRetainedTargetKiB));
    for (const QString &fault : burst.faults)
        misses << QStringLiteral("burst: ") + fault;
    say(QStringLiteral("load average at the end %1").arg(endLoad));

    say(QString());
    if (misses.isEmpty()) {
        say(QStringLiteral("all targets met"));
        return 0;
    }
    for (const QString &miss : qAsConst(misses))
        say(QStringLiteral("MISSED: ") + miss);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // bench_server [rounds]: each round loads every file on both servers; the
    // table then shows the medians. One round by default.
    bool ok = true;
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt(&ok) : 1;
    if (!ok || rounds < 1 || rounds > 9) {
        std::fprintf(stderr, "usage: bench_server [rounds, 1 to 9]\n");
        return 2;
    }
    return runBench(rounds);
}
