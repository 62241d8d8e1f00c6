#!/usr/bin/env bash
# Checks every tracked C++ file of ours (deps/ is not ours) against the checked-in .clang-format,
# changing nothing. Usage: scripts/check-format.sh [--fix]   (--fix applies the format in place)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (Debian: apt-get install clang-format-14)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.cc' '*.h' ':!:deps/**')
if ((${#files[@]} == 0)); then
  echo "check-format: no C++ files tracked" >&2
  exit 2
fi

if [[ ${1:-} == --fix ]]; then
  "$clang_format" -i --style=file "${files[@]}"
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

# clang-format reports each place that differs as "FILE:LINE:COL: error: code should be
# clang-formatted"; the summary names each such file once.
status=0
report=$("$clang_format" --style=file --dry-run -Werror "${files[@]}" 2>&1) || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if ((status != 0 && ${#unformatted[@]} == 0)); then
  echo "$report" >&2
  echo "check-format: $clang_format failed (status $status)" >&2
  exit 2
fi

if ((${#unformatted[@]} > 0)); then
  printf '%s\n' "${unformatted[@]}" | sed 's/^/  /' >&2
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format." >&2
  echo "Apply the format with: scripts/check-format.sh --fix   (or $clang_format -i FILE...)" >&2
  echo "See one file's differences with: $clang_format --style=file FILE | diff -u FILE -" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
