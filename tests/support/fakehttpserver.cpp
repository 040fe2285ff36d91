/*
 * A scripted HTTP/1.1 server for tests. Bytes from each connection collect in a buffer. serve()
 * takes whole requests (the head plus the body given by Content-Length) in order and records them.
 * Each is answered from an exact-path route, otherwise from a file under a served folder,
 * otherwise with 404, and a proxy-authorization check can turn requests away before any of that.
 * send() writes the head and either the whole body or, when throttled, hands the body to
 * sendPieces on timers. answered() then frees the connection for its next request or closes it. A
 * connection's busy flag holds later requests back while a response is delayed, throttled or never
 * comes.
 */
#include "tests/support/fakehttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace kv::test {

namespace {

QPair<QByteArray, QByteArray> headerPair(const QByteArray &name, const QByteArray &value)
{
    return qMakePair(name, value);
}

// Any status not listed gets the phrase "Status"; for example, 500 gives "HTTP/1.1 500 Status".
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    default:
        return "Status";
    }
}

QByteArray contentTypeOf(const QString &fileName)
{
    // The suffix is lowercased, so "INDEX.HTML" counts as HTML. No suffix, or one not listed,
    // gives application/octet-stream.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css";
    if (suffix == QLatin1String("js"))
        return "application/javascript";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("xml"))
        return "text/xml";
    if (suffix == QLatin1String("txt"))
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

