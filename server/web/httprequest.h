#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

namespace kv::server {

// The query items of a request target, in order, as the bytes stand.
using QueryItems = QList<QPair<QByteArray, QByteArray>>;

// One HTTP request as kv_server reads it.
struct HttpRequest
{
    QHash<QByteArray, QByteArray> headers; // names exactly as received
    // The value of every Host line, whatever the letter case of its name, in
    // order: a later line of a name replaces an earlier one in `headers`.
    QList<QByteArray> hosts;
    QHash<QByteArray, QByteArray> params; // form fields of a POST or PUT body
    int method = -1; // position in the method table, -1 for any other
    QByteArray path; // the request target as it stands in the request line
    QByteArray body;
};

namespace Http {

enum Method
{
    Get = 0,
    Post = 1,
    Put = 2,
    Delete = 3,
};

// The requests of one connection are limited: a head larger than this, or a
// body that announces more, is answered 413.
constexpr int headLimit = 64 * 1024;
constexpr qint64 bodyLimit = 1024 * 1024;

// "GET", "POST", "PUT", "DELETE", in the order of Method.
const QList<QByteArray> &methods();
// Position of a method name in the table, compared exactly; -1 when absent.
int methodIndex(const QByteArray &name);
// The Content-Type line (without its line end) for a file suffix, compared
// exactly; empty when the suffix has none.
QByteArray contentTypeLine(const QByteArray &suffix);

// Sets up the method and content-type tables and registers the meta-types
// "JsonRequest" and "QList<QPair<QByteArray,QByteArray> >". Runs once per
// process; any later call returns at once.
void setupRequestHandling();

// Where the head of a request ends: the position just after its empty line,
// or -1 while there is none. The empty line is the first line after the
// request line that is empty or holds only a carriage return, so CR LF CR LF
// and a bare LF LF both end the head.
int headEnd(const QByteArray &data);

// What headEnd has read of a head that is still arriving, so that the next
// call goes on where the last one stopped: reading the whole head again for
// every piece takes time quadratic in its length when it arrives a byte at a
// time. Start with a fresh one for every head.
struct HeadScan
{
    int lineStart = 0; // where the line not yet ended starts
    int searchFrom = 0; // bytes before this hold no line end not yet read
    bool requestLineRead = false;
};
// headEnd of data that only ever grows at its end between two calls.
int headEnd(const QByteArray &data, HeadScan *scan);

// Reads a request from its bytes: the request line, the header lines up to
// the empty line, and everything after the empty line as the body. Header
// names and values are trimmed; a line without ":" gives an empty name with
// the whole trimmed line as value; a later line of a name replaces an earlier.
HttpRequest parseRequest(const QByteArray &data);

// Splits a form body at "&" into fields. In each part everything up to its
// first "?" is dropped; the name is what comes before the first "=" and the
// value what follows, both trimmed; a part without "=" gives an empty name.
// A later field of a name replaces an earlier. Nothing is decoded.
QHash<QByteArray, QByteArray> parseParams(const QByteArray &text);

// "Content-Length" of a request as a decimal number; 0 when it is missing,
// no number or negative.
qint64 contentLength(const HttpRequest &request);

// The value of a header whose name matches ignoring letter case: the one of
// exactly that name when present, else any; null when there is none.
QByteArray headerValue(const HttpRequest &request, const QByteArray &name);

// The path and query of a request target as its own bytes: the target up to
// its first zero byte, without "#" and what follows; the path is what comes
// before the first "?", and the query after it is split at "&" into items
// and each item at its first "=" into key and value. Empty items are skipped.
// Nothing is decoded.
struct RequestTarget
{
    QByteArray path;
    QueryItems query;

    static RequestTarget parse(const QByteArray &target);
};

} // namespace Http

} // namespace kv::server
