#pragma once

#include <memory>

#include <QBuffer>
#include <QByteArray>
#include <QObject>
#include <QString>

#include "server/web/httprequest.h"
#include "server/web/staticfolder.h"

namespace kv::server {

class JsonWorker;
class RestWorker;

// Turns the bytes of one HTTP connection into one reply. A request marked
// "X-Requested-With: XMLHttpRequest" goes to the REST worker, any other POST
// is a JSON command for the JSON worker, and any other GET reads a file of
// the "html" folder. Every other request gets no reply at all.
//
// The head is gathered until its empty line and only then read; a POST or PUT
// then waits for its Content-Length of body bytes (later bytes are ignored).
// A request whose Host header names anything but 127.0.0.1 or localhost on
// the listening port is answered 403 and reaches no handler. Every reply ends
// its head with Content-Length and "Connection: close".
//
// Lives in its connection thread and handles one request at a time; bytes
// that arrive while a request is being handled are dropped.
class ConnectionWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectionWorker)

public:
    // `htmlFolder` is the folder of the static files; `port` the port kv_server
    // listens on, which a request's Host header must name.
    explicit ConnectionWorker(const QString &htmlFolder = QStringLiteral("html"), quint16 port = 3000);
    ~ConnectionWorker() override;

    // The next bytes of the connection, in the order they arrived.
    void readData(const QByteArray &data);
    // The reply made so far; empties the output.
    QByteArray takeOutput();

    // Whether a complete request is being handled (until it is answered).
    bool isHandling() const { return m_handling; }
    // Forgets a request that has not become complete, for the next connection.
    void dropRequest();

    void setListeningPort(quint16 port) { m_port = port; }
    quint16 listeningPort() const { return m_port; }
    QString htmlFolder() const { return m_folder.folder(); }

    // Puts another JSON handler in place of the current one and takes it over.
    void setJsonWorker(JsonWorker *worker);
    JsonWorker *jsonWorker() const { return m_jsonWorker.get(); }
    RestWorker *restWorker() const { return m_restWorker.get(); }

signals:
    // Once per request, when its reply is complete (or when it gets none).
    void ready();

public slots:
    // Replaces the JSON and REST handlers with a fresh pair.
    void init();

private slots:
    // The JSON handler's reply.
    void send(QString data, bool ok);

private:
    void handleRequest();
    void handleRest();
    void handleJson();
    void sendFile();
    bool hostAllowed() const;

    void openOutput();
    // Writes the head lines, then Content-Length, "Connection: close", the
    // empty line and the body.
    void writeReply(const QByteArray &head, const QByteArray &body);
    // The same with the whole of an open file as the body.
    void writeFileReply(const QByteArray &head, StaticFile &file);
    void sendJson(const QByteArray &bytes);
    void refuse(const QByteArray &statusLine);
    void finish();

    std::unique_ptr<JsonWorker> m_jsonWorker;
    std::unique_ptr<RestWorker> m_restWorker;
    QBuffer m_output;
    std::unique_ptr<HttpRequest> m_request;

    StaticFolder m_folder;
    quint16 m_port;
    QByteArray m_head; // bytes of a head that has not ended yet
    Http::HeadScan m_headScan; // how far m_head was read
    bool m_handling = false;
    bool m_awaitingJson = false;
};

} // namespace kv::server
