#pragma once

#include <memory>

#include <QtGlobal>

namespace kv::server {
class LocalServer;
}

namespace kv::test {

class RawHttpClient;

// A request that keeps one connection thread of a LocalServer busy until the
// test lets it go, as a JSON command that waits for another thread does: the
// command {"hold":{"id":N}}. install() teaches it to the JSON handler of every
// connection worker made afterwards; every other command is handled as
// always.
class HeldRequest
{
public:
    static void install();

    // Sends the command and waits until a thread of the server holds it; the
    // object is null when none did.
    explicit HeldRequest(server::LocalServer &server);
    ~HeldRequest();
    HeldRequest(const HeldRequest &) = delete;
    HeldRequest &operator=(const HeldRequest &) = delete;

    explicit operator bool() const { return bool(m_client); }
    RawHttpClient &client() const { return *m_client; }

    // Lets the command end; true once it was answered with 200.
    bool release();

    // The threads of the server that hold a connection.
    static int busyThreads(const server::LocalServer &server);

private:
    std::unique_ptr<RawHttpClient> m_client;
    int m_id = 0;
};

} // namespace kv::test
