// Plays the web app's part through the shell's page API only (window.oru): hands over TURN
// credentials, lists devices, starts and stops captures, answers the native offer in its own
// RTCPeerConnection, and shows per received track whether audio arrives. It pushes its UI state
// (signed out, signed in, in a conversation, the "desktop-v2" flag), switches the main window's
// UI modes, opens the conversation settings panel beside its window and shows the panel's choices,
// and acts on the program's requests (from the tray menu) and sign-in tokens as the web app does:
// a token signs in, "Start Captions" starts captions on the default microphone, "End Captions"
// stops them, "Sign out" signs out.
// Query options: auto=<device name|default|internal|default+internal>, mute=1, turn=<json list>,
// loginToken=later (the page listens for "login-token" only once a test's control item
// "devapp:listen-login-token" says so, as a page that is still loading would).
// updates=off (no table, no audio tap, statistics and reports only every 5 s: the benchmarks),
// requests=log (the program's requests and tokens are only logged, not acted on).
// frames=1 (the first-audio benchmark): each command's invocation, each received RTP frame (on
// arrival, before decoding), each track's coming and going and each "volume" are timed in
// wall-clock ms and sent to the server's /timing.
// Control items of the page's own: "devapp:state" {signedIn?, inConversation?, desktopV2?} pushes
// the UI state with those changes, "devapp:mode" {mode} switches the UI mode, "devapp:open-panel"
// and "devapp:close-panel" open and close the settings panel. Any other control item is a command
// the page invokes: {"cmd": "redux_state_update", "args": {"state": ...}} pushes a UI state as it
// is given.
'use strict';

const bridge = window.oru;
const params = new URLSearchParams(location.search);
for (const [k, v] of Object.entries(window.devappConfig || {})) if (v && !params.has(k)) params.set(k, v);
const $ = (id) => document.getElementById(id);
const updates = params.get('updates') !== 'off';
const tracks = new Map(); // streamId -> {name, receiver, el, pcm, pending, sent}
let pc = null;
let connectionState = 'none';
let lastVolume = null;
const events = [];
// The payloads of "login-token" in the order they came (never logged: they hold the token).
const loginTokens = [];
// How often each line was logged: the report's recent lines scroll away, these counts do not.
const counts = {};
// What the page last pushed as its UI state, and the user it signs in as.
const ui = { signedIn: false, inConversation: false, desktopV2: false, mode: 'expand' };
const kUserId = 'u-7f3a';
const acts = params.get('requests') !== 'log';
// The settings panel: its window's id while it is open, the choices that came from it in order.
const panel = { id: null, messages: [], opened: 0, closed: 0 };
// How far each negotiation got on the page's side, for a test that has to say where it broke.
const road = { offersReceived: 0, answersSent: 0, candidatesReceived: 0, candidatesSent: 0,
  pageConnection: 'none' };
// Timing lines not yet sent, and an id per receiver (a receiver's frames can be taken only once).
const timing = params.get('frames') === '1' ? { lines: [], receivers: new WeakMap(), next: 0 } : null;
const wallMs = () => (performance.timeOrigin + performance.now()).toFixed(2);

function log(text) {
  counts[text] = (counts[text] || 0) + 1;
  const line = `${new Date().toISOString().slice(11, 23)} ${text}`;
  events.push(line);
  if (events.length > 200) events.shift();
  $('log').textContent = events.slice(-60).join('\n');
}

