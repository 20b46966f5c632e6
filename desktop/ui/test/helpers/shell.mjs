// The stand-in desktop shell, installed into the page before its script runs. It records every
// call, answers from a table the test sets, holds chosen calls pending until the test releases
// them, and emits events. Answers: { result }, { error } or { fn: "(args, calls) => result" }.

export function installShell({ answers = {}, version = "0.11.14", hold = [] }) {
  const calls = [];
  const pending = [];
  const listeners = {};
  const table = { ...answers };
  const held = new Set(hold);
  const answer = (name, args) => {
    const a = table[name];
    if (!a) return Promise.reject(`unknown_command: no answer for ${name}`);
    if (Object.hasOwn(a, "error")) return Promise.reject(a.error);
    if (Object.hasOwn(a, "fn")) {
      try {
        return Promise.resolve(new Function(`return (${a.fn})`)()(args, calls));
      } catch (e) {
        return Promise.reject(String(e));
      }
    }
    return Promise.resolve(structuredClone(a.result));
  };
  const control = {
    calls,
    set(name, a) {
      table[name] = a;
    },
    hold(name) {
      held.add(name);
    },
    unhold(name) {
      held.delete(name);
    },
    pendingCount(name) {
      return pending.filter((p) => p.name === name).length;
    },
    // Answers the oldest held call of `name` with `a`, or with its table answer.
    release(name, a) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) return false;
      const [p] = pending.splice(i, 1);
      const saved = table[name];
      if (a) table[name] = a;
      answer(p.name, p.args).then(p.resolve, p.reject);
      if (a) table[name] = saved;
      return true;
    },
    emit(event, payload) {
      for (const handler of listeners[event] ?? []) handler(payload);
    },
    opened: [],
  };
  window.__shell = control;
  window.tovrelShell = Object.freeze({
    invoke(name, args) {
      calls.push({ name, args: structuredClone(args) });
      if (held.has(name)) return new Promise((resolve, reject) => pending.push({ name, args, resolve, reject }));
      return answer(name, args);
    },
    version() {
      calls.push({ name: "version" });
      return Promise.resolve(version);
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    openUrl(url) {
      calls.push({ name: "openUrl", args: { url } });
      if (table.openUrl?.error) return Promise.reject(table.openUrl.error);
      control.opened.push(url);
      return Promise.resolve();
    },
  });
}
