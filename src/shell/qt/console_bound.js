// Runs first in every frame's own world. The engine carries a console message's whole text from
// the page's process to the window's thread and hands it over there, where a line of megabytes
// holds every window, the tray and the captions: so no text longer than the log can use leaves
// the page. Past `limit` characters the engine is given only the head of the text it would have
// formed. Every call also tells where the page made it, since the engine would name this script.
(function (limit, marker) {
  'use strict';
  var apply = Function.prototype.apply;
  var call = Function.prototype.call;
  var isArray = Array.isArray;
  var objectTag = Object.prototype.toString;
  var capture = Error.captureStackTrace;
  var define = Object.defineProperty;
  var String_ = String;
  var push = Array.prototype.push;
  var slice = Array.prototype.slice;
  var sliceText = String.prototype.slice;
  var charCode = String.prototype.charCodeAt;
  var join = Array.prototype.join;
  var concat = Array.prototype.concat;
  var split = String.prototype.split;
  var charAt = String.prototype.charAt;
  var indexOf = String.prototype.indexOf;
  var lastIndexOf = String.prototype.lastIndexOf;
  var match = RegExp.prototype.exec;
  var position = /^(.*):(\d+):\d+$/;

  function bind(f) {
    return function (self) {
      return apply.call(f, self, slice.call(arguments, 1));
    };
  }
  var valueOf = {
    string: bind(String.prototype.valueOf),
    number: bind(Number.prototype.valueOf),
    boolean: bind(Boolean.prototype.valueOf),
  };

  // The text the engine forms of one value: arrays joined by commas (their empty and missing
  // items as nothing), plain objects by their tag, the rest as String() gives. `out` gathers
  // pieces until `room` runs out; `count` is the whole length either way.
  function Text(room) {
    this.pieces = [];
    this.room = room;
    this.count = 0;
    this.items = 10000; // the engine's own bound on array items
    this.seen = [];
  }
  Text.prototype.add = function (piece) {
    this.count += piece.length;
    if (this.room <= 0) return;
    if (piece.length > this.room) piece = call.call(sliceText, piece, 0, this.room);
    this.room -= piece.length;
    push.call(this.pieces, piece);
  };
  Text.prototype.value = function (v, inArray) {
    var type = typeof v;
    if (type === 'string') return this.add(v);
    if (v === null || v === undefined) return inArray ? undefined : this.add(String_(v));
    if (type === 'bigint') return this.add(String_(v) + 'n');
    if (type !== 'object' && type !== 'function') return this.add(String_(v));
    if (isArray(v)) return this.array(v);
    var tag = call.call(objectTag, v);
    if (tag === '[object String]') return this.add(valueOf.string(v));
    if (tag === '[object Number]') return this.add(String_(valueOf.number(v)));
    if (tag === '[object Boolean]') return this.add(String_(valueOf.boolean(v)));
    if (type === 'function' || tag === '[object Date]' || tag === '[object RegExp]' ||
        tag === '[object Error]')
      return this.add(String_(v));
    return this.add(tag);
  };
  Text.prototype.array = function (a) {
    for (var i = 0; i < this.seen.length; ++i)
      if (this.seen[i] === a) return;
    var n = a.length;
    if (n > this.items || this.seen.length > 32) return;
    this.items -= n;
    push.call(this.seen, a);
    for (var j = 0; j < n; ++j) {
      if (j) this.add(',');
      this.value(a[j], true);
    }
    this.seen.length -= 1;
  };

  // "<line> <source>" of the page's call: the first frame below `fn` that has a place.
  function place(fn, stack) {
    if (fn) {
      var frames = {};
      var saved = Error.stackTraceLimit;
      Error.stackTraceLimit = 10;
      capture(frames, fn);
      Error.stackTraceLimit = saved;
      stack = frames.stack;
    }
    var lines = call.call(split, String_(stack), '\n');
    for (var i = 1; i < lines.length; ++i) {
      var at = lines[i];
      at = call.call(sliceText, at, call.call(indexOf, at, 'at ') + 3);
      if (call.call(charAt, at, at.length - 1) === ')') {
        var depth = 0;
        for (var k = at.length - 1; k >= 0; --k) {
          var c = call.call(charAt, at, k);
          if (c === ')') ++depth;
          else if (c === '(' && --depth === 0) break;
        }
        at = call.call(sliceText, at, k + 1, -1);
      }
      if (call.call(indexOf, at, 'eval at ') === 0)
        at = call.call(sliceText, at, call.call(lastIndexOf, at, '), ') + 3);
      var m = call.call(match, position, at);
      if (!m) continue;
      return m[2] + ' ' + (m[1] === '<anonymous>' ? '' : m[1]);
    }
    return '0 ';
  }

  var named = {assert: true, group: true, groupCollapsed: true, trace: true};

  // What the engine is given for a call: the page's arguments and the trailer, or the head of
  // their text and the trailer; undefined where the engine says nothing.
  function shaped(name, args, wrapper) {
    var out = slice.call(args, name === 'assert' ? 1 : 0);
    if (out.length === 0) {
      // Without text these say what was called ("console.assert"); the others say nothing.
      if (!named[name]) return undefined;
      push.call(out, 'console.' + name);
    }
    var text = new Text(limit);
    for (var i = 0; i < out.length; ++i) {
      if (i) text.add(' ');
      text.value(out[i], false);
    }
    // An empty text is no message.
    if (text.count === 0) return undefined;
    if (text.count > limit) {
      var head = call.call(join, text.pieces, '');
      var end = call.call(charCode, head, head.length - 1);
      if (end >= 0xd800 && end <= 0xdbff) head = call.call(sliceText, head, 0, -1);
      out = [head];
    }
    push.call(out, marker + (text.count > limit ? text.count : '-') + ' ' + place(wrapper));
    return name === 'assert' ? call.call(concat, [false], out) : out;
  }

  function install(win) {
    var con = win.console;
    if (!con || con.__oruBound) return;
    var originals = {};

    function bounded(name) {
      var original = originals[name];
      var wrapper = function () {
        if (name === 'assert' && arguments[0]) return;
        var out;
        try {
          out = shaped(name, arguments, wrapper);
        } catch (e) {
          // A value whose text cannot be had (a throwing toString): the engine fares as it did.
          out = slice.call(arguments);
        }
        return apply.call(original, con, out === undefined ? arguments : out);
      };
      return wrapper;
    }

    var names = ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'dirxml', 'table',
                 'group', 'groupCollapsed', 'assert'];
    for (var n = 0; n < names.length; ++n) {
      if (typeof con[names[n]] !== 'function') continue;
      originals[names[n]] = con[names[n]];
      define(con, names[n], {value: bounded(names[n]), writable: true, enumerable: true,
                             configurable: true});
    }
    define(con, '__oruBound', {value: true});

    // An uncaught error's report is a console message too ("Uncaught Error: ..."), and so is an
    // unhandled rejection's: a long one is reported here, bounded, in its place.
    if (!originals.error) return;
    function report(e, text, where) {
      var head = call.call(sliceText, text, 0, limit);
      var end = call.call(charCode, head, head.length - 1);
      if (end >= 0xd800 && end <= 0xdbff) head = call.call(sliceText, head, 0, -1);
      var trailer = marker + text.length + ' ' + where;
      e.preventDefault();
      call.call(originals.error, con, head, trailer);
    }
    win.addEventListener('error', function (e) {
      var text = e.message;
      if (typeof text === 'string' && text.length > limit)
        report(e, text, (e.lineno | 0) + ' ' + String_(e.filename));
    }, true);
    win.addEventListener('unhandledrejection', function (e) {
      var reason = e.reason;
      try {
        if (typeof reason === 'string') {
          if (reason.length + 22 > limit) report(e, 'Uncaught (in promise) ' + reason, '0 ');
        } else if (reason !== null && typeof reason === 'object' &&
                   call.call(objectTag, reason) === '[object Error]') {
          var text = String_(reason);
          if (text.length + 22 > limit)
            report(e, 'Uncaught (in promise) ' + text, place(null, reason.stack));
        }
      } catch (err) {
        // A reason whose text cannot be had is left to the engine.
      }
    }, true);
  }
  install(window);

  // A frame of this document's origin can be reached before its own copy of this script runs
  // (an iframe just added, still on its first empty document): it is bound on first reach.
  function reaching(name) {
    var proto = frameClass.prototype;
    var get = Object.getOwnPropertyDescriptor(proto, name).get;
    define(proto, name, {configurable: true, enumerable: true, get: function () {
      var value = call.call(get, this);
      try {
        // Null for a document of another origin, which this script cannot touch.
        var doc = call.call(contentDocument, this);
        if (doc && doc.defaultView) install(doc.defaultView);
      } catch (e) {
        // Left to that frame's own copy.
      }
      return value;
    }});
  }
  var frameClass = window.HTMLIFrameElement;
  if (frameClass) {
    var contentDocument =
        Object.getOwnPropertyDescriptor(frameClass.prototype, 'contentDocument').get;
    reaching('contentWindow');
    reaching('contentDocument');
  }
})
