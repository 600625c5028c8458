#!/usr/bin/env bash
# Start-up to the main window's page loaded, and memory with the main window open: the program
# against a bare Qt WebEngine program showing the same page in the same number of views.
# Runs inside scripts/test-services (private X server, sound server and network namespace).
# Usage: scripts/test-services --netns -- bench/shell/startup-memory.sh BUILD_DIR [RUNS]
# ORU_BENCH_OUT=DIR keeps each run's output and PSS there; ORU_BENCH_STAMP=1 stamps each output
# line with the ms it was read at (for the start routine's steps; not for the figures).
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
runs=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
url=http://localhost:3001/cc/conversation

DEVAPP_OUT=$work/devapp DEVAPP_QUIET=1 node "$root/tools/devapp/server.mjs" &
for _ in $(seq 100); do curl -sf "$url" >/dev/null && break; sleep 0.05; done

# PSS of a process and all its descendants, in kB, one line per process: "pid kB name uss-kB"
# (USS, the process's private pages, does not move with what other programs share with it).
pss_tree() {
  local top=$1 pids=($1) i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/${pids[$i]}/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    local kb uss name
    kb=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
    uss=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' /proc/$p/smaps_rollup \
      2>/dev/null || echo 0)
    name=$(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | grep -oE -- '--type=[a-z-]+' | head -1 || true)
    echo "$p ${kb:-0} ${name:-browser} ${uss:-0}"
  done
}

measure() {  # kind, command...
  local kind=$1; shift
  rm -f "$work/devapp/loaded"
  local t0 t1
  t0=$(date +%s%3N)
  if [ "${ORU_BENCH_STAMP:-0}" = 1 ]; then
    # Each output line with the wall-clock ms it was read at (the log's own stamps are seconds).
    XDG_DATA_HOME=$work/data-$kind "$@" > >(perl -MTime::HiRes=time -ne \
      'BEGIN { $| = 1 } printf "%d %s", time * 1000, $_' >"$work/$kind.log") 2>&1 &
  else
    XDG_DATA_HOME=$work/data-$kind "$@" >"$work/$kind.log" 2>&1 &
  fi
  local pid=$!
  for _ in $(seq 600); do [ -s "$work/devapp/loaded" ] && break; sleep 0.01; done
  t1=$(head -1 "$work/devapp/loaded" 2>/dev/null || echo 0)
  sleep 3
  pss_tree $pid >"$work/$kind.pss"
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  if [ -n "${ORU_BENCH_OUT:-}" ]; then
    mkdir -p "$ORU_BENCH_OUT"
    { echo "start $t0 loaded $t1"; cat "$work/$kind.log"; } >"$ORU_BENCH_OUT/$kind-$i.log"
    cp "$work/$kind.pss" "$ORU_BENCH_OUT/$kind-$i.pss"
  fi
  echo $((t1 - t0))
}

ours=() bare=()
for i in $(seq 0 "$runs"); do
  o=$(measure ours "$build/orupa" --environment local --updater none)
  b=$(measure bare "$build/bench/shell/bench_bare_webview" "$url")
  [ "$i" -eq 0 ] && continue  # the first run fills caches and creates the profiles
  ours+=("$o"); bare+=("$b")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}"); mb=$(median "${bare[@]}")
so=$(awk '{s+=$2} END {print s}' "$work/ours.pss"); sb=$(awk '{s+=$2} END {print s}' "$work/bare.pss")
echo "start-up to page loaded, median of $runs warm runs: program ${mo} ms, bare ${mb} ms, ratio $(awk -v a="$mo" -v b="$mb" 'BEGIN {printf "%.2f", a/b}')"
echo "PSS with the main window open: program $((so / 1024)) MB, bare $((sb / 1024)) MB, own overhead $(((so - sb) / 1024)) MB"
uo=$(awk '{s+=$4} END {print s}' "$work/ours.pss"); ub=$(awk '{s+=$4} END {print s}' "$work/bare.pss")
echo "USS with the main window open: program $((uo / 1024)) MB, bare $((ub / 1024)) MB, own $(((uo - ub) / 1024)) MB"
echo "breakdown (kB):"
echo "  program: $(awk '{printf "%s=%s ", $3, $2}' "$work/ours.pss")"
echo "  bare:    $(awk '{printf "%s=%s ", $3, $2}' "$work/bare.pss")"
