// Loopback stand-ins of the services the program talks to besides its web app, for `make run`'s
// walk-through: the analytics HTTP API (records and prints what it receives) and the update
// server (offers one signed package). Each listens on a free port of 127.0.0.1 only.
//   STANDINS_OUT      folder: "ports" ("<analytics port> <update port>") once both listen, and
//                     "analytics.jsonl", one received message a line
//   STANDINS_PACKAGE  the package file to offer, STANDINS_SIGNATURE its minisign signature file,
//   STANDINS_VERSION  the version offered (default 9.0.0)
// The check's answer is held back, trickling out blanks (a JSON text may start with them), until
// POST /release on the update server: the question then comes when the walk-through is ready
// for it.
import { createServer } from 'node:http';
import { readFileSync, appendFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const out = process.env.STANDINS_OUT;
if (!out) { console.error('[stand-ins] STANDINS_OUT must be set'); process.exit(2); }
const version = process.env.STANDINS_VERSION || '9.0.0';
const packageBytes = readFileSync(process.env.STANDINS_PACKAGE);
const signature = readFileSync(process.env.STANDINS_SIGNATURE).toString('base64');

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function describe(path, message) {
  const who = message.userId ? `as ${message.userId}` : `anonymous ${message.anonymousId || '?'}`;
  if (path === '/v1/identify') return `identify ${who}`;
  return `track "${message.event}" ${who}`;
}

const analytics = createServer(async (req, res) => {
  const body = await readBody(req);
  let message = {};
  try { message = JSON.parse(body); } catch { res.writeHead(400).end('not JSON'); return; }
  appendFileSync(join(out, 'analytics.jsonl'), `${JSON.stringify({ path: req.url, message })}\n`);
  console.log(`[analytics] received ${describe(req.url, message)}`);
  res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
});

let released = 0;
let checks = 0;
const update = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'POST' && url.pathname === '/release') {
    released += 1;
    res.writeHead(204).end();
    return;
  }
  if (req.method === 'GET' && url.pathname.endsWith('/package.zip')) {
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(packageBytes);
    return;
  }
  if (req.method === 'GET') {
    const index = checks++;
    console.log(`[update server] check for bucket ${url.searchParams.get('bucket')}, ` +
      `current version ${url.searchParams.get('current_version')}`);
    const base = `http://127.0.0.1:${update.address().port}`;
    const offer = JSON.stringify({ version, url: `${base}/package.zip`, signature });
    res.writeHead(200, { 'content-type': 'application/json' });
    const tick = setInterval(() => {
      if (released <= index) { res.write(' '); return; }
      clearInterval(tick);
      res.end(offer);
      console.log(`[update server] offered version ${version}`);
    }, 200);
    req.on('close', () => clearInterval(tick));
    return;
  }
  res.writeHead(404).end('not found');
});

let listening = 0;
for (const server of [analytics, update]) {
  server.listen(0, '127.0.0.1', () => {
    listening += 1;
    if (listening === 2)
      writeFileSync(join(out, 'ports'), `${analytics.address().port} ${update.address().port}\n`);
  });
}
