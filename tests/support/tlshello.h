#pragma once

#include <QByteArray>

namespace kv::test {

// Reads the hello that opens one side's bytes of a TLS connection, as a relay
// records them (RoundRobinRelay::recorded()).
struct TlsHello
{
    bool valid = false; // the bytes open with a whole ClientHello or ServerHello
    bool fromServer = false;
    // The hello carries a pre-shared key: a client's offers a session to
    // resume, a server's takes it (TLS 1.3).
    bool preSharedKey = false;
    quint16 cipherSuite = 0; // the server's choice
};

TlsHello readTlsHello(const QByteArray &bytes);

} // namespace kv::test
