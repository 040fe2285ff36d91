#pragma once

namespace kv::server {

// The limits and intervals of kv_server, in milliseconds. Objects read them
// when they are made; tests set shorter ones in their own process first.
struct ServerTimings
{
    int firstReply = 5000; // the content-type probe's wait for the first answer's headers
    int documentLoading = 30000; // a page's document load, and a thumbnail's

    static const ServerTimings &current();
    static void setCurrent(const ServerTimings &timings);
};

} // namespace kv::server
