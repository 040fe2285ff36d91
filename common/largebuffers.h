#pragma once

namespace kv {

// For a server process, at the start of main(): every buffer of 256 KiB or
// more is mapped on its own and goes back to the system when freed, so that
// the large requests a server holds for a while leave no heap behind them
// (the C library otherwise moves that bound up as such buffers come and go).
// Up to 8 MiB of free room of smaller buffers stays with the process.
void keepLargeBuffersOffTheHeap();

} // namespace kv
