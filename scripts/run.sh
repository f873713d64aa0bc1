#!/usr/bin/env bash
# run.sh -- installs what building and running Callisk needs (no sound
# server, no database server, no test tools; nothing is removed), builds the
# program and starts it.
# Without a display it starts a virtual one (Xvfb) so the window has somewhere
# to live; without a sound server or sound card it picks SDL's dummy sound
# driver (silence in, playback discarded) so Callisk still starts, for example
# as a locator on a server. Callisk itself reads no environment variable: the
# choice is SDL's, made through SDL_AUDIODRIVER here. Arguments go to Callisk
# (for example --call NAME).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  ./scripts/install-deps.sh --virtual-screen
else
  ./scripts/install-deps.sh
fi
./scripts/build.sh release callisk

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  n=77
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  echo "no display: Callisk runs on the virtual display $DISPLAY"
fi

have_sound() {
  [ -n "${PULSE_SERVER:-}" ] && return 0
  local rt=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  [ -S "$rt/pulse/native" ] || [ -S "$rt/pipewire-0" ] && return 0
  command -v pactl >/dev/null && pactl info >/dev/null 2>&1 && return 0
  # a sound card with both a capture and a playback device
  compgen -G "/dev/snd/pcmC*D*c" >/dev/null && compgen -G "/dev/snd/pcmC*D*p" >/dev/null
}

if [ -z "${SDL_AUDIODRIVER:-}" ] && ! have_sound; then
  export SDL_AUDIODRIVER=dummy
  echo "no sound device: Callisk runs with SDL's dummy sound driver"
fi

./build/callisk "$@"
