#!/usr/bin/env bash
# test.sh -- checks that every include in src/ follows the layers and that
# the C and C++ files are as clang-format writes them, installs what is
# needed, builds Callisk and runs every test: the unit and process tests,
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# a call and a conference under ThreadSanitizer, each fuzz target for a
# bounded time, and the run command's install step in a fresh Debian 12 root
# with PipeWire's sound server (scripts/deps-check.sh: it must remove nothing
# and install no server).
# Everything that starts Callisk runs inside a loopback-only network namespace.
#   CALLISK_FUZZ_SECONDS  seconds per fuzz target (default 20)
#   CALLISK_DEPS_CHECK=0  leaves the install-step check out (it needs root and
#                         the Debian mirror of this machine's apt sources)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${CALLISK_FUZZ_SECONDS:-20}
stages_ok=0

echo "== includes follow the layers"
python3 ./scripts/check-includes.py
stages_ok=$((stages_ok + 1))

echo "== C and C++ files as clang-format writes them"
command -v clang-format >/dev/null || ./scripts/install-deps.sh --tests
./scripts/check-format.sh
stages_ok=$((stages_ok + 1))

# The test tools, and a sound server only where the machine has none.
./scripts/install-deps.sh --tests

echo "== build"
./scripts/build.sh release
# Without GoogleTest the build leaves the unit tests out; here they must be in.
ctest --test-dir build -N -L unit | grep -q 'Total Tests: [1-9]' ||
  { echo "test.sh: no unit tests were built (GoogleTest missing?)" >&2; exit 1; }
echo "== tests"
./scripts/in-netns.sh ctest --test-dir build --output-on-failure -j 2
stages_ok=$((stages_ok + 1))

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
./scripts/build.sh asan
echo "== unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ./scripts/in-netns.sh ctest --test-dir build-asan --output-on-failure -j 2 -L unit
stages_ok=$((stages_ok + 1))

echo "== two-party call and conference under ThreadSanitizer"
./scripts/tsan-calls.sh
stages_ok=$((stages_ok + 1))

echo "== fuzz targets, ${fuzz_seconds} s each"
./scripts/build.sh fuzz
./scripts/fuzz.sh "$fuzz_seconds"
stages_ok=$((stages_ok + 1))

if [ "${CALLISK_DEPS_CHECK:-1}" != 0 ]; then
  echo "== the run command's install step on a PipeWire desktop (a fresh Debian 12 root)"
  ./scripts/deps-check.sh
  stages_ok=$((stages_ok + 1))
fi

echo "test stages: $stages_ok passed, 0 failed"
