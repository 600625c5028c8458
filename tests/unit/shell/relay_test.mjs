// The page-side relay of the bridge, run with a stand-in window and web channel: a call past the
// native side's limits is answered by the relay itself with the native error text, and is never
// handed to the transport (whose whole message the UI thread would parse first).
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import test from 'node:test';
import vm from 'node:vm';

const relaySource = readFileSync(process.argv[2], 'utf8');
const kMaxArgs = 4 << 20;
const kMaxCommand = 256;

// A window whose postMessage delivers to its listeners, and a channel that records each call.
function loadRelay() {
  const listeners = [];
  const posted = [];
  const sent = [];
  const win = {
    addEventListener: (type, fn) => { if (type === 'message') listeners.push(fn); },
    postMessage: data => {
      posted.push(data);
      for (const fn of listeners) fn({data, source: win, origin: 'app://local'});
    },
  };
  win.top = win;
  const bridge = {
    invoke: (...args) => sent.push(args),
    begun() {},
    answered: {connect() {}},
    event: {connect() {}},
  };
  const context = {
    window: win,
    location: {origin: 'app://local'},
    crypto: {getRandomValues: a => a.fill(7)},
    console: {warn() {}},
    qt: {webChannelTransport: {}},
    QWebChannel: function (transport, ready) { ready({objects: {bridge}}); },
    Uint32Array,
    Uint8Array,
    TextEncoder,
  };
  context.window.qt = context.qt;
  vm.runInNewContext(`${relaySource}(${kMaxArgs}, ${kMaxCommand});`, context);
  const invoke = (id, cmd, args) => win.postMessage({__oru: {kind: 'invoke', id, cmd, args}});
  // Copied out of the script's own context, whose objects have prototypes of their own.
  const answers = () =>
    JSON.parse(JSON.stringify(posted.filter(m => m.__oru.kind === 'answer').map(m => m.__oru)));
  return {invoke, answers, sent};
}

const quoted = body => '"' + body + '"';

test('calls past the limits are answered by the relay and never sent', () => {
  const rows = [
    {name: '40 MB of ASCII', cmd: 'get_version', args: quoted('x'.repeat(40 << 20)),
     error: `arguments of get_version are too large: ${(40 << 20) + 2} bytes (at most ${kMaxArgs})`},
    {name: 'one byte past', cmd: 'c', args: quoted('x'.repeat(kMaxArgs - 1)),
     error: `arguments of c are too large: ${kMaxArgs + 1} bytes (at most ${kMaxArgs})`},
    // 1.5 Mi characters of three bytes each: under the cap in characters, over it in bytes.
    {name: 'multi-byte text', cmd: 'c', args: quoted('\u20ac'.repeat(1.5 * (1 << 20))),
     error: `arguments of c are too large: ${4.5 * (1 << 20) + 2} bytes (at most ${kMaxArgs})`},
    {name: 'surrogate pairs', cmd: 'c', args: '\u{1F600}'.repeat((1 << 20) + 1),
     error: `arguments of c are too large: ${4 * ((1 << 20) + 1)} bytes (at most ${kMaxArgs})`},
    // Pairs that straddle the relay's counting pieces still count four bytes each.
    {name: 'pairs off the piece boundaries', cmd: 'c', args: 'x' + '\u{1F600}'.repeat((1 << 20) + 1),
     error: `arguments of c are too large: ${1 + 4 * ((1 << 20) + 1)} bytes (at most ${kMaxArgs})`},
    // A lone surrogate reaches the native side as U+FFFD, three bytes.
    {name: 'lone surrogates', cmd: 'c', args: '\ud800'.repeat(1.5 * (1 << 20)),
     error: `arguments of c are too large: ${4.5 * (1 << 20)} bytes (at most ${kMaxArgs})`},
    {name: 'long command name', cmd: 'x'.repeat(10 << 20), args: '{}',
     error: `command name too long: ${10 << 20} bytes (at most ${kMaxCommand})`},
  ];
  for (const row of rows) {
    const r = loadRelay();
    r.invoke(5, row.cmd, row.args);
    assert.deepEqual(r.answers(), [{kind: 'answer', id: 5, ok: false, value: row.error}], row.name);
    assert.equal(r.sent.length, 0, row.name);
  }
});

test('calls within the limits go to the transport unanswered', () => {
  const rows = [
    {name: 'empty', cmd: 'get_version', args: ''},
    {name: 'at the cap', cmd: 'c', args: quoted('x'.repeat(kMaxArgs - 2))},
    {name: 'multi-byte at the cap', cmd: 'c', args: '\u20ac'.repeat(kMaxArgs / 4) + 'x'.repeat(kMaxArgs / 4)},
    {name: 'command at its cap', cmd: 'x'.repeat(kMaxCommand), args: '{}'},
  ];
  for (const row of rows) {
    const r = loadRelay();
    r.invoke(6, row.cmd, row.args);
    assert.deepEqual(r.answers(), [], row.name);
    assert.equal(r.sent.length, 1, row.name);
    assert.equal(r.sent[0][1], row.cmd, row.name);
    assert.equal(r.sent[0][2].length, row.args.length, row.name);
  }
});

test('a refused call does not hold up the next one', () => {
  const r = loadRelay();
  r.invoke(1, 'plugin:event|emit', quoted('y'.repeat(40 << 20)));
  r.invoke(2, 'get_version', '{}');
  assert.equal(r.answers().length, 1);
  assert.equal(r.answers()[0].id, 1);
  assert.deepEqual(r.sent.map(s => s[1]), ['get_version']);
});
