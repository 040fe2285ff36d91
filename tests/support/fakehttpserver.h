#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace kv::test {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as the server received it.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent: "/a?b", or "http://host/a?b" through a proxy
    QByteArray path; // the target's path, without the query
    HttpHeaders headers; // in the order sent

    // The first header of that name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// What the server answers on one path.
struct HttpResponse
{
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    int delayMs = 0; // the answer is sent this long after the request
    bool neverAnswer = false; // the request stays open until the client gives up
    int pieceSize = 0; // above 0: the body goes out in pieces of this size...
    int pieceDelayMs = 0; // ...with this pause before each
    bool noContentLength = false; // no Content-Length: the body ends when the server closes
    int cutAfter = -1; // 0 or more: the server closes after this many bytes of the body
    bool bodyNeverEnds = false; // the head and `body` are sent, the rest never comes
    QDateTime lastModified; // see modifiedAt()
    // A "Cache-Control" header of `headers` replaces the usual "no-store".

    static HttpResponse html(const QByteArray &body);
    static HttpResponse content(const QByteArray &contentType, const QByteArray &body);
    static HttpResponse redirect(int status, const QByteArray &location);
    static HttpResponse never();
    // A reply whose head and first bytes arrive and whose body never ends.
    static HttpResponse endless(const QByteArray &contentType, const QByteArray &firstBytes);
    HttpResponse &withHeader(const QByteArray &name, const QByteArray &value);
    HttpResponse &delayedBy(int ms);
    HttpResponse &throttled(int bytesPerPiece, int pauseMs);
    HttpResponse &withoutLength();
    HttpResponse &cutOffAfter(int bytes);
    // As a plain file server answers: "Last-Modified" and "Date", no
    // "Cache-Control" (a cache may take it as fresh for a tenth of its age),
    // and 304 without a body to a request "If-Modified-Since" that time or later.
    HttpResponse &modifiedAt(const QDateTime &time);
};

// A small HTTP/1.1 server on 127.0.0.1 (or another loopback address; port
// chosen by the system) that
// answers each path from a table, 404 for any other, keeps connections open
// between requests and records every request. It also takes requests in the
// absolute form a client sends to an HTTP proxy, so it can stand in for a
// proxy and the sites behind it at once.
class FakeHttpServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FakeHttpServer)

public:
    explicit FakeHttpServer(QObject *parent = nullptr);
    // Listening on `address`: another loopback address stands for a site off
    // this machine where the programs treat 127.0.0.1 as their own.
    explicit FakeHttpServer(const QHostAddress &address, QObject *parent = nullptr);
    ~FakeHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    // http://<address>:<port><path>
    QUrl url(const QByteArray &path) const;

    void setRoute(const QByteArray &path, const HttpResponse &response);
    // Serves the files of `folder` (and its subfolders) under the path prefix
    // `prefix` ("/" or "/a/"), with a Content-Type taken from the file's suffix.
    // Routes of setRoute() come first.
    void serveFolder(const QByteArray &prefix, const QString &folder);

    // As a proxy: a request without "Proxy-Authorization: Basic" for these
    // credentials is answered 407.
    void requireProxyAuthorization(const QByteArray &user, const QByteArray &password);

    QList<HttpRequest> requests() const { return m_requests; }
    QList<HttpRequest> requestsFor(const QByteArray &path) const;
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const QByteArray &path);

private:
    struct Connection
    {
        QByteArray buffer;
        bool busy = false;
    };

    void onNewConnection();
    void serve(QTcpSocket *socket);
    bool takeRequest(Connection &connection, HttpRequest *request);
    HttpResponse responseFor(const HttpRequest &request) const;
    // Sends the answer; false while pieces of it are still to go (the
    // connection is busy until then).
    bool send(QTcpSocket *socket, const HttpResponse &response);
    void sendPieces(QTcpSocket *socket, const QByteArray &body, int sent, const HttpResponse &response);
    void answered(QTcpSocket *socket, const HttpResponse &response);

    QTcpServer *m_server;
    QHash<QByteArray, HttpResponse> m_routes;
    QList<QPair<QByteArray, QString>> m_folders;
    QHash<QTcpSocket *, Connection> m_connections;
    QList<HttpRequest> m_requests;
    QByteArray m_proxyAuthorization;
};

} // namespace kv::test
