// The tests' page: checks the shell's bridge from inside the app and reports what it found by
// opening a mailto: link (the display test installs a handler that writes it to a file); each
// load of the page also opens "mailto:loaded@tovrel.test". Its text field is for the context
// menu's check.
const results = {};
const list = document.getElementById("results");
const show = (key, value) => {
  results[key] = value;
  const item = document.createElement("li");
  item.textContent = key + ": " + JSON.stringify(value);
  list.append(item);
};
const settle = (promise) => promise.then((value) => ({ok: value}), (error) => ({error}));

const frameCall = () => new Promise((resolve) => {
  // A frame of another (opaque) origin calls the native handler directly.
  const frame = document.createElement("iframe");
  frame.sandbox = "allow-scripts";
  frame.style.display = "none";
  frame.srcdoc = `<script>
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovrelInvoke;
    const send = (v) => parent.postMessage(v, "*");
    if (!h) send({frame: "no handler"});
    else h.postMessage(JSON.stringify({name: "state_get", args: {}})).then(
      (r) => send({frame: r}), (e) => send({frame: "rejected " + e}));
  <\/script>`;
  window.addEventListener("message", (event) => resolve(event.data.frame));
  document.body.append(frame);
  setTimeout(() => resolve("no answer"), 3000);
});

const report = () =>
  window.tovrelShell.openUrl("mailto:report@tovrel.test?body=" + encodeURIComponent(JSON.stringify(results)));

// The update test's agent asks for this: install the update it offers, twice at once.
async function updateScenario(shell) {
  const stages = [];
  await shell.listen("app-update-stage", (stage) => stages.push(stage));
  const [a, b] = await Promise.all([settle(shell.invoke("app_update_install", {})),
                                    settle(shell.invoke("app_update_install", {}))]);
  show("update", [a, b]);
  show("stages", stages);
  await report();
}

async function main() {
  const shell = window.tovrelShell;
  show("present", typeof shell === "object" && shell !== null);
  show("frozen", Object.isFrozen(shell));
  const start = performance.now();
  results.first_command_epoch_ms = Date.now();
  const first = await settle(shell.invoke("state_get", {}));
  if (first.ok && first.ok.run_update) return updateScenario(shell);
  // One line for each load of the page, so the display test sees a reload.
  await settle(shell.openUrl("mailto:loaded@tovrel.test"));
  show("state_get", first.ok ? {agent: first.ok.agent, keys: Object.keys(first.ok)} : first);
  show("first_command_ms", Math.round(start));
  show("version", await settle(shell.version()));
  show("config_keys", await settle(shell.invoke("config_get").then((c) => Object.keys(c))));
  show("pair_empty", await settle(shell.invoke("pair", {code: ""})));
  show("pair_missing", await settle(shell.invoke("pair", {})));
  show("unknown", await settle(shell.invoke("state-get", {})));
  show("open_file", await settle(shell.openUrl("file:///etc/passwd")));
  show("listen", await settle(shell.listen("app-update-stage", () => {}).then((u) => typeof u)));
  show("frame", await frameCall());
  // Measured once the agent's own start-up work is over, as the benchmark's socket figures are.
  // The engine rounds performance.now() to whole milliseconds, so the mean is reported too.
  await new Promise((r) => setTimeout(r, 1000));
  const times = [];
  const loop = performance.now();
  for (let i = 0; i < 200; i++) {
    const t = performance.now();
    await shell.invoke("state_get", {});
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  const mean = (performance.now() - loop) / 200;
  show("round_trip_ms", {median: times[100], p99: times[197], mean});
  // Leaving the app's origin is refused: this page keeps running.
  location.href = "data:text/html,<h1>elsewhere</h1>";
  await new Promise((r) => setTimeout(r, 700));
  show("still_here", location.protocol);
  // A click on a link that opens a new window goes to the desktop's handler, not to the view.
  const link = document.createElement("a");
  link.href = "mailto:link@tovrel.test";
  link.target = "_blank";
  link.textContent = "link";
  document.body.append(link);
  link.click();
  await new Promise((r) => setTimeout(r, 500));
  show("after_link", location.protocol);
  document.getElementById("summary").textContent = "Bridge checked.";
  await report();
}

main().catch((error) => show("failed", String(error)));
