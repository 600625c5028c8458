#!/usr/bin/env bash
# CPU and memory of live captures in the whole program, and in headless Chromium doing the same.
#   scripts/test-services --netns -- bench/process/capture-cpu.sh BUILD [RUNS] [SECONDS]
# BUILD holds orupa and bench_process_cpu (the "bench" preset: build/bench). The program runs
# with the private sound server of scripts/test-services, the development web app (page updates
# off) and 0, 1, 2 and 4 captures of 48 kHz mono virtual microphones that all play one looped
# speech sample; each row is sampled RUNS times over SECONDS. ORU_BIN names another build of the
# program to run instead (a comparison). Then, when /usr/bin/chromium
# exists, a headless Chromium page captures the same sources and sends them from one
# RTCPeerConnection to a second one in the page (bench/process/chromium-page.html); its figure
# is the sum over its processes, less the page connected without a track (ORU_BENCH_CHROMIUM=0
# leaves it out).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: capture-cpu.sh BUILD [RUNS] [SECONDS]}" && pwd)
runs=${2:-3}
window=${3:-10}
[ -n "${ORU_TEST_SERVICES_DIR:-}" ] || { echo "run it under scripts/test-services --netns" >&2; exit 1; }
sampler=$build/bench/process/bench_process_cpu
bin=${ORU_BIN:-$build/orupa} # another build of the program, to compare
for f in "$bin" "$sampler"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Three more microphones on the same feed, so that four captures run on four devices.
for i in 2 3 4; do
  pactl load-module module-remap-source source_name=vmic$i master=micfeed.monitor channels=1 \
    source_properties=device.description=Virtual_Mic_$i >/dev/null
done
mics=(Virtual_Mic Virtual_Mic_2 Virtual_Mic_3 Virtual_Mic_4)
# shellcheck source=bench/common/live_program.sh
. "$root/bench/common/live_program.sh"
make_speech_sample
# The feed's latency sets how finely the server hands the captures their audio (a 10 ms feed, as
# in the tests: about 2.5 ms pieces); ORU_BENCH_FEED_MS=0 plays with paplay's default.
feed=()
[ "${ORU_BENCH_FEED_MS:-10}" != 0 ] && feed=(--latency-msec="${ORU_BENCH_FEED_MS:-10}")
(while true; do paplay -d micfeed "${feed[@]}" "$work/mic.wav" 2>/dev/null || exit 0; done) &
pids+=($!)

start_devapp

ORUPA_LOG=warn "$bin" --environment local --updater none >"$work/orupa.log" 2>&1 &
app=$!
pids+=($app)
sleep 8 # start-up and the page

# One sample: the table of bench_process_cpu, and "captures total pss" into $work/rows.
sample() {
  local label=$1 pid=$2 tree=${3:-}
  "$sampler" $tree "$pid" "$window" >"$work/sample.txt"
  sed "s/^/[$label] /" "$work/sample.txt"
  # The program's own threads: the captures', GStreamer's and the meter's (bench_process_cpu).
  own=$(awk '/ group (capture|gstreamer|meter):/ {s += $3} END {print s + 0}' "$work/sample.txt")
  tail -1 "$work/sample.txt" | awk -v l="$label" -v o="$own" '{print l, $2, $4, o}' >>"$work/rows"
}

echo "== orupa (pid $app)"
for n in 0 1 2 4; do
  control '{"cmd":"stop_all_recording","args":{}}'
  sleep 1
  for ((i = 0; i < n; ++i)); do
    control "{\"cmd\":\"start_recording\",\"args\":{\"deviceName\":\"${mics[$i]}\"}}"
  done
  sleep 5
  for ((r = 0; r < runs; ++r)); do sample "orupa-$n" "$app"; done
done
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const t of r.tracks) console.log(`[orupa] at the page: ${t.name}: ${t.packetsReceived} packets, ${t.bytesReceived} bytes`);
' "$work/devapp/report.json" || echo "[orupa] no report from the page"
control '{"cmd":"stop_all_recording","args":{}}'

if [ -x /usr/bin/chromium ] && [ "${ORU_BENCH_CHROMIUM:-1}" = 1 ]; then
  # The bit rate of the program's packets, from the last report (bytes per packet x 100 per s).
  kbps=$(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const t = r.tracks.filter((t) => t.packetsReceived > 0);
    const b = t.reduce((a, t) => a + t.bytesReceived, 0), p = t.reduce((a, t) => a + t.packetsReceived, 0);
    console.log(p ? Math.max(6, Math.round((b / p - 12) * 8 * 100 / 1000)) : 64);
  ' "$work/devapp/report.json" 2>/dev/null || echo 64)
  echo "== chromium (Opus at $kbps kbit/s, 10 ms packets)"
  for n in 0 1 2 4; do
    /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --disable-background-networking \
      --disable-component-update --disable-sync --no-first-run --use-fake-ui-for-media-stream \
      --autoplay-policy=no-user-gesture-required --user-data-dir="$work/chromium-$n" \
      --enable-logging=stderr --allow-file-access-from-files \
      "file://$root/bench/process/chromium-page.html?n=$n&kbps=$kbps" >"$work/chromium-$n.log" 2>&1 &
    chr=$!
    pids+=($chr)
    sleep 15 # the browser's start-up takes several seconds of CPU
    for ((r = 0; r < runs; ++r)); do sample "chromium-$n" "$chr" --tree; done
    grep -o 'bench: [^"]*' "$work/chromium-$n.log" | tail -2 | sed "s/^/[chromium-$n] /"
    kill "$chr" 2>/dev/null || true
    wait "$chr" 2>/dev/null || true
  done
fi

echo "== medians (ms CPU per s, PSS kB), and per capture over the row without one"
node -e '
  const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => l.split(" "));
  const med = (v) => { v = [...v].sort((a, b) => a - b); return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2; };
  const by = {};
  for (const [label, cpu, pss, own] of rows) {
    const v = (by[label] ??= { cpu: [], pss: [], own: [] });
    v.cpu.push(+cpu), v.pss.push(+pss), v.own.push(+own);
  }
  const m = {};
  for (const [label, v] of Object.entries(by)) {
    m[label] = { cpu: med(v.cpu), pss: med(v.pss), own: med(v.own) };
    const own = label.startsWith("orupa") ? `, own threads ${m[label].own.toFixed(1)} ms/s` : "";
    console.log(`${label}: ${m[label].cpu.toFixed(1)} ms/s (runs ${v.cpu.map((x) => x.toFixed(1)).join(" ")})${own}, PSS ${(m[label].pss / 1024).toFixed(1)} MB`);
  }
  for (const n of [1, 2, 4]) {
    const per = (who) => m[`${who}-${n}`] && m[`${who}-0`] ? (m[`${who}-${n}`].cpu - m[`${who}-0`].cpu) / n : NaN;
    const pss = (who) => m[`${who}-${n}`] && m[`${who}-0`] ? (m[`${who}-${n}`].pss - m[`${who}-0`].pss) / n / 1024 : NaN;
    const o = per("orupa"), c = per("chromium");
    const own = m[`orupa-${n}`] ? (m[`orupa-${n}`].own - m["orupa-0"].own) / n : NaN;
    console.log(`${n} capture(s): per capture orupa ${o.toFixed(1)} ms/s (own threads ${own.toFixed(1)}), ${pss("orupa").toFixed(2)} MB; chromium ${c.toFixed(1)} ms/s, ${pss("chromium").toFixed(2)} MB; ratio ${(o / c).toFixed(2)} (own threads ${(own / c).toFixed(2)})`);
  }
' "$work/rows"
