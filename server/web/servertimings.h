#pragma once

namespace kv::server {

// kv_server's waits and limits, in one place. Tests change them in the
// process before they start a server; every connection reads them afresh.
struct ServerTimings
{
    int readLimit = 10000; // ms a connection has to complete its request
    int poolLimit = 64; // connection threads at most
    int tick = 1000; // ms between two steps of the pool's reaping
    int idleTicks = 300; // a free thread goes once it has been idle longer
    int firstReply = 5000; // ms the content-type probe waits for the first answer's headers
    int documentLoading = 30000; // ms a page's document load may take, and a thumbnail's

    static ServerTimings &current();
};

} // namespace kv::server
