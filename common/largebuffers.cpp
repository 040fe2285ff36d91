#include "common/largebuffers.h"

#include <malloc.h>

namespace kv {

void keepLargeBuffersOffTheHeap()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing that bound also leaves the heap's top trimmed at every 128 KiB
    // free: a busy server would give pages back and fault them in again on
    // every request. The small buffers' room is kept up to this much.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

} // namespace kv
