#!/usr/bin/env bash
# package.sh -- builds the Debian package of Callisk (build-pkg/callisk_*.deb),
# configured for the prefix /usr it installs to.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CALLISK_JOBS:-$(nproc)}
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCALLISK_TESTS=OFF -DCALLISK_BENCH=OFF >/dev/null
cmake --build build-pkg -j "$jobs" --target callisk
(cd build-pkg && cpack -G DEB)
ls build-pkg/*.deb
