#!/usr/bin/env bash
# Formats the C++ sources with the project's pinned clang-format (Debian's
# clang-format-14, installed by tools/setup.sh), or with --check reports the
# files that differ and exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format-14
command -v "$formatter" >/dev/null || { echo "$formatter is missing: run bash tools/setup.sh" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')

if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not formatted (run bash tools/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "formatting: ${#files[@]} files checked"
  exit 0
fi
"$formatter" -i "${files[@]}"
