#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
# pci.ids: the PCI id database the Linux probe names PCI functions from.
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev nlohmann-json3-dev libsimdjson-dev libcli11-dev pci.ids)
if [[ "${CONFIGD_WITH_CLANG:-0}" == 1 ]]; then pkgs+=(clang libclang-rt-14-dev clang-format-14); fi
# The exporter and Graphviz read configd-host's --openmetrics and --dot output in tests.
if [[ "${CONFIGD_WITH_READERS:-0}" == 1 ]]; then pkgs+=(prometheus-node-exporter graphviz); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
