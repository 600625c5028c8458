// Opens the test page in headless Chromium and keeps it open until standard input closes.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const url = process.argv[2];
const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'oru-chromium-'));
const context = await chromium.launchPersistentContext(dir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
    '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const page = context.pages()[0] ?? (await context.newPage());
page.on('console', (m) => console.log(`page: ${m.text()}`));
page.on('pageerror', (e) => console.log(`page error: ${e}`));
await page.goto(url);
console.log('drive: page open');

let closing = false;
async function finish() {
  if (closing) return;
  closing = true;
  await context.close().catch(() => {});
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
}
process.stdin.on('end', finish);
process.stdin.on('close', finish);
process.stdin.resume();
process.on('SIGTERM', finish);
