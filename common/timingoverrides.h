#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include <QString>

namespace kv {

// Each program reads its limits and intervals (in milliseconds) once per
// process. Tests shorten them through an environment variable of the program
// (KV_SCANNER_TIMINGS, KV_SELECTION_TIMINGS, ...) holding name=ms pairs
// separated by commas, e.g. "pageLoad=2000,mailboxPoll=100". A program passes
// its environment on to the programs it starts, so one variable reaches them
// all.

// One interval a list may set: its name and where its value lives.
using TimingField = std::pair<const char *, int *>;

// Applies the pairs of `overrides` to the named fields, in order (a name given
// twice takes its last value). Unknown names, pairs without "=" and values that
// are no positive number are ignored; white space around names and values is.
void applyTimingOverrides(const QString &overrides, std::initializer_list<TimingField> fields);
// The same for fields whose names are made at run time (a table of limits).
using NamedTimingField = std::pair<QString, int *>;
void applyTimingOverrides(const QString &overrides, const std::vector<NamedTimingField> &fields);

// The text of the environment variable `name`, empty when it is not set.
QString timingOverridesFromEnvironment(const char *name);

} // namespace kv
