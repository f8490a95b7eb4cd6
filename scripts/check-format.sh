#!/usr/bin/env bash
# Fails when a C++ source or header of the project is not as the repository's
# .clang-format writes it; prints the files and the first differences.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 2; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
((${#files[@]})) || { echo "check-format: no sources found" >&2; exit 2; }
bad=()
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if ((${#bad[@]})); then
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from .clang-format (clang-format -i FILE fixes them):" >&2
  for f in "${bad[@]}"; do
    echo "  $f" >&2
    diff -u "$f" <(clang-format "$f") | sed -n '3,12p' >&2 || true
  done
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
