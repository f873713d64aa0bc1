#!/usr/bin/env bash
# build.sh -- configures and builds one flavour of Callisk.
#   scripts/build.sh [release|asan|tsan|fuzz] [TARGET...]   (default: release, everything)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
[ $# -eq 0 ] || shift
jobs=${CALLISK_JOBS:-$(nproc)}
case "$flavour" in
  release) cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  asan) cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCALLISK_SANITIZE=ON -DCALLISK_BENCH=OFF >/dev/null ;;
  tsan) CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLISK_TSAN=ON -DCALLISK_BENCH=OFF >/dev/null ;;
  fuzz) CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLISK_FUZZ=ON >/dev/null ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir=build; [ "$flavour" = release ] || dir=build-$flavour
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
