// The page's only way to the desktop shell: presence, commands, version, events and the link
// opener. Tests stand in for the shell by installing window.tovrelShell before the page loads.

function shell() {
  const s = globalThis.window ? window.tovrelShell : undefined;
  return typeof s === "object" && s !== null ? s : null;
}

export function present() {
  return shell() !== null;
}

// Resolves with the command's result; rejects with one text.
export async function invoke(name, args = {}) {
  const s = shell();
  if (!s) throw "The app's window is needed for this.";
  try {
    return await s.invoke(name, args);
  } catch (failure) {
    throw typeof failure === "string" ? failure : String(failure?.message ?? failure);
  }
}

export async function version() {
  const s = shell();
  if (!s) throw "The app's window is needed for this.";
  return String(await s.version());
}

export async function listen(eventName, handler) {
  const s = shell();
  if (!s) return () => {};
  return s.listen(eventName, handler);
}

export async function openUrl(url) {
  const s = shell();
  if (!s) throw "The app's window is needed for this.";
  try {
    return await s.openUrl(url);
  } catch (failure) {
    throw typeof failure === "string" ? failure : String(failure?.message ?? failure);
  }
}
