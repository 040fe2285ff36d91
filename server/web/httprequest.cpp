/*
 * Parses HTTP requests at the byte level. headEnd finds where a head ends, incrementally through
 * HeadScan while bytes arrive; parseRequest splits a complete head into method, target, headers
 * and body; RequestTarget and parseParams split query strings and form bodies without decoding.
 * The method and content-type tables live in one function-local static built on first use, which
 * setupRequestHandling forces along with registering the meta-types once.
 */
#include "server/web/httprequest.h"

#include <QMetaType>

#include "server/web/jsonrequest.h"

namespace kv::server::Http {

namespace {

struct Tables
{
    QList<QByteArray> methods { "GET", "POST", "PUT", "DELETE" };
    QHash<QByteArray, QByteArray> contentTypes {
        { "html", "Content-Type: text/html; charset=utf-8" },
        { "css", "Content-Type: text/css; charset=utf-8" },
        { "js", "Content-Type: application/javascript; charset=utf-8" },
        { "png", "Content-Type: image/png" },
        { "jpg", "Content-Type: image/jpeg" },
        { "gif", "Content-Type: image/gif" },
    };
};

const Tables &tables()
{
    // A function-local static is built once, on the first call, even when first calls come from
    // several threads at once.
    static const Tables instance;
    return instance;
}

// The line that starts at `from` and ends before its line feed at `end`.
bool isEmptyLine(const QByteArray &data, int from, int end)
{
    return end == from || (end == from + 1 && data.at(from) == '\r');
}

} // namespace

const QList<QByteArray> &methods()
{
    return tables().methods;
}

int methodIndex(const QByteArray &name)
{
    return tables().methods.indexOf(name);
}

QByteArray contentTypeLine(const QByteArray &suffix)
{
    return tables().contentTypes.value(suffix);
}

void setupRequestHandling()
{
    static const bool done = [] {
        tables();
        qRegisterMetaType<QueryItems>("QList<QPair<QByteArray,QByteArray> >");
        qRegisterMetaType<JsonRequest>("JsonRequest");
        return true;
    }();
    Q_UNUSED(done)
}

int headEnd(const QByteArray &data)
{
    HeadScan scan;
    return headEnd(data, &scan);
}

int headEnd(const QByteArray &data, HeadScan *scan)
{
    // Traced on "GET / HTTP/1.1\r\nHost: a\r\n\r\n": the line feed at 15 ends the request line,
    // the one at 24 ends "Host: a\r", and the line from 25 to 26 holds only "\r", so 27 is
    // returned.
    for (;;) {
        const int end = data.indexOf('\n', scan->searchFrom);
        // Every byte held has now been searched, so the next call starts at new bytes, while
        // lineStart keeps the unfinished line.
        if (end < 0) {
            scan->searchFrom = data.size();
            return -1;
        }
        const int start = scan->lineStart;
        scan->lineStart = scan->searchFrom = end + 1;
        // The request line is never tested, so a head's first line, even an empty one, is taken as
        // the request line.
        if (!scan->requestLineRead)
            scan->requestLineRead = true;
        else if (isEmptyLine(data, start, end))
            return end + 1;
    }
}

HttpRequest parseRequest(const QByteArray &data)
{
    HttpRequest request;

    int lineEnd = data.indexOf('\n');
    QByteArray requestLine = lineEnd < 0 ? data : data.left(lineEnd);
    if (requestLine.endsWith('\r'))
        requestLine.chop(1);
    const int firstSpace = requestLine.indexOf(' ');
    request.method = methodIndex(requestLine.left(firstSpace));
    if (firstSpace >= 0) {
        const int secondSpace = requestLine.indexOf(' ', firstSpace + 1);
        request.path = secondSpace < 0 ? requestLine.mid(firstSpace + 1)
                                       : requestLine.mid(firstSpace + 1, secondSpace - firstSpace - 1);
    }

    // Header lines up to the empty line; without one, every line that follows.
    int from = lineEnd < 0 ? data.size() : lineEnd + 1;
    while (from < data.size()) {
        lineEnd = data.indexOf('\n', from);
        const int end = lineEnd < 0 ? data.size() : lineEnd;
        if (lineEnd >= 0 && isEmptyLine(data, from, end)) {
            request.body = data.mid(lineEnd + 1);
            break;
        }
        const QByteArray line = data.mid(from, end - from);
        const int colon = line.indexOf(':');
        if (colon < 0) {
            request.headers.insert(QByteArray(), line.trimmed());
        } else {
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            // Every Host line is kept in hosts, while headers keeps only the last line of each
            // exact name.
            if (name.compare("Host", Qt::CaseInsensitive) == 0)
                request.hosts.append(value);
            request.headers.insert(name, value);
        }
        from = end + 1;
    }
    return request;
}

QHash<QByteArray, QByteArray> parseParams(const QByteArray &text)
{
    QHash<QByteArray, QByteArray> params;
    const QList<QByteArray> parts = text.split('&');
    for (QByteArray part : parts) {
        // For "/f?a=1&b=2" the first part becomes "a=1"; the second has no "?" and stays as it is.
        const int question = part.indexOf('?');
        if (question >= 0)
            part.remove(0, question + 1);
        const int equals = part.indexOf('=');
        if (equals < 0)
            params.insert(QByteArray(), part);
        else
            params.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
    }
    return params;
}

qint64 contentLength(const HttpRequest &request)
{
    bool ok = false;
    // The name is looked up exactly, so a line named in another letter case gives 0; "12abc" also
    // gives 0, as it does not parse as a number.
    const qint64 length = request.headers.value(QByteArrayLiteral("Content-Length")).toLongLong(&ok, 10);
    return ok && length > 0 ? length : 0;
}

QByteArray headerValue(const HttpRequest &request, const QByteArray &name)
{
    const auto exact = request.headers.constFind(name);
    if (exact != request.headers.constEnd())
        return exact.value();
    // With no exact match, the first case-insensitive match in hash order is taken, so which one
    // wins is unspecified when several differ only in case.
    for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return QByteArray();
}

RequestTarget RequestTarget::parse(const QByteArray &target)
{
    QByteArray text = target;
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    const int fragment = text.indexOf('#');
    if (fragment >= 0)
        text.truncate(fragment);

    RequestTarget result;
    const int question = text.indexOf('?');
    if (question < 0) {
        result.path = text;
        return result;
    }
    result.path = text.left(question);
    // Traced: "/a?x=1&&y#f" gives path "/a" and the items (x, "1") and (y, empty); the empty item
    // between the ampersands is skipped.
    const QList<QByteArray> items = text.mid(question + 1).split('&');
    for (const QByteArray &item : items) {
        if (item.isEmpty())
            continue;
        const int equals = item.indexOf('=');
        if (equals < 0)
            result.query.append(qMakePair(item, QByteArray()));
        else
            result.query.append(qMakePair(item.left(equals), item.mid(equals + 1)));
    }
    return result;
}

} // namespace kv::server::Http
