#pragma once

#include <QByteArray>
#include <QString>

namespace kv {

// What a companion program of kv_tray tells it on its standard output: one
// line per report. kv_tray reads kv_server's.
namespace CompanionReport {

// kv_server could not listen on its port: "port unavailable <port>: <why>".
inline QByteArray portUnavailable(quint16 port, const QString &reason)
{
    return "port unavailable " + QByteArray::number(port) + ": " + reason.toUtf8() + '\n';
}

// The port of a portUnavailable() line; 0 for any other line.
inline quint16 unavailablePort(const QByteArray &line)
{
    static const QByteArray prefix = QByteArrayLiteral("port unavailable ");
    if (!line.startsWith(prefix))
        return 0;
    const int colon = line.indexOf(':', prefix.size());
    bool ok = false;
    const uint port = line.mid(prefix.size(), colon - prefix.size()).toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? quint16(port) : 0;
}

} // namespace CompanionReport

} // namespace kv
