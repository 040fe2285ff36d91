#pragma once

#include <functional>

#include <QHostAddress>
#include <QString>

class QTcpServer;

namespace kv {

// Makes `server` listen on address:port (0: any free port) with a queue of
// `backlog` connections not yet accepted. QTcpServer::listen() of Qt 5 keeps
// at most 50 waiting: when more clients connect at once while the event loop
// is busy, the system drops their opening packets and each of them connects
// a second later. False with the reason in `error` when it cannot listen.
bool listenWithQueue(QTcpServer *server, const QHostAddress &address, quint16 port, int backlog, QString *error);

// Gives a server that already listens (through QTcpServer::listen(), whose
// error texts a caller may want to keep) a queue of `backlog`: Linux takes a
// second listen() on a listening socket as a new queue length.
bool raiseListenQueue(QTcpServer *server, int backlog);

// A failed accept() stops a QTcpServer for good when the failure is not a
// momentary one (out of open files among others). This makes `server` take
// up accepting again acceptRetryMs after each such failure, once connections
// may have ended, and tells `report` the line to log (the error and the
// retry).
constexpr int acceptRetryMs = 100;
void keepAccepting(QTcpServer *server, std::function<void(const QString &line)> report);

} // namespace kv
