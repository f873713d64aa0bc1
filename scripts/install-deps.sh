#!/usr/bin/env bash
# install-deps.sh -- installs the Debian 12 packages Callisk needs, and only
# those not installed yet.
#   scripts/install-deps.sh            building and running Callisk (run.sh)
#   scripts/install-deps.sh --tests    that and what the tests need (test.sh)
#   --virtual-screen                   also Xvfb, for a machine without a display
#   --pipewire                         also PipeWire with its PulseAudio service,
#                                      for the benchmarks' --server pipewire|both
#   --bench                            also spandsp and SoundTouch, which
#                                      bench/stretch_compare.py measures Callisk's
#                                      time stretch beside (nothing else needs them)
#   --print                            print the missing packages, install nothing
#
# It never removes or replaces a package: apt-get runs with --no-remove, and
# when the packages asked for would take something away (the desktop's sound
# server, say) it stops and names what would have gone. Running Callisk needs
# no sound server and no database server: SDL talks to whichever sound server
# the desktop runs (PulseAudio, or PipeWire through its PulseAudio service).
# The tests get a Redis server binary, and PulseAudio only where no sound
# server (PulseAudio or PipeWire's pipewire-pulse) is installed: the tests
# start servers of their own with either (PipeWire's needs wireplumber).
# On Debian 12 pipewire-pulse and wireplumber install beside pulseaudio
# (only pipewire-audio and pipewire-alsa conflict with it), which --pipewire
# does for the benchmarks; next to PulseAudio it then turns their per-user
# services off again, so that a desktop login keeps PulseAudio.
set -euo pipefail

tests=0 screen=0 print=0 pipewire=0 bench=0
for a in "$@"; do
  case "$a" in
    --tests) tests=1 ;;
    --bench) bench=1 ;;
    --virtual-screen) screen=1 ;;
    --pipewire) pipewire=1 ;;
    --print) print=1 ;;
    *) echo "install-deps: unknown option $a" >&2; exit 2 ;;
  esac
done

# Building and running Callisk.
pkgs=(
  build-essential cmake pkg-config
  libgsm1-dev libssl-dev libspeexdsp-dev libhiredis-dev
  libsdl2-dev libsdl2-image-dev libsdl2-ttf-dev fonts-dejavu-core
  libx11-dev libnotify-dev
)
# run.sh starts a virtual screen where there is no display (a server).
[ $screen -eq 0 ] || pkgs+=(xvfb)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if [ $tests -eq 1 ]; then
  pkgs+=(
    # compilers, sanitizers and the checkers of the test command
    clang libclang-rt-14-dev clang-format
    # libraries of the test programs and the benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libwebrtc-audio-processing-dev
    # the process tests: screens, hands, sound, speech, namespaces, servers
    xvfb xfonts-base xauth xdotool x11-utils imagemagick
    sox libsox-fmt-all espeak-ng libgsm-tools pulseaudio-utils redis-server
    iproute2 procps python3 python3-numpy python3-pil fonts-dejavu-extra
    dbus-daemon python3-gi
    # the desktop entry, metainfo, manual page and callisk: links
    desktop-file-utils appstream groff-base xdg-utils libglib2.0-bin
  )
  # Test-only packages of later work: one line each below this comment.
  pkgs+=(nftables conntrack)   # routers and carrier NATs in the NAT tests
  pkgs+=(python3-dbusmock)   # stand-in desktop portal and tray host on a private bus
  pkgs+=(weston xwayland)     # a headless Wayland session for the talk key's portal row

  # A sound server for the tests only where the machine has none.
  if ! installed pulseaudio && ! installed pipewire-pulse; then
    pkgs+=(pulseaudio)
  fi
  # PipeWire's PulseAudio service serves the tests with WirePlumber linking
  # the streams; pipewire-media-session would conflict with it.
  if ! installed pulseaudio && installed pipewire-pulse && ! installed pipewire-media-session; then
    pkgs+=(wireplumber)
  fi
fi

# The benchmarks' PipeWire side: the graph, the PulseAudio service, the
# session manager, and pactl, pacat and parec to drive them.
pipewire_was=1
installed pipewire-pulse || pipewire_was=0
[ $pipewire -eq 0 ] || pkgs+=(pipewire-bin pipewire-pulse wireplumber pulseaudio-utils)
# The time-stretch comparison: the libraries it measures, and what makes
# and judges its speech (espeak-ng, sox, toast; numpy).
[ $bench -eq 0 ] || pkgs+=(libspandsp-dev libsoundtouch-dev espeak-ng sox libgsm-tools python3-numpy)

missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ $print -eq 1 ]; then
  echo "${missing[*]}"
  exit 0
fi
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root, or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if ! $SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" >/dev/null; then
  gone=$($SUDO apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null |
         sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ')
  echo "install-deps: apt-get stopped (see above); no package was removed." >&2
  if [ -n "$gone" ]; then
    echo "install-deps: installing ${missing[*]} would remove: $gone" >&2
    echo "install-deps: Callisk does not need that; install what it needs in another way," >&2
    echo "install-deps: or remove those packages yourself if you mean to." >&2
  fi
  exit 1
fi

# Installed here beside PulseAudio: the packages enable PipeWire's PulseAudio
# service and WirePlumber for every user's login, where they would contend
# with PulseAudio for its socket and the sound card. The benchmarks start
# their own.
if [ $pipewire -eq 1 ] && [ $pipewire_was -eq 0 ] && installed pulseaudio && command -v systemctl >/dev/null; then
  $SUDO systemctl --global disable pipewire-pulse.socket pipewire-pulse.service wireplumber.service \
    >/dev/null 2>&1 || true
fi
