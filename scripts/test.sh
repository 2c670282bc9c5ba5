#!/usr/bin/env bash
# Builds configd with warnings as errors and runs the whole test suite. The
# build folder is the one scripts/run.sh makes, with the same settings, so
# after it nothing is built again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"
