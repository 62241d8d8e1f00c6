#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the unit, fuzz and end-to-end tests
# in build/, then the unit tests again under ASan and UBSan in build-asan/. Ends with a summary;
# exits non-zero if any step failed.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)

summary=()
failures=0

# step NAME COMMAND...: runs one step and records its result.
step() {
  local name=$1
  shift
  echo
  echo "==== $name"
  if "$@"; then
    summary+=("PASS  $name")
  else
    summary+=("FAIL  $name (status $?)")
    failures=$((failures + 1))
    return 1
  fi
}

skip() {
  summary+=("SKIP  $1 ($2)")
}

# ctest_label DIR LABEL: runs the tests of one label; a label with no tests is a failure.
ctest_label() {
  ctest --test-dir "$1" -L "^$2\$" -j "$jobs" --output-on-failure --no-tests=error
}

# count_label DIR LABEL: how many tests carry the label.
count_label() {
  local count
  count=$(ctest --test-dir "$1" -N -L "^$2\$" | sed -n 's/^Total Tests: //p')
  echo "${count:-0}"
}

if step "set-up (Debian packages)" bash scripts/setup.sh; then
  # Reports the files to format and how; the builds and tests run whatever it finds.
  step "format (.clang-format)" bash scripts/check-format.sh
  if step "build/: configure and build" bash scripts/build.sh build -DCORVANE_SANITIZE=OFF; then
    step "build/: unit tests" ctest_label build unit
    # The fuzz label may have no tests yet; that is no failure.
    if (($(count_label build fuzz) > 0)); then
      step "build/: fuzz tests" ctest_label build fuzz
    else
      skip "build/: fuzz tests" "no tests carry the fuzz label"
    fi
    step "build/: end-to-end tests" ctest_label build e2e
  else
    skip "build/: tests" "no build"
  fi
  if step "build-asan/: configure and build (ASan+UBSan)" bash scripts/build.sh build-asan -DCORVANE_SANITIZE=ON; then
    step "build-asan/: unit tests" ctest_label build-asan unit
  else
    skip "build-asan/: unit tests" "no build"
  fi
else
  skip "builds and tests" "set-up failed"
fi

echo
echo "==== Summary"
printf '%s\n' "${summary[@]}"
if ((failures > 0)); then
  echo "Summary: $failures step(s) FAILED"
  exit 1
fi
echo "Summary: every step succeeded"
