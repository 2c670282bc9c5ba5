#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format (clang-format 14, the
# version the style file was written for). With a revision as argument only
# the files changed since it are checked, e.g. `scripts/check_format.sh main`
# before merging a branch; without one every tracked source is.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
command -v "$fmt" >/dev/null || { echo "check_format: $fmt is missing (Debian package clang-format-14)" >&2; exit 1; }
if (($#)); then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$1" -- '*.c' '*.h' '*.cpp')
else
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp')
fi
((${#files[@]})) || exit 0
if ! "$fmt" --dry-run --Werror "${files[@]}"; then
  echo "check_format: run '$fmt -i' on the files above" >&2
  exit 1
fi
