#pragma once

#include <functional>
#include <memory>

#include <QHostAddress>
#include <QObject>
#include <QThread>

#include "tests/support/fakehttpserver.h"

namespace kv::test {

// A FakeHttpServer that answers from a thread of its own, so that it serves
// the programs while the test waits on the desktop without an event loop.
// Every call reaches the server in its thread and returns once done there.
class SiteThread
{
public:
    explicit SiteThread(const QHostAddress &address)
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        run([this, address] {
            m_server = std::make_unique<FakeHttpServer>(address);
        });
    }
    ~SiteThread()
    {
        run([this] {
            m_server.reset();
        });
        m_thread.quit();
        m_thread.wait();
    }
    SiteThread(const SiteThread &) = delete;
    SiteThread &operator=(const SiteThread &) = delete;

    bool isListening()
    {
        bool listening = false;
        run([&] {
            listening = m_server->isListening();
        });
        return listening;
    }
    QUrl url(const QByteArray &path)
    {
        QUrl url;
        run([&] {
            url = m_server->url(path);
        });
        return url;
    }
    void setRoute(const QByteArray &path, const HttpResponse &response)
    {
        run([&] {
            m_server->setRoute(path, response);
        });
    }
    QList<HttpRequest> requestsFor(const QByteArray &path)
    {
        QList<HttpRequest> requests;
        run([&] {
            requests = m_server->requestsFor(path);
        });
        return requests;
    }

private:
    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject m_context;
    std::unique_ptr<FakeHttpServer> m_server;
};

} // namespace kv::test
