#!/usr/bin/env bash
# Installs what is missing (the test tools included), builds, and runs the
# whole test suite: unit, process-level, interop and browser tests; then it
# builds the benchmarks, runs the same suite under ASan+UBSan and under TSan,
# makes a bounded smoke run of every fuzz target, and cross-builds the
# Windows program and installer and tests them under Wine.
# clang-format and clang-tidy check the sources after the first build.
# Set TF_QUICK=1 to run only the plain build's suite.
# Each stage's wall time is printed as it ends, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh --test

times=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  local took=$((SECONDS - start))
  times+=("$(printf '%-16s %3d min %02d s' "$name" $((took / 60)) $((took % 60)))")
  echo "== $name: ${took} s"
}
report() {
  echo "== stage times (wall clock)"
  printf '   %s\n' "${times[@]}"
}
trap report EXIT

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}
# The benchmark programs are built in build/ beside the program they
# measure: the bench preset (build-bench/) would compile everything again.
bench() {
  cmake --preset default -DTF_BENCH=ON >/dev/null
  cmake --build --preset default
  cmake --preset default >/dev/null
}
fuzz() {
  build fuzz
  ctest --test-dir build-fuzz --output-on-failure --parallel 2
}

stage "build" build default
stage "tests" ctest --preset default
stage "lint" ./scripts/lint.sh
if [[ ${TF_QUICK:-0} != 1 ]]; then
  # The Windows build, its tests under Wine; the default build's simulator
  # serves its process tests.
  stage "windows build" build windows
  stage "windows tests" ctest --preset windows
  stage "bench build" bench
  stage "asan build" build asan
  stage "asan tests" ctest --preset asan
  stage "tsan build" build tsan
  stage "tsan tests" ctest --preset tsan
  stage "fuzz" fuzz
fi
echo "== all tests passed"
