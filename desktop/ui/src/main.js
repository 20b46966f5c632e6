// Start-up and the root's event dispatch: clicks go to the actions of the view modules by their
// data-action, input and change events to their field handlers, and form submissions by form id.

import * as bridge from "./bridge.js";
import { ctx, refreshState, renderPage, state } from "./state.js";
import { viewOf } from "./status.js";
import { isRelinking } from "./views/link.js";
import { actions, forms, inputs, support } from "./views/index.js";
import { renderFrame } from "./views/frame.js";

function report(error) {
  console.error(error);
}

function onClick(event) {
  const button = event.target instanceof Element ? event.target.closest("button") : null;
  if (!button || button.hasAttribute("disabled")) return;
  if (button.hasAttribute("data-source")) {
    if (state.busy === "" && actions.source) Promise.resolve(actions.source(ctx, button, event)).catch(report);
    return;
  }
  const handler = actions[button.getAttribute("data-action") ?? ""];
  if (handler) Promise.resolve(handler(ctx, button, event)).catch(report);
}

function onSubmit(event) {
  event.preventDefault();
  const form = event.target;
  const handler = form instanceof HTMLFormElement ? forms[form.id] : undefined;
  if (handler) Promise.resolve(handler(ctx, form, event)).catch(report);
}

function fieldHandler(event, kind) {
  const el = event.target;
  if (!(el instanceof Element)) return;
  const name = el.getAttribute("name") || el.id;
  const entry = inputs[name];
  const handler = entry?.[kind];
  if (!handler) return;
  if (state.busy !== "" && !entry.whileBusy) return;
  Promise.resolve(handler(ctx, el, event)).catch(report);
}

// Escape leaves the views that have a way back, as their Cancel or Back does. F5 and Ctrl+R
// would reload the page and lose what it holds (a typed code, unsaved settings): they do nothing.
function onKeyDown(event) {
  const key = event.key;
  if (key === "F5" || (event.ctrlKey && (event.code === "KeyR" || key === "r" || key === "R"))) {
    event.preventDefault();
    return;
  }
  if (key !== "Escape" || event.isComposing || event.defaultPrevented) return;
  if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
  const view = viewOf(state);
  let name = "";
  if (view === "link" && isRelinking(state)) name = "cancel-relink";
  else if (view === "settings") name = "toggle-settings";
  if (!name) return;
  event.preventDefault();
  Promise.resolve(actions[name](ctx, null, event)).catch(report);
}

async function start() {
  const root = document.getElementById("app");
  root.addEventListener("click", onClick);
  root.addEventListener("submit", onSubmit);
  root.addEventListener("input", (event) => fieldHandler(event, "input"));
  root.addEventListener("change", (event) => fieldHandler(event, "change"));
  document.addEventListener("keydown", onKeyDown);
  if (bridge.present()) {
    bridge.listen("app-update-stage", (payload) => support.onUpdateStage(ctx, payload)).catch(report);
    try {
      state.version = await bridge.version();
    } catch {
      state.version = "";
    }
  } else {
    state.version = "preview";
  }
  root.innerHTML = renderFrame();
  renderPage();
  await refreshState();
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && state.busy === "") refreshState();
  });
}

start().catch(report);