// Signalling messages may come as JSON text; plain texts (a connection state) stay as they are.
const asObject = (payload) =>
  typeof payload === 'string' && /^\s*[[{]/.test(payload) ? JSON.parse(payload) : payload;

function newPeer() {
  // Frames can be read before decoding only on a connection made for it.
  const peer = new RTCPeerConnection(timing ? { iceServers: [], encodedInsertableStreams: true }
    : { iceServers: [] });
  peer.onicecandidate = (e) => {
    if (!e.candidate) return;
    road.candidatesSent += 1;
    bridge.emit('webrtc-w2t', { offer: null, answer: null, iceCandidate: e.candidate.toJSON() });
  };
  peer.onconnectionstatechange = () => {
    road.pageConnection = peer.connectionState;
    log(`page connection: ${peer.connectionState}`);
  };
  peer.ontrack = (e) => attachTrack(e);
  return peer;
}

function attachTrack(e) {
  if (timing) timeFrames(e);
  const stream = e.streams[0];
  const id = stream ? stream.id : e.track.id;
  const entry = tracks.get(id) || { name: id };
  entry.receiver = e.receiver;
  // A remote stream feeds Web Audio only while a media element plays it as well.
  entry.el = new Audio();
  entry.el.srcObject = stream || new MediaStream([e.track]);
  entry.el.muted = params.get('mute') === '1';
  entry.el.play().catch((err) => log(`play() refused: ${err.message}`));
  entry.pending = [];
  entry.sent = 0;
  if (!updates) {
    tracks.set(id, entry);
    return;
  }
  const ctx = new AudioContext();
  const source = ctx.createMediaStreamSource(entry.el.srcObject);
  const tap = ctx.createScriptProcessor(4096, 1, 1);
  // The tap runs on the page's main thread: when that is late the engine skips blocks, and what
  // was recorded has gaps the program did not make. The skipped samples are counted from the
  // blocks' play-out times.
  entry.tapped = 0;
  entry.tapSkipped = 0;
  tap.onaudioprocess = (ev) => {
    const block = ev.inputBuffer.getChannelData(0);
    if (entry.tapFrom === undefined) entry.tapFrom = ev.playbackTime;
    const expected = Math.round((ev.playbackTime - entry.tapFrom) * ctx.sampleRate);
    entry.tapSkipped = Math.max(entry.tapSkipped, expected - entry.tapped);
    entry.tapped += block.length;
    entry.pending.push(new Float32Array(block));
  };
  source.connect(tap);
  tap.connect(ctx.destination);
  entry.sampleRate = ctx.sampleRate;
  tracks.set(id, entry);
  log(`track arrived: stream ${id}`);
  render();
}

// "F receiver rtp-time ms" per frame as it comes off the network, passed on unchanged.
function timeFrames(e) {
  let id = timing.receivers.get(e.receiver);
  if (id === undefined) {
    id = timing.next++;
    timing.receivers.set(e.receiver, id);
    const { readable, writable } = e.receiver.createEncodedStreams();
    readable.pipeThrough(new TransformStream({
      transform(frame, out) {
        timing.lines.push(`F ${id} ${frame.timestamp} ${wallMs()}`);
        out.enqueue(frame);
      },
    })).pipeTo(writable).catch((err) => log(`frame timing stopped: ${err}`));
  }
  timing.lines.push(`T ${id} added ${wallMs()}`);
  const stream = e.streams[0];
  const gone = () => timing.lines.push(`T ${id} removed ${wallMs()}`);
  if (stream) stream.addEventListener('removetrack', gone);
}

async function sendTiming() {
  if (timing.lines.length === 0) return;
  const body = `${timing.lines.splice(0).join('\n')}\n`;
  await fetch('/timing', { method: 'POST', body }).catch(() => {});
}

async function onSignal(payload) {
  const msg = asObject(payload) || {};
  if (msg.offer) {
    road.offersReceived += 1;
    log('offer received');
    if (!pc || pc.connectionState === 'closed') pc = newPeer();
    await pc.setRemoteDescription(msg.offer);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    await bridge.emit('webrtc-w2t', { offer: null, answer: { type: answer.type, sdp: answer.sdp }, iceCandidate: null });
    road.answersSent += 1;
    log('offer answered');
  }
  if (msg.answer && pc) await pc.setRemoteDescription(msg.answer);
  if (msg.iceCandidate && pc) {
    road.candidatesReceived += 1;
    const c = msg.iceCandidate;
    await pc.addIceCandidate({ candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex ?? 0 })
      .catch((err) => log(`addIceCandidate failed: ${err.message}`));
  }
}

async function refreshDevices() {
  const list = $('devices');
  list.textContent = '';
  try {
    const devices = await bridge.invoke('get_input_device_names', {});
    for (const d of devices) {
      const li = document.createElement('li');
      li.textContent = `${d.label}${d.default ? ' (default)' : ''}${d.isInternal ? ' [computer audio]' : ''}`;
      for (const [label, cmd] of [['Start', 'start_recording'], ['Stop', 'stop_recording']]) {
        const b = document.createElement('button');
        b.textContent = label;
        b.onclick = () => command(cmd, { deviceName: d.name });
        li.appendChild(b);
      }
      list.appendChild(li);
    }
    return devices;
  } catch (err) {
    log(`get_input_device_names failed: ${err}`);
    return [];
  }
}

async function command(name, args) {
  // With how far this page's clock is from the system's, for the benchmark to check.
  if (timing) {
    const at = wallMs();
    timing.lines.push(`I ${name} ${at} ${(Date.now() - Number(at)).toFixed(2)}`);
  }
  try {
    const result = await bridge.invoke(name, args);
    log(`${name}(${JSON.stringify(args)}) -> ${JSON.stringify(result)}`);
    return result;
  } catch (err) {
    log(`${name}(${JSON.stringify(args)}) failed: ${err}`);
    return undefined;
  }
}

async function stats() {
  if (!pc) return;
  for (const entry of tracks.values()) {
    if (!entry.receiver) continue;
    // The receiver's own report holds only its track's inbound RTP.
    const report = await entry.receiver.getStats();
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      entry.packetsReceived = s.packetsReceived || 0;
      entry.audioLevel = s.audioLevel || 0;
      entry.bytesReceived = s.bytesReceived || 0;
      // What the jitter buffer did to late or lost packets.
      entry.playout = {
        packetsLost: s.packetsLost || 0,
        concealedSamples: s.concealedSamples || 0,
        insertedSamplesForDeceleration: s.insertedSamplesForDeceleration || 0,
        removedSamplesForAcceleration: s.removedSamplesForAcceleration || 0,
        totalSamplesReceived: s.totalSamplesReceived || 0,
      };
    });
  }
  render();
}

