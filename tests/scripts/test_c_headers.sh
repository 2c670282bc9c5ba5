#!/usr/bin/env bash
# Every public header compiles as C (C11, strict prototypes, warnings as
# errors), on its own and all together, so that modules written in C can use
# them. Arguments: the build directory and the source directory.
set -euo pipefail
build=${1:?build directory}
src=${2:-$(cd "$(dirname "$0")/../.." && pwd)}

cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ -n $cc ]] || cc=cc
flags=(-std=c11 -pedantic-errors -Wall -Wextra -Wstrict-prototypes -Werror -fsyntax-only
       -I "$src/include" -x c)

status=0
headers=("$src"/include/configd/*.h)
[[ ${#headers[@]} -gt 0 ]] || { echo "no public headers found"; exit 1; }
all=""
for h in "${headers[@]}"; do
  name=configd/$(basename "$h")
  all+="#include \"$name\""$'\n'
  if ! out=$(printf '#include "%s"\nint configd_header_check;\n' "$name" | "$cc" "${flags[@]}" - 2>&1); then
    echo "$name does not compile as C:"; echo "$out"; status=1
  fi
done
# Together, and each twice: include guards and declarations that agree.
if ! out=$(printf '%s%sint configd_header_check;\n' "$all" "$all" | "$cc" "${flags[@]}" - 2>&1); then
  echo "the public headers do not compile together as C:"; echo "$out"; status=1
fi
[[ $status -eq 0 ]] && echo "${#headers[@]} public headers compile as C"
exit $status
