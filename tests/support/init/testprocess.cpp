// Compiled into every test program (not into kv_testsupport, whose unused
// objects the linker would drop).
#include "common/processservices.h"

namespace {

// The crash handler ends a crashed program with exit code 0; in a test program
// that would report a crash as a pass. Programs the tests start keep it.
const bool crashHandlerOff = [] {
    kv::setCrashHandlerEnabled(false);
    return true;
}();

} // namespace
