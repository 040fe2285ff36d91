#pragma once

#include <QString>

namespace kv {

// Replaces `target` by a copy of `source` so that `target` is always whole:
// the copy is written beside `target` under a temporary name, with the
// source's mode bits, flushed to disk, and only then renamed over `target`.
// Until that rename `target` keeps its content; `source` is never changed.
//
// `temporary` names the copy; an earlier file of that name (a copy a killed
// run left) is replaced. Without it the copy gets a unique name beside
// `target`. On failure the copy is removed and `reason` says why.
bool copyOver(const QString &source, const QString &target, QString *reason, const QString &temporary = QString());

} // namespace kv
