#pragma once

namespace kv::PassLimits {

// What one pass of a device carries at most of each kind: kv_sync sends no
// more (what is left goes with its next passes), and the synchronisation
// server refuses a request that carries more. A household's devices send a
// few items a pass; a first pass of a device, or one after a long time
// offline, is spread over as many passes as it needs.
constexpr int links = 150;
constexpr int readMarks = 150;
constexpr int newChannels = 100;
constexpr int renamedChannels = 100;
constexpr int blocks = 1000; // blocks and pages together
constexpr int removedBlocks = 1000;
constexpr int groups = 100;
constexpr int favorites = 500;
constexpr int removedFavorites = 1000;
constexpr int emails = 100;

// What one text of an item (an address, a title, a path, a channel's or a
// group's name), decoded, holds at most; and a filter group's keywords. An
// item with a longer one is not sent (kv_sync) or dropped (the server).
constexpr int textBytes = 4096;
constexpr int keywordBytes = 16384;

// What one request holds at most, all kinds together: kv_sync leaves what
// would go beyond for its next passes, so that a pass of long texts stays
// within what the server reads of a request (16 MiB).
constexpr int requestBytes = 12 * 1024 * 1024;

} // namespace kv::PassLimits
