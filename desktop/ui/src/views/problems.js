// The panels shown instead of, or above, the normal views: a failed start (problem), an agent that
// does not answer (unavailable), an app that is too old (update required), and the first load.

import { escapeHtml } from "../escape.js";
import { actionButton, iconSvg } from "../markup.js";
import { errorTextOf } from "../status.js";
import { reportButton } from "./support.js";

function everyoneOffered(state) {
  const draft = state.draft ?? {};
  if (draft.source !== "inside" || draft.everyone) return false;
  return (state.models ?? []).some((row) => row.key === draft.modelKey && row.listed === true);
}

export function renderProblem(state) {
  const snapshot = state.snapshot ?? {};
  const linked = snapshot.node?.paired === true;
  const text = errorTextOf(snapshot.last_error);
  const buttons = [];
  if (linked) buttons.push(reportButton(state));
  if (text.action === "relink") buttons.push(actionButton("Link again", "relink", "link", "primary"));
  if (text.action === "everyone" && everyoneOffered(state))
    buttons.push(actionButton("Share with everyone instead", "share-everyone", "network"));
  if (text.action === "address") {
    buttons.push(actionButton("Choose another address", "new-address", "edit"));
    buttons.push(actionButton("Open workspace", "workspace", "external", "quiet"));
  }
  let markup = `<section class="panel problem" role="alert">
  <div class="problem-head">${iconSvg("info")}<div><h2>${escapeHtml(text.title)}</h2><p>${escapeHtml(text.detail)}</p></div></div>`;
  if (buttons.length) markup += `\n  <div class="problem-actions">${buttons.join("")}</div>`;
  if (linked)
    markup += `\n  <p class="hint report-hint">Sends app, graphics and driver diagnostics to Tovrel. No prompts or responses.</p>`;
  const error = snapshot.last_error;
  if (error) {
    const details = escapeHtml(`${error.code ?? ""}: ${error.message ?? ""}`);
    markup += `\n  <details class="fold" data-fold="problem"><summary>Details</summary><p class="mono">${details}</p><div class="copy-line">${actionButton("Copy details", "copy", "copy", "secondary small", false, `data-copy="${details}"`)}</div></details>`;
  }
  return `${markup}\n</section>`;
}

function simplePanel(heading, text, button) {
  return `<section class="panel problem">
  <div class="problem-head">${iconSvg("info")}<div><h2>${heading}</h2><p>${text}</p></div></div>
  <div class="problem-actions">${button}</div>
</section>`;
}

export function renderUnavailable(state) {
  return simplePanel(
    "The app is not responding",
    "Its background part did not start or stopped. Close Tovrel and open it again.",
    actionButton("Try again", "refresh", "refresh", "primary", state.busy !== ""),
  );
}

export function renderUpdateRequired() {
  return simplePanel(
    "This version is too old",
    "Tovrel needs a newer version of the app. Install the current one and open it again.",
    actionButton("Check for updates", "check-update", "refresh", "primary"),
  );
}

export function renderLoading() {
  return `<section class="panel loading"><span class="loader"></span><span>Starting…</span></section>`;
}

export const actions = {
  refresh: (ctx) =>
    ctx.runAction("refresh", "Still not responding", async () => {
      const failure = await ctx.refresh();
      if (failure) throw failure;
    }),
};
