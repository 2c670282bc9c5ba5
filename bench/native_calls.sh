#!/bin/bash
# native_calls.sh BUILD_DIR [SAMPLES]: the system calls of one steady sample
# of this machine through the native backend, counted with strace -c. It
# runs configd-host --native once with 1 sample and once with 1 + SAMPLES
# (default 20), and prints the difference per sample, by call. The host's
# own line per sample (one write) is included.
set -euo pipefail
build=${1:?usage: native_calls.sh BUILD_DIR [SAMPLES]}
n=${2:-20}
host="$build/bin/configd-host"
command -v strace >/dev/null || { echo "strace is needed (Debian package strace)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
env -u CONFIGD_MACHINE -u CONFIGD_SYSROOT strace -f -c -o "$tmp/one" "$host" --native --samples 1 --interval 0 >/dev/null 2>&1
env -u CONFIGD_MACHINE -u CONFIGD_SYSROOT strace -f -c -o "$tmp/many" "$host" --native --samples $((n + 1)) --interval 0 >/dev/null 2>&1
disks=$(ls /sys/class/block | grep -Ev '^(loop|ram|zram|dm-|md|nbd)' | while read -r b; do [ -e "/sys/class/block/$b/partition" ] || echo "$b"; done | wc -l)
awk -v n="$n" '
    FNR == 1 { file++ }
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[file, $NF] = $4; names[$NF] = 1 }
    $NF == "total" { total[file] = $4 }
    END {
        for (c in names) {
            d = (calls[2, c] - calls[1, c]) / n
            if (d > 0) printf "%s %.1f\n", c, d
        }
        printf "=total %.1f\n", (total[2] - total[1]) / n
        printf "=first %d\n", total[1]
    }' "$tmp/one" "$tmp/many" > "$tmp/sum"
echo "system calls per steady sample ($n samples; this machine has $disks disk(s)):"
grep -v '^=' "$tmp/sum" | sort -k2 -n -r | awk '{ printf "  %-16s %6s\n", $1, $2 }'
awk '$1 == "=total" { printf "  %-16s %6s\n", "total", $2 }' "$tmp/sum"
awk '$1 == "=first" { print "first sample, whole process (load, probe, shadow root, sample): " $2 }' "$tmp/sum"
