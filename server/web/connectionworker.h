#pragma once

#include <functional>
#include <memory>

#include <QBuffer>
#include <QByteArray>
#include <QObject>
#include <QString>

#include "server/web/entity.h"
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
// A request with a Host header that names anything but 127.0.0.1 or localhost
// on the listening port (every Host line counts, however often the name comes)
// is answered 403 and reaches no handler. Every reply ends its head with
// Content-Length and "Connection: close"; a static file's content is not read
// into the reply but follows it from the open file (takeFile()). A REST change
// that did not happen is answered with an error status and {"error": "..."}.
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
    // The reply made so far; empties the output. For a static file these are
    // the bytes before the file's content, which takeFile() gives.
    QByteArray takeOutput();
    // The open file whose whole content follows the output, or null.
    std::unique_ptr<StaticFile> takeFile();

    // Whether a complete request is being handled (until it is answered).
    bool isHandling() const { return m_handling; }
    // Forgets a request that has not become complete, for the next connection.
    void dropRequest();

    void setListeningPort(quint16 port) { m_port = port; }
    quint16 listeningPort() const { return m_port; }
    QString htmlFolder() const { return m_folder.folder(); }

    // Puts another JSON handler in place of the current one and takes it over.
    void setJsonWorker(JsonWorker *worker);
    // Replaces how every worker of the process makes its JSON handler (tests:
    // a handler that holds its thread); an empty function restores it.
    static void setJsonWorkerMaker(std::function<JsonWorker *()> maker);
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
    // The same with the whole of an open file as the body, which is sent
    // from the file.
    void writeFileReply(const QByteArray &head, std::unique_ptr<StaticFile> file);
    void sendJson(const QByteArray &bytes);
    // A REST change's reply: the JSON reply when it was Done, else an error
    // status with {"error": "..."}.
    void sendRest(RestOutcome outcome, const QByteArray &reply);
    void refuse(const QByteArray &statusLine);
    void finish();

    std::unique_ptr<JsonWorker> m_jsonWorker;
    std::unique_ptr<RestWorker> m_restWorker;
    QBuffer m_output;
    std::unique_ptr<StaticFile> m_file; // follows the output
    std::unique_ptr<HttpRequest> m_request;

    StaticFolder m_folder;
    quint16 m_port;
    QByteArray m_head; // bytes of a head that has not ended yet
    Http::HeadScan m_headScan; // how far m_head was read
    bool m_handling = false;
    bool m_awaitingJson = false;
};

} // namespace kv::server
