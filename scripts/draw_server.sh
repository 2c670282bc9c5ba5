#!/usr/bin/env bash
# Draws the pictures of docs/ from real runs of configd-host: docs/server.svg,
# the bundled server's merged tree that the README shows, and, where the
# shared dumps of real machines lie beside the clone, docs/large-server.svg,
# the 40-processor server of one of them (sanitised: no address or serial
# of that machine is in the picture). Run it again after a change to the
# modules, the tree or the --dot output.
#   bash scripts/draw_server.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v dot >/dev/null || { echo "draw_server: Graphviz is missing (apt-get install graphviz)" >&2; exit 1; }
[[ -x $build/bin/configd-host ]] || { echo "draw_server: no $build/bin/configd-host; build first" >&2; exit 1; }
graph=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -f "$graph"; rm -rf "$tmp"' EXIT
# The bundled server, with the bundled module home found beside the program.
env -u VELMOHOME -u CONFIGD_MACHINE -u CONFIGD_MODULE_PATH "$build/bin/configd-host" --machine server --dot \
  2>/dev/null >"$graph"
dot -Tsvg -o docs/server.svg "$graph"
echo "draw_server: docs/server.svg ($(grep -c 'class="node"' docs/server.svg) boxes)"

dump=${CONFIGD_FIXTURES_DIR:-../shared/fixtures}/linux-roots/40intel64-2g2n4c+pcilocality.tar.bz2
if [[ -f $dump ]]; then
  tar -xjf "$dump" -C "$tmp"
  root=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -1)
  env -u VELMOHOME -u CONFIGD_MACHINE -u CONFIGD_MODULE_PATH CONFIGD_SYSROOT="$root" \
    "$build/bin/configd-host" --sanitize --dot 2>/dev/null >"$graph"
  dot -Tsvg -o docs/large-server.svg "$graph"
  echo "draw_server: docs/large-server.svg ($(grep -c 'class="node"' docs/large-server.svg) boxes)"
else
  echo "draw_server: no shared dump at $dump; docs/large-server.svg left as it is"
fi
