#pragma once

#include <QString>

namespace kv::test {

// Where tests put the pictures of windows and renderings that a person looks
// at: the folder named by KV_SCREENSHOT_DIR, else the test's temporary folder.
// The folder is created when missing; empty when it cannot be.
QString screenshotFolder();

} // namespace kv::test
