#!/bin/bash
# A short run of the machine description fuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: building and running share a budget of about 65
# seconds, and the run gets what the build left (at least 15 s). Builds the
# target with clang in a build directory of its own below the given one;
# skips when clang is not there.
# Longer runs by hand:
#   build-fuzz/fuzz/fuzz_machine_load -dict=fuzz/machine.dict fuzz/corpus
set -u
build=$1
src=$2
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
    echo "skipped: clang is not installed"
    exit 0
fi
start=$SECONDS
dir=$build/fuzz-smoke
mkdir -p "$dir"
if ! CC=clang CXX=clang++ cmake -S "$src" -B "$dir" -G Ninja -DCONFIGD_FUZZ=ON -DCONFIGD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
fi
ninja -C "$dir" -j8 fuzz_machine_load >>"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
run=$((65 - (SECONDS - start)))
[ "$run" -lt 15 ] && run=15
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$src"/fuzz/corpus/* "$corpus"/
cp "$src"/machines/*.json "$corpus"/ 2>/dev/null
"$dir/fuzz/fuzz_machine_load" -dict="$src/fuzz/machine.dict" -max_total_time=$run -max_len=8192 \
    -print_final_stats=1 "$corpus" >"$dir/run.log" 2>&1
rc=$?
tail -n 20 "$dir/run.log"
exit $rc
