#!/usr/bin/env bash
# package-check.sh -- installs build-pkg/callisk_*.deb into a fresh Debian 12
# chroot (made with debootstrap, reused when it exists) with apt-get, so its
# dependencies come from the archive, and starts it there: --version, then a
# headless locator that must log to stderr and end with status 0 on SIGTERM,
# inside a loopback-only network namespace. Needs root and network access to
# the Debian mirror of this machine's apt sources (scripts/debian-root.sh).
# Not part of test.sh (it downloads about 150 MB).
#   scripts/package-check.sh [CHROOT_DIR]     (default /var/tmp/callisk-chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-/var/tmp/callisk-chroot}
deb=$(ls build-pkg/callisk_*.deb | tail -1)
./scripts/debian-root.sh "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/callisk.deb"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
chroot "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --reinstall ./tmp/callisk.deb >/dev/null'
chroot "$root" dpkg -s callisk | grep -E '^(Version|Depends):'
chroot "$root" callisk --version
./scripts/in-netns.sh chroot "$root" sh -c '
  set -e; d=$(mktemp -d); cd "$d"
  callisk --headless -config "$d/settings" 2>"$d/err" & pid=$!
  sleep 2; kill -TERM $pid; rc=0; wait $pid || rc=$?
  cat "$d/err"; echo "exit status $rc"
  grep -q "Z Callisk version .* started" "$d/err" && [ $rc -eq 0 ] && [ -s "$d/settings" ]'
echo "package installs and runs in $root"
