#pragma once

#include <QString>

class QHostAddress;

namespace kv {

// Whether `host` names this machine's loopback interface: "localhost", an
// address of 127.0.0.0/8 or ::1.
bool isLoopbackHost(const QString &host);

// "ADDRESS:PORT" as people write it: an IPv6 address in brackets.
QString endpointText(const QHostAddress &address, quint16 port);
// Splits "HOST:PORT" ("[v6 address]:PORT" for IPv6); false when the text is not
// one or the port is not from 1 to 65535.
bool splitEndpoint(const QString &text, QString *host, quint16 *port);

} // namespace kv
