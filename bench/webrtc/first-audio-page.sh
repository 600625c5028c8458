#!/usr/bin/env bash
# "start_recording" to the first live audio at the real page: the whole program (Qt backend) with
# the development web app, whose page times each command's invocation and each received RTP frame
# on arrival (DEVAPP_FRAMES=1: insertable streams, before decoding).
#   scripts/test-services --netns -- bench/webrtc/first-audio-page.sh BUILD [RUNS]
# BUILD holds orupa (the "bench" preset: build/bench). One first run (the DTLS certificate), then
# RUNS runs that stop all captures and start one again on the kept connection (renegotiated), RUNS
# that also close the connection in between (a new one per run), and ORU_BENCH_QUIET_RUNS (default
# 10) of those with nothing playing into the microphone. The program's log lines are stamped on
# arrival through its standard output; first-audio-page.mjs reads the stages from them.
# ORU_BENCH_OUT names a folder to keep the raw files in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: first-audio-page.sh BUILD [RUNS]}" && pwd)
runs=${2:-20}
quiet_runs=${ORU_BENCH_QUIET_RUNS:-10}
[ -n "${ORU_TEST_SERVICES_DIR:-}" ] || { echo "run it under scripts/test-services --netns" >&2; exit 1; }
bin=${ORU_BIN:-$build/orupa}
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }

work=$(mktemp -d)
pids=()
feed=
cleanup() {
  stop_feed
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${ORU_BENCH_OUT:-}" ]; then mkdir -p "$ORU_BENCH_OUT" && cp -r "$work"/. "$ORU_BENCH_OUT"/; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# shellcheck source=bench/common/live_program.sh
. "$root/bench/common/live_program.sh"
make_speech_sample
# The speech sample in a loop into the microphone, as in bench/process/capture-cpu.sh; each
# player's start and end go to feed.txt, to tell the runs that began between two players.
start_feed() {
  (while true; do
    echo "start $(date +%s%3N)" >>"$work/feed.txt"
    paplay -d micfeed --latency-msec=10 "$work/mic.wav" 2>/dev/null || exit 0
    echo "end $(date +%s%3N)" >>"$work/feed.txt"
  done) &
  feed=$!
}
stop_feed() {
  [ -n "$feed" ] || return 0
  local player
  player=$(pgrep -P "$feed" || true)
  kill "$feed" 2>/dev/null || true
  [ -z "$player" ] || xargs -r kill <<<"$player" 2>/dev/null || true
  wait "$feed" 2>/dev/null || true
  feed=
}

start_devapp DEVAPP_FRAMES=1

# Every line of the program's standard output, with the wall-clock ms it was read at (the log's
# own stamps are whole seconds).
ORUPA_LOG=info "$bin" --environment local --updater none \
  > >(exec node -e '
    require("readline").createInterface({ input: process.stdin })
      .on("line", (l) => process.stdout.write(`${Date.now()} ${l}\n`));' >"$work/orupa.log") 2>&1 &
pids+=($!)
sleep 8 # start-up and the page
timing=$work/devapp/timing.txt
touch "$timing"

# Waits up to $2 s until the page's timing lines since its start number $started hold what awk
# program $1 tests.
started=0
wait_for() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    awk -v want="$started" '/^I start_recording / { ++n; f = 0; removed = 0; closed = 0 }
         /^F / { ++f } /^T .* removed / { removed = 1 } /^S closed / { closed = 1 }
         END { exit !(n == want && ('"$1"')) }' "$timing" && return 0
    sleep 0.1
  done
  echo "[first-audio-page] run $started: waited $2 s for $1" >&2
  return 1
}

# One run: start, 2.5 s of packets (the steady flow), stop and wait until the page has lost the
# track (or, closing, the connection: the next start then makes a new one).
one() {
  local label=$1 close=$2
  echo "$label" >>"$work/runs.txt"
  started=$((started + 1))
  control '{"cmd":"start_recording","args":{"deviceName":"Virtual_Mic"}}'
  wait_for 'f >= 250' 30 || true
  control '{"cmd":"stop_all_recording","args":{}}'
  if [ "$close" = 1 ]; then
    control '{"cmd":"close_webrtc_connection","args":{}}'
    wait_for closed 10 || true
  else
    wait_for removed 10 || true
  fi
  sleep 0.5
}

start_feed
sleep 1
one first 0
for ((i = 0; i < runs; ++i)); do one renegotiated $((i == runs - 1)); done
for ((i = 0; i < runs; ++i)); do one new-connection 1; done
stop_feed
sleep 1
for ((i = 0; i < quiet_runs; ++i)); do one quiet-new-connection 1; done
sleep 1 # the last timing lines
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
node "$here/first-audio-page.mjs" "$work"
