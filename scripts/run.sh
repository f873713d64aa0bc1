#!/usr/bin/env bash
# run.sh -- installs what is needed, builds Callisk and starts it. Without a
# display it starts a virtual one (Xvfb) so the window has somewhere to live.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  export DISPLAY=:77
  Xvfb :77 -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
  trap 'kill $! 2>/dev/null || true' EXIT
  sleep 0.5
  echo "no display: Callisk runs on the virtual display $DISPLAY"
fi
./build/callisk
