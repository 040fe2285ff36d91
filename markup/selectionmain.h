#pragma once

namespace kv::selection {

// The whole of kv_selection's main(): picks the launch mode, runs it and
// returns the exit code, 0 in every case. Without any argument it returns at
// once, before an application object exists; otherwise every run begins its
// log with a line of 66 "=".
int runSelection(int &argc, char **argv);

} // namespace kv::selection
