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
  var indexOf = String.prototype.indexOf;
  var lastIndexOf = String.prototype.lastIndexOf;
  var create = Object.create;
  var getProto = Object.getPrototypeOf;
  var ownProperty = Object.getOwnPropertyDescriptor;
  var hasOwn = Object.prototype.hasOwnProperty;
  var functionText = Function.prototype.toString;
  var symbolText = Symbol.prototype.toString;
  var toStringTag = Symbol.toStringTag;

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
    // Whether any of the page's code may have run while the text was formed (a toString, a
    // getter, a proxy): the engine, forming it again, could then be given another text.
    this.pure = true;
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
    this.pure = false;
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
  // One argument of a call. One whose text cannot be had (a throwing toString or getter, a
  // revoked proxy) is nothing in the engine's text, however far it got: so it is here.
  Text.prototype.argument = function (v) {
    var pieces = this.pieces.length, room = this.room, count = this.count, items = this.items;
    try {
      this.value(v, false);
    } catch (e) {
      this.pieces.length = pieces;
      this.room = room;
      this.count = count;
      this.items = items;
      this.seen.length = 0;
    }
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

  // At most `limit` characters of the head of a text `whole` characters long, never half of a
  // surrogate pair.
  function cut(head, whole) {
    if (head.length > limit) head = call.call(sliceText, head, 0, limit);
    if (whole <= head.length) return head;
    var end = call.call(charCode, head, head.length - 1);
    return end >= 0xd800 && end <= 0xdbff ? call.call(sliceText, head, 0, -1) : head;
  }

  // The trailer's "<line> <source length or -> <source>": the page names its sources (a script's
  // sourceURL, an error's file), as long as it likes, so the source is cut like a text.
  function where(line, source) {
    line = call.call(sliceText, String_(line), 0, 15);
    return line + ' ' + (source.length > limit ? source.length : '-') + ' ' +
           cut(source, source.length);
  }
  var nowhere = '0 - ';

  function digit(s, i) {
    var c = call.call(charCode, s, i);
    return c >= 48 && c <= 57;
  }

  // The place of a frame's line of a stack, s[start, end): "    at f (<source>:<line>:<col>)" or
  // "    at <source>:<line>:<col>"; undefined where it names none.
  function framePlace(s, start, end) {
    var from = start;
    while (from < end && call.call(charCode, s, from) === 32) ++from;
    if (call.call(indexOf, s, 'at ', from) !== from) return undefined;
    from += 3;
    var to = end;
    if (to > from && call.call(charCode, s, to - 1) === 41) { // ')'
      var depth = 0, k = to - 1;
      for (; k >= from; --k) {
        var c = call.call(charCode, s, k);
        if (c === 41) ++depth;
        else if (c === 40 && --depth === 0) break;
      }
      if (k < from) return undefined;
      from = k + 1;
      --to;
    }
    if (call.call(indexOf, s, 'eval at ', from) === from) {
      var last = call.call(lastIndexOf, s, '), ', to - 1);
      if (last < from) return undefined;
      from = last + 3;
    }
    // ":<line>:<col>" ends it, each of a few digits.
    var p = to;
    while (p > from && to - p <= 10 && digit(s, p - 1)) --p;
    if (p === to || p <= from || call.call(charCode, s, p - 1) !== 58) return undefined;
    var lineEnd = --p;
    while (p > from && lineEnd - p <= 10 && digit(s, p - 1)) --p;
    if (p === lineEnd || p <= from || call.call(charCode, s, p - 1) !== 58) return undefined;
    var source = call.call(sliceText, s, from, p - 1);
    return where(call.call(sliceText, s, p, lineEnd), source === '<anonymous>' ? '' : source);
  }

  // The place of the page's call: the first frame below `fn` that has one. The page makes the
  // stack's text (its own prepareStackTrace, long names), so only its first lines are read, each
  // without copying it.
  function place(fn, stack) {
    if (fn) {
      var frames = {};
      var saved = Error.stackTraceLimit;
      Error.stackTraceLimit = 10;
      capture(frames, fn);
      Error.stackTraceLimit = saved;
      stack = frames.stack;
    }
    if (typeof stack !== 'string') return nowhere;
    var start = call.call(indexOf, stack, '\n') + 1;
    for (var i = 0; i < 10 && start > 0; ++i) {
      var end = call.call(indexOf, stack, '\n', start);
      var found = framePlace(stack, start, end < 0 ? stack.length : end);
      if (found !== undefined) return found;
      start = end + 1;
    }
    return nowhere;
  }

  var named = {assert: true, group: true, groupCollapsed: true, trace: true};

  // What the engine is given for a call: the page's arguments and the trailer where they are
  // plain values, else their text (its head, past `limit`) and the trailer; undefined where there
  // is nothing to form (no values at all).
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
      text.argument(out[i]);
    }
    // An empty text is no message; the engine is not given the values again, which could make a
    // different text the second time.
    if (text.count === 0) return name === 'assert' ? [false, ''] : [''];
    // The text alone, where it is cut or the engine might form it differently.
    if (text.count > limit || !text.pure) {
      var head = call.call(join, text.pieces, '');
      out = [cut(head, text.count)];
    }
    push.call(out, marker + (text.count > limit ? text.count : '-') + ' ' + place(wrapper));
    return name === 'assert' ? call.call(concat, [false], out) : out;
  }

  // A data property of `o` or of its prototypes, read without running a getter of the page's.
  function dataProperty(o, key) {
    for (var depth = 0; o !== null && depth < 64; ++depth, o = getProto(o)) {
      var d = ownProperty(o, key);
      if (d) return call.call(hasOwn, d, 'value') ? d.value : undefined;
    }
    return undefined;
  }

  // The longest text the engine may give of a rejection's reason: it forms it without running the
  // page's code, an error as "<name>: <message>" from their data properties, a function as its
  // source, any other object by its tag or its constructor's name, each of which the page can make
  // as long as it likes. `errors` are the window's own error classes.
  function reasonText(r, errors) {
    var type = typeof r;
    if (type === 'string') return r;
    if (type === 'symbol') return call.call(symbolText, r);
    if (type === 'function') return call.call(functionText, r);
    if (type !== 'object' || r === null) return ''; // a number and the like: short
    var name, message, errorLike = call.call(objectTag, r) === '[object Error]';
    try {
      name = call.call(errors.domName, r);
      message = call.call(errors.domMessage, r);
      errorLike = true;
    } catch (e) {
      for (var o = r, depth = 0; !errorLike && o !== null && depth < 64; ++depth, o = getProto(o))
        errorLike = o === errors.prototype;
      name = dataProperty(r, 'name');
      message = dataProperty(r, 'message');
    }
    var texts = [];
    if (errorLike) {
      name = typeof name === 'string' ? name : 'Error';
      message = typeof message === 'string' ? message : '';
      push.call(texts, !name ? message : !message ? name : name + ': ' + message);
    }
    var tag = dataProperty(r, toStringTag);
    if (typeof tag === 'string') push.call(texts, '[object ' + tag + ']');
    var ctor = dataProperty(r, 'constructor');
    var ctorName = typeof ctor === 'function' ? dataProperty(ctor, 'name') : undefined;
    if (typeof ctorName === 'string') push.call(texts, '#<' + ctorName + '>');
    var longest = '';
    for (var i = 0; i < texts.length; ++i)
      if (texts[i].length > longest.length) longest = texts[i];
    return longest;
  }

  // Each insertion the page can make from script; a frame it adds is bound before the call returns.
  var insertions = [
    ['Node', 'appendChild'], ['Node', 'insertBefore'], ['Node', 'replaceChild'],
    ['Element', 'append'], ['Element', 'prepend'], ['Element', 'before'], ['Element', 'after'],
    ['Element', 'replaceWith'], ['Element', 'replaceChildren'],
    ['Element', 'insertAdjacentElement'], ['Element', 'insertAdjacentHTML'],
    ['Element', 'innerHTML'], ['Element', 'outerHTML'], ['ShadowRoot', 'innerHTML'],
    ['DocumentFragment', 'append'], ['DocumentFragment', 'prepend'],
    ['DocumentFragment', 'replaceChildren'], ['Document', 'append'], ['Document', 'prepend'],
    ['Document', 'replaceChildren'], ['Document', 'write'], ['Document', 'writeln'],
    ['Document', 'execCommand'], ['Document', 'body'], ['Range', 'insertNode'],
    ['Range', 'surroundContents'], ['CharacterData', 'before'], ['CharacterData', 'after'],
    ['CharacterData', 'replaceWith'], ['DocumentType', 'before'], ['DocumentType', 'after'],
    ['DocumentType', 'replaceWith'],
  ];

  // Puts the bounded calls in place of the engine's on `con`, a console of `win`; returns the
  // engine's own.
  function bindConsole(con, win) {
    var originals = {};

    function bounded(name) {
      var original = originals[name];
      var wrapper = function () {
        if (name === 'assert' && arguments[0]) return;
        var out;
        try {
          out = shaped(name, arguments, wrapper);
        } catch (e) {
          return; // nothing of the page's is handed on whole
        }
        return apply.call(original, con, out === undefined ? arguments : out);
      };
      return wrapper;
    }

    // As the engine's own methods are: a page may replace them, and sees them listed.
    function put(name, value) {
      define(con, name, {value: value, writable: true, enumerable: true, configurable: true});
    }

    var names = ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'dirxml', 'table',
                 'group', 'groupCollapsed', 'assert'];
    for (var n = 0; n < names.length; ++n) {
      if (typeof con[names[n]] !== 'function') continue;
      originals[names[n]] = con[names[n]];
      put(names[n], bounded(names[n]));
    }

    // The engine's counters and timers would put the page's label whole into their messages:
    // they are kept here instead, by the engine's rules, and their messages are bounded calls.
    var counts = create(null);
    var timers = create(null);
    var perf = win.performance;
    var now = perf && perf.now;
    function say(name, args, wrapper) {
      if (!originals[name]) return;
      var out = shaped(name, args, wrapper);
      if (out !== undefined) apply.call(originals[name], con, out);
    }
    // The engine takes a label whose text cannot be had for the default one.
    function label(args) {
      if (args.length === 0 || args[0] === undefined) return 'default';
      try {
        return String_(args[0]);
      } catch (e) {
        return 'default';
      }
    }
    function stamp() {
      return now ? call.call(now, perf) : 0;
    }
    function elapsed(at) {
      return stamp() - at + ' ms';
    }
    var timing = {
      count: function count() {
        var l = label(arguments);
        counts[l] = (counts[l] || 0) + 1;
        say('log', [l + ': ' + counts[l]], count);
      },
      countReset: function countReset() {
        var l = label(arguments);
        if (l in counts) counts[l] = 0;
        else say('warn', ["Count for '" + l + "' does not exist"], countReset);
      },
      time: function time() {
        var l = label(arguments);
        if (l in timers) say('warn', ["Timer '" + l + "' already exists"], time);
        else timers[l] = stamp();
      },
      timeLog: function timeLog() {
        var l = label(arguments);
        if (!(l in timers)) return say('warn', ["Timer '" + l + "' does not exist"], timeLog);
        var out = [l + ': ' + elapsed(timers[l])];
        for (var i = 1; i < arguments.length; ++i)
          push.call(out, arguments[i]);
        say('log', out, timeLog);
      },
      timeEnd: function timeEnd() {
        var l = label(arguments);
        if (!(l in timers)) return say('warn', ["Timer '" + l + "' does not exist"], timeEnd);
        var text = l + ': ' + elapsed(timers[l]);
        delete timers[l];
        say('log', [text], timeEnd);
      },
    };
    var timingNames = ['count', 'countReset', 'time', 'timeLog', 'timeEnd'];
    for (var t = 0; t < timingNames.length; ++t) {
      var tn = timingNames[t];
      if (typeof con[tn] === 'function') put(tn, timing[tn]);
    }

    // A named context's console has methods of its own.
    var context = con.context;
    if (typeof context === 'function')
      put('context', function () {
        var made = apply.call(context, con, arguments);
        if (made && typeof made === 'object' && !made.__oruBound) {
          define(made, '__oruBound', {value: true});
          bindConsole(made, win);
        }
        return made;
      });
    return originals;
  }

  function install(win) {
    var con;
    try {
      con = win.console;
    } catch (e) {
      return; // a window of another origin, which its own copy of this script binds
    }
    if (!con) return;
    // A first empty document's window is kept for the document that replaces it, console and
    // all: that document's own copy of this script only watches it.
    if (con.__oruBound) {
      if (typeof con.__oruBound === 'function') con.__oruBound();
      return;
    }
    var watch = watcher(win);
    define(con, '__oruBound', {value: watch});
    var originals = bindConsole(con, win);
    bindReaching(win);
    watch();

    // An uncaught error's report is a console message too ("Uncaught Error: ..."), and so is an
    // unhandled rejection's: a long one is reported here, bounded, in its place.
    if (!originals.error) return;
    // The events' own getters and preventDefault: the page may replace those of the prototypes.
    var event = win.Event && win.Event.prototype;
    var prevent = event && event.preventDefault;
    var errorEvent = win.ErrorEvent && win.ErrorEvent.prototype;
    var errorMessage = getter(errorEvent, 'message');
    var errorFile = getter(errorEvent, 'filename');
    var errorLine = getter(errorEvent, 'lineno');
    var rejection = win.PromiseRejectionEvent && win.PromiseRejectionEvent.prototype;
    var rejected = getter(rejection, 'reason');
    if (!prevent) return;
    // Each event's own and fixed: the page cannot put a getter of its own in front of it.
    function trusted(e) {
      return e.isTrusted === true;
    }
    function report(e, text, at) {
      call.call(prevent, e);
      call.call(originals.error, con, cut(text, text.length), marker + text.length + ' ' + at);
    }
    // An event the page made itself is no report of the engine's.
    if (errorMessage && errorFile && errorLine)
      win.addEventListener('error', function (e) {
        if (!trusted(e)) return;
        var text = call.call(errorMessage, e), file = call.call(errorFile, e);
        if (typeof text !== 'string' || typeof file !== 'string') return;
        if (text.length > limit || file.length > limit)
          report(e, text, where(call.call(errorLine, e) | 0, file));
      }, true);
    var errors = {prototype: win.Error && win.Error.prototype};
    var dom = win.DOMException && win.DOMException.prototype;
    errors.domName = getter(dom, 'name');
    errors.domMessage = getter(dom, 'message');
    // The engine forms an object's text from what it holds, through any proxy, and the script can
    // only ask the object (its traps, its getters): so every object or function is reported here,
    // with the text it gives, and a long string or symbol.
    if (rejected)
      win.addEventListener('unhandledrejection', function (e) {
        if (!trusted(e)) return;
        var reason = call.call(rejected, e);
        var type = typeof reason;
        var object = (type === 'object' && reason !== null) || type === 'function';
        var text = '', at = nowhere;
        try {
          text = reasonText(reason, errors);
        } catch (err) {
          if (!object) return; // a primitive's text is had without the page's code
        }
        if (!object && text.length + 22 <= limit) return;
        if (object) {
          try {
            at = place(null, reason.stack);
          } catch (err) {
            // No place, then.
          }
        }
        report(e, 'Uncaught (in promise) ' + text, at);
      }, true);
  }

  // A frame of this document's origin can be reached before its own copy of this script runs (a
  // frame just added, still on its first empty document): through its element, on first reach;
  // through window[i], which no getter stands in front of, as soon as it is added: at once when a
  // script adds it, before the next script runs when the parser does.
  function getter(proto, name) {
    var d = proto && ownProperty(proto, name);
    return d && d.get;
  }

  // The window's own count of frames: the page may put a number of its own in `length`.
  function bindFrames(win, frameCount) {
    for (var i = 0, n = call.call(frameCount, win); i < n; ++i) {
      try {
        install(win[i]);
      } catch (e) {
        // Left to that frame's own copy.
      }
    }
  }

  // Binds the frames that the parser adds to the window's current document before its next
  // script runs (a mutation observer is called before each).
  function watcher(win) {
    var frameCount = getter(win, 'length');
    var observed = null;
    var observer = win.MutationObserver && frameCount && new win.MutationObserver(function () {
      bindFrames(win, frameCount);
    });
    // A frame on an empty document fires its load inside the call or the parser's step that
    // added it, before a script added with it runs: it is bound as the event starts.
    function loaded() {
      bindFrames(win, frameCount);
    }
    return function () {
      var doc = win.document;
      if (!observer || !doc || doc === observed) return;
      observed = doc;
      observer.observe(doc, {childList: true, subtree: true});
      doc.addEventListener('load', loaded, true);
    };
  }

  // The window whose document `target` (a node or a range) belongs to, when that is not `win`:
  // another realm's methods can insert into this document.
  function ownerWindow(target, win, access) {
    try {
      var node = access.start ? call.call(access.start, target) : target;
      if (access.ownerDocument) {
        var doc = call.call(access.ownerDocument, node) || node;
        var other = access.defaultView && call.call(access.defaultView, doc);
        if (other && other !== win) return other;
      }
    } catch (e) {
      // Not a node of a document with a window.
    }
    return null;
  }

  function bindReaching(win) {
    var frameClasses = [win.HTMLIFrameElement, win.HTMLFrameElement, win.HTMLObjectElement];
    for (var c = 0; c < frameClasses.length; ++c) {
      var proto = frameClasses[c] && frameClasses[c].prototype;
      if (!proto) continue;
      var contentDocument = getter(proto, 'contentDocument');
      if (!contentDocument) continue;
      reaching(proto, 'contentWindow', contentDocument);
      reaching(proto, 'contentDocument', contentDocument);
    }
    var frameCount = getter(win, 'length');
    if (!frameCount) return;
    var ownerDocument = getter(win.Node && win.Node.prototype, 'ownerDocument');
    var defaultView = getter(win.Document && win.Document.prototype, 'defaultView');
    var start = getter(win.Range && win.Range.prototype, 'startContainer');
    var node = {ownerDocument: ownerDocument, defaultView: defaultView};
    var range = {start: start, ownerDocument: ownerDocument, defaultView: defaultView};
    for (var k = 0; k < insertions.length; ++k) {
      var owner = win[insertions[k][0]];
      if (owner && owner.prototype)
        after(owner.prototype, insertions[k][1], win, frameCount,
              insertions[k][0] === 'Range' ? range : node);
    }
  }

  function reaching(proto, name, contentDocument) {
    var get = getter(proto, name);
    if (!get) return;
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

  function after(proto, name, win, frameCount, access) {
    function bindAll(target) {
      bindFrames(win, frameCount);
      var other = ownerWindow(target, win, access);
      if (other) bindFrames(other, frameCount);
    }
    var d = ownProperty(proto, name);
    if (!d) return;
    if (d.set) {
      var set = d.set;
      define(proto, name, {configurable: true, enumerable: d.enumerable, get: d.get,
                           set: function (v) {
                             try {
                               call.call(set, this, v);
                             } finally {
                               bindAll(this);
                             }
                           }});
    } else if (typeof d.value === 'function') {
      var f = d.value;
      define(proto, name, {configurable: true, enumerable: d.enumerable, writable: true,
                           value: function () {
                             try {
                               return apply.call(f, this, arguments);
                             } finally {
                               bindAll(this);
                             }
                           }});
    }
  }

  install(window);
})
