/*
 * Produces the script that gives a page its window.__TALLOWMERE__ object, and the JSON messages
 * that object's deliver function takes in. Calls leave the page as POST requests, and their
 * replies are read back as JSON. Events and callbacks travel the other way: with "sse" the script
 * opens the event stream and passes each message to deliver itself, while with "native" it opens
 * none and messages have to come in through __deliver. The keys written by the C++ functions and
 * those read by the script must change together. Listeners and callbacks live in the page's own
 * maps, so a reload loses them.
 */
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"

namespace tallow {

namespace {

// invoke resolves with the command's JSON value or rejects with its error
// string; listen resolves to an unlisten function; transformCallback turns a
// function into a numeric id that travels in arguments ("__CHANNEL__:" + id);
// convertFileSrc gives the address of a local file the page may show.
constexpr std::string_view kBridgeBody = R"JS(
(function () {
  if (window.__TALLOWMERE__) return;
  var callbacks = new Map();
  var listeners = new Map();
  function randomId() {
    var a = new Uint32Array(1);
    crypto.getRandomValues(a);
    return a[0];
  }
  function transformCallback(fn, once) {
    var id = randomId();
    while (callbacks.has(id)) id = randomId();
    callbacks.set(id, function (payload) {
      if (once) callbacks.delete(id);
      if (fn) fn(payload);
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function deliver(msg) {
    if (!msg) return;
    if (typeof msg.callback === 'number') {
      var cb = callbacks.get(msg.callback);
      if (cb) cb(msg.payload);
    } else if (typeof msg.event === 'string') {
      var set = listeners.get(msg.event);
      if (set) Array.from(set).forEach(function (h) { h({ event: msg.event, payload: msg.payload }); });
    }
  }
  // The next frame drawn, or a quarter second after this task's work when
  // none comes (a hidden page draws none).
  function frame() {
    return new Promise(function (done) {
      var late = null;
      requestAnimationFrame(function () { setTimeout(function () { clearTimeout(late); done(); }, 0); });
      setTimeout(function () { late = setTimeout(done, 250); }, 0);
    });
  }
  // The reply's text; with onText, a successful reply's text is also handed
  // over piece by piece as it arrives. A reply that comes in parts says with
  // the piece that ends each part (empty if need be) that a part ended there.
  // With taken, the page keeps what it needs of the pieces itself: the text
  // is not kept here and null stands for it.
  // The window sends a long reply compressed when the page can inflate it:
  // it hands a body to the page a few KB at a time, and fewer bytes come
  // faster.
  function inflates() {
    return cfg.events === 'native' && typeof DecompressionStream === 'function' && typeof Response === 'function' &&
      typeof TransformStream === 'function';
  }
  // WebKit gathers what arrived of a body while the page was busy into one
  // chunk (a whole reply or a long one's first part, up to about 2 MiB), and
  // inflates a chunk into one buffer: slow to build, and taken in as one
  // long task. Fed
  // in slices, it inflates into chunks the page takes in between its other
  // tasks.
  var INFLATE_SLICE = 128 << 10;
  function sliced() {
    return new TransformStream({
      transform: function (chunk, out) {
        for (var at = 0; at < chunk.byteLength; at += INFLATE_SLICE)
          out.enqueue(chunk.subarray(at, Math.min(chunk.byteLength, at + INFLATE_SLICE)));
      },
    });
  }
  function inflated(res) {
    if (res.headers.get('X-Tallowmere-Encoding') !== 'gzip' || !res.body) return res;
    return new Response(res.body.pipeThrough(sliced()).pipeThrough(new DecompressionStream('gzip')),
      { status: res.status, statusText: res.statusText, headers: res.headers });
  }
  function turn() {
    return new Promise(function (done) { setTimeout(done, 0); });
  }
  // Decodes a reply's bytes as they come and hands the text to onText. When
  // onText answers true (it showed something), a frame is drawn before more
  // is read: pieces already there would otherwise be taken in one after
  // another without one; and after 50 ms of taking pieces in, other tasks of
  // the page (a frame among them) get their turn.
  function intake(onText, taken) {
    var decoder = new TextDecoder();
    var pieces = [];
    var since = Date.now();
    function resume() { since = Date.now(); }
    return {
      // bytes: the next bytes, or null at the reply's end (the decoder is
      // flushed); gives a promise to wait for before reading on, or null.
      take: function (bytes, partEnded) {
        return hand(bytes ? decoder.decode(bytes, { stream: true }) : decoder.decode(), partEnded);
      },
      // Text that comes decoded: what the decoder holds back goes before it.
      takeText: function (text, partEnded) { return hand(decoder.decode() + text, partEnded); },
      text: function () { return taken ? null : pieces.join(''); },
    };
    function hand(piece, partEnded) {
      var shown = false;
      if (piece || partEnded) {
        if (piece && !taken) pieces.push(piece);
        try { shown = onText(piece, partEnded) === true; } catch (_) {}
      }
      if (shown) return frame().then(resume);
      if (Date.now() - since < 50) return null;
      return turn().then(resume);
    }
  }
  // Reads a body to its end through intake; gives its length in bytes. What
  // arrived while the page was busy comes as one chunk, a whole part of a
  // long reply at times: it is decoded and handed over a slice of 64 KiB at
  // a time, so that no one task takes in all of it. A decoded slice holding
  // one character beyond Latin-1 is a string of two bytes a character, and
  // so is the text it is parsed with; most slices of 64 KiB of a reply hold
  // none, and chromium decodes a reply with such characters here and there
  // over twice as fast in slices of 64 KiB as in slices of a MiB.
  var TAKE_SLICE = 64 << 10;
  // The same for text, a MiB of characters at a time (a pair of surrogates
  // kept together).
  var TEXT_SLICE = 1 << 20;
  function takeAllText(text, at, feed, then) {
    while (at < text.length) {
      var end = Math.min(text.length, at + TEXT_SLICE);
      if (end < text.length && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end -= 1;
      var wait = feed.takeText(text.slice(at, end), false);
      at = end;
      if (wait) return wait.then(function () { return takeAllText(text, at, feed, then); });
    }
    return then();
  }
  function takeAll(bytes, at, feed, then) {
    while (at < bytes.byteLength) {
      var end = Math.min(bytes.byteLength, at + TAKE_SLICE);
      var wait = feed.take(bytes.subarray(at, end), false);
      at = end;
      if (wait) return wait.then(function () { return takeAll(bytes, at, feed, then); });
    }
    return then();
  }
  // A body of bytes is read into one buffer used over and over where the
  // browser can (a fetched body in chromium): each chunk otherwise comes in
  // a buffer of its own, a few MiB a time, slow to build and garbage after.
  // A chunk is taken in whole before the next is read into the buffer.
  var READ_BUFFER = 2 << 20;
  function reader_of(body) {
    try {
      var own = body.getReader({ mode: 'byob' });
      var buffer = new ArrayBuffer(READ_BUFFER);
      return function () {
        return own.read(new Uint8Array(buffer)).then(function (r) {
          if (r.value) buffer = r.value.buffer;
          return r;
        });
      };
    } catch (_) {
      var plain = body.getReader();
      return function () { return plain.read(); };
    }
  }
  function pump(body, feed) {
    if (!body) return Promise.resolve(0);
    var read = reader_of(body);
    var length = 0;
    function next() {
      return read().then(function (r) {
        if (r.done) return length;
        length += r.value.byteLength;
        return takeAll(r.value, 0, feed, next);
      });
    }
    return next();
  }
  function readText(res, onText, taken) {
    var rest = res.headers.get('X-Tallowmere-Rest');
    if (rest && res.ok) return readParts(res, rest, intake(onText || function () {}, !!onText && taken));
    if (!onText || !res.ok || !res.body || !res.body.getReader || !window.TextDecoder) return res.text();
    var feed = intake(onText, taken);
    return pump(res.body, feed).then(function () {
      feed.take(null, false);
      return feed.text();
    });
  }
  // A long reply of the window comes in parts: the first with the answer,
  // the rest asked for one by one through the window's message handler
  // (WebKit takes in a body before it draws: a long one keeps the page from
  // drawing until its end), each answered as text with where it ends in
  // bytes (no character is cut between parts).
  // From the second on the next is asked for as soon as a part is there, so
  // that the program sends one part while the page reads the last; the first
  // is read alone, so that nothing arrives while the page draws the reply's
  // start. The reply's length comes with the first part written after its
  // end (it is sent as it is written); a part not yet written is answered
  // once it is.
  function readParts(res, id, feed) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var port = handlers && cfg.parts ? handlers[cfg.parts] : null;
    var got = 0;
    var total = NaN;
    function lost() { throw 'The reply was lost before it was read whole'; }
    function ask(offset) {
      var part = port ? port.postMessage({ id: id, offset: offset }) : Promise.reject();
      part.catch(function () {});
      return part;
    }
    // A part of n bytes ending at end has been taken in.
    function taken(n, end, ahead) {
      if (!n && !(got >= total)) lost();
      got += n;
      if (got >= total) {
        feed.take(null, true);
        return feed.text();
      }
      var wait = feed.take(new Uint8Array(0), true);
      return Promise.resolve(wait).then(function () { return ahead && end === got ? ahead : ask(got); })
        .then(read, lost);
    }
    function read(part) {
      if (!part || typeof part.text !== 'string' || !(part.end > got)) lost();
      if (part.length >= 0) total = part.length;
      var ahead = !(part.end >= total) ? ask(part.end) : null;
      return takeAllText(part.text, 0, feed, function () { return taken(part.end - got, part.end, ahead); });
    }
    // The answer to the call comes inflated already.
    var length = res.headers.get('X-Tallowmere-Length');
    if (length) total = Number(length);
    var end = Number(res.headers.get('X-Tallowmere-End'));
    return pump(res.body, feed).then(function (n) { return taken(n, end, null); });
  }
  function post(path, args, onText, taken) {
    var headers = { 'Content-Type': 'application/json' };
    if (inflates()) headers['X-Tallowmere-Accept'] = 'gzip';
    return fetch(cfg.ipc + path, {
      method: 'POST',
      headers: headers,
      body: JSON.stringify(args === undefined ? {} : args),
      credentials: 'same-origin',
    }).then(function (res) {
      res = inflated(res);
      return readText(res, onText, taken).then(function (text) {
        if (text === null) return undefined;
        var value;
        try { value = JSON.parse(text); } catch (_) { value = text; }
        if (res.ok) return value;
        throw value;
      });
    });
  }
  // options.onText(piece, partEnded): the reply's text as it arrives, for a
  // page that shows the start of a long reply before the whole of it is
  // there; it answers true when it showed something. With options.taken the
  // page reads the reply from those pieces alone: a successful reply that was
  // handed over piece by piece then answers undefined.
  function invoke(cmd, args, options) {
    var onText = options && typeof options.onText === 'function' ? options.onText : null;
    var taken = !!(onText && options.taken === true);
    return post('/ipc/' + encodeURIComponent(cmd), args, onText, taken);
  }
  // The window's own operations (the browser's window is the browser's: there
  // they do nothing).
  function windowOp(op) {
    return function (args) { return post('/__window/' + op, args); };
  }
  // The address under which the shell answers a local picture or video.
  function convertFileSrc(path) {
    return cfg.ipc + '/__file?path=' + encodeURIComponent(String(path));
  }
  var source = null;
  function listen(event, handler) {
    // The browser's event stream opens with the first listener.
    if (cfg.events === 'sse' && !source && window.EventSource) {
      source = new EventSource('/events');
      source.onmessage = function (e) { try { deliver(JSON.parse(e.data)); } catch (_) {} };
    }
    if (!listeners.has(event)) listeners.set(event, new Set());
    var h = function (e) { handler(e); };
    listeners.get(event).add(h);
    return Promise.resolve(function () { var s = listeners.get(event); if (s) s.delete(h); });
  }
  Object.defineProperty(window, '__TALLOWMERE__', {
    value: Object.freeze({
      version: cfg.version,
      invoke: invoke,
      listen: listen,
      transformCallback: transformCallback,
      convertFileSrc: convertFileSrc,
      window: Object.freeze({
        startDragging: windowOp('start_dragging'),
        toggleMaximize: windowOp('toggle_maximize'),
        minimize: windowOp('minimize'),
        close: windowOp('close'),
        setZoom: function (value) { return post('/__window/set_zoom', { value: value }); },
      }),
      unregisterCallback: unregisterCallback,
      __deliver: deliver,
    }),
  });
})();
)JS";

}  // namespace

// Gives bare JavaScript without a script tag, to be run before any page code that uses the bridge.
// Running it twice in one page is harmless: the second run sees the object and returns, keeping
// the listeners already registered. The object is frozen and its property cannot be reassigned, so
// page code cannot swap out invoke or listen. In the script, a call without arguments posts {}, a
// reply that is not JSON is passed on as plain text, and a reply with a failure status rejects
// with its parsed body rather than with an Error object.
std::string bridge_script(BridgeMode mode) {
    nlohmann::json cfg = {
        {"ipc", mode == BridgeMode::Window ? std::string(kAppOrigin) : std::string()},
        {"events", mode == BridgeMode::Window ? "native" : "sse"},
        {"version", std::string(kAppVersion)},
    };
    // Names the message handler that readParts asks for the rest of a long reply; without it, a
    // reply not complete in its first part is rejected as lost. Offsets count uncompressed bytes.
    // With a length of 3000000 and a first part ending at 1000000, the script asks for offset
    // 1000000. If that part ends at 2000000, offset 2000000 is requested before its text is taken
    // in; a part ending at 3000000 reaches the total, so nothing more is asked for. While the
    // length is unknown, comparisons with it are false and the asking goes on.
    if (mode == BridgeMode::Window) cfg["parts"] = std::string(kReplyPartHandler);
    // The configuration becomes a local variable of an outer function, which the script sees as
    // cfg and the page's other code does not. JSON text can stand here directly as a JavaScript
    // expression. The semicolon after it is essential: the script's text begins with a
    // parenthesis, and without the semicolon JavaScript would take that as a call on the object
    // and fail before the bridge is defined.
    return "(function(){var cfg=" + cfg.dump() + ";" + std::string(kBridgeBody) + "})();";
}

// The script hands the message to the listeners registered under exactly this name at that moment;
// with none it is dropped, not kept for a later one. Each listener receives an object with both
// the event name and the payload. An example: the name progress with the payload {"n":3} gives
// {"event":"progress","payload":{"n":3}}.
std::string event_message(std::string_view event, std::string_view payload_json) {
    // The name is plain text and dump adds its quotes and escapes; it throws when the name is not
    // valid UTF-8. The payload is already JSON and goes in unparsed, so it must be exactly one
    // complete value, with null for nothing. A mistake in it does not show here: on the event
    // stream the script's JSON.parse fails and the message vanishes without an error.
    return "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":" + std::string(payload_json) +
           "}";
}

// The id is one that transformCallback gave out in the page, a random 32-bit number, so JavaScript
// holds it exactly. An id that is unknown or already unregistered is ignored. A callback
// registered for one use is removed before its function runs, so a second message with the same id
// does nothing. Unlike an event listener, the function receives the payload alone.
std::string callback_message(unsigned long long callback_id, std::string_view payload_json) {
    // The id is written without quotes because deliver tests for a number; as a string it would
    // match neither kind of message and be dropped. Id 42 with the payload null gives
    // {"callback":42,"payload":null}. The payload must be one complete JSON value here too.
    return "{\"callback\":" + std::to_string(callback_id) + ",\"payload\":" + std::string(payload_json) + "}";
}

}  // namespace tallow
