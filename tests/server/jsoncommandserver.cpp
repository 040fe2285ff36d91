/*
 * Runs a LocalServer on a temporary installation and sends it hand-built HTTP requests. The
 * constructor prepares the install folder, copies the KV_FAKE_PROGRAM build in as kv_selection,
 * sets process-wide settings and changes into the folder. start() then creates the server, and the
 * destructor stops it and undoes the global changes. post, postBody, postRequest and rest assemble
 * raw requests for RawHttpClient, while db() and run() reach the install's database directly.
 */
#include "tests/server/jsoncommandserver.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUrl>

#include "common/logwriter.h"
#include "common/settings.h"
#include "server/render/scannerconfig.h"
#include "server/web/localserver.h"
#include "server/web/markuptool.h"
#include "tests/support/testpaths.h"

namespace kv::test {

JsonCommandServer::JsonCommandServer()
    : m_startDir(QDir::currentPath())
{
    // Any failed step leaves the object invalid and skips the steps after it.
    if (!m_install.isValid() || m_install.addUser(1, TempInstall::Journal::Wal).isEmpty())
        return;
    const QString bin = m_install.filePath(QStringLiteral("bin"));
    if (!QDir().mkpath(bin)
        || !QFile::copy(kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM)), bin + QStringLiteral("/kv_selection"))
        || !QDir::setCurrent(m_install.path()))
        return;
    setSettingsFile(m_install.filePath(QStringLiteral("configs.ini")));
    server::MarkupTool::setProgramFolder(bin);
    // The process's page cache starts empty on this database.
    server::ScannerConfig::instance().clear();
    m_valid = true;
}

JsonCommandServer::~JsonCommandServer()
{
    // The server goes before the database connection. The log flush happens while the current
    // directory is still the install folder.
    m_server.reset();
    m_db.reset();
    server::MarkupTool::setProgramFolder(QString());
    LogWriter::instance()->flushAll(); // into this folder's "Logs"
    QDir::setCurrent(m_startDir);
}

void JsonCommandServer::start()
{
    // port() reads the listening port back from the server rather than assuming a fixed number.
    m_server = std::make_unique<server::LocalServer>(0, m_install.filePath(QStringLiteral("html")));
}

quint16 JsonCommandServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

RawHttpReply JsonCommandServer::post(const QString &command, const QByteArray &origin) const
{
    return postBody("request=" + QUrl::toPercentEncoding(command), origin);
}

namespace {

QByteArray formRequest(quint16 port, const QByteArray &body, const QByteArray &origin)
{
    QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    // A null origin sends no Origin header; an empty but non-null one sends an empty header.
    if (!origin.isNull())
        request += "Origin: " + origin + "\r\n";
    return request + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

RawHttpReply JsonCommandServer::postBody(const QByteArray &body, const QByteArray &origin) const
{
    return RawHttpClient::exchange(port(), { formRequest(port(), body, origin) });
}

QByteArray JsonCommandServer::postRequest(const QString &command, const QByteArray &origin) const
{
    return formRequest(port(), "request=" + QUrl::toPercentEncoding(command), origin);
}

RawHttpReply JsonCommandServer::rest(const QByteArray &method, const QByteArray &target, const QByteArray &body) const
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
        + "\r\nX-Requested-With: XMLHttpRequest\r\n";
    // Content headers go only with a non-null body, so an empty non-null body is sent with
    // Content-Length: 0.
    if (!body.isNull())
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return RawHttpClient::exchange(port(), { request + "\r\n" + body });
}

const SqlConnection &JsonCommandServer::db() const
{
    // The connection opens on first use and is kept afterwards; m_db has to be mutable for this
    // const method to set it.
    if (!m_db)
        m_db = std::make_unique<SqlConnection>(m_install.databasePath());
    return *m_db;
}

void JsonCommandServer::run(const QString &text, const QVariantList &values) const
{
    const QString error = db().exec(text, values);
    // QVERIFY2 returns only from this helper. The failure is recorded, but the calling test goes
    // on unless it checks for it.
    QVERIFY2(error.isEmpty(), qPrintable(error + QStringLiteral(" in: ") + text));
}

QByteArray JsonCommandServer::jsonBody(const RawHttpReply &reply)
{
    // A wrong status or content type gives a marker followed by the whole raw reply, so a
    // comparison against the expected JSON fails and shows the reply.
    if (reply.statusLine != "HTTP/1.1 200 OK"
        || reply.header("Content-Type") != QByteArrayLiteral("application/json; charset=utf-8"))
        return "unexpected reply: " + reply.bytes;
    return reply.body;
}

QStringList JsonCommandServer::markupCalls() const
{
    // One line per start; an empty argument gives an empty line.
    QStringList lines = readFile(m_install.filePath(QStringLiteral("kv_selection.calls"))).split(QLatin1Char('\n'));
    // Each line ends with a newline, so split() leaves a final empty element, which is dropped
    // here.
    lines.removeLast();
    return lines;
}

} // namespace kv::test
