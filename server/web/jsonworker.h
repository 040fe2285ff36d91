#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "server/web/jsonrequest.h"

namespace kv::server {

// Runs the JSON command of one POST and answers it through ready(). One
// exists per connection worker, in that worker's thread; it handles one
// command at a time.
class JsonWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JsonWorker)

public:
    JsonWorker();
    ~JsonWorker() override;

    // Who sent the command in hand: the request's Origin header (null when it
    // had none) and the port kv_server listens on. The connection worker sets
    // both before each exec().
    void setRequestOrigin(const QByteArray &origin, quint16 listeningPort);
    QByteArray requestOrigin() const { return m_origin; }
    quint16 listeningPort() const { return m_listeningPort; }

signals:
    void ready(QString data, bool ok);
    void renderPage(QString url);
    void startRequest();

public slots:
    // Runs the command in `data` and emits ready(reply, true) once before it
    // returns.
    void exec(QString data);
    void setRequest(JsonRequest request);

private slots:
    void timeout();

private:
    QTimer m_timer; // nothing starts it
    QString m_reply;
    JsonRequest m_request;
    QByteArray m_origin;
    quint16 m_listeningPort = 0;
};

} // namespace kv::server