function render() {
  if (!updates) return;
  const body = $('tracks');
  body.textContent = '';
  for (const [id, t] of tracks) {
    const tr = document.createElement('tr');
    const level = Number(t.audioLevel || 0);
    tr.innerHTML = '<td></td><td></td><td></td><td><meter min="0" max="1"></meter></td>';
    tr.children[0].textContent = `${t.name} (${id})`;
    tr.children[1].textContent = String(t.packetsReceived || 0);
    tr.children[2].textContent = level.toFixed(3);
    tr.querySelector('meter').value = level;
    body.appendChild(tr);
  }
  $('state').textContent = connectionState;
}

async function report() {
  const body = {
    connectionState,
    volume: lastVolume,
    road,
    counts,
    loginTokens,
    ui,
    panel,
    tracks: [...tracks].map(([streamId, t]) => ({
      streamId, name: t.name, isInternal: !!t.isInternal, packetsReceived: t.packetsReceived || 0,
      audioLevel: t.audioLevel || 0, bytesReceived: t.bytesReceived || 0, sampleRate: t.sampleRate,
      playout: t.playout || {}, tapSkipped: t.tapSkipped || 0,
    })),
    events: events.slice(-20),
  };
  await fetch('/report', { method: 'POST', body: JSON.stringify(body) }).catch(() => {});
  for (const [streamId, t] of tracks) {
    if (!t.pending || t.pending.length === 0) continue;
    const chunks = t.pending.splice(0);
    const total = chunks.reduce((n, c) => n + c.length, 0);
    const all = new Float32Array(total);
    let at = 0;
    for (const c of chunks) { all.set(c, at); at += c.length; }
    await fetch(`/pcm?stream=${encodeURIComponent(streamId)}`, { method: 'POST', body: all.buffer }).catch(() => {});
  }
}

async function auto(devices) {
  const want = params.get('auto');
  if (!want) return;
  const mic = devices.find((d) => d.default && !d.isInternal) || devices.find((d) => !d.isInternal);
  for (const part of want.split('+')) {
    const name = part === 'default' ? mic && mic.name : part;
    if (name) await command('start_recording', { deviceName: name });
  }
}

