#!/usr/bin/env bash
# Builds configd and runs configd-host on this machine (try --machine server
# for the bundled simulated server). Extra arguments go to configd-host (try
# --help). It configures the build folder exactly as scripts/test.sh does, so
# that the tests after it reuse everything it built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build
exec build/bin/configd-host "$@"
