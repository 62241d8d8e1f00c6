#!/usr/bin/env bash
# Configures (CMake, Ninja, clang) and builds one build tree.
# Usage: scripts/build.sh [BUILD_DIR [CMAKE_OPTION...]]   (default BUILD_DIR: build)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
shift || true
[[ $build_dir = /* ]] || build_dir=$repo/$build_dir

cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang "$@"
cmake --build "$build_dir"
