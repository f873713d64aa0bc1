#!/usr/bin/env bash
# fuzz-long.sh -- long fuzzing runs: each target for SECONDS, starting from its
# seeds (fuzz/corpus/<target>) and a corpus that grows from run to run in
# build-fuzz/long-corpus/<target>. A finding does not end a target's run: its
# input is kept in build-fuzz/long-artifacts and fuzzing goes on for the time
# that is left. Prints, per target, the time it ran, the inputs executed, the
# peak memory, the corpus size and the findings; exits 1 when there were any.
#   scripts/fuzz-long.sh SECONDS [TARGET...]   (default: every built target)
#   CALLISK_FUZZ_PARALLEL  targets run at once (default 2 on 2 or more cores)
# Build the targets first: scripts/build.sh fuzz. Everything runs inside a
# loopback-only network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
if [ "$(ls /sys/class/net | grep -v '^lo$' | wc -l)" -ne 0 ]; then
  exec ./scripts/in-netns.sh "$0" "$@"
fi
seconds=$1
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in build-fuzz/fuzz_*; do
    [ -f "$bin" ] && [ -x "$bin" ] && targets+=("$(basename "$bin")")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in build-fuzz (scripts/build.sh fuzz)" >&2; exit 2; }
for t in "${targets[@]}"; do
  [ -x "build-fuzz/$t" ] || { echo "no such fuzz target: build-fuzz/$t" >&2; exit 2; }
done
cores=$(nproc)
parallel=${CALLISK_FUZZ_PARALLEL:-$((cores >= 2 ? 2 : 1))}

export SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy
corpora=build-fuzz/long-corpus
artifacts=build-fuzz/long-artifacts
logs=build-fuzz/long-logs
mkdir -p "$corpora" "$artifacts" "$logs"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One target for the whole time, restarted after each finding. Writes one
# result line: name seconds executions peak-rss corpus-files findings.
run_target() {
  local name=$1 bin=build-fuzz/$1 corpus=$corpora/$1 seeds=fuzz/corpus/$1
  local log=$logs/$name.log start now left runs=0 rss=0 findings=0 n r
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=""
  : >"$log"
  start=$(date +%s)
  left=$seconds
  while [ "$left" -gt 0 ] && [ "$findings" -lt 50 ]; do
    local part=$results/$name.part
    local status=0
    "$bin" -max_total_time="$left" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$corpus" $seeds >"$part" 2>&1 || status=$?
    cat "$part" >>"$log"
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$part" | tail -n 1)
    # After a finding libFuzzer prints no final stats; the last status line
    # ("#N ...") still counts the inputs run.
    [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$part" | tail -n 1 | tr -d '#' || true)
    runs=$((runs + ${n:-0}))
    r=$(sed -n 's/^stat::peak_rss_mb: *//p' "$part" | tail -n 1)
    [ -z "$r" ] && r=$(grep -oE 'rss: [0-9]+Mb' "$part" | tail -n 1 | grep -oE '[0-9]+' || true)
    [ -n "$r" ] && [ "$r" -gt "$rss" ] && rss=$r
    if [ "$status" -ne 0 ]; then
      findings=$((findings + 1))
      {
        echo "finding in $name:"
        grep -E 'ERROR: |SUMMARY: |Test unit written to' "$part" | head -n 4 | sed 's/^/  /'
      } >>"$results/$name.findings"
    fi
    now=$(date +%s)
    left=$((seconds - (now - start)))
  done
  echo "$name $(( $(date +%s) - start )) $runs $rss $(ls "$corpus" | wc -l) $findings" >"$results/$name.result"
}

echo "fuzzing ${#targets[@]} target(s) for $seconds s each, $parallel at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

status=0
printf '%-18s %8s %12s %9s %8s %8s %9s\n' target seconds executions exec/s rss-MB corpus findings
for t in "${targets[@]}"; do
  read -r name secs runs rss files findings <"$results/$t.result"
  printf '%-18s %8d %12d %9d %8d %8d %9d\n' "$name" "$secs" "$runs" \
    $((secs > 0 ? runs / secs : 0)) "$rss" "$files" "$findings"
  [ "$findings" -eq 0 ] || status=1
done
for t in "${targets[@]}"; do
  [ -f "$results/$t.findings" ] && cat "$results/$t.findings"
done
echo "logs in $logs, growing corpora in $corpora, finding inputs in $artifacts"
exit $status
