#!/bin/sh
# Prints the SHA-256 throughput ratios, ours over OpenSSL's, with and without the CPU's SHA
# extensions on OpenSSL's side. Usage: test/bench/sha256-ratios.sh [build directory]
# (default: build). Builds the benchmark first; figures need a build without sanitizers.
set -eu
build_dir=${1:-build}
cmake --build "$build_dir" --target sha256-bench >/dev/null
bench=$(find "$build_dir" -name sha256-bench -type f -perm -u+x | head -n 1)
if [ -z "$bench" ]; then
  echo "sha256-bench was not built in $build_dir" >&2
  exit 1
fi
output=$(mktemp)
trap 'rm -f "$output"' EXIT
# Repetitions in random order, so a change in machine load hits both sides alike; medians compared.
status=0
"$bench" --benchmark_min_time=0.3 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true >"$output" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep '^SHA-256 ' "$output"; then
  cat "$output" >&2
  exit 1
fi
