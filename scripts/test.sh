#!/usr/bin/env bash
# Installs what is missing (the test tools included), builds, and runs the
# whole test suite: unit, process-level, interop and browser tests; then it
# builds the benchmarks, runs the same suite under ASan+UBSan and under TSan,
# makes a bounded smoke run of every fuzz target, and cross-builds the
# Windows program and installer and tests them under Wine.
# clang-format and clang-tidy check the sources after the first build.
# Set TF_QUICK=1 to run only the plain build's suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh --test

run_suite() {
  echo "== $1: build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  echo "== $1: tests"
  ctest --preset "$1"
}

run_suite default
echo "== clang-format and clang-tidy"
./scripts/lint.sh
if [[ ${TF_QUICK:-0} != 1 ]]; then
  # The Windows build, its tests under Wine; the default build's simulator
  # serves its process tests.
  run_suite windows
  echo "== benchmarks: build"
  cmake --preset bench >/dev/null
  cmake --build --preset bench
  run_suite asan
  run_suite tsan
  echo "== fuzz smoke"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  ctest --test-dir build-fuzz --output-on-failure
fi
echo "== all tests passed"
