#!/usr/bin/env bash
# nat-idle-long.sh -- the keep-alive rows of tests/proc/test_nat_calls.py at
# full length: routers with the UDP time-outs home routers use (30 s
# unreplied, 60 s stream), an idle push-to-talk call of 3 minutes that must
# keep its router entries and carry voice both ways afterwards, and a user
# registered and idle for 10 minutes who must still ring. The test command
# runs the same rows scaled down by 5 (6 s and 12 s time-outs, 36 s and 120 s
# idle). About 10 minutes; needs root (network namespaces) and a release
# build.
#   scripts/nat-idle-long.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exec ./scripts/in-netns.sh python3 tests/proc/test_nat_calls.py --build "$build" --rows 6,11 \
  --timeouts 30,60 --idle-call 180 --idle-registered 600
