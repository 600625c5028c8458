// The development web app: plays the web app's role for the local environment on port 3001,
// on both loopback addresses. It serves the page, and takes the page's reports (what arrived per
// track) and received PCM, printing a line per report so a user or a test sees the main job work.
//   DEVAPP_PORT (default 3001), DEVAPP_OUT (folder for received PCM and the last report),
//   DEVAPP_AUTO, DEVAPP_MUTE, DEVAPP_LOGIN_TOKEN, DEVAPP_UPDATES, DEVAPP_REQUESTS, DEVAPP_FRAMES: the
//   page's query options (app.js) for a run without one; with DEVAPP_FRAMES=1 the page's timing
//   lines go to DEVAPP_OUT/timing.txt
import { createServer } from 'node:http';
import { readFile, appendFile, writeFile, mkdir, rename } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const port = Number(process.env.DEVAPP_PORT || 3001);
const out = process.env.DEVAPP_OUT || '';
const quiet = process.env.DEVAPP_QUIET === '1';
const frames = process.env.DEVAPP_FRAMES === '1';
const maxBody = 4 * 1024 * 1024;
const files = { '/app.js': 'text/javascript', '/style.css': 'text/css' };

if (out) await mkdir(out, { recursive: true });
// Commands that a test or the run script queues for the page (the page polls for them).
let control = [];

// Tests poll report.json while the page keeps reporting: each report replaces the last one
// whole (written beside it, then renamed), one at a time, in the order they came.
let reportSaved = Promise.resolve();
function saveReport(text) {
  const file = join(out, 'report.json');
  reportSaved = reportSaved
    .catch(() => {})
    .then(async () => {
      await writeFile(`${file}.part`, text);
      await rename(`${file}.part`, file);
    });
  return reportSaved;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > maxBody) { reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function summary(report) {
  const tracks = (report.tracks || []).map((t) =>
    `${t.name || t.streamId}: ${t.packetsReceived} packets, level ${Number(t.audioLevel || 0).toFixed(3)}`);
  return `[devapp] connection ${report.connectionState || 'none'}; ` +
    (tracks.length ? tracks.join('; ') : 'no track yet');
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'GET' && (url.pathname === '/' || url.pathname.startsWith('/cc/'))) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    // Options for an unattended run (the program opens a fixed URL, so they come from here).
    const options = { auto: process.env.DEVAPP_AUTO || '', mute: process.env.DEVAPP_MUTE || '',
      loginToken: process.env.DEVAPP_LOGIN_TOKEN || '',
      updates: process.env.DEVAPP_UPDATES || '', requests: process.env.DEVAPP_REQUESTS || '' };
    if (frames) options.frames = '1';
    const config = JSON.stringify(options);
    const page = (await readFile(join(here, 'index.html'), 'utf8'))
      .replace('<!--config-->', `<script>window.devappConfig = ${config.replace(/</g, '\\u003c')};</script>`);
    res.end(page);
    return;
  }
  if (req.method === 'GET' && files[url.pathname]) {
    res.writeHead(200, { 'content-type': files[url.pathname], 'cache-control': 'no-store' });
    res.end(await readFile(join(here, url.pathname.slice(1))));
    return;
  }
  if (req.method === 'POST' && url.pathname === '/report') {
    const report = JSON.parse((await readBody(req)).toString('utf8'));
    if (!quiet) console.log(summary(report));
    if (out) await saveReport(JSON.stringify(report));
    res.writeHead(204).end();
    return;
  }
  if (frames && req.method === 'POST' && url.pathname === '/timing') {
    const body = await readBody(req);
    if (out) await appendFile(join(out, 'timing.txt'), body);
    res.writeHead(204).end();
    return;
  }
  if (req.method === 'POST' && url.pathname === '/loaded') {
    if (out) await appendFile(join(out, 'loaded'), `${Date.now()}\n`);
    res.writeHead(204).end();
    return;
  }
  if (req.method === 'POST' && url.pathname === '/pcm') {
    // Mono float32 samples of one received track, appended in arrival order.
    const stream = url.searchParams.get('stream') || '';
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(stream)) { res.writeHead(400).end('bad stream id'); return; }
    const body = await readBody(req);
    if (out) await appendFile(join(out, `${stream}.f32`), body);
    res.writeHead(204).end();
    return;
  }
  if (url.pathname === '/control') {
    if (req.method === 'POST') {
      const item = JSON.parse((await readBody(req)).toString('utf8'));
      if (typeof item.cmd !== 'string') { res.writeHead(400).end('cmd must be a string'); return; }
      control.push({ cmd: item.cmd, args: item.args && typeof item.args === 'object' ? item.args : {} });
      res.writeHead(204).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(JSON.stringify(control));
    control = [];
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
}

for (const host of ['127.0.0.1', '::1']) {
  const server = createServer((req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(400, { 'content-type': 'text/plain' });
      res.end(String(e.message || e));
    });
  });
  server.on('error', (e) => {
    // ::1 is missing on some machines; the IPv4 listener is enough there.
    if (host === '::1' && (e.code === 'EADDRNOTAVAIL' || e.code === 'EAFNOSUPPORT')) return;
    console.error(`[devapp] cannot listen on ${host}:${port}: ${e.message}`);
    process.exit(1);
  });
  server.listen(port, host, () => { if (!quiet) console.log(`[devapp] listening on ${host}:${port}`); });
}
