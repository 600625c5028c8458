// The isolated-world half of the bridge: owns the QWebChannel client (the page's own world has no
// transport) and relays messages that the top window posted to itself. Anything posted by another
// window, such as an iframe, is dropped.
(function () {
  'use strict';
  if (window.top !== window || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  // Tags this document's calls, so that an answer meant for a document the page left is dropped.
  var doc = Array.from(words, function (w) { return w.toString(36); }).join('');
  var bridge = null;
  var queue = [];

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
    if (queue) queue.push(m);
    else forward(m);
  });
})();
