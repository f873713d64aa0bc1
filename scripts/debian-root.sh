#!/usr/bin/env bash
# debian-root.sh -- makes a minimal Debian 12 root with debootstrap, from the
# Debian mirror this machine's own apt sources name (so it also works behind
# a local mirror); set CALLISK_MIRROR=URL to take another. Does nothing when
# ROOT already holds one. Needs root.
#   scripts/debian-root.sh ROOT
set -euo pipefail
root=$1
[ -x "$root/usr/bin/apt-get" ] && exit 0
command -v debootstrap >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-remove debootstrap >/dev/null
mirror=${CALLISK_MIRROR:-$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(IDENTIFIER)' 2>/dev/null |
                           awk '$2 == "bookworm" && $3 == "Packages" { print $1; exit }')}
if [ -z "$mirror" ]; then
  echo "debian-root: this machine's apt sources name no Debian 12 (bookworm) mirror; set CALLISK_MIRROR=URL" >&2
  exit 2
fi
echo "debian-root: Debian 12 from $mirror into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
