#!/usr/bin/env bash
# Configures a build folder (default: build) with the settings both README
# commands use: Ninja, optimised with debug information, warnings as errors.
# One set of settings means one build: run.sh and test.sh share the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B "${1:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONFIGD_WERROR=ON >/dev/null
