// The settings panel ("/aux", variant "conversationSettings") of the built local pages in headless
// Chromium, with a stand-in page API that records what the page asks of the shell. The layout is
// read from the page itself: divider heights, theme tiles per row, the scroll bar's width, the
// toolkit's buttons free of the global button rules, the titles' icons, every control and text
// inside the column's visible width, every text drawn in the page's font (the fonts the engine
// drew each text with); and a press on the font-size slider followed by a move slides it instead
// of dragging the window; keyboard focus rings every control it reaches, and the close button
// stands out from the panel. 360 px is the width the web app opens the panel at.
// Usage: node settings_panel.mjs <web-dist> <folder holding playwright-core>. Exit 0: passed,
// 1: failed, 77: cannot run here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [dist, modules] = process.argv.slice(2);
const entry = path.join(modules ?? '', 'playwright-core', 'index.mjs');
if (!dist || !fs.existsSync(path.join(dist, 'index.html')) || !fs.existsSync(entry) ||
    !fs.existsSync('/usr/bin/chromium')) {
  console.log('settings_panel: needs the built pages, playwright-core and /usr/bin/chromium');
  process.exit(77);
}
const { chromium } = await import(pathToFileURL(entry).href);

// The built pages as the shell serves them: every path without a file is the single page.
const types = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
                '.woff2': 'font/woff2', '.woff': 'font/woff', '.html': 'text/html' };
const server = http.createServer((req, res) => {
  const wanted = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  let file = path.join(dist, wanted);
  if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory())
    file = path.join(dist, 'index.html');
  res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

const settings = {
  optionsText: {
    fontSize: 'Font size',
    conversationMode: { title: 'Conversation', public: 'Public', private: 'Private' },
    spokenLanguages: { title: 'Spoken', languages: ['English', 'French'] },
    translationLanguages: { title: 'Translate', stopTranslation: 'Stop translating',
                            languages: ['None', 'German', 'Spanish'] },
    voices: { title: 'Voice', voices: ['Ada', 'Bob'], placeHolderText: 'Pick a voice' },
    scribeCorrectionMode: { title: 'Correction', fast: 'Fast', accruate: 'Accurate' },
    curseWordFilter: 'Hide curse words',
    speakerId: { title: 'Speaker ID', beta: 'Beta' },
    themes: { title: 'Theme', themes: ['Ocean', 'Night', 'Fog', 'Coal'] },
    captionStyle: { title: 'Captions', options: ['Box', 'Floating'] },
  },
  currentSelections: {
    fontSize: 20, conversationMode: 'Public', spokenLanguage: 'English', translationLanguage: '',
    voicePersonality: '', scribeCorrectionMode: 'Fast', theme: 'oceanBlue',
    captionStyle: 'captionsBox', isAbleToTranslate: true, isScribeInSession: true,
    isPremiumUser: true, isCurseWordHidden: true, isSpeakerIdEnabled: false,
  },
};

// The page API the shell injects, recording every call.
function standIn() {
  const handlers = {};
  window.__calls = [];
  window.__show = (payload) => (handlers.aux_window_set ?? []).forEach((h) =>
    h({ event: 'aux_window_set', payload }));
  window.oru = {
    label: 'aux-1',
    invoke: async (cmd, args) => { window.__calls.push({ cmd, args }); return null; },
    listen: async (event, handler) => {
      (handlers[event] ??= []).push(handler);
      return () => { handlers[event] = handlers[event].filter((h) => h !== handler); };
    },
    emit: async (event, payload) => { window.__calls.push({ emit: event, payload }); },
    emitTo: async () => {},
  };
}

const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'oru-panel-'));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // Scroll bars take room, as in the program's windows.
  ignoreDefaultArgs: ['--hide-scrollbars'],
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update'],
});
const failures = [];

