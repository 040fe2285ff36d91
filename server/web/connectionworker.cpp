/*
 * Gathers a connection's bytes into one HttpRequest and writes one reply into the output buffer.
 * readData collects the head, and for POST and PUT the body, then calls handleRequest.
 * handleRequest checks the Host header and routes by the X-Requested-With mark and the method to
 * the REST worker, the JSON worker or a static file. m_handling blocks bytes while a request is
 * handled. Each path ends in ready(), through finish(), refuse() or the JSON answer in send().
 */
#include "server/web/connectionworker.h"

#include <limits>

#include <QDebug>
#include <QMetaObject>

#include "server/web/jsonworker.h"
#include "server/web/restworker.h"

namespace kv::server {

namespace {

const QByteArray kJsonHead = QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                                               "Content-Type: application/json; charset=utf-8\r\n");
const QByteArray kCorsLines =
    QByteArrayLiteral("Access-Control-Allow-Origin: *\r\n"
                      "Access-Control-Allow-Credentials: true\r\n"
                      "Access-Control-Allow-Methods: OPTIONS, GET, POST\r\n"
                      "Access-Control-Allow-Headers: Content-Type, Depth, User-Agent, X-File-Size, X-Requested-With, "
                      "If-Modified-Since, X-File-Name, Cache-Control\r\n");

} // namespace

ConnectionWorker::ConnectionWorker(const QString &htmlFolder, quint16 port)
    : m_folder(htmlFolder)
    , m_port(port)
{
    Http::setupRequestHandling();
    init();
}

ConnectionWorker::~ConnectionWorker() = default;

void ConnectionWorker::init()
{
    setJsonWorker(new JsonWorker);
    m_restWorker = std::make_unique<RestWorker>();
}

void ConnectionWorker::setJsonWorker(JsonWorker *worker)
{
    m_jsonWorker.reset(worker);
    connect(worker, &JsonWorker::ready, this, &ConnectionWorker::send);
}

void ConnectionWorker::readData(const QByteArray &data)
{
    if (m_handling)
        return;

    // Without a parsed request the bytes belong to the head; once it is parsed, later bytes are
    // body.
    if (!m_request) {
        m_head += data;
        const int end = Http::headEnd(m_head, &m_headScan);
        // A head that has not ended is kept while it stays within Http::headLimit; one that grows
        // past it is answered 413 and dropped.
        if (end < 0 || end > Http::headLimit) {
            if (m_head.size() > Http::headLimit)
                refuse(QByteArrayLiteral("HTTP/1.1 413 Payload Too Large\r\n"));
            return;
        }
        m_request = std::make_unique<HttpRequest>(Http::parseRequest(m_head));
        m_head.clear();
        // The scan state restarts with the emptied head, so the next request is searched from its
        // first byte.
        m_headScan = {};
    } else {
        m_request->body += data;
    }

    if (m_request->method == Http::Post || m_request->method == Http::Put) {
        const qint64 length = Http::contentLength(*m_request);
        if (length > Http::bodyLimit) {
            refuse(QByteArrayLiteral("HTTP/1.1 413 Payload Too Large\r\n"));
            return;
        }
        // Too few body bytes so far: wait for the next call, which appends to the body.
        if (m_request->body.size() < length)
            return;
        // Bytes beyond Content-Length are cut before the form fields are read; e.g. a length of 10
        // with 14 bytes received keeps the first 10.
        m_request->body.truncate(int(length));
        m_request->params = Http::parseParams(m_request->body);
    }
    handleRequest();
}

QByteArray ConnectionWorker::takeOutput()
{
    QByteArray bytes;
    // Closing before the swap leaves the buffer empty and closed; openOutput() reopens it for the
    // next reply.
    m_output.close();
    bytes.swap(m_output.buffer());
    return bytes;
}

void ConnectionWorker::dropRequest()
{
    // A complete request that is being handled is kept.
    if (m_handling)
        return;
    m_head.clear();
    m_headScan = {};
    m_request.reset();
}

void ConnectionWorker::handleRequest()
{
    m_handling = true;
    openOutput();

    if (!hostAllowed()) {
        writeReply(QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\n"), QByteArray());
    } else if (m_request->headers.value(QByteArrayLiteral("X-Requested-With")) == "XMLHttpRequest") {
        handleRest();
    } else if (m_request->method == Http::Post) {
        handleJson();
        // The JSON path ends here: ready() comes from send(), not from finish().
        m_request.reset();
        m_handling = false;
        return;
    } else if (m_request->method == Http::Get) {
        sendFile();
    }
    // Any other request without the REST mark gets no reply: the connection
    // closes without a byte.
    finish();
}

void ConnectionWorker::handleRest()
{
    const Http::RequestTarget target = Http::RequestTarget::parse(m_request->path);
    QByteArray reply;
    switch (m_request->method) {
    case Http::Get:
        reply = m_restWorker->get(target.path, target.query);
        break;
    case Http::Post:
        reply = m_restWorker->post(target.path, m_request->body).toLatin1();
        break;
    // PUT and DELETE answer with an empty JSON body, as does any other method.
    case Http::Put:
        m_restWorker->put(target.path, target.query, m_request->body);
        break;
    case Http::Delete:
        m_restWorker->remove(target.path, target.query);
        break;
    default:
        break;
    }
    sendJson(reply);
}

void ConnectionWorker::handleJson()
{
    // A form field: "+" stands for a space, and a "+" of the text came as "%2B".
    QByteArray field = m_request->params.value(QByteArrayLiteral("request"));
    // E.g. the field "a+b%2Bc" becomes "a b+c": spaces are restored before percent-decoding, so an
    // encoded "+" survives.
    const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(field.replace('+', ' ')));
    m_jsonWorker->setRequestOrigin(Http::headerValue(*m_request, QByteArrayLiteral("Origin")), m_port);

    m_awaitingJson = true;
    // AutoConnection calls exec directly for a handler in this thread, so its answer may reach
    // send() before this call returns.
    QMetaObject::invokeMethod(m_jsonWorker.get(), "exec", Qt::AutoConnection, Q_ARG(QString, text));
    // A handler that returned without its answer still gives the client one.
    if (m_awaitingJson)
        send(QString(), true);
}

