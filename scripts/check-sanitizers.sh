#!/usr/bin/env bash
# Builds the whole project with sanitizers in a build directory of its own and
# runs the test suite there; the tests use that build's plugin directory
# (<build>/dist/), so the plugin processes they start are instrumented too.
#
# Usage: scripts/check-sanitizers.sh address|thread [BUILD_DIR]
#   address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer,
#            in build-asan/ unless BUILD_DIR is given
#   thread   ThreadSanitizer, in build-tsan/
# JOBS sets the parallelism of the build and of ctest (default: all cores).
#
# Reports go to files under <build>/sanitizer-logs/ rather than to standard
# error, so that a report from a process whose standard error nobody reads (a
# plugin started by a test, a child of a child) is not lost: the run fails when
# any test fails or when any report file exists, and prints the reports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:?usage: check-sanitizers.sh address|thread [BUILD_DIR]}
case "$kind" in
  address) dir=${2:-build-asan} ;;
  thread) dir=${2:-build-tsan} ;;
  *) echo "check-sanitizers: unknown kind $kind (address or thread)" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
supp="$root/scripts/sanitizers"
mkdir -p "$dir"
logs="$(cd "$dir" && pwd)/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"

common="log_path=$logs/report:print_suppressions=0"
case "$kind" in
  address)
    export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
    export LSAN_OPTIONS="$common:suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    export TSAN_OPTIONS="$common:suppressions=$supp/tsan.supp:second_deadlock_stack=1:halt_on_error=0"
    ;;
esac

# Tests left out of a run, as a ctest regular expression per kind (empty when
# there are none), each with its reason:
#   address: none.
#   thread: ThreadSanitizer runs a signal handler only when the thread the
#     signal landed on enters an intercepted call; the threads of the
#     standalone server wait inside gRPC (uninstrumented), so SIGTERM never
#     stops it and the tests that stop it that way hang.
left_out_address=''
left_out_thread='^StandaloneTest\.(ServerRecordsItsAddressAndAHostStartFindsIt|CleanUpKillsRunningCopiesOfTheSameFileOnly|LocatorWritesAStatusLineEveryTenSeconds|WithoutAnAddressAFreePortIsChosenAndTerminateCleansUp)$'
left_out_var="left_out_$kind"
left_out=${!left_out_var}
exclude=()
if [[ -n "$left_out" ]]; then
  echo "check-sanitizers ($kind): leaving out $left_out" >&2
  exclude=(-E "$left_out")
fi

start=$(date +%s)
# gRPC and the libraries under it stay shared here: the suppressions name
# them by their shared objects.
cmake -S . -B "$dir" -G Ninja -DVK_SANITIZE="$kind" -DVK_BUILD_BENCH=OFF -DVK_STATIC_GRPC=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
built=$(date +%s)
bash scripts/setup-interop.sh
status=0
(cd "$dir" && ctest --output-on-failure -j "$jobs" "${exclude[@]}") || status=$?
done_at=$(date +%s)

shopt -s nullglob
reports=("$logs"/report.*)
if ((${#reports[@]})); then
  echo "check-sanitizers ($kind): ${#reports[@]} report file(s) in $logs:" >&2
  for r in "${reports[@]}"; do
    echo "==== $r" >&2
    cat "$r" >&2
  done
  status=1
fi
echo "check-sanitizers ($kind): build $((built - start)) s, tests $((done_at - built)) s, status $status"
exit "$status"
