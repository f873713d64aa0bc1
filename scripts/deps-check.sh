#!/usr/bin/env bash
# deps-check.sh -- what the run command's install step does to a Debian 12
# desktop whose sound server is PipeWire: in a fresh Debian 12 root (made
# with scripts/debian-root.sh, kept as a base and copied for each run) with
# pipewire-pulse installed, scripts/install-deps.sh must remove nothing,
# install no sound server and no Redis, and leave pipewire-pulse in place;
# what it installs must build Callisk (scripts/build.sh release callisk),
# which then starts headless. The test command's own set (--tests) is then
# simulated: it must remove nothing and ask for no PulseAudio next to
# pipewire-pulse, while in the same root without a sound server it asks for
# PulseAudio, and where PulseAudio would take a package away (PipeWire's
# ALSA plugin) it stops, names that package and changes nothing. Needs root
# and the Debian mirror of this machine's apt sources; downloads about
# 300 MB the first time (the base root is kept and reused) and takes a
# minute or more. scripts/test.sh runs it last. Two runs
# on one machine take turns (a lock beside the base root).
#   scripts/deps-check.sh [BASE_DIR]    (default /var/tmp/callisk-deps-base)
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-/var/tmp/callisk-deps-base}
root="$base.run"
fail=0
mkdir -p "$(dirname "$base")"
exec 9>"$base.lock"
flock 9
bad() { echo "FAIL: $*"; fail=1; }

./scripts/debian-root.sh "$base"
rm -rf "$root"
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
state() { in_root dpkg-query -W -f='${Package} ${Status}\n' | awk '$4 == "installed" { print $1 }' | sort; }

mkdir -p "$root/src"
git archive HEAD | tar -x -C "$root/src"
# The working tree's scripts, so that uncommitted changes are what is checked.
cp scripts/install-deps.sh scripts/build.sh "$root/src/scripts/"

in_root apt-get update -qq
echo "== no sound server: the test command would bring PulseAudio"
want=$(in_root /src/scripts/install-deps.sh --tests --print)
echo "$want" | tr ' ' '\n' | grep -qx pulseaudio || bad "--tests asks for no sound server where there is none"

echo "== a package the install would take away: it stops, names it and changes nothing"
# PipeWire's ALSA plugin without its PulseAudio service: the test command
# asks for PulseAudio, which would remove the plugin.
in_root apt-get install -y -qq --no-install-recommends pipewire-alsa >/dev/null
state >"$root/before-refusal"
rc=0
in_root /src/scripts/install-deps.sh --tests >"$root/refusal" 2>&1 || rc=$?
state >"$root/after-refusal"
grep 'would remove' "$root/refusal" || true
[ $rc -ne 0 ] || bad "install-deps --tests went on although it would remove pipewire-alsa"
grep -q "would remove: .*pipewire-alsa" "$root/refusal" ||
  bad "install-deps did not name pipewire-alsa: $(tail -3 "$root/refusal")"
cmp -s "$root/before-refusal" "$root/after-refusal" || bad "install-deps changed packages although it stopped"

echo "== a desktop's sound server: pipewire-pulse"
in_root apt-get install -y -qq --no-install-recommends pipewire-pulse wireplumber >/dev/null
state >"$root/before"
echo "installed: $(wc -l <"$root/before") packages"

echo "== the run command's install step (a desktop: DISPLAY set)"
in_root DISPLAY=:0 /src/scripts/install-deps.sh --print | tr ' ' '\n' | grep . >"$root/asked" || true
echo "asks for $(wc -l <"$root/asked") packages"
in_root DISPLAY=:0 /src/scripts/install-deps.sh
state >"$root/after"
removed=$(comm -23 "$root/before" "$root/after" | tr '\n' ' ')
added=$(comm -13 "$root/before" "$root/after")
echo "removed: ${removed:-none}"
echo "added: $(echo "$added" | grep -c .) packages"
[ -z "$removed" ] || bad "the install step removed $removed"
for server in pulseaudio redis-server pipewire-media-session xvfb; do
  echo "$added" | grep -qx "$server" && bad "the install step installed $server"
done
grep -qx pipewire-pulse "$root/after" || bad "pipewire-pulse is gone"

echo "== Callisk builds from what was installed, and starts"
in_root sh -c 'cd /src && CALLISK_JOBS=2 ./scripts/build.sh release callisk >/dev/null 2>&1' || bad "build"
in_root /src/build/callisk --version || bad "callisk --version"
./scripts/in-netns.sh chroot "$root" sh -c '
  d=$(mktemp -d); cd "$d"
  /src/build/callisk --headless -config "$d/settings" 2>"$d/err" & pid=$!
  sleep 2; kill -TERM $pid; rc=0; wait $pid || rc=$?
  grep -q "Z Callisk version .* started" "$d/err" && [ $rc -eq 0 ]' || bad "headless start"

echo "== the test command's set next to pipewire-pulse (simulated)"
tests=$(in_root /src/scripts/install-deps.sh --tests --print)
echo "$tests" | tr ' ' '\n' | grep -qx pulseaudio && bad "--tests asks for PulseAudio next to pipewire-pulse"
# shellcheck disable=SC2086
in_root apt-get install -s --no-install-recommends --no-remove $tests >"$root/tests-sim" 2>&1 ||
  bad "the test set would remove packages: $(grep -E '^(Remv|E:)' "$root/tests-sim" | head -5)"
echo "the test set: $(grep -c '^Inst' "$root/tests-sim") packages to install, $(grep -c '^Remv' "$root/tests-sim") to remove"

[ $fail -eq 0 ] && echo "deps-check: the run command's install step harms no PipeWire desktop"
exit $fail
