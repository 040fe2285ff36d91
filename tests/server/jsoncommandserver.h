#pragma once

#include <memory>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

namespace kv::server {
class LocalServer;
}

namespace kv::test {

// kv_server's JSON commands and REST requests at work in a program folder of
// their own: a user database in WAL mode, the recording stand-in installed as
// the markup tool "kv_selection", an empty page cache, and a LocalServer on
// port 0 in the calling thread, which start() opens once the test has put its
// rows in place.
// The folder is the working directory while the object lives.
class JsonCommandServer
{
public:
    JsonCommandServer();
    ~JsonCommandServer();
    JsonCommandServer(const JsonCommandServer &) = delete;
    JsonCommandServer &operator=(const JsonCommandServer &) = delete;

    bool isValid() const { return m_valid; }
    TempInstall &install() { return m_install; }
    QString databasePath() const { return m_install.databasePath(); }

    void start();
    quint16 port() const;
    server::LocalServer *server() const { return m_server.get(); }

    // Posts the command as the form field "request", percent-encoded, with an
    // Origin header when `origin` is not null.
    RawHttpReply post(const QString &command, const QByteArray &origin = QByteArray()) const;
    // Posts a form body as it stands.
    RawHttpReply postBody(const QByteArray &body, const QByteArray &origin = QByteArray()) const;
    // The bytes of post()'s request, for a client that sends them itself.
    QByteArray postRequest(const QString &command, const QByteArray &origin = QByteArray()) const;

    // A REST request: the target as it stands, with the mark
    // "X-Requested-With: XMLHttpRequest"; a body is sent with its length.
    RawHttpReply rest(const QByteArray &method, const QByteArray &target, const QByteArray &body = QByteArray()) const;

    // The body of a REST request's reply (see jsonBody).
    QByteArray restBody(const QByteArray &method, const QByteArray &target, const QByteArray &body = QByteArray()) const
    {
        return jsonBody(rest(method, target, body));
    }

    // A connection of its own to the user database, as another program has
    // one; made on first use.
    const SqlConnection &db() const;
    // A statement on that connection that must work (a test failure names
    // the statement and the error).
    void run(const QString &text, const QVariantList &values = {}) const;

    // The body of a JSON command's or REST request's reply, which is always "200 OK" with the
    // JSON content type; anything else gives the whole reply, marked.
    static QByteArray jsonBody(const RawHttpReply &reply);

    // The argument lines the markup tool was started with so far.
    QStringList markupCalls() const;

private:
    TempInstall m_install;
    QString m_startDir;
    std::unique_ptr<server::LocalServer> m_server;
    mutable std::unique_ptr<SqlConnection> m_db;
    bool m_valid = false;
};

} // namespace kv::test
