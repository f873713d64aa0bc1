#!/usr/bin/env bash
# fuzz.sh -- runs every fuzz target built in build-fuzz for the given seconds,
# starting from the seed corpus kept in fuzz/corpus/<target>. Any crash,
# sanitizer report or leak fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Inputs that crash a target are kept here (the work directory goes at exit).
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
status=0
for bin in build-fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=""
  echo "-- $name"
  if ! SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy ./scripts/in-netns.sh "$bin" \
        -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$work/$name" $seeds >"$work/$name.log" 2>&1; then
    echo "fuzz target $name failed (input kept in $artifacts):"; tail -n 60 "$work/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$work/$name.log" | tail -n 2 || true
  fi
done
exit $status