void ConnectionWorker::send(QString data, bool ok)
{
    Q_UNUSED(ok)
    if (!m_awaitingJson)
        return;
    m_awaitingJson = false;
    sendJson(data.toLocal8Bit());
    emit ready();
}

void ConnectionWorker::sendFile()
{
    QByteArray target = m_request->path;
    const int zero = target.indexOf('\0');
    if (zero >= 0)
        target.truncate(zero);
    QString text = QString::fromLatin1(target);
    // A one-character path such as "/" serves "/index.html".
    if (text.size() == 1)
        text = QStringLiteral("/index.html");
    const QString path = m_folder.servedFile(text);
    StaticFile file(path);
    // A reply is held in memory whole.
    if (!file.isOpen() || file.size() > std::numeric_limits<int>::max() - 4096) {
        writeReply(QByteArrayLiteral("HTTP/1.1 404 Not Found\r\n"), QByteArray());
        return;
    }

    QByteArray head = QByteArrayLiteral("HTTP/1.1 200 OK\r\n");
    const int dot = text.lastIndexOf(QLatin1Char('.'));
    // The type comes from the text after the last dot, e.g. "js" for "/app.js". A path without a
    // dot, or an extension with no known line, gets no Content-Type.
    const QByteArray contentType = dot < 0 ? QByteArray() : Http::contentTypeLine(text.mid(dot + 1).toLatin1());
    if (!contentType.isEmpty())
        head += contentType + "\r\n";
    head += "Cache-Control: no-cache\r\n";
    // Pictures of the user's own pages may be shown anywhere but read only by
    // the server's own pages.
    if (!m_folder.isPrivatePicture(path))
        head += kCorsLines;
    writeFileReply(head, file);
}

void ConnectionWorker::writeFileReply(const QByteArray &head, StaticFile &file)
{
    // The file's bytes are read straight into the reply, after its head.
    const qint64 size = file.size();
    m_output.write(head);
    m_output.write("Content-Length: " + QByteArray::number(size) + "\r\nConnection: close\r\n\r\n");
    QByteArray &reply = m_output.buffer();
    const int start = reply.size();
    // The buffer grows by the file's size and is filled in place, so the content is not copied a
    // second time.
    reply.resize(start + int(size));
    const qint64 got = file.read(reply.data() + start, size);
    // The position moves past the content, so later writes follow it.
    m_output.seek(reply.size());
    if (got == size)
        return;
    // The file changed while it was read: the reply holds what was read.
    const QByteArray body = reply.mid(start, int(qMax<qint64>(got, 0)));
    reply.clear();
    m_output.seek(0);
    writeReply(head, body);
}

bool ConnectionWorker::hostAllowed() const
{
    const QByteArray port = QByteArray::number(m_port);
    const QByteArray loopback = "127.0.0.1:" + port;
    const QByteArray localhost = "localhost:" + port;
    // Every Host line is compared with both names; a request with no Host line passes.
    for (auto it = m_request->headers.constBegin(); it != m_request->headers.constEnd(); ++it) {
        if (it.key().compare("Host", Qt::CaseInsensitive) != 0)
            continue;
        if (it.value().compare(loopback, Qt::CaseInsensitive) != 0
            && it.value().compare(localhost, Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

void ConnectionWorker::openOutput()
{
    m_output.close();
    m_output.buffer().clear();
    // In Append mode each write goes after what the buffer already holds.
    if (!m_output.open(QIODevice::WriteOnly | QIODevice::Append))
        qDebug() << m_output.errorString();
}

void ConnectionWorker::writeReply(const QByteArray &head, const QByteArray &body)
{
    m_output.write(head);
    m_output.write("Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n");
    m_output.write(body);
}

void ConnectionWorker::sendJson(const QByteArray &bytes)
{
    writeReply(kJsonHead, bytes);
}

void ConnectionWorker::refuse(const QByteArray &statusLine)
{
    // The partial head and the request are cleared, so the next bytes start a new request;
    // m_handling is never set on this path.
    openOutput();
    writeReply(statusLine, QByteArray());
    m_head.clear();
    m_headScan = {};
    m_request.reset();
    emit ready();
}

void ConnectionWorker::finish()
{
    // Drops the answered request and lets readData accept bytes again before ready() is emitted.
    m_request.reset();
    m_handling = false;
    emit ready();
}

} // namespace kv::server
