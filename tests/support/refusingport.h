#pragma once

#include <QtGlobal>

namespace kv::test {

// A loopback port that refuses every connection for as long as the object
// lives: its socket is bound but never listens, so no other program can take
// the port meanwhile (a port freed by closing a server can be handed to a
// parallel test's server at once).
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    quint16 port() const { return m_port; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
};

} // namespace kv::test
