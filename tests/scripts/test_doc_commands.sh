#!/usr/bin/env bash
# Every command that README.md, docs/host.md, docs/machines.md,
# docs/modules.md and docs/fleet.md show, run as shown from an installed
# prefix: `cmake --install` into a staged prefix, then each line of each
# shell block of those documents, with build/bin/ (and PREFIX) read as the
# prefix's bin/ (and the prefix), in a scratch directory that holds the
# documents' relative paths (machines/, examples/). What needs root, a
# network service or the project's own clone is skipped, and said; so is
# the host sampling this machine, which writes the machine's topology and
# state directory.
# Arguments: the build directory and the source directory.
set -uo pipefail
build=$(cd "${1:?build directory}" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset VELMOHOME CONFIGD_MACHINE CONFIGD_MODULE_PATH CONFIGD_SYSROOT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
libdir=${libdir:-lib}
stage=$tmp/stage
prefix=$stage/opt/configd
DESTDIR=$stage cmake --install "$build" --prefix /opt/configd >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; exit 1; }

work=$tmp/work
mkdir -p "$work"
ln -s "$prefix/share/configd/machines" "$work/machines"
ln -s "$src/examples" "$work/examples"
# A copy of a machine's /sys and /proc for the commands that read one (DIR):
# a shared dump where there is one.
dump=${CONFIGD_FIXTURES_DIR:-$src/../shared/fixtures}/linux-roots/2pa-pcidomain32bits.tar.bz2
root=""
if [[ -f $dump ]] && mkdir -p "$tmp/root" && tar -xjf "$dump" -C "$tmp/root" 2>/dev/null; then
  root=$(find "$tmp/root" -mindepth 1 -maxdepth 1 -type d | head -1)
fi
export PATH=$prefix/bin:$PATH
cc=$(cache CMAKE_C_COMPILER)
[[ -n $cc ]] && export CC=$cc

# Why a command is not run, or "" to run it.
skip_reason() {
  local c=$1
  case $c in
    *"apt-get "*) echo "installs packages (root, network)";;
    "systemctl "*) echo "manages a service (root, systemd)";;
    "curl "*) echo "asks a running node_exporter (network service)";;
    "chgrp "* | "chmod "*" /var/"*) echo "changes a system directory (root)";;
    "cmake --install build --prefix /usr/"*) echo "installs into the system (root)";;
    "bash scripts/"*) echo "builds the project in its clone (not an installed prefix)";;
    *"/var/lib/prometheus/"*) echo "writes the exporter's directory (root, node_exporter)";;
    *"dot -T"*) command -v dot >/dev/null || echo "needs Graphviz (apt-get install graphviz)";;
  esac
  if [[ $c == *" DIR "* && -z $root ]]; then echo "needs a copy of a machine's /sys and /proc (the shared dumps)"; fi
  # The host on this machine keeps its topology file and, watching, its
  # state in /var/opt/VELMOagent/cfg (making it): tests leave this machine's
  # directories alone. (tests/e2e sample this machine without writing there.)
  if [[ $c == *configd-host* && $c != *--machine* ]]; then
    echo "samples this machine, which writes its topology and state directory (root's)"
  fi
}

ran=0 skipped=0 failed=0
report=""
for doc in README.md docs/host.md docs/machines.md docs/modules.md docs/fleet.md; do
  # The lines of the shell blocks, continuation lines joined.
  mapfile -t lines < <(awk '
    /^```/ { if (inb) { inb = 0 } else { inb = 1; sh = ($0 ~ /^```(sh|bash)$/) }; next }
    inb && sh {
      if (cont != "") { $0 = cont " " $0; cont = "" }
      if ($0 ~ /\\$/) { sub(/\\$/, ""); cont = $0; next }
      print
    }' "$src/$doc")
  for line in "${lines[@]}"; do
    cmd=$(sed -E 's/[[:space:]]+#.*$//; s/^[[:space:]]+//' <<<"$line")
    [[ -z $cmd || $cmd == \#* ]] && continue
    why=$(skip_reason "$cmd")
    if [[ -n $why ]]; then
      skipped=$((skipped + 1))
      report+="  skipped ($doc): $cmd -- ${why%%$'\n'*}"$'\n'
      continue
    fi
    # The scratch directory first, so that it does not meet the prefix's own path.
    run=${cmd//\/tmp\//$work/}
    run=${run// DIR / $root }
    run=${run//build\/bin\//$prefix/bin/}
    run=${run//build\/share\//$prefix/share/}
    run=${run//PREFIX\/lib\/pkgconfig/$prefix/$libdir/pkgconfig}
    run=$(P=$prefix perl -pe 's/(?<![A-Za-z_])PREFIX(?![A-Za-z_])/$ENV{P}/g' <<<"$run")
    if [[ $run == "export "* ]]; then
      eval "$run"
      ran=$((ran + 1))
      continue
    fi
    # What runs until interrupted is stopped after a few seconds.
    (cd "$work" && timeout 5 bash -c "$run") >"$tmp/out" 2>&1
    rc=$?
    if [[ $rc -eq 0 || $rc -eq 124 ]]; then
      ran=$((ran + 1))
    else
      failed=$((failed + 1))
      echo "FAILED ($doc, exit $rc): $cmd"
      echo "  as run: $run"
      sed 's/^/  | /' "$tmp/out" | head -20
    fi
  done
done
printf '%s' "$report"
echo "doc commands: $ran ran, $skipped skipped, $failed failed"
[[ $failed -eq 0 && $ran -gt 0 ]]
