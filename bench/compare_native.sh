#!/usr/bin/env bash
# configd's native backend side by side with lshw and lstopo, in one run:
#
#   bench/compare_native.sh [BUILD-DIR] [RUNS]      (defaults: build, 20)
#
# Time. `configd-host --native --json` runs in alternating pairs with each
# peer, RUNS pairs each: configd, lshw -json, configd, lstopo --of xml -, ...
# so that each pair meets the same load. For each program it prints the
# median and spread (lowest, highest) of the whole process's wall time, its
# peak resident memory (GNU time, median of 3), its system calls (strace -c
# -f, a figure that does not move with the machine's load) and the devices it
# reports; then the in-process first and steady samples of the native
# backend, and whether the whole first run meets its bounds: at most 1/12 of
# lshw's time and at most 1/5 of lstopo's (the median of the pairs' ratios).
#
# Classes. Per class of facts (disks, PCI names and addresses, NUMA, caches,
# processor hierarchy, Linux names, partitions and persistent memory, DMI,
# InfiniBand/GPU/USB, interfaces) what configd, lshw and lstopo each find on
# this machine and on every dump in ../shared/fixtures/linux-roots (or
# $CONFIGD_LINUX_ROOTS): configd through CONFIGD_SYSROOT, lstopo through
# HWLOC_FSROOT (with its x86 component off, which would read this machine's
# processor instead of the dump's); lshw reads no root prefix, so its column
# is this machine's only. bench/compare_classes.py counts; where lstopo fails
# on a dump, the .xml or .console beside it (what lstopo said on the real
# machine) is its column.
#
# A benchmark: it prints and exits 0 whatever the figures; 2 when a tool is
# missing. bench/compare_setup.sh installs lshw, hwloc, strace and GNU time;
# it runs first. Nothing here is part of the build or of the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runs=${2:-20}
host="$build/bin/configd-host"
[[ -x $host ]] || { echo "compare_native: no $host (build first)" >&2; exit 2; }
bash "$here/compare_setup.sh"
command -v python3 >/dev/null || { echo "compare_native: python3 is needed to summarise" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=(configd lshw lstopo)
cmd_configd=("$host" --native --json)
cmd_lshw=(lshw -json)
cmd_lstopo=(lstopo --of xml -)
run_tool() {  # NAME: runs the tool, output to stdout
  local -n c="cmd_$1"
  "${c[@]}" 2>/dev/null
}

# What each reports, from one run's output.
for n in "${names[@]}"; do run_tool "$n" >"$work/$n.out" || true; done

# Wall time, in alternating pairs: configd then a peer, each pair in turn.
timed() {  # NAME FILE: one timed run, its microseconds appended to FILE
  local s e
  s=$(date +%s%N)
  run_tool "$1" >/dev/null || true
  e=$(date +%s%N)
  echo $(((e - s) / 1000)) >>"$2"
}
for ((i = 0; i < runs; i++)); do
  for peer in lshw lstopo; do
    timed configd "$work/configd-$peer.us"
    timed "$peer" "$work/$peer.us"
  done
done
cat "$work/configd-lshw.us" "$work/configd-lstopo.us" >"$work/configd.us"

# Peak resident memory (KiB) and system calls.
for n in "${names[@]}"; do
  for ((i = 0; i < 3; i++)); do
    local_cmd="cmd_$n[@]"
    /usr/bin/time -f %M -o "$work/$n.rss.$i" "${!local_cmd}" >/dev/null 2>&1 || true
    cat "$work/$n.rss.$i" >>"$work/$n.rss"
  done
  local_cmd="cmd_$n[@]"
  strace -c -f -o "$work/$n.strace" "${!local_cmd}" >/dev/null 2>&1 || true
done

# The native backend's own first and steady samples, in the process.
"$host" --native --samples "$runs" --interval 0 --json 2>/dev/null | grep '"sample"' >"$work/samples.json" || true

echo "Machine: $(uname -srm), $(nproc) processors; $runs alternating pairs of configd with each peer"
echo "configd-host: $host; lshw $(dpkg-query -W -f='${Version}' lshw 2>/dev/null); hwloc $(dpkg-query -W -f='${Version}' hwloc 2>/dev/null)"
echo
python3 - "$work" "$runs" <<'PY'
import json, os, re, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
names = ["configd", "lshw", "lstopo"]
label = {"configd": "configd-host --native --json", "lshw": "lshw -json", "lstopo": "lstopo --of xml -"}

def nums(path):
    try:
        return [int(l) for l in open(path) if l.strip().isdigit()]
    except OSError:
        return []

def syscalls(path):
    try:
        for line in open(path):
            f = line.split()
            if f and f[-1] == "total":
                return int(f[3])        # % time, seconds, usecs/call, calls, [errors,] total
    except OSError:
        pass
    return None

def walk(n, f):
    if isinstance(n, dict):
        f(n)
        for v in n.values():
            walk(v, f)
    elif isinstance(n, list):
        for v in n:
            walk(v, f)

def count_configd(text):
    c = dict(processors=0, memory="-", pci=0, disks=0, interfaces=0)
    try:
        t = json.loads(text)
    except ValueError:
        return c
    def f(n):
        if "type" not in n or "properties" not in n:
            return
        p = n["properties"]
        if n["type"] == "cpu-unit":
            c["processors"] += 1
        elif n["type"] == "disk":
            c["disks"] += 1
        elif n["type"] == "network":
            c["interfaces"] += 1
        if n["type"] == "system" and "total_memory" in p:
            c["memory"] = p["total_memory"].replace(" mb", " MB")
        if re.match(r"^pci[0-9a-f]{4},[0-9a-f]{4}$", p.get("compatible0", "")):
            c["pci"] += 1
    walk(t.get("tree", t), f)
    return c

def count_lshw(text):
    c = dict(processors=0, memory="-", pci=0, disks=0, interfaces=0)
    try:
        t = json.loads(text)
    except ValueError:
        return c
    def f(n):
        cls = n.get("class")
        if cls == "processor" and not n.get("disabled"):
            c["processors"] += 1
        elif cls == "disk":
            c["disks"] += 1
        elif cls == "network" and "logicalname" in n:
            c["interfaces"] += 1
        elif cls == "memory" and n.get("id") == "memory" and "size" in n:
            c["memory"] = "%d MB" % (n["size"] // (1 << 20))
        if str(n.get("businfo", "")).startswith("pci@"):
            c["pci"] += 1
    walk(t, f)
    return c

def count_lstopo(text):
    c = dict(processors=0, memory="-", pci=0, disks=0, interfaces=0)
    mem = 0
    for m in re.finditer(r"<object ([^>]*)>", text):
        a = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
        t = a.get("type")
        if t == "PU":
            c["processors"] += 1
        elif t == "PCIDev" or (t == "Bridge" and a.get("bridge_type", "").startswith("1-")):
            c["pci"] += 1
        elif t == "OSDev" and a.get("osdev_type") == "0":
            c["disks"] += 1
        elif t == "OSDev" and a.get("osdev_type") == "2":
            c["interfaces"] += 1
        elif t == "NUMANode" and "local_memory" in a:
            mem += int(a["local_memory"])
    if mem:
        c["memory"] = "%d MB" % (mem // (1 << 20))
    return c

counters = {"configd": count_configd, "lshw": count_lshw, "lstopo": count_lstopo}
rows = []
for n in names:
    us = nums(os.path.join(work, n + ".us"))
    rss = nums(os.path.join(work, n + ".rss"))
    out = open(os.path.join(work, n + ".out"), errors="replace").read()
    c = counters[n](out)
    med = statistics.median(us) / 1000 if us else float("nan")
    rows.append((n, med, min(us) / 1000 if us else 0, max(us) / 1000 if us else 0,
                 statistics.median(rss) / 1024 if rss else 0, syscalls(os.path.join(work, n + ".strace")), c))

print("| program | wall time, median (lowest-highest) | peak RSS | system calls | processors | memory | PCI functions | disks | interfaces |")
print("|---|---|---|---|---|---|---|---|---|")
for n, med, lo, hi, rss, sc, c in rows:
    print("| `%s` | %.1f ms (%.1f-%.1f) | %.1f MB | %s | %d | %s | %d | %d | %d |" % (
        label[n], med, lo, hi, rss, "{:,}".format(sc) if sc is not None else "-", c["processors"], c["memory"],
        c["pci"], c["disks"], c["interfaces"]))

samples = []
for line in open(os.path.join(work, "samples.json")):
    try:
        samples.append(json.loads(line)["ms"])
    except (ValueError, KeyError):
        pass
if samples:
    steady = samples[1:] or samples
    print()
    print("In the process (configd-host --native --samples %d --interval 0): first sample %.1f ms, "
          "steady sample median %.2f ms (%.2f-%.2f)" % (len(samples), samples[0], statistics.median(steady),
                                                       min(steady), max(steady)))

by = {r[0]: r for r in rows}
print()
cf, lw, lt = by["configd"], by["lshw"], by["lstopo"]
for peer, bound, text in (("lshw", 1 / 12, "1/12"), ("lstopo", 1 / 5, "1/5")):
    a = nums(os.path.join(work, "configd-%s.us" % peer))
    b = nums(os.path.join(work, peer + ".us"))
    ratios = [x / y for x, y in zip(a, b) if y]
    if not ratios:
        print("configd / %s: no pairs measured" % peer)
        continue
    r = statistics.median(ratios)
    print("configd / %s wall time, median of %d pairs: %.3f (%.3f-%.3f); bound at most %s (%.3f): %s" % (
        peer, len(ratios), r, min(ratios), max(ratios), text, bound, "met" if r <= bound else "NOT MET"))
for k, what in (("processors", "processors"), ("disks", "disks"), ("interfaces", "interfaces")):
    most = max(lw[6][k], lt[6][k])
    print("%s: configd %d, the most either other finds %d: %s" % (
        what, cf[6][k], most, "every one found" if cf[6][k] >= most else "FEWER"))
PY

# Per class, on this machine and on each dump.
classes="$here/compare_classes.py"
echo
echo "## What each finds, per class"
echo
echo "### This machine"
echo
python3 "$classes" --host "$host" --lshw "$work/lshw.out" --lstopo "$work/lstopo.out" --save "$work/classes" \
  --label "this machine" || echo "(counting failed)"
roots=${CONFIGD_LINUX_ROOTS:-$here/../../shared/fixtures/linux-roots}
[[ -d $roots ]] || roots=$here/../../../shared/fixtures/linux-roots
for dump in "$roots"/*.tar.bz2; do
  [[ -e $dump ]] || { echo; echo "(no dumps in $roots)"; break; }
  name=$(basename "$dump" .tar.bz2)
  dir="$work/roots/$name"
  mkdir -p "$dir"
  tar -xjf "$dump" -C "$dir" || { echo "compare_native: cannot unpack $dump" >&2; continue; }
  # The dump's folder, the one that holds sys/ or proc/.
  top=$(find "$dir" -maxdepth 2 -type d \( -name sys -o -name proc \) -printf '%h\n' | head -n 1)
  [[ -n $top ]] || top=$dir
  echo
  echo "### Dump \`$name\`"
  echo
  note=""
  args=()
  if HWLOC_COMPONENTS=-x86 HWLOC_FSROOT="$top" lstopo --of xml - >"$work/$name.lstopo" 2>/dev/null &&
      grep -q '<topology' "$work/$name.lstopo"; then
    args=(--lstopo "$work/$name.lstopo")
  elif [[ -e $roots/$name.xml ]]; then
    args=(--lstopo "$roots/$name.xml"); note=" (its .xml from the real machine)"
  elif [[ -e $roots/$name.console ]]; then
    args=(--lstopo-console "$roots/$name.console"); note=" (its .console from the real machine)"
  fi
  python3 "$classes" --host "$host" --root "$top" --lshw-note " (reads no root)" --lstopo-note "$note" \
    --save "$work/classes" --label "\`$name\`$note" "${args[@]}" || echo "(counting failed)"
  # The real machine's own lstopo output, beside the dump, where there is one.
  if [[ -e $roots/$name.xml && -z $note ]]; then
    echo
    echo "Against \`$name.xml\`, what lstopo said on the real machine:"
    echo
    python3 "$classes" --host "$host" --root "$top" --lshw-note " (reads no root)" \
      --lstopo-note " (real machine's .xml)" --lstopo "$roots/$name.xml" \
      --save "$work/classes" --label "\`$name\` against its .xml" || echo "(counting failed)"
  fi
  rm -rf "$dir"
done
if [[ -s $work/classes ]]; then
  echo
  echo "### Every root, one table (configd first; lshw on this machine only)"
  echo
  python3 "$classes" --host "$host" --combine "$work/classes" || echo "(counting failed)"
fi
exit 0