QByteArray httpDate(const QDateTime &time)
{
    // The C locale keeps day and month names in English, whatever the system locale is.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

QDateTime fromHttpDate(const QByteArray &text)
{
    // An empty or malformed header gives an invalid date, which responseFor treats as no condition
    // at all.
    QDateTime time =
        QLocale::c().toDateTime(QString::fromLatin1(text.trimmed()), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    // The clock fields are taken as UTC as they stand, without shifting.
    time.setTimeSpec(Qt::UTC);
    return time;
}

bool hasHeader(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        // Header names match without regard to case.
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    // The first matching header wins. A missing header gives a null array, whose toInt() is 0.
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray &name) const
{
    // Qualified, because this member's own name hides the helper in the namespace.
    return kv::test::hasHeader(headers, name);
}

HttpResponse HttpResponse::html(const QByteArray &body)
{
    return content("text/html; charset=utf-8", body);
}

HttpResponse HttpResponse::content(const QByteArray &contentType, const QByteArray &body)
{
    HttpResponse response;
    response.headers.append(headerPair("Content-Type", contentType));
    response.body = body;
    return response;
}

HttpResponse HttpResponse::redirect(int status, const QByteArray &location)
{
    HttpResponse response;
    response.status = status;
    response.headers.append(headerPair("Location", location));
    return response;
}

HttpResponse HttpResponse::never()
{
    HttpResponse response;
    response.neverAnswer = true;
    return response;
}

HttpResponse HttpResponse::endless(const QByteArray &contentType, const QByteArray &firstBytes)
{
    // send() announces about a million more bytes than the body holds, so the client keeps
    // waiting.
    HttpResponse response = content(contentType, firstBytes);
    response.bodyNeverEnds = true;
    return response;
}

HttpResponse &HttpResponse::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append(headerPair(name, value));
    return *this;
}

HttpResponse &HttpResponse::delayedBy(int ms)
{
    delayMs = ms;
    return *this;
}

HttpResponse &HttpResponse::throttled(int bytesPerPiece, int pauseMs)
{
    pieceSize = bytesPerPiece;
    pieceDelayMs = pauseMs;
    return *this;
}

HttpResponse &HttpResponse::withoutLength()
{
    noContentLength = true;
    return *this;
}

HttpResponse &HttpResponse::cutOffAfter(int bytes)
{
    // A negative value means no cut, since every check is cutAfter >= 0.
    cutAfter = bytes;
    return *this;
}

HttpResponse &HttpResponse::modifiedAt(const QDateTime &time)
{
    lastModified = time;
    return *this;
}

FakeHttpServer::FakeHttpServer(QObject *parent)
    : FakeHttpServer(QHostAddress(QHostAddress::LocalHost), parent)
{ }

FakeHttpServer::FakeHttpServer(const QHostAddress &address, QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    // Port 0 lets the system choose; a failure to listen shows in isListening().
    connect(m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
    m_server->listen(address, 0);
}

FakeHttpServer::~FakeHttpServer()
{
    m_server->close();
}

bool FakeHttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 FakeHttpServer::port() const
{
    return m_server->serverPort();
}

QUrl FakeHttpServer::url(const QByteArray &path) const
{
    return QUrl(QStringLiteral("http://%1:%2").arg(m_server->serverAddress().toString()).arg(port())
        + QString::fromLatin1(path));
}

void FakeHttpServer::setRoute(const QByteArray &path, const HttpResponse &response)
{
    // Replaces any earlier route for the same path. Routes take precedence over folders.
    m_routes.insert(path, response);
}

void FakeHttpServer::serveFolder(const QByteArray &prefix, const QString &folder)
{
    // Folders are tried in the order they were added, and the first that holds the file serves it.
    m_folders.append(qMakePair(prefix, folder));
}

void FakeHttpServer::requireProxyAuthorization(const QByteArray &user, const QByteArray &password)
{
    // Compared byte for byte with the request's Proxy-Authorization header: "Basic " followed by
    // base64 of "user:password".
    m_proxyAuthorization = "Basic " + QByteArray(user + ':' + password).toBase64();
}

QList<HttpRequest> FakeHttpServer::requestsFor(const QByteArray &path) const
{
    QList<HttpRequest> found;
    for (const HttpRequest &request : m_requests) {
        // The comparison is with the path without its query.
        if (request.path == path)
            found.append(request);
    }
    return found;
}

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // Bytes only collect here; serve() decides when a whole request is in.
            m_connections[socket].buffer += socket->readAll();
            serve(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Removing the entry ends serve()'s loop for this socket, and answered() then skips
            // it.
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

bool FakeHttpServer::takeRequest(Connection &connection, HttpRequest *request)
{
    // Nothing is parsed until the empty line ending the head has arrived.
    const int headEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    // Splitting on '\n' leaves a '\r' on each line, which trimmed() removes.
    const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
    HttpRequest parsed;
    // For example, "GET /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1".
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    parsed.method = first.value(0);
    parsed.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Lines without a name before the colon are skipped.
        if (colon > 0)
            parsed.headers.append(headerPair(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()));
    }
    const int bodySize = parsed.header("Content-Length").toInt();
    // Waits for the whole body. For example, a head ending at offset 100 with Content-Length 20
    // needs 124 buffered bytes. The body is consumed but not kept.
    if (connection.buffer.size() < headEnd + 4 + bodySize)
        return false;
    // Only this request is removed; a pipelined request behind it stays buffered for the next
    // pass.
    connection.buffer.remove(0, headEnd + 4 + bodySize);

    QByteArray path = parsed.target;
    // An absolute target, as sent to a proxy, is reduced to its encoded path, so routes match
    // either form.
    if (path.startsWith("http://") || path.startsWith("https://"))
        path = QUrl::fromEncoded(path).path(QUrl::FullyEncoded).toLatin1();
    const int query = path.indexOf('?');
    parsed.path = query < 0 ? path : path.left(query);
    if (parsed.path.isEmpty())
        parsed.path = "/";
    *request = parsed;
    return true;
}

HttpResponse FakeHttpServer::responseFor(const HttpRequest &request) const
{
    // The check applies to every request, routes and folders alike.
    if (!m_proxyAuthorization.isEmpty() && request.header("Proxy-Authorization") != m_proxyAuthorization) {
        HttpResponse denied = HttpResponse::content("text/plain", "proxy authorization required");
        denied.status = 407;
        denied.headers.append(headerPair("Proxy-Authenticate", "Basic realm=\"korvel\""));
        return denied;
    }
    const auto found = m_routes.constFind(request.path);
    if (found != m_routes.constEnd()) {
        const QDateTime since = fromHttpDate(request.header("If-Modified-Since"));
        // Dates are compared in whole seconds, since HTTP dates have no fractions. A route
        // modified at second 1000.7 with If-Modified-Since at second 1000 gets 304; at second 999
        // it gets the full response.
        if (!found->lastModified.isValid() || !since.isValid()
            || since.toSecsSinceEpoch() < found->lastModified.toSecsSinceEpoch())
            return *found;
        // The 304 keeps the route's headers, so send() still writes Last-Modified, with a
        // Content-Length of 0.
        HttpResponse unchanged = *found;
        unchanged.status = 304;
        unchanged.body.clear();
        return unchanged;
    }
    // The prefix is matched on the encoded path but the file name is taken from the decoded one.
    // For example, "/files/a%20b.txt" under "/files/" names "a b.txt".
    const QString path = QUrl::fromPercentEncoding(request.path);
    for (const auto &folder : m_folders) {
        if (!request.path.startsWith(folder.first))
            continue;
        const QString relative = path.mid(folder.first.size());
        // Only files below the folder: no way up out of it.
        if (relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            continue;
        QFile file(QDir(folder.second).filePath(relative));
        // Folders, and files that cannot be opened, fall through to the next served folder.
        if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly))
            return HttpResponse::content(contentTypeOf(file.fileName()), file.readAll());
    }
    HttpResponse missing = HttpResponse::content("text/plain", "not found");
    missing.status = 404;
    return missing;
}

void FakeHttpServer::serve(QTcpSocket *socket)
{
    // Requests of one connection are answered in order; one that waits holds
    // back those behind it.
    while (m_connections.contains(socket)) {
        // Looked up again on each pass, because answering can end the connection and drop its
        // entry.
        Connection &connection = m_connections[socket];
        HttpRequest request;
        // While busy, requests stay in the buffer; answered() resumes them.
        if (connection.busy || !takeRequest(connection, &request))
            return;
        m_requests.append(request);
        emit requestReceived(request.path);
        const HttpResponse response = responseFor(request);
        if (response.neverAnswer) {
            // Busy for good: this connection never answers again.
            connection.busy = true;
            return;
        }
        if (response.bodyNeverEnds) {
            // Head and first bytes go out, then the connection holds there for good.
            send(socket, response);
            connection.busy = true;
            return;
        }
        if (response.delayMs > 0) {
            connection.busy = true;
            // The timer is tied to the socket, so it never fires after the socket is gone.
            // answered() frees the connection only when the whole body went out at once; a
            // throttled body reaches answered() through sendPieces.
            QTimer::singleShot(response.delayMs, socket, [this, socket, response] {
                if (send(socket, response))
                    answered(socket, response);
            });
            return;
        }
        // false means a throttled body is still on its way, and sendPieces will call answered() at
        // the end.
        if (!send(socket, response)) {
            connection.busy = true;
            return;
        }
        // A response without a length, or one cut short, must end the connection for the client to
        // see the end of the body.
        if (response.noContentLength || response.cutAfter >= 0) {
            socket->disconnectFromHost();
            return;
        }
    }
}

bool FakeHttpServer::send(QTcpSocket *socket, const HttpResponse &response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonFor(response.status) + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!response.noContentLength) {
        // A body that never ends announces more bytes than ever come.
        const int length = response.bodyNeverEnds ? response.body.size() + 1000000 : response.body.size();
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    // Responses that end by closing say so in their head.
    if (response.noContentLength || response.cutAfter >= 0)
        head += "Connection: close\r\n";
    // With a modification time, the response carries Last-Modified and Date so clients can
    // revalidate. Without one it forbids caching, unless the response set its own Cache-Control.
    if (response.lastModified.isValid()) {
        head += "Last-Modified: " + httpDate(response.lastModified) + "\r\n";
        head += "Date: " + httpDate(QDateTime::currentDateTimeUtc()) + "\r\n";
    } else if (!hasHeader(response.headers, "Cache-Control")) {
        head += "Cache-Control: no-store\r\n";
    }
    head += "\r\n";
    // Content-Length still gives the full size. For example, a 100-byte body cut after 40
    // announces 100, sends 40, then the connection closes.
    const QByteArray body = response.cutAfter >= 0 ? response.body.left(response.cutAfter) : response.body;
    if (response.pieceSize <= 0) {
        socket->write(head + body);
        return true;
    }
    socket->write(head);
    sendPieces(socket, body, 0, response);
    // false keeps the connection busy until sendPieces finishes.
    return false;
}

void FakeHttpServer::sendPieces(QTcpSocket *socket, const QByteArray &body, int sent, const HttpResponse &response)
{
    // With an empty body, answered() runs at once.
    if (sent >= body.size()) {
        answered(socket, response);
        return;
    }
    // Every piece, the first included, waits pieceDelayMs. The timer's socket context stops the
    // chain if the socket is destroyed.
    QTimer::singleShot(response.pieceDelayMs, socket, [this, socket, body, sent, response] {
        const QByteArray piece = body.mid(sent, response.pieceSize);
        socket->write(piece);
        sendPieces(socket, body, sent + piece.size(), response);
    });
}

// The answer is out: the connection closes when the answer says so, and
// otherwise takes the next request.
void FakeHttpServer::answered(QTcpSocket *socket, const HttpResponse &response)
{
    if (response.noContentLength || response.cutAfter >= 0) {
        socket->disconnectFromHost();
        return;
    }
    // The client may have disconnected during a delay or throttled send. If not, serve() takes up
    // any requests already buffered.
    if (m_connections.contains(socket)) {
        m_connections[socket].busy = false;
        serve(socket);
    }
}

} // namespace kv::test
