#!/usr/bin/env bash
# The kit for module authors, as someone outside the tree uses it: install
# into a staged prefix, build examples/chassis against the installation with
# CMake (find_package(configd), configd_add_module, configd::generic) and with
# pkg-config (configd-generic), and sample through each build with the
# installed configd-host: the module, found through CONFIGD_MODULE_PATH,
# serves its own platform alone, keeps every processor, memory bank and disk
# the generic module finds and adds its fan trays; installed beside the
# bundled modules it leaves the bundled server as it was.
# Arguments: the build directory and the source directory.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
src=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset VELMOHOME CONFIGD_MACHINE CONFIGD_MODULE_PATH CONFIGD_SYSROOT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cc=$(cache CMAKE_C_COMPILER)
[[ -n $cc ]] || cc=cc
libdir=$(cache CMAKE_INSTALL_LIBDIR)
libdir=${libdir:-lib}
modhome=$(cache CONFIGD_INSTALL_MODULEHOME)
# Staged below DESTDIR, as a package build does, so that the directories an
# installation makes in /var land in the stage and not on this machine.
stage=$tmp/stage
prefix=$stage/opt/configd
DESTDIR=$stage cmake --install "$build" --prefix /opt/configd >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }

status=0
fail() { echo "$*"; status=1; }

for d in var/opt/VELMOagent/cfg var/lib/configd; do
  [[ -d $stage/$d ]] || fail "the installation did not make /$d"
done
mandir=$(cache CMAKE_INSTALL_MANDIR)
mandir=${mandir:-share/man}
docdir=$(cache CMAKE_INSTALL_DOCDIR)
docdir=${docdir:-share/doc/configd}
for p in configd-host configd-capture configd-genmachine; do
  [[ -s $prefix/$mandir/man1/$p.1 ]] || fail "no manual page $p(1)"
  grep -q -- '--version' "$prefix/$mandir/man1/$p.1" || fail "$p(1) does not hold the program's help"
  [[ $("$prefix/bin/$p" --version) == "$p "[0-9]* ]] || fail "$p --version does not say the version"
done
for f in README.md docs/host.md docs/machines.md docs/modules.md docs/fleet.md docs/server.svg; do
  [[ -f $prefix/$docdir/$f ]] || fail "the documentation lacks $f"
done
for f in server workstation; do
  [[ -f $prefix/share/configd/machines/$f.json ]] || fail "the bundled machine $f is not installed"
done
[[ -f $prefix/lib/systemd/system/configd-host.service ]] || fail "the unit is not installed"
grep -q "^ExecStart=/opt/configd/bin/configd-host " "$prefix/lib/systemd/system/configd-host.service" ||
  fail "the unit does not start the installed program"

# With CMake, as examples/chassis/CMakeLists.txt says.
if ! cmake -S "$src/examples/chassis" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Wno-unused-parameter -Werror" \
    >"$tmp/cmake.log" 2>&1 || ! cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1; then
  cat "$tmp/cmake.log"; fail "the example does not build with the installed CMake package"
fi
# configd_add_module installs the module into the module home below a prefix.
cmake --install "$tmp/cmake" --prefix "$tmp/other" >>"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; fail "the example does not install"; }

# With pkg-config, by hand.
pcdir=$tmp/pkgconfig-home/lib/platform/cfg
mkdir -p "$pcdir"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags configd-generic)"
read -r -a libs <<<"$(pkg-config --libs configd-generic)"
if ! "$cc" -std=c11 -Wall -Wextra -Wno-unused-parameter -Werror -fPIC -shared -fvisibility=hidden \
    "${cflags[@]}" "$src/examples/chassis/chassis.c" -o "$pcdir/chassis.so.2" "${libs[@]}"; then
  fail "the example does not build with pkg-config"
fi
[[ $(pkg-config --variable=platformdir configd) -ef $prefix/$modhome/lib/platform/cfg ]] ||
  fail "pkg-config's platformdir is not the installed platform module directory"

host=$prefix/bin/configd-host
# The example's platform: the bundled workstation under another name.
sed 's/"QXRT,Lyra-5"/"Example,Chassis-1"/' "$prefix/share/configd/machines/workstation.json" >"$tmp/chassis.json"
for home in "$tmp/cmake/home" "$tmp/other/$modhome" "$tmp/pkgconfig-home"; do
  [[ -f $home/lib/platform/cfg/chassis.so.2 ]] || { fail "no chassis.so.2 in $home"; continue; }
  run() { CONFIGD_MODULE_PATH=$home "$host" --machine "$tmp/chassis.json" "$@"; }
  if ! out=$(run --query system instance_file 2>"$tmp/err"); then
    cat "$tmp/err"; fail "configd-host did not sample through the module in $home"; continue
  fi
  [[ $(sed -n 3p <<<"$out") == yes ]] || { echo "$out"; fail "$home: the system node lacks instance_file=yes"; }
  grep -q "^\[info\] configd: platform module $home/lib/platform/cfg/chassis.so.2 chosen for Example,Chassis-1" \
    "$tmp/err" || { cat "$tmp/err"; fail "$home: the log does not name the module chosen"; }
  # The module renamed each tray's "fru-label" to "model" and dropped the absent tray.
  out=$(run --query fan-tray model --all 2>&1) || true
  [[ $(grep -c '^example fan$' <<<"$out") -eq 2 ]] || { echo "$out"; fail "$home: not two example fan trays"; }
  # It replaced the kernel copy's binding name of the platform node; the library freed its text.
  out=$(run --query system kernel_platform 2>/dev/null) || true
  [[ $(sed -n 3p <<<"$out") == Chassis-1 ]] || { echo "$out"; fail "$home: the system node lacks kernel_platform=Chassis-1"; }
  # What the generic module finds on this machine, the module keeps.
  for class in processor memory disk partition; do
    diff <("$host" --machine "$tmp/chassis.json" --short --class "$class" 2>/dev/null) \
      <(run --short --class "$class" 2>/dev/null) >"$tmp/diff" || { cat "$tmp/diff"; fail "$home: the ${class}s differ"; }
  done
done

# Installed beside the bundled modules, the example serves its platform and
# leaves the bundled server's tree as it was.
before=$("$host" --machine server --short 2>/dev/null)
cmake --install "$tmp/cmake" --prefix "$prefix" >>"$tmp/cmake.log" 2>&1 || fail "the example does not install into the kit"
[[ -f $prefix/$modhome/lib/platform/cfg/chassis.so.2 ]] || fail "the example is not in the installed module home"
after=$("$host" --machine server --short 2>/dev/null)
[[ $before == "$after" ]] || { diff <(echo "$before") <(echo "$after"); fail "the installed example changed the server's tree"; }
out=$("$host" --machine "$tmp/chassis.json" --query fan-tray model --all 2>&1) || true
[[ $(grep -c '^example fan$' <<<"$out") -eq 2 ]] || { echo "$out"; fail "the installed example does not serve its platform"; }

[[ $status -eq 0 ]] &&
  echo "kit: installed (library directory $libdir), example built with CMake and pkg-config, sampled through each build"
exit $status
