#!/usr/bin/env bash
# Builds the suite's programs (build-run.sh: optimised, without tests or
# benchmarks, in build/run), lays out a program folder (default: ~/Korvel) and
# starts the suite in it through start-suite.sh. A second run builds only what
# changed.
# Installing again keeps the folder's settings, stored users and user folders.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-$HOME/Korvel}"
build="$src/build/run"

"$src/scripts/build-run.sh"
cmake --install "$build" --prefix "$folder" >/dev/null
echo "Program folder: $folder"

exec "$src/scripts/start-suite.sh" "$folder"
