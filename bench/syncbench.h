#pragma once

// What the runs of bench_syncserver share: the simulated devices, their
// figures and the accounts they log in with.

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVector>

#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/tlssocket.h"

class QTemporaryDir;

namespace kv::syncbench {

inline constexpr int users = 10;
inline constexpr int devicesPerUser = 10;
inline constexpr int linksPerDevice = 1000;
inline constexpr int linksPerRequest = 150; // as kv_sync sends them
inline constexpr int emptyPollWait = 100; // kv_sync waits 35 s
inline const QByteArray acknowledgement = QByteArrayLiteral("{\"ok\":null}");

// ---- the devices -----------------------------------------------------------

struct Exchange
{
    int requestSize = 0;
    int replySize = 0;
};

struct Figures
{
    qint64 wallMs = 0;
    int passes = 0;
    QVector<qint64> latenciesUs;
    qint64 linksDelivered = 0;
    qint64 serverCpuMs = -1; // of the run's server processes, when known
    qint64 storeCpuMs = -1; // of the PostgreSQL server's processes, when known
};

// Ends the run with `code`, from whichever thread a device runs in.
void endRun(int code);

inline QByteArray b64(const QByteArray &text)
{
    return text.toBase64();
}

// The syncHashes of the link items of a reply, in order.
QList<QByteArray> replyLinks(const QByteArray &reply);

class Device : public QObject
{
public:
    Device(int uid, int pid, const QByteArray &key, quint16 port, Figures *figures)
        : m_uid(uid)
        , m_pid(pid)
        , m_key(key)
        , m_port(port)
        , m_figures(figures)
    {
        m_wait.setParent(this); // moves with the device to the thread it runs in
        m_wait.setSingleShot(true);
        connect(&m_wait, &QTimer::timeout, this, &Device::pass);
    }

    // A socket still open when a failed run ends signals its close while it
    // is destroyed: not to this half-destroyed device.
    ~Device() override
    {
        if (m_socket)
            m_socket->disconnect(this);
    }

    // The real run: the device's links, as kv_sync collects them.
    void ownLinks(const QList<QByteArray> &hashes)
    {
        const QByteArray page = b64("http://news.example.com/u" + QByteArray::number(m_uid));
        for (const QByteArray &hash : hashes) {
            m_pending.append("[\"" + hash + "\",12345," + QByteArray::number(1700000000 + m_pending.size()) + ",\""
                + b64("http://news.example.com/a/" + hash) + "\",\"" + b64("Заголовок " + hash.left(8)) + "\",\"" + page
                + "\",\"" + b64("/a/" + hash) + "\",0]");
        }
    }
    // The reference run: the exchanges of the real run, replayed.
    void replay(const QVector<Exchange> &exchanges) { m_replay = exchanges; }
    // Several server processes: each pass goes to the port this gives.
    void choosePorts(std::function<quint16()> next) { m_nextPort = std::move(next); }
    // Every pass over TLS, trusting the authorities of caFile.
    void useTls(const QString &caFile) { m_caFile = caFile; }
    // Where the passes are counted: one place per thread of devices.
    void countInto(Figures *figures) { m_figures = figures; }

    const QVector<Exchange> &exchanges() const { return m_exchanges; }
    const QHash<QByteArray, int> &received() const { return m_received; }
    bool isDone() const { return m_done; }
    std::function<void()> onDone;

    // Ends what is under way and hands the device to `thread`.
    void stop(QThread *thread)
    {
        m_wait.stop();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket.reset();
        }
        moveToThread(thread);
    }

    void pass()
    {
        // One socket for all the device's passes, connected again for each,
        // as kv_sync keeps its own.
        if (!m_socket) {
            m_socket = std::make_unique<kv::TlsSocket>();
            if (m_caFile.isEmpty())
                connect(m_socket.get(), &kv::TlsSocket::connected, this, &Device::sendRequest);
            else
                connect(m_socket.get(), &kv::TlsSocket::encrypted, this, &Device::sendRequest);
            connect(m_socket.get(), &kv::TlsSocket::readyRead, this, &Device::readReply);
            connect(m_socket.get(), &kv::TlsSocket::disconnected, this, &Device::passEnded);
            connect(m_socket.get(), &kv::TlsSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
                if (error != QAbstractSocket::RemoteHostClosedError) {
                    std::fprintf(stderr, "device %d/%d: %s\n", m_uid, m_pid, qPrintable(m_socket->errorString()));
                    endRun(2);
                }
            });
        }
        m_reader = FrameReader();
        m_replied = false;
        m_clock.start();
        const quint16 port = m_nextPort ? m_nextPort() : m_port;
        if (m_caFile.isEmpty()) {
            m_socket->connectToHost(QHostAddress::LocalHost, port);
            return;
        }
        QString error;
        if (!kv::ClientTls(kv::ClientTls::Mode::On, m_caFile).prepare(m_socket.get(), &error)) {
            std::fprintf(stderr, "device %d/%d: %s\n", m_uid, m_pid, qPrintable(error));
            endRun(2);
            return;
        }
        m_socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

private:
    void sendRequest()
    {
        QByteArray request;
        if (!m_replay.isEmpty()) {
            const Exchange &next = m_replay.at(m_replayed);
            request = QByteArray::number(next.replySize) + ':';
            request.append(QByteArray(qMax(0, next.requestSize - request.size()), ' '));
        } else {
            request = "{\"uid\":" + QByteArray::number(m_uid) + ",\"pid\":" + QByteArray::number(m_pid) + ",\"key\":\""
                + m_key + '"';
            m_inFlight = qMin(linksPerRequest, m_pending.size());
            if (m_inFlight > 0) {
                request += ",\"lnk\":{\"new\":[";
                for (int i = 0; i < m_inFlight; ++i) {
                    if (i > 0)
                        request += ',';
                    request += m_pending.at(i);
                }
                request += "]}";
            }
            request += '}';
        }
        m_requestSize = request.size();
        m_socket->write(FramedMessage::encode(request));
    }