// WCAG's relative luminance and contrast ratio.
const luminance = ([r, g, b]) => {
  const lin = (c) => (c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
// The RGBA pixels of screenshots, decoded by the engine in a blank page of its own.
const decoder = await browser.newPage();
async function pixels(...shots) {
  return decoder.evaluate(async (pngs) => Promise.all(pngs.map(async (b64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${b64}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return Array.from(context.getImageData(0, 0, image.width, image.height).data);
  })), shots.map((s) => s.toString('base64')));
}
// How many pixels of two equal shots differ by at least 3:1.
function changedPixels(before, after) {
  let n = 0;
  for (let i = 0; i < before.length; i += 4)
    if (contrast(before.slice(i, i + 3), after.slice(i, i + 3)) >= 3) ++n;
  return n;
}
async function check(name, body) {
  try {
    await body();
    console.log(`ok: ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`FAILED: ${name}\n  ${String(e.message).split('\n').join('\n  ')}`);
  }
}

try {
  for (const [width, height] of [[440, 780], [560, 1580], [360, 440], [360, 780]]) {
    const page = await browser.newPage({ viewport: { width, height } });
    page.on('pageerror', (e) => console.log(`page error: ${e}`));
    await page.addInitScript(standIn);
    await page.goto(`${origin}/aux`);
    await page.waitForFunction(() => window.__show && document.querySelector('#root'));
    await page.evaluate((props) => window.__show({ id: 'w1', label: 'aux-1',
      variant: 'conversationSettings', props }), settings);
    await page.waitForSelector('[data-testid="settings-column"] img');
    const at = `${width}x${height}`;

    await check(`${at}: every divider keeps its pixel`, async () => {
      const heights = await page.$$eval('[data-testid="settings-column"] > div', (boxes) =>
        boxes.filter((b) => b.childElementCount === 0 && b.textContent === '')
          .map((b) => b.getBoundingClientRect().height));
      assert.deepEqual(heights, [1, 1, 1]);
    });

    await check(`${at}: theme tiles two by two, caption tiles side by side`, async () => {
      const rows = await page.$$eval('[data-testid="settings-column"] img', (imgs) => {
        const tops = imgs.map((i) => Math.round(i.getBoundingClientRect().top));
        return [...new Set(tops)].map((t) => tops.filter((x) => x === t).length);
      });
      assert.deepEqual(rows, [2, 2, 2]);
    });

    await check(`${at}: the global button rules stay off the toolkit's buttons`, async () => {
      const tile = page.locator('[data-testid="settings-column"] img').first().locator('..');
      await tile.hover();
      const looks = await tile.evaluate((b) => {
        const s = getComputedStyle(b);
        return { shadow: s.boxShadow, border: s.borderTopColor, width: s.borderTopWidth };
      });
      assert.equal(looks.shadow, 'none');
      assert.notEqual(looks.border, 'rgb(57, 108, 216)');
      const list = page.getByText('Public', { exact: true }).first();
      await list.hover();
      const listBorder = await list.evaluate((e) => getComputedStyle(e.closest('button')).borderTopColor);
      assert.notEqual(listBorder, 'rgb(57, 108, 216)');
    });

    await check(`${at}: the theme and caption-style titles have icons`, async () => {
      for (const title of ['Theme', 'Captions']) {
        const icons = await page.getByText(title, { exact: true }).first()
          .evaluate((e) => e.parentElement.querySelectorAll('svg').length);
        assert.ok(icons >= 1, `${title}: ${icons} icons`);
      }
    });

    await check(`${at}: no control or text is cut off at the column's sides`, async () => {
      const column = page.locator('[data-testid="settings-column"]');
      await column.hover(); // the scroll bar, when there is one, takes its room
      const clipped = await column.evaluate((c) => {
        const box = c.getBoundingClientRect();
        const left = box.left + c.clientLeft, right = left + c.clientWidth;
        const out = [];
        const outside = (r) => r.width > 0 && (r.left < left - 0.5 || r.right > right + 0.5);
        for (const e of c.querySelectorAll('button, img, [role="switch"], .MuiSlider-root')) {
          const r = e.getBoundingClientRect();
          if (outside(r)) out.push(`${e.tagName} "${e.textContent}" ${r.left}..${r.right}`);
        }
        const walk = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
        for (let t = walk.nextNode(); t; t = walk.nextNode()) {
          if (!t.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(t);
          const r = range.getBoundingClientRect();
          // Text that overflows a box of its own is cut off too.
          const holder = t.parentElement;
          const cut = holder.scrollWidth > holder.clientWidth + 1 &&
            getComputedStyle(holder).overflowX !== 'visible';
          if (outside(r) || cut) out.push(`text "${t.textContent}" ${r.left}..${r.right}`);
        }
        return { left, right, out };
      });
      assert.deepEqual(clipped.out, [], `visible ${clipped.left}..${clipped.right}`);
    });

    await check(`${at}: every text is drawn in the page's font, lists included`, async () => {
      await page.getByText('Public', { exact: true }).first().click();
      await page.waitForSelector('.MuiPopover-paper li');
      await page.evaluate(() => document.fonts.ready);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      await page.evaluate(() => {
        for (const e of document.querySelectorAll('#root *, .MuiPopover-root *'))
          if ([...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()))
            e.setAttribute('data-font-probe', '');
      });
      const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
      const { nodeIds } = await cdp.send('DOM.querySelectorAll',
        { nodeId: root.nodeId, selector: '[data-font-probe]' });
      const wrong = [];
      for (const nodeId of nodeIds) {
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        const faces = fonts.map((f) => f.familyName);
        if (faces.some((f) => f !== 'Roboto')) {
          const { outerHTML } = await cdp.send('DOM.getOuterHTML', { nodeId });
          wrong.push(`${faces.join('+')}: ${outerHTML.slice(0, 80)}`);
        }
      }
      await cdp.detach();
      await page.keyboard.press('Escape');
      await page.waitForSelector('.MuiPopover-paper', { state: 'detached' });
      assert.ok(nodeIds.length >= 20, `${nodeIds.length} texts found`);
      assert.deepEqual(wrong, []);
    });

    if (width === 560) {
      // Tall enough that nothing scrolls, so a control's place is the same with and without focus.
      await check(`${at}: every control shows a ring of 3:1 when the keyboard focuses it`, async () => {
        await page.mouse.move(0, height - 1);
        // From the top: the checks before left the focus on a list.
        await page.evaluate(() => {
          document.body.tabIndex = -1;
          document.body.focus();
          document.body.removeAttribute('tabindex');
        });
        // The ring lies up to 4 px outside the control.
        const clipOf = (s) => ({ x: Math.max(0, s.x - 6), y: Math.max(0, s.y - 6),
                                 width: s.w + 12, height: s.h + 12 });
        const stops = [];
        for (let i = 0; i < 60; i++) {
          await page.keyboard.press('Tab');
          const stop = await page.evaluate(() => {
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const r = e.getBoundingClientRect();
            return { name: e.getAttribute('aria-label') || e.textContent.trim() || e.tagName,
                     visible: e.matches(':focus-visible'), x: r.x, y: r.y, w: r.width, h: r.height };
          });
          if (!stop || stops.some((s) => s.x === stop.x && s.y === stop.y)) break;
          stop.focused = await page.screenshot({ clip: clipOf(stop) });
          stops.push(stop);
        }
        const names = stops.map((s) => s.name);
        for (const wanted of ['close', 'smaller', 'larger', 'Public', 'Ocean', 'Box'])
          assert.ok(names.some((n) => n.includes(wanted)), `${wanted} not reached: ${names}`);
        assert.deepEqual(stops.filter((s) => !s.visible).map((s) => s.name), []);
        const scrolls = await page.evaluate(() => {
          const c = document.querySelector('[data-testid="settings-column"]');
          return c.scrollHeight > c.clientHeight || document.scrollingElement.scrollTop > 0;
        });
        assert.ok(!scrolls, 'the column scrolls at this height');
        await page.evaluate(() => document.activeElement?.blur());
        const unringed = [];
        for (const s of stops) {
          const [a, b] = await pixels(await page.screenshot({ clip: clipOf(s) }), s.focused);
          const n = changedPixels(a, b);
          if (n < 2 * (s.w + s.h)) unringed.push(`${s.name}: ${n} pixels`);
        }
        assert.deepEqual(unringed, []);
      });

      await check(`${at}: the close button stands out 3:1 from the panel`, async () => {
        const close = page.getByRole('button', { name: 'close' });
        const icon = await close.evaluate((b) => getComputedStyle(b).color);
        const box = await close.boundingBox();
        const shot = await page.screenshot({ clip: { x: box.x - 4, y: box.y, width: 1, height: 1 } });
        const [[r, g, b]] = await pixels(shot);
        const [ir, ig, ib, ia] = icon.match(/[\d.]+/g).map(Number);
        const alpha = ia ?? 1;
        const drawn = [ir, ig, ib].map((c, k) => c * alpha + [r, g, b][k] * (1 - alpha));
        const ratio = contrast(drawn, [r, g, b]);
        assert.ok(ratio >= 3, `${icon} on rgb(${r}, ${g}, ${b}): ${ratio.toFixed(2)}:1`);
      });
    }

    if (width === 440) {
      await check(`${at}: the column scrolls with a 10 px bar while the pointer is over it`, async () => {
        const column = page.locator('[data-testid="settings-column"]');
        await column.hover();
        const bar = await column.evaluate((c) => ({
          overflow: c.scrollHeight > c.clientHeight,
          width: c.offsetWidth - c.clientWidth - 2, // less the 1-px border either side
        }));
        assert.ok(bar.overflow, 'the column does not overflow at this height');
        assert.equal(bar.width, 10);
      });
    }

    await check(`${at}: the font-size slider slides and the window does not move`, async () => {
      await page.evaluate(() => { window.__calls = []; });
      const thumb = page.locator('.MuiSlider-thumb').first();
      await thumb.scrollIntoViewIfNeeded();
      const box = await thumb.boundingBox();
      const x = box.x + box.width / 2, y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (let i = 1; i <= 13; i++) await page.mouse.move(x + 6 * i, y);
      await page.mouse.up();
      const calls = await page.evaluate(() => window.__calls);
      const drags = calls.filter((c) => c.cmd === 'plugin:window|start_dragging').length;
      const sizes = calls.filter((c) => c.emit === 'aux-window-message-w1' &&
        c.payload?.msg === 'setFontSize').map((c) => c.payload.value);
      assert.equal(drags, 0, 'the press started a window drag');
      assert.ok(sizes.length >= 2 && sizes.at(-1) > 20, `font sizes sent: ${sizes}`);
    });
    await page.close();
  }
} finally {
  await decoder.close().catch(() => {});
  await browser.close().catch(() => {});
  server.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
console.log('all passed');
