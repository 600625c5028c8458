// The page's view of the native side, in the page's own script world. It talks to the relay in the
// isolated world by window.postMessage; messages from any other window (an iframe) are ignored.
(function (label) {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'oru')) return;
  var post = window.postMessage.bind(window);
  var nextCall = 1;
  var pending = new Map();    // call id -> {resolve, reject}
  var handlers = new Map();   // event name -> Map(handler id -> handler)
  var nextHandler = 1;
  // Names this document to the native side, which then knows a reload's listens from more
  // listens of the same page.
  var documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16);
  }).join('');

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string' || cmd === '') {
        reject('invoke needs a command name');
        return;
      }
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      if (text === undefined) {
        reject('arguments of ' + cmd + ' are not JSON');
        return;
      }
      var id = nextCall++;
      pending.set(id, {resolve: resolve, reject: reject});
      post({__oru: {kind: 'invoke', id: id, cmd: cmd, args: text}}, '*');
    });
  }

  window.addEventListener('message', function (e) {
    if (e.source !== window) return;
    var m = e.data && e.data.__oru;
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'answer') {
      var call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      if (m.ok === true) call.resolve(m.value);
      else call.reject(m.value);
    } else if (m.kind === 'event' && typeof m.event === 'string') {
      var set = handlers.get(m.event);
      if (!set) return;
      Array.from(set.values()).forEach(function (handler) {
        try {
          handler({event: m.event, payload: m.payload});
        } catch (err) {
          console.error(err);
        }
      });
    }
  });

  function listen(event, handler) {
    if (typeof event !== 'string' || event === '') return Promise.reject('listen needs an event name');
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    // The handler is in place before the native side learns of it: an event that the listen
    // itself sets off (a token kept for this page) arrives before the listen's answer.
    var key = nextHandler++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(key, handler);
    function drop() {
      var set = handlers.get(event);
      if (set) {
        set.delete(key);
        if (set.size === 0) handlers.delete(event);
      }
    }
    return invoke('plugin:event|listen', {event: event, document: documentId}).then(function (id) {
      var removed = false;
      return function unlisten() {
        if (removed) return Promise.resolve();
        removed = true;
        drop();
        return invoke('plugin:event|unlisten',
                      {event: event, eventId: id === undefined ? null : id, document: documentId})
            .then(function () {}, function () {});
      };
    }, function (error) {
      drop();
      throw error;
    });
  }

  function payloadOf(payload) { return payload === undefined ? null : payload; }

  var api = Object.freeze({
    label: label,
    invoke: invoke,
    listen: listen,
    emit: function (event, payload) {
      return invoke('plugin:event|emit', {event: event, payload: payloadOf(payload)});
    },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', {target: target, event: event, payload: payloadOf(payload)});
    },
  });
  Object.defineProperty(window, 'oru', {value: api, writable: false, configurable: false, enumerable: false});
})
