#!/usr/bin/env bash
# The library's dynamic symbol table: exactly the names in exports.txt are
# defined, the host's three imports are left undefined, and no internal name
# leaks out. Arguments: the build directory and the source directory.
set -euo pipefail
build=${1:?build directory}
src=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
expected="$src/configd/exports.txt"

lib=$(readlink -f "$build/lib/libconfigd.so")
[[ -f $lib ]] || { echo "no library at $build/lib/libconfigd.so"; exit 1; }

# Sanitizer builds add their own registration symbols; they are not ours.
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' |
  grep -Ev '^(__odr_asan|__asan|__ubsan|__lsan|__sanitizer)' |
  grep -Evx '_init|_fini|_edata|_end|__bss_start' | LC_ALL=C sort -u)
undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | LC_ALL=C sort -u)

status=0
missing=$(LC_ALL=C comm -13 <(echo "$defined") "$expected")
extra=$(LC_ALL=C comm -23 <(echo "$defined") "$expected")
if [[ -n $missing ]]; then
  echo "exported names missing from $lib:"; echo "$missing" | sed 's/^/  /'; status=1
fi
if [[ -n $extra ]]; then
  echo "names exported by $lib but not expected:"; echo "$extra" | sed 's/^/  /'; status=1
fi

for name in ddlPrintf configd_error_env g_index; do
  if ! grep -qx "$name" <<<"$undefined"; then
    echo "host import $name is not undefined in $lib"; status=1
  fi
done

for name in h_hash h_table_lookup dnp_name_cmp prop_name_cmp server_init sample find_if_changes \
    first_call first_sample reread_prom tape_monitoring node_byname total_node_cnt; do
  if grep -qx "$name" <<<"$defined"; then
    echo "internal name $name is exported by $lib"; status=1
  fi
done

# The list itself stays sorted, so that additions show up as one-line diffs.
if ! LC_ALL=C sort -c "$expected" 2>/dev/null; then
  echo "$expected is not sorted (LC_ALL=C sort)"; status=1
fi

[[ $status -eq 0 ]] && echo "exports: $(wc -l <"$expected") names as expected"
exit $status
