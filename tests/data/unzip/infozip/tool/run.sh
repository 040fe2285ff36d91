#!/bin/sh
# Starts the tool from the folder it was unpacked into.
cd "$(dirname "$0")" && exec ./data/start "$@"
