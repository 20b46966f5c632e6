// Injected by the desktop shell at document start into the main frame of the app's own page only.
// It installs the frozen window.tovrelShell and the link opener's click handling. Every call
// carries this load's token, which no other frame can read, so that native code answers this page
// alone. Replies arrive as text: "1" and the result's JSON, or "0" and a failure text.
(() => {
  "use strict";
  const token = "@TOKEN@";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.tovrelInvoke || !handlers.tovrelShell) return;
  const invokeHandler = handlers.tovrelInvoke;
  const shellHandler = handlers.tovrelShell;
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const post = (handler, message) => {
    message.token = token;
    let text;
    try {
      text = stringify(message);
    } catch (error) {
      return Promise.reject(String(error));  // arguments that are not JSON
    }
    return handler.postMessage(text).then(
      (reply) => {
        if (typeof reply !== "string" || reply.length === 0) throw "the app gave no answer";
        if (reply[0] !== "1") throw reply.slice(1);
        return reply.length > 1 ? parse(reply.slice(1)) : undefined;
      },
      (error) => {
        throw error && typeof error.message === "string" ? error.message : String(error);
      },
    );
  };

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListener = 1;
  const emit = (name, payloadText) => {
    const forEvent = listeners.get(name);
    if (!forEvent) return;
    const payload = parse(payloadText);
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__tovrelShellEmit", {value: emit});

  const shell = Object.freeze({
    invoke(name, args) {
      return post(invokeHandler, {name: String(name), args: args === undefined ? {} : args});
    },
    version() {
      return post(shellHandler, {call: "version"});
    },
    listen(eventName, handler) {
      const name = String(eventName);
      const id = nextListener++;
      return post(shellHandler, {call: "listen", event: name}).then(() => {
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return () => {
          const forEvent = listeners.get(name);
          if (forEvent) forEvent.delete(id);
          return post(shellHandler, {call: "unlisten", event: name});
        };
      });
    },
    openUrl(url) {
      return post(shellHandler, {call: "openUrl", url: String(url)});
    },
  });
  Object.defineProperty(window, "tovrelShell", {value: shell, enumerable: true});

  // The link opener: a primary click without Meta or Alt on a link that opens a new window (or is
  // clicked with Ctrl or Shift) to a web, mail or phone address goes to the default handler.
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (el) => (el instanceof HTMLAnchorElement || el instanceof HTMLAreaElement) && el.href);
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    const url = new URL(link.href, location.href);
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    shell.openUrl(url.href).catch((error) => console.error(error));
  });
})();
