#!/usr/bin/env bash
# Configures the fuzz build with clang (libFuzzer needs clang; clang 14 with
# libstdc++ 12 lacks std::expected, so clang-19 is used).
# Usage: fuzz/jsonata/configure.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-fuzz-jsonata}"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DVK_FUZZ=ON -DVK_STATIC_GRPC=OFF
