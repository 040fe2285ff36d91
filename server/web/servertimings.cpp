#include "server/web/servertimings.h"

namespace kv::server {

namespace {

ServerTimings &processTimings()
{
    static ServerTimings timings;
    return timings;
}

} // namespace

const ServerTimings &ServerTimings::current()
{
    return processTimings();
}

void ServerTimings::setCurrent(const ServerTimings &timings)
{
    processTimings() = timings;
}

} // namespace kv::server
