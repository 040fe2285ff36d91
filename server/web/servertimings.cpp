/*
 * Builds the server's timing and size limits from their defaults, with any field named in an
 * overrides text taking that text's value. parse maps each setting name to its field. current()
 * reads the overrides once, from the environment under environmentName(), on its first call, and
 * every later call returns that same object.
 */
#include "server/web/servertimings.h"

#include "common/timingoverrides.h"

namespace kv::server {

ServerTimings ServerTimings::parse(const QString &overrides)
{
    ServerTimings timings;
    applyTimingOverrides(overrides,
        { { "readLimit", &timings.readLimit },
            { "poolLimit", &timings.poolLimit },
            { "tick", &timings.tick },
            { "idleTicks", &timings.idleTicks },
            { "releaseTicks", &timings.releaseTicks },
            { "firstReply", &timings.firstReply },
            { "documentLoading", &timings.documentLoading },
            { "mailboxPoll", &timings.mailboxPoll },
            { "outputLimit", &timings.outputLimit },
            { "outputTotal", &timings.outputTotal } });
    return timings;
}

ServerTimings &ServerTimings::current()
{
    static ServerTimings timings = parse(timingOverridesFromEnvironment(environmentName()));
    return timings;
}

} // namespace kv::server
