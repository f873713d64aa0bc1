#!/usr/bin/env bash
# tsan-calls.sh -- builds Callisk with ThreadSanitizer and runs the two-party
# call and the three-way conference of the end-to-end rows with it. Any data
# race, lock-order inversion or other report from any Callisk process fails.
#   scripts/tsan-calls.sh [ROWS]   (default: 1,6)
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1,6}
./scripts/build.sh tsan
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$logs/tsan" \
  ./scripts/in-netns.sh /usr/bin/python3 tests/proc/test_e2e_calls.py \
  --build "$PWD/build-tsan" --rows "$rows" --sanitizer || status=$?
reports=$(cat "$logs"/tsan* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
echo "ThreadSanitizer reports: $reports"
if [ "$reports" -gt 0 ]; then
  cat "$logs"/tsan*
  status=1
fi
exit $status