async function main() {
  if (!bridge) {
    $('state').textContent = 'no native bridge: open this page in the program';
    return;
  }
  await bridge.listen('webrtc-t2w', (e) => onSignal(e.payload).catch((err) => log(`signalling failed: ${err}`)));
  await bridge.listen('webrtc-metadata', (e) => {
    const m = asObject(e.payload);
    const entry = tracks.get(m.streamId) || {};
    tracks.set(m.streamId, Object.assign(entry, { name: m.name, isInternal: m.isInternal }));
    log(`metadata: ${m.name} on ${m.streamId}`);
    render();
  });
  await bridge.listen('webrtc-connection-state-change', (e) => {
    connectionState = asObject(e.payload);
    if (timing) timing.lines.push(`S ${connectionState} ${wallMs()}`);
    // The program makes a new connection after a close: the next offer needs a new peer too.
    if (connectionState === 'closed' && pc) { pc.close(); pc = null; }
    // At once: a program that stops after a close may not give the page its next turn.
    if (connectionState === 'closed') report().catch(() => {});
    render();
  });
  await bridge.listen('volume', (e) => {
    lastVolume = e.payload;
    if (timing) timing.lines.push(`V ${wallMs()}`);
    if (updates) $('volume').value = Number(e.payload) || 0;
  });
  await bridge.listen('audio-all-stopped', () => log('audio-all-stopped'));
  // The program's requests (from its tray menu) are counted in the report's lines.
  await bridge.listen('request_start_conversation', () => onRequest('request_start_conversation'));
  await bridge.listen('request_end_conversation', () => onRequest('request_end_conversation'));
  await bridge.listen('request_sign_out', () => onRequest('request_sign_out'));
  await bridge.listen('aux_window_set', (e) => onAuxWindowSet(asObject(e.payload) || {}));
  if (params.get('loginToken') !== 'later') await listenForLoginToken();
  const turn = params.get('turn');
  await bridge.emit('webrtc-turn-credentials', { turnCredentials: turn ? JSON.parse(turn) : [] });
  $('refresh').onclick = refreshDevices;
  for (const [id, change] of [['signOut', { signedIn: false, inConversation: false }],
    ['signIn', { signedIn: true }], ['startConversation', { signedIn: true, inConversation: true }],
    ['endConversation', { inConversation: false }], ['v2On', { desktopV2: true }],
    ['v2Off', { desktopV2: false }]]) {
    $(id).onclick = () => pushState(change);
  }
  for (const b of document.querySelectorAll('[data-mode]')) b.onclick = () => switchMode(b.dataset.mode);
  $('openPanel').onclick = openPanel;
  $('closePanel').onclick = closePanel;
  renderUi();
  $('stopAll').onclick = () => command('stop_all_recording', {});
  $('close').onclick = () => command('close_webrtc_connection', {});
  const devices = await refreshDevices();
  if (updates) {
    setInterval(() => stats().catch(() => {}), 500);
    setInterval(() => report().catch(() => {}), 1000);
  } else {
    setInterval(() => stats().then(report).catch(() => {}), 5000);
  }
  // Lets a test drive the page: window.devapp.command('stop_recording', {...}).
  window.devapp = { command, tracks, refreshDevices };
  setInterval(() => poll().catch(() => {}), 300);
  if (timing) setInterval(() => sendTiming().catch(() => {}), 200);
  await auto(devices);
}

async function listenForLoginToken() {
  await bridge.listen('login-token', (e) => {
    loginTokens.push(asObject(e.payload));
    log('login-token received');
    $('tokens').textContent = `${loginTokens.length} received`;
    // A real web app would exchange the token for a session; this one signs in at once.
    if (acts) pushState({ signedIn: true }).catch(() => {});
    report().catch(() => {});
  });
  log('listening for login-token');
  report().catch(() => {});
}

function reduxState() {
  return {
    conversation: { isInConversation: ui.inConversation },
    userProfile: {
      parse: ui.signedIn ? { oruId: kUserId } : null,
      features: ui.signedIn ? { 'desktop-v2': ui.desktopV2 } : null,
    },
  };
}

function renderUi() {
  $('ui').textContent = `${ui.signedIn ? `signed in as ${kUserId}` : 'signed out'}` +
    `${ui.inConversation ? ', in a conversation' : ''}; desktop-v2 ${ui.desktopV2 ? 'on' : 'off'};` +
    ` mode ${ui.mode}`;
  $('panelState').textContent = panel.id ? `open (${panel.id})` : 'closed';
  $('panelMessages').textContent = panel.messages.map((m) => `${m.msg} ${JSON.stringify(m.value)}`).join('\n');
}

// Pushes the UI state with `change` applied, as the web app does after every change of it.
async function pushState(change) {
  Object.assign(ui, change || {});
  if (!ui.signedIn) ui.inConversation = false;
  renderUi();
  await command('redux_state_update', { state: reduxState() });
}

async function switchMode(mode) {
  ui.mode = mode;
  renderUi();
  await command('position_cc', { ccMode: mode, value: mode === 'keyboard' });
}

