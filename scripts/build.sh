#!/usr/bin/env bash
# build.sh -- configures and builds one flavour of Callisk.
#   scripts/build.sh [release|asan|tsan|fuzz]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=${CALLISK_JOBS:-$(nproc)}
case "$flavour" in
  release) cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  asan) cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCALLISK_SANITIZE=ON -DCALLISK_BENCH=OFF >/dev/null ;;
  tsan) CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLISK_TSAN=ON -DCALLISK_BENCH=OFF >/dev/null ;;
  fuzz) CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLISK_FUZZ=ON >/dev/null ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir=build; [ "$flavour" = release ] || dir=build-$flavour
cmake --build "$dir" -j "$jobs"
