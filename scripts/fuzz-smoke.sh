#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*/, clang-19, in build-fuzz/) and runs
# each for a while: every target by default, or those named.
#
# Usage: scripts/fuzz-smoke.sh [TARGET...]     e.g. spec_fuzz router_fuzz
#   FUZZ_SECONDS  how long each target runs (default 60)
#   JOBS          how many run at once (default: all cores)
#   BUILD_DIR     the fuzz build directory (default build-fuzz)
#
# Each target starts from its seeds (fuzz/<name>/corpus/, read only) and its
# dictionary (fuzz/<name>/<name>.dict) and keeps what it finds in
# <build>/corpus/<target>/, so a later run goes on from there. Crash, leak and
# timeout inputs land in <build>/artifacts/<target>/; the run fails when any
# target stopped on one. The last lines print, per target, the executions,
# the coverage reached and the outcome (the full log is <build>/logs/<target>.log).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build-fuzz}
[[ "$build" = /* ]] || build="$root/$build"

all=()
for list in fuzz/*/CMakeLists.txt; do
  all+=("$(basename "$(dirname "$list")")_fuzz")
done
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

[[ -f "$build/build.ninja" ]] || bash fuzz/jsonata/configure.sh "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$build/logs"
run_one() {
  local target=$1 name=${1%_fuzz}
  local corpus="$build/corpus/$target" artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [[ -f "fuzz/$name/$name.dict" ]] && args+=(-dict="fuzz/$name/$name.dict")
  local status=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)} \
    nice "$build/fuzz/$name/$target" "${args[@]}" "$corpus" "fuzz/$name/corpus" \
    >"$build/logs/$target.log" 2>&1 || status=$?
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$build/logs/$target.log" | tail -1)
  if ((status == 0)); then
    echo "$target: ${runs:-?} executions in ${seconds} s, ${cov:-no coverage line}, clean"
  else
    echo "$target: FAILED (status $status) after ${runs:-?} executions, ${cov:-}; see $build/logs/$target.log"
  fi
  return "$status"
}
export -f run_one
export build seconds
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=$?
exit "$status"