async function onRequest(name) {
  log(name);
  $('requests').textContent = `${name} (${counts[name]})`;
  if (!acts) return;
  if (name === 'request_start_conversation') {
    const devices = await refreshDevices();
    const mic = devices.find((d) => d.default && !d.isInternal) || devices.find((d) => !d.isInternal);
    if (mic) await command('start_recording', { deviceName: mic.name });
    await pushState({ inConversation: true });
  } else if (name === 'request_end_conversation') {
    await command('stop_all_recording', {});
    await pushState({ inConversation: false });
  } else if (name === 'request_sign_out') {
    await command('stop_all_recording', {});
    await pushState({ signedIn: false });
  }
}

// The panel's texts and current choices (every key the panel reads).
function panelProps() {
  return {
    optionsText: {
      fontSize: 'Font size',
      conversationMode: { title: 'Conversation', public: 'Public', private: 'Private' },
      spokenLanguages: { title: 'Spoken language', languages: ['English', 'French', 'German'] },
      translationLanguages: { title: 'Translation', stopTranslation: 'Stop translating',
        languages: ['None', 'Spanish', 'Italian'] },
      voices: { title: 'Voice', voices: ['Calm', 'Bright'], placeHolderText: 'Pick a voice' },
      scribeCorrectionMode: { title: 'Correction', fast: 'Fast', accruate: 'Accurate' },
      curseWordFilter: 'Hide curse words',
      speakerId: { title: 'Speaker identification', beta: 'Beta' },
      themes: { title: 'Theme', themes: ['Ocean blue', 'Starry night', 'Fog', 'Charcoal'] },
      captionStyle: { title: 'Caption style', options: ['Box', 'Floating'] },
    },
    currentSelections: {
      fontSize: 24, conversationMode: 'Public', spokenLanguage: 'English', translationLanguage: '',
      voicePersonality: '', scribeCorrectionMode: 'Fast', theme: 'oceanBlue',
      captionStyle: 'captionsBox', isAbleToTranslate: false, isScribeInSession: false,
      isPremiumUser: false, isCurseWordHidden: false, isSpeakerIdEnabled: false,
    },
  };
}

async function openPanel() {
  await command('open_aux_window', {
    variant: 'conversationSettings',
    props: panelProps(),
    options: { size: { width: 360, height: 440 }, position: 'AnchorRight' },
  });
}

async function closePanel() {
  if (panel.id) await command('close_aux_window_by_id', { id: panel.id });
}

// Every window hears "aux_window_set": the opening of the panel names its window's id, whose
// messages and closing the page then listens for.
const unlisteners = [];
async function onAuxWindowSet(set) {
  if (set.variant !== 'conversationSettings' || !set.id) return;
  for (const stop of unlisteners.splice(0)) stop();
  const id = set.id;
  panel.id = id;
  panel.opened += 1;
  log('panel opened');
  unlisteners.push(await bridge.listen(`aux-window-message-${id}`, (e) => {
    const m = asObject(e.payload) || {};
    panel.messages.push({ msg: m.msg, value: m.value });
    log(`panel: ${m.msg} ${JSON.stringify(m.value)}`);
    renderUi();
    report().catch(() => {});
  }));
  unlisteners.push(await bridge.listen(`aux-window-closed-${id}`, () => {
    if (panel.id === id) panel.id = null;
    panel.closed += 1;
    log('panel closed');
    renderUi();
    report().catch(() => {});
  }));
  renderUi();
  report().catch(() => {});
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const items = await (await fetch('/control', { cache: 'no-store' })).json();
    for (const item of items) {
      if (item.cmd === 'devapp:listen-login-token') await listenForLoginToken();
      else if (item.cmd === 'devapp:state') await pushState(item.args);
      else if (item.cmd === 'devapp:mode') await switchMode(item.args.mode);
      else if (item.cmd === 'devapp:open-panel') await openPanel();
      else if (item.cmd === 'devapp:close-panel') await closePanel();
      else if (item.cmd === 'devapp:reload') location.reload();
      else await command(item.cmd, item.args);
    }
  } finally {
    polling = false;
  }
}

// The start-up benchmark times the process start to this report, with or without the bridge.
window.addEventListener('load', () => { fetch('/loaded', { method: 'POST' }).catch(() => {}); });
main().catch((err) => log(`start failed: ${err}`));
