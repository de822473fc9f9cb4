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
  // each piece that a part ended there. When onText answers true (it showed
  // something), a frame is drawn before more is read: pieces already there
  // would otherwise be taken in one after another without one; and after
  // 50 ms of taking pieces in, other tasks of the page get their turn. With
  // taken, the page keeps what it needs of the pieces itself: the text is not
  // kept here and null stands for it.
  // The window sends a long reply compressed when the page can inflate it:
  // it hands a body to the page a few KB at a time, and fewer bytes come
  // faster.
  function inflates() {
    return cfg.events === 'native' && typeof DecompressionStream === 'function' && typeof Response === 'function';
  }
  function inflated(res) {
    if (res.headers.get('X-Tallowmere-Encoding') !== 'gzip' || !res.body) return res;
    return new Response(res.body.pipeThrough(new DecompressionStream('gzip')),
      { status: res.status, statusText: res.statusText, headers: res.headers });
  }
  function turn() {
    return new Promise(function (done) { setTimeout(done, 0); });
  }
  function readText(res, onText, taken) {
    var rest = res.headers.get('X-Tallowmere-Rest');
    if (rest && res.ok) return readParts(res, rest, onText, taken);
    if (!onText || !res.ok || !res.body || !res.body.getReader || !window.TextDecoder) return res.text();
    var reader = res.body.getReader();
    var decoder = new TextDecoder();
    var pieces = [];
    var since = Date.now();
    function pump() {
      return reader.read().then(function (r) {
        var piece = r.done ? decoder.decode() : decoder.decode(r.value, { stream: true });
        var shown = false;
        if (piece) {
          if (!taken) pieces.push(piece);
          try { shown = onText(piece) === true; } catch (_) {}
        }
        if (r.done) return taken ? null : pieces.join('');
        if (shown) return frame().then(function () { since = Date.now(); return pump(); });
        if (Date.now() - since < 50) return pump();
        return turn().then(function () { since = Date.now(); return pump(); });
      });
    }
    return pump();
  }
  // A long reply of the window comes in parts: the first with the answer,
  // the rest asked for one by one, a frame apart, so that the page draws
  // between them (WebKit takes in a body before it draws). The reply's
  // length comes with the first part written after its end (it is sent as it
  // is written); a part not yet written is answered once it is.
  function readParts(res, id, onText, taken) {
    var gzip = inflates();
    var decoder = new TextDecoder();
    var pieces = [];
    var got = 0;
    var total = NaN;
    function take(part, buf) {
      var length = part.headers.get('X-Tallowmere-Length');
      if (length) total = Number(length);
      if (!buf.byteLength && !(got >= total)) throw 'The reply was lost before it was read whole';
      got += buf.byteLength;
      var piece = decoder.decode(new Uint8Array(buf), { stream: !(got >= total) });
      if (piece) {
        if (!(onText && taken)) pieces.push(piece);
        if (onText) try { onText(piece, true); } catch (_) {}
      }
    }
    function next() {
      if (got >= total) return onText && taken ? null : pieces.join('');
      var part;
      return frame().then(function () {
        return fetch(cfg.ipc + '/__reply/' + id + '/' + got + (gzip ? '?gzip' : ''), { method: 'POST', credentials: 'same-origin' });
      }).then(function (p) {
        if (!p.ok) throw 'The reply was lost before it was read whole';
        part = p;
        return inflated(p).arrayBuffer();
      }).then(function (buf) {
        take(part, buf);
        return next();
      });
    }
    return res.arrayBuffer().then(function (buf) {
      take(res, buf);
      return next();
    });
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

std::string bridge_script(BridgeMode mode) {
    nlohmann::json cfg = {
        {"ipc", mode == BridgeMode::Window ? std::string(kAppOrigin) : std::string()},
        {"events", mode == BridgeMode::Window ? "native" : "sse"},
        {"version", std::string(kAppVersion)},
    };
    return "(function(){var cfg=" + cfg.dump() + ";" + std::string(kBridgeBody) + "})();";
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    return "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":" + std::string(payload_json) +
           "}";
}

std::string callback_message(unsigned long long callback_id, std::string_view payload_json) {
    return "{\"callback\":" + std::to_string(callback_id) + ",\"payload\":" + std::string(payload_json) + "}";
}

}  // namespace tallow
