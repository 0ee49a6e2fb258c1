#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it
# with the committed .clang-format; names each such file. Skips (success,
# with a message) where clang-format is not installed.
# Usage: scripts/check-format.sh [FILE...]   (default: every tracked file)
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format}"
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter not found, format check skipped"
  exit 0
fi
if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cc' '*.h' '*.cpp' '*.hpp')
else
  mapfile -t files < <(find toolkit extensions tests fuzz benchmarks \
    \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) | sort)
fi
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
[ ${#existing[@]} -gt 0 ] || { echo "check-format: no C++ files"; exit 0; }
report="$(printf '%s\0' "${existing[@]}" |
  xargs -0 -n 16 -P "$(nproc)" "$formatter" --style=file --dry-run --Werror \
  2>&1 >/dev/null)" || true
if [ -n "$report" ]; then
  mapfile -t bad < <(grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" |
    cut -d: -f1 | sort -u)
  for f in "${bad[@]}"; do
    echo "$f:$(grep -m1 -o "^$f:[0-9]*" <<<"$report" | cut -d: -f2): differs" \
      "from clang-format (run: $formatter -i $f)" >&2
  done
  echo "check-format: ${#bad[@]} of ${#existing[@]} files not formatted" \
    "($("$formatter" --version))" >&2
  exit 1
fi
echo "check-format: ${#existing[@]} files formatted"
