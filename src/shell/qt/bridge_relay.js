// The isolated-world half of the bridge: owns the QWebChannel client (the page's own world has no
// transport) and relays messages that the top window posted to itself. Anything posted by another
// window, such as an iframe, is dropped. Called with the native side's limits on a call.
(function (maxArgumentBytes, maxCommandBytes) {
  'use strict';
  if (window.top !== window || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  // Tags this document's calls, so that an answer meant for a document the page left is dropped.
  var doc = Array.from(words, function (w) { return w.toString(36); }).join('');
  var bridge = null;
  var queue = [];

  // UTF-8 bytes of a string as the native side counts them (a lone surrogate becomes U+FFFD),
  // encoded a piece at a time into one small buffer. Each piece is short, as the engine copies
  // the whole string it is handed, and never ends between the halves of a surrogate pair.
  var encoder = new TextEncoder();
  var block = new Uint8Array(3 << 14);
  function utf8Bytes(s) {
    var n = 0;
    for (var at = 0; at < s.length;) {
      var end = Math.min(at + (1 << 14), s.length);
      if (end < s.length && (s.charCodeAt(end - 1) & 0xfc00) === 0xd800) --end;
      n += encoder.encodeInto(s.substring(at, end), block).written;
      at = end;
    }
    return n;
  }

  // The transport hands the whole message to the UI thread, which parses it before the native
  // cap can look at it: a call past that cap is answered here with the native side's own error,
  // and never sent. The native cap stays for anything that reaches it another way.
  // A text of n UTF-16 units has at most 3n bytes: only a long one is counted.
  function tooLong(s, most) {
    return s.length * 3 > most && utf8Bytes(s) > most;
  }
  function refusal(m) {
    if (tooLong(m.cmd, maxCommandBytes))
      return 'command name too long: ' + utf8Bytes(m.cmd) + ' bytes (at most ' + maxCommandBytes + ')';
    if (tooLong(m.args, maxArgumentBytes))
      return 'arguments of ' + m.cmd + ' are too large: ' + utf8Bytes(m.args) + ' bytes (at most ' +
          maxArgumentBytes + ')';
    return null;
  }

  function forward(m) {
    bridge.invoke(doc + ':' + m.id, m.cmd, m.args, location.origin);
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.answered.connect(function (text) {
      var a;
      try {
        a = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (typeof a.id !== 'string') return;
      var cut = a.id.lastIndexOf(':');
      if (a.id.slice(0, cut) !== doc) return;
      var id = Number(a.id.slice(cut + 1));
      window.postMessage({__oru: {kind: 'answer', id: id, ok: a.ok === true, value: a.value}}, '*');
    });
    bridge.event.connect(function (text) {
      var ev;
      try {
        ev = JSON.parse(text);
      } catch (e) {
        return;
      }
      window.postMessage({__oru: {kind: 'event', event: ev.event, payload: ev.payload}}, '*');
    });
    // Before any call of this document: the native side then knows the one before it is gone,
    // whether or not this one ever calls.
    bridge.begun();
    var waiting = queue;
    queue = null;
    waiting.forEach(forward);
  });

  window.addEventListener('message', function (e) {
    var m = e.data && e.data.__oru;
    if (!m || typeof m !== 'object' || m.kind !== 'invoke') return;
    if (e.source !== window) {
      console.warn('relay: dropped message from foreign source ' + e.origin);
      return;
    }
    if (typeof m.id !== 'number' || typeof m.cmd !== 'string' || typeof m.args !== 'string') return;
    var refused = refusal(m);
    if (refused !== null) {
      window.postMessage({__oru: {kind: 'answer', id: m.id, ok: false, value: refused}}, '*');
      return;
    }
    if (queue) queue.push(m);
    else forward(m);
  });
})
