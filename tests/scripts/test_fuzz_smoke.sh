#!/bin/bash
# A short run of every fuzz target (AddressSanitizer and
# UndefinedBehaviorSanitizer inside), all three at once, for
# CONFIGD_FUZZ_SECONDS each (default 15). The targets are not built here: CI
# builds them once, in its own step (.ci/run), into a build directory of their
# own, CONFIGD_FUZZ_DIR (by default build-fuzz in the source tree). When they
# are not there the test is skipped (exit 77). By hand:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCONFIGD_FUZZ=ON -DCONFIGD_TESTS=OFF
#   cmake --build build-fuzz --target fuzz_machine_load fuzz_textif fuzz_library
# Longer runs:
#   build-fuzz/fuzz/fuzz_library -dict=fuzz/machine.dict -max_len=131072 machines/
# Inputs that fail are kept in <build>/fuzz-artifacts.
set -u
build=$1
src=$2
dir=${CONFIGD_FUZZ_DIR:-$src/build-fuzz}
seconds=${CONFIGD_FUZZ_SECONDS:-15}
targets="fuzz_machine_load fuzz_textif fuzz_library"
for t in $targets; do
    if [ ! -x "$dir/fuzz/$t" ]; then
        echo "skipped: $dir/fuzz/$t is not built (see the top of $0)"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts" "$work/machines" "$work/library" "$work/textif"
for d in machines library; do
    cp "$src"/fuzz/corpus/* "$src"/machines/*.json "$work/$d"/
done
cp "$src"/fuzz/corpus_textif/* "$work/textif"/

run() {
    local name=$1
    shift
    "$dir/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$@" >"$work/$name.log" 2>&1
    echo $? >"$work/$name.rc"
}
run fuzz_machine_load -dict="$src/fuzz/machine.dict" -max_len=8192 "$work/machines" &
run fuzz_textif "$work/textif" &
run fuzz_library -dict="$src/fuzz/machine.dict" -max_len=131072 "$work/library" &
wait

rc=0
for t in $targets; do
    r=$(cat "$work/$t.rc" 2>/dev/null || echo missing)
    echo "== $t: exit status $r"
    tail -n 12 "$work/$t.log"
    [ "$r" = 0 ] || rc=1
done
exit $rc
