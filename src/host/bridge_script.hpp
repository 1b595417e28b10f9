/*
 * Holds the JavaScript that defines window.__KESTRIMON__, through which the page sends JSON text
 * to the host and gets answers back. A call takes the next id, stores its promise callbacks under
 * that id and posts the message; __settle with the same id later settles it once and forgets it.
 * Events take another path: listen first registers with the host and keeps the handler under the
 * id it gets back, and __emit passes a payload to the handlers stored for that event name.
 */
#pragma once
// The page side of the bridge, injected at document start into the top frame.
#include <string_view>

namespace kestrimon::host {

// The script spells this name out itself as messageHandlers.kestrimon, so the two have to change
// together.
inline constexpr std::string_view kBridgeHandlerName = "kestrimon";

// The early return keeps a second injection from throwing at the non-configurable property. __emit
// walks a copy of the handlers, so one that unlistens while it runs does not disturb the loop, and
// one that throws does not stop the rest.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__KESTRIMON__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrimon;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const errorText = (e) => (e && e.message) ? String(e.message) : String(e);
  const call = (fields) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      if (!channel) throw new Error('the host bridge is not available');
      channel.postMessage(JSON.stringify(Object.assign({ id }, fields)));
    } catch (e) {
      pending.delete(id);
      reject(errorText(e));
    }
  });
  const argsOf = (args) => (args === undefined || args === null) ? {} : args;
  const api = {
    invoke(cmd, args) { return call({ cmd: String(cmd), args: argsOf(args) }); },
    host(op, args) { return call({ op: String(op), args: argsOf(args) }); },
    async listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') throw 'listen needs a handler function';
      const id = await call({ op: 'event.listen', args: { event: name } });
      let forEvent = listeners.get(name);
      if (!forEvent) { forEvent = new Map(); listeners.set(name, forEvent); }
      forEvent.set(id, handler);
      return () => {
        const current = listeners.get(name);
        if (!current || !current.delete(id)) return Promise.resolve();
        if (current.size === 0) listeners.delete(name);
        return call({ op: 'event.unlisten', args: { event: name, id } });
      };
    },
    convertFileSrc(path) { return 'asset://localhost/' + encodeURIComponent(String(path)); },
    __settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __emit(name, payload) {
      const forEvent = listeners.get(name);
      if (!forEvent) return;
      for (const handler of Array.from(forEvent.values())) {
        try { handler({ event: name, payload }); } catch (e) { console.error('[bridge] listener of ' + name + ' failed:', e); }
      }
    },
  };
  Object.defineProperty(window, '__KESTRIMON__', { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
})();)JS";

}  // namespace kestrimon::host
