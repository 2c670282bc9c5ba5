#!/usr/bin/env bash
# Installs what bench/compare_native.sh compares configd with, and the
# tools it measures them by: lshw, hwloc's lstopo, strace and GNU time.
# For the comparison only: the build and the tests need none of them.
set -euo pipefail
pkgs=(lshw hwloc strace time)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "compare_setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
