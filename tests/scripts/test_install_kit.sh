#!/usr/bin/env bash
# The kit for module authors, as someone outside the tree uses it: install
# into a temporary prefix, build examples/chassis against the installation
# with CMake (find_package(configd), configd_add_module) and with pkg-config,
# and sample through each build with the installed configd-host.
# Arguments: the build directory and the source directory.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
src=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ -n $cc ]] || cc=cc
# Staged below DESTDIR, as a package build does, so that the directories an
# installation makes in /var land in the stage and not on this machine.
prefix=$tmp/stage/opt/configd
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/configd >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
modhome=$(sed -n 's/^CONFIGD_INSTALL_MODULEHOME:[A-Z]*=//p' "$build/CMakeCache.txt")

status=0
fail() { echo "$*"; status=1; }

# With CMake, as examples/chassis/CMakeLists.txt says.
if ! cmake -S "$src/examples/chassis" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Wno-unused-parameter -Werror" \
    >"$tmp/cmake.log" 2>&1 || ! cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1; then
  cat "$tmp/cmake.log"; fail "the example does not build with the installed CMake package"
fi

# configd_add_module installs the module into the prefix's module home.
cmake --install "$tmp/cmake" --prefix "$tmp/installed-home" >>"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; fail "the example does not install"; }

# With pkg-config, by hand.
pcdir=$tmp/pkgconfig-home/lib/platform/cfg
mkdir -p "$pcdir"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags configd)"
read -r -a libs <<<"$(pkg-config --libs configd)"
if ! "$cc" -std=c11 -Wall -Wextra -Wno-unused-parameter -Werror -fPIC -shared -fvisibility=hidden \
    "${cflags[@]}" "$src/examples/chassis/chassis.c" -o "$pcdir/chassis.so.2" "${libs[@]}"; then
  fail "the example does not build with pkg-config"
fi
[[ $(pkg-config --variable=platformdir configd) -ef $prefix/$modhome/lib/platform/cfg ]] ||
  fail "pkg-config's platformdir is not the installed platform module directory"

host=$prefix/bin/configd-host
for home in "$tmp/cmake/home" "$tmp/installed-home/$modhome" "$tmp/pkgconfig-home"; do
  [[ -f $home/lib/platform/cfg/chassis.so.2 ]] || { fail "no chassis.so.2 in $home"; continue; }
  if ! out=$(VELMOHOME=$home "$host" --machine server --query system instance_file 2>&1); then
    echo "$out"; fail "configd-host did not sample through the module in $home"; continue
  fi
  [[ $(sed -n 3p <<<"$out") == yes ]] || { echo "$out"; fail "$home: the system node lacks instance_file=yes"; }
  out=$(VELMOHOME=$home "$host" --machine server --query fan-tray model --all 2>&1) || true
  [[ $(grep -c '^example fan$' <<<"$out") -eq 2 ]] || { echo "$out"; fail "$home: not two example fan trays"; }
done

# The installed module home is the bundled one: the server's own module answers.
out=$(VELMOHOME=$prefix/$modhome "$host" --machine server --query system platform 2>&1) || { echo "$out"; fail "installed home does not sample"; }

[[ $status -eq 0 ]] && echo "kit: installed, example built with CMake and pkg-config, sampled through each build"
exit $status
