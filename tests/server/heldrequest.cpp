/*
 * Lets a test occupy LocalServer connection threads on demand. install() makes new connection
 * workers use HoldingJsonWorker, whose "hold" command runs a nested event loop until its id
 * appears in a mutex-guarded global set. Each HeldRequest takes a fresh id, posts that command and
 * waits until the server's busy-thread count rises by one. release() or the destructor adds the id
 * to the set, which ends the hold.
 */
#include "tests/server/heldrequest.h"

#include <QEventLoop>
#include <QMutex>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "server/web/connectionworker.h"
#include "server/web/jsonworker.h"
#include "server/web/localserver.h"
#include "server/web/tcpconnectionthread.h"
#include "tests/support/rawhttpclient.h"

namespace kv::test {

namespace {

// These are shared by the test thread and the connection threads, so every access takes g_mutex.
// Ids are never removed from g_released.
QMutex g_mutex;
QSet<int> g_released;
int g_lastId = 0;

bool isReleased(int id)
{
    QMutexLocker locker(&g_mutex);
    return g_released.contains(id);
}

// Waits in a nested event loop, which also ends when the thread is ended.
class HoldingJsonWorker : public server::JsonWorker
{
    Q_OBJECT

public slots:
    void exec(QString data)
    {
        const Command command = parseCommand(data);
        if (command.name != QLatin1String("hold")) {
            JsonWorker::exec(data);
            return;
        }
        const int id = command.data.value(QStringLiteral("id")).toInt();
        QEventLoop loop;
        QTimer poll;
        // Polling every 5 ms is how the held command notices, from its own thread, that another
        // thread released it.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (isReleased(id))
                loop.quit();
        });
        poll.start(5);
        loop.exec();
        emit ready(QStringLiteral("{ \"held\" : true }"), true);
    }
};

} // namespace

void HeldRequest::install()
{
    server::ConnectionWorker::setJsonWorkerMaker([] {
        return new HoldingJsonWorker;
    });
}

HeldRequest::HeldRequest(server::LocalServer &server)
{
    const int before = busyThreads(server);
    {
        QMutexLocker locker(&g_mutex);
        m_id = ++g_lastId;
    }
    const QByteArray body = "request=" + QUrl::toPercentEncoding(QStringLiteral(R"({"hold":{"id":%1}})").arg(m_id));
    auto client = std::make_unique<RawHttpClient>(server.serverPort());
    client->send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.serverPort())
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // The client is kept only once a thread has turned busy. Otherwise it is destroyed here, and
    // the object tests false.
    if (QTest::qWaitFor([&] {
            return busyThreads(server) == before + 1;
        }))
        m_client = std::move(client);
}

// Releasing on destruction keeps a hold that was never released from blocking a connection thread
// forever.
HeldRequest::~HeldRequest()
{
    QMutexLocker locker(&g_mutex);
    g_released.insert(m_id);
}

bool HeldRequest::release()
{
    {
        QMutexLocker locker(&g_mutex);
        g_released.insert(m_id);
    }
    return m_client && m_client->waitForClosed() && m_client->reply().statusLine == "HTTP/1.1 200 OK";
}

int HeldRequest::busyThreads(const server::LocalServer &server)
{
    int busy = 0;
    for (const server::TcpConnectionThread *connection : server.pool())
        busy += connection->isBusy() ? 1 : 0;
    return busy;
}

} // namespace kv::test

#include "heldrequest.moc"
