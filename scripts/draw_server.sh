#!/usr/bin/env bash
# Draws the bundled server's merged tree from a real run of configd-host:
# docs/server.svg, the picture the README shows. Run it again after a change
# to the modules, the tree or the --dot output.
#   bash scripts/draw_server.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v dot >/dev/null || { echo "draw_server: Graphviz is missing (apt-get install graphviz)" >&2; exit 1; }
[[ -x $build/bin/configd-host ]] || { echo "draw_server: no $build/bin/configd-host; build first" >&2; exit 1; }
graph=$(mktemp)
trap 'rm -f "$graph"' EXIT
# The bundled server, with the bundled module home found beside the program.
env -u VELMOHOME -u CONFIGD_MACHINE "$build/bin/configd-host" --machine server --dot >"$graph"
dot -Tsvg -o docs/server.svg "$graph"
echo "draw_server: docs/server.svg ($(grep -c 'class="node"' docs/server.svg) nodes)"
