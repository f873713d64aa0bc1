#!/usr/bin/env bash
# install-deps.sh -- installs every package Callisk needs to build, run and test
# on Debian 12. Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config clang libclang-rt-14-dev clang-format \
  libgsm1-dev libgsm-tools libssl-dev \
  libsdl2-dev libsdl2-image-dev libsdl2-ttf-dev fonts-dejavu-core \
  libspeexdsp-dev libwebrtc-audio-processing-dev libx11-dev libhiredis-dev redis-server \
  libgtest-dev libgmock-dev libbenchmark-dev \
  xvfb xfonts-base xauth xdotool imagemagick sox libsox-fmt-all espeak-ng \
  iproute2 python3 python3-numpy procps pulseaudio pulseaudio-utils \
  python3-pil fonts-dejavu-extra \
  desktop-file-utils appstream groff-base \
  libnotify-dev dbus-daemon python3-gi >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends nftables conntrack >/dev/null
