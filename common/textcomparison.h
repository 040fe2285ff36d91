#pragma once

#include <QByteArray>

namespace kv {

// Levenshtein distance of two byte strings: the smallest number of single-byte
// insertions, deletions and substitutions that turn the first into the second.
// Bytes are compared as they are (case counts).
int editDistance(const char *first, int firstLength, const char *second, int secondLength);
int editDistance(const QByteArray &first, const QByteArray &second);

// The longest run of bytes found in both strings; of several of the same
// length, the one that starts last in the first string; empty when the two
// share no byte.
QByteArray longestCommonSubstring(const QByteArray &first, const QByteArray &second);

} // namespace kv
