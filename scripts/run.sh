#!/usr/bin/env bash
# Builds configd and runs configd-host on the embedded default machine.
# Extra arguments go to configd-host (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
exec build/bin/configd-host "$@"
