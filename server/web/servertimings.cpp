#include "server/web/servertimings.h"

namespace kv::server {

ServerTimings &ServerTimings::current()
{
    static ServerTimings timings;
    return timings;
}

} // namespace kv::server
