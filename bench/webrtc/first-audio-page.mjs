// The figures of first-audio-page.sh from its folder: runs.txt (a label per run, in order),
// devapp/timing.txt (the page's lines: "I command ms skew", "F receiver rtp-time ms",
// "T receiver added|removed ms", "S state ms", "V ms" per "volume"), orupa.log (the program's
// standard output, each line after the wall-clock ms it was read at) and feed.txt (the feed's
// players, "start|end ms").
//   node bench/webrtc/first-audio-page.mjs FOLDER
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
const read = (name) => readFileSync(join(dir, name), 'utf8').split('\n').filter(Boolean);

// The stages, by the log line that ends each (its first occurrence in the run), in order. Against
// Chromium the ICE state often goes from "checking" straight to "completed" (and to "connected"
// only later, while a remote candidate added after that is checked): either ends the stage.
const stages = [
  ['command at the program', 'Start Recording for device'],
  ['track added', 'Added track, sender'],
  ['offer signalled', 'Signaling the offer'],
  ['answer accepted', 'Answer accepted'],
  ['first local candidate signalled', 'Signaling local candidate'],
  ['first remote candidate added', 'Remote ICE candidate added'],
  ['ICE connected', 'Connection State has changed connected', 'Connection State has changed completed'],
  ['DTLS done (connected)', 'Peer connection state: connected'],
];

const labels = read('runs.txt');
const starts = [];
const frames = [];
const skews = [];
const volumes = [];
for (const line of read('devapp/timing.txt')) {
  const f = line.split(' ');
  if (f[0] === 'I' && f[1] === 'start_recording') starts.push(Number(f[2]));
  if (f[0] === 'I') skews.push(Number(f[3]));
  if (f[0] === 'V') volumes.push(Number(f[1]));
  if (f[0] === 'F') frames.push({ receiver: f[1], rtp: Number(f[2]), at: Number(f[3]) });
}
// The feed's players, "start|end ms" (none in the quiet runs).
const feed = existsSync(join(dir, 'feed.txt')) ? read('feed.txt').map((l) => l.split(' ')) : [];
// How the microphone's feed stood at a time: a player for how long, or none (for how long).
function feedAt(t) {
  const last = feed.filter(([, at]) => Number(at) <= t).pop();
  if (!last) return { text: 'no player yet' };
  const since = t - Number(last[1]);
  return last[0] === 'start' ? { playing: since, text: `player started ${since.toFixed(0)} ms before` }
    : { text: `no player for ${since.toFixed(0)} ms` };
}
// "<ms> [hh:mm:ss][LEVEL][target][file:line] message"
const log = [];
for (const line of read('orupa.log')) {
  const m = /^(\d+) \[[^\]]*\]\[[^\]]*\]\[[^\]]*\]\[[^\]]*\] (.*)$/.exec(line);
  if (m) log.push({ at: Number(m[1]), message: m[2] });
}

// A packet is live when it arrives no later, against its RTP time (48 kHz, from the first
// packet's), than the steady flow (the least delayed of the last 50) does, within 20 ms.
function firstLive(packets) {
  if (packets.length < 100) return undefined;
  const offsets = packets.map((p) => (p.at - packets[0].at) - ((p.rtp - packets[0].rtp) | 0) / 48);
  const steady = Math.min(...offsets.slice(-50));
  const i = offsets.findIndex((o) => o <= steady + 20);
  return i < 0 ? undefined : i;
}

const runs = starts.map((t0, i) => {
  const end = i + 1 < starts.length ? starts[i + 1] : Infinity;
  const lines = log.filter((l) => l.at >= t0 && l.at < end);
  const at = stages.map(([, ...texts]) => {
    const l = lines.find((x) => texts.some((t) => x.message.startsWith(t)));
    return l ? l.at - t0 : undefined;
  });
  const connected = at[stages.length - 1];
  const remote = lines.filter((l) => l.message.startsWith('Remote ICE candidate added') &&
    (connected === undefined || l.at - t0 <= connected)).length;
  // The run's track: the receiver of the first frame after the start.
  const mine = frames.filter((f) => f.at >= t0 && f.at < end);
  const packets = mine.filter((f) => f.receiver === mine[0]?.receiver);
  const live = firstLive(packets);
  const volume = volumes.find((v) => v >= t0 && v < end);
  return {
    label: labels[i] || '?', at, remote, packets: packets.length, feed: feedAt(t0),
    firstPacket: packets.length ? packets[0].at - t0 : undefined,
    volume: volume === undefined ? undefined : volume - t0,
    firstLive: live === undefined ? undefined : packets[live].at - t0, stale: live,
  };
});

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => x.toFixed(0).padStart(6);

console.log(`ms since the page invoked "start_recording": median [min, max] (runs that have it)`);
console.log(`page clock less the system's at each command: ${Math.min(...skews).toFixed(2)} to ` +
  `${Math.max(...skews).toFixed(2)} ms`);
for (const label of [...new Set(labels)]) {
  const group = runs.filter((r) => r.label === label);
  console.log(`${label} (${group.length} runs)`);
  const rows = stages.map(([name], i) => [name, group.map((r) => r.at[i])]);
  // The meter's window has been open since before the start: it closes on the capture's first
  // audio, which tells a late capture from a late connection.
  rows.push(['first "volume" at the page', group.map((r) => r.volume)]);
  rows.push(['first packet at the page', group.map((r) => r.firstPacket)]);
  rows.push(['first live packet at the page', group.map((r) => r.firstLive)]);
  for (const [name, values] of rows) {
    const v = values.filter((x) => x !== undefined);
    if (v.length === 0) { console.log(`  ${name.padEnd(32)}  never`); continue; }
    console.log(`  ${name.padEnd(32)} ${ms(median(v))} [${ms(Math.min(...v))}, ${ms(Math.max(...v))}]` +
      `  (${v.length})`);
  }
  const stale = group.filter((r) => r.stale !== undefined).map((r) => r.stale);
  console.log(`  remote candidates added before "connected": median ${median(group.map((r) => r.remote))}, ` +
    `max ${Math.max(...group.map((r) => r.remote))}; stale packets before the first live one: ` +
    `median ${stale.length ? median(stale) : '-'}, max ${stale.length ? Math.max(...stale) : '-'}; ` +
    `packets per run: median ${median(group.map((r) => r.packets))}`);
  console.log(`  first live packet, every run: ${group.map((r) => (r.firstLive === undefined ? '-' :
    r.firstLive.toFixed(0))).join(' ')}`);
  if (!label.startsWith('quiet')) {
    const when = (x) => (x === undefined ? '-' : x.toFixed(0));
    const show = (runs) =>
      runs.map((r) => `${when(r.firstPacket)} / ${when(r.volume)}, ${r.feed.text}`).join('; ');
    const slow = group.filter((r) => !(r.firstPacket < 500));
    console.log(`  runs whose first packet came after 500 ms: ${slow.length}` +
      (slow.length ? ` (first packet / first "volume": ${show(slow)})` : ''));
    // A new player of the feed: its first second, or a gap between two players.
    const odd = group.filter((r) => !(r.feed.playing >= 1000));
    console.log(`  runs started less than 1 s into a player or between two: ${odd.length}` +
      (odd.length ? ` (${show(odd)})` : ''));
  }
}
