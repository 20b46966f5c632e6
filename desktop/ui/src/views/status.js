// The top bar's status badge and settings button, the foot note, and the link and copy actions.

import { escapeHtml } from "../escape.js";
import { iconSvg } from "../markup.js";
import { feedbackUrl, workspaceUrl } from "../status.js";

export function renderBadge(state, status) {
  const tone = state.loaded ? status.tone : "muted";
  const label = state.loaded ? status.label : "Starting…";
  return `<span class="status ${tone}"><i></i>${escapeHtml(label)}</span>`;
}

export function renderSettingsButton(state) {
  if (state.snapshot?.node?.paired !== true) return "";
  const open = state.settings === true;
  return `<button type="button" class="button quiet icon-only${open ? " active" : ""}" data-action="toggle-settings" aria-label="Settings" title="Settings" aria-pressed="${open}">${iconSvg("settings")}</button>`;
}

export function renderFootNote(state) {
  if (state.snapshot?.node?.paired !== true) return "";
  return `${iconSvg("info")}<span>Closing this window stops sharing.</span>`;
}

export const actions = {
  workspace: async (ctx) => ctx.openUrl(workspaceUrl(ctx.state.snapshot)),
  feedback: async (ctx) => ctx.openUrl(feedbackUrl(ctx.state.snapshot)),
  copy: async (ctx, target) => {
    const text = target.getAttribute("data-copy") ?? "";
    const clipboard = globalThis.navigator?.clipboard;
    if (!clipboard?.writeText) return;
    try {
      await clipboard.writeText(text);
      ctx.notifyBeside(target, "success", "Copied", "");
    } catch {
      ctx.notifyBeside(target, "error", "Could not copy", "Select the text and copy it with the keyboard.");
    }
  },
  dismiss: async (ctx, target) => (target?.closest(".beside-note") ? ctx.dismissBeside() : ctx.notify("", "", "")),
};