    void readReply()
    {
        if (m_replied || m_reader.readFrom(m_socket.get()) != FrameReader::Complete)
            return;
        m_replied = true;
        m_reply = m_reader.takeMessage();
        m_socket->write(FramedMessage::encode(acknowledgement));
        m_socket->disconnectFromHost();
    }

    void passEnded()
    {
        if (!m_replied) {
            std::fprintf(stderr, "device %d/%d: closed without a reply\n", m_uid, m_pid);
            endRun(2);
            return;
        }
        ++m_figures->passes;
        m_figures->latenciesUs.append(m_clock.nsecsElapsed() / 1000);
        bool again = false;
        bool wait = false;
        if (!m_replay.isEmpty()) {
            ++m_replayed;
            again = m_replayed < m_replay.size();
        } else {
            m_exchanges.append({ m_requestSize, int(m_reply.size()) });
            m_pending.erase(m_pending.begin(), m_pending.begin() + m_inFlight);
            const QList<QByteArray> links = replyLinks(m_reply);
            for (const QByteArray &hash : links)
                ++m_received[hash];
            m_figures->linksDelivered += links.size();
            const bool more = m_reply.contains("\"get_me_more\"");
            const bool complete = m_received.size() >= (devicesPerUser - 1) * linksPerDevice;
            again = !m_pending.isEmpty() || more || !complete;
            wait = m_pending.isEmpty() && !more && links.isEmpty();
        }
        if (!again) {
            m_done = true;
            onDone();
        } else if (wait) {
            m_wait.start(emptyPollWait);
        } else {
            QTimer::singleShot(0, this, &Device::pass);
        }
    }

    int m_uid;
    int m_pid;
    QByteArray m_key; // the device's credential
    quint16 m_port;
    std::function<quint16()> m_nextPort;
    QString m_caFile;
    Figures *m_figures;
    QTimer m_wait;
    std::unique_ptr<kv::TlsSocket> m_socket;
    FrameReader m_reader;
    QElapsedTimer m_clock;
    bool m_replied = false;
    QByteArray m_reply;
    QList<QByteArray> m_pending; // link items not yet acknowledged by a reply
    int m_inFlight = 0;
    int m_requestSize = 0;
    QVector<Exchange> m_exchanges;
    QVector<Exchange> m_replay;
    int m_replayed = 0;
    QHash<QByteArray, int> m_received;
    bool m_done = false;
};

// Runs every device at once until each is done; false when the run failed.
// The devices are spread over a few threads of their own: in one thread, the
// devices' own work (a TLS handshake for every pass above all) rather than the
// server's set the pace.
bool runDevices(const std::vector<std::unique_ptr<Device>> &devices, Figures *figures);

// The value below which the share p (0..1) of the values lie.
qint64 percentile(QVector<qint64> values, double p);

// CPU time of a process so far, user and system, in ms; -1 when unknown.
qint64 cpuMs(qint64 pid);

// CPU time so far of a server that forks a process per connection (as
// PostgreSQL does), in ms: its own, its children's that ended, and its
// children's still running. -1 when unknown.
qint64 clusterCpuMs(qint64 pid);

// One line of a run's figures under its name.
void print(const char *name, const Figures &f);

// The users of the account stand-in and each device's credential, by pid
// (1..100, ten per user).
struct Accounts
{
    QVector<int> uids;
    QHash<int, QByteArray> keys;
};

// Every device of every user with its own links; `owner` learns whose each
// link is.
std::vector<std::unique_ptr<Device>> makeDevices(
    const Accounts &accounts, quint16 port, Figures *figures, QHash<QByteArray, int> *owner);

// The devices that did not receive exactly their user's other devices'
// links, each once.
int countFaults(const std::vector<std::unique_ptr<Device>> &devices, const QHash<QByteArray, int> &owner);

// One process on an SQLite file against processes sharing a PostgreSQL
// database: exits as the bench does (0, 1 or 3).
int compareStores(const QTemporaryDir &dir, const Accounts &accounts, quint16 accountsPort);

// The flood rows: kv_sync_server with its default limits, over TLS, beside
// another account's device passing every second (see syncbenchfloods.cpp).
// `rows` names those to run ("items", "anonymous", "held"; every one when
// empty), each flood lasting floodMs. Exits as the bench does (0, 1 or 3).
int runFloodRows(const QTemporaryDir &dir, const QStringList &rows, int floodMs);

// kv_sync_server's TLS listener against the one built on QSslSocket, in
// `rounds` rounds: exits as the bench does (0, 1 or 3).
int compareTlsServers(const QTemporaryDir &dir, const Accounts &accounts, quint16 accountsPort, int rounds);

} // namespace kv::syncbench
