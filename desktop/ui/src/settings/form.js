// The setup form's shared terms: when it is locked, the message it shows,
// the start note, and the follow-up after a field changed.

import { formatBytes } from "../format.js";
import { choiceListed, chosenRow, draftAddress, everyoneApplies, validateDraft } from "./draft.js";

// The form takes no input while an action runs, while the agent is out of
// reach, or while the engine test runs.
export function formLocked(state) {
  return !!state.busy || !state.connected || state.snapshot?.engine_test?.phase === "running";
}

export function rowsFor(draft, models) {
  return draft.source === "inside" ? models || [] : [];
}

// The validation message the view shows: none until the agent answered.
export function viewMessage(state) {
  if (!state.loaded || !state.connected) return "";
  return validateDraft(state.draft, rowsFor(state.draft, state.models));
}

export function fitText(row) {
  if (!row || !row.listed) return "";
  if (row.fit === "no") return "Needs more memory than this computer has";
  if (row.fit === "slow") return "Runs slowly here: it wants about " + formatBytes(row.memory_bytes, true) + " of graphics memory";
  return "";
}

// The start note without a message: what starting costs.
export function startNote(draft, models) {
  const row = chosenRow(draft, models);
  if (choiceListed(draft, models) && !row.installed) {
    const left = (Number(row.size_bytes) || 0) - (Number(row.downloaded_bytes) || 0);
    return "Free to use · downloads " + formatBytes(left);
  }
  return "Free to use";
}

// A stable id for a radio button, so the focus stays on it across a redraw.
export function radioId(group, value) {
  return group + "-" + encodeURIComponent(value);
}

export function attr(name, on) {
  return on ? " " + name : "";
}

// After typing: the start button, the start note and the address line follow
// the draft without a redraw.
export function updateStartRow(ctx) {
  const { state } = ctx;
  const root = document.getElementById("content") || document;
  const message = viewMessage(state);
  const button = root.querySelector('button[data-action="start"]');
  if (button) button.disabled = formLocked(state) || message !== "";
  const note = root.querySelector(".start-note");
  if (note) {
    note.textContent = message || startNote(state.draft, state.models);
    note.classList.toggle("amber", message !== "");
  }
  const code = root.querySelector(".address code");
  if (code && !everyoneApplies(state.draft, state.models)) code.textContent = draftAddress(state.draft, state.models);
}

// Marks the draft as the person's and brings the start row up to date.
export function typed(ctx) {
  ctx.marks.draftEdited = true;
  updateStartRow(ctx);
}

// Marks the draft as the person's and redraws the view.
export function changed(ctx) {
  ctx.marks.draftEdited = true;
  ctx.redraw(false);
}


// Runs an action and, when the locked view dropped the focus meanwhile, gives
// it back to the element (by id) that held it before.
export async function keepingFocus(run) {
  const id = document.activeElement?.id || "";
  await run();
  const now = document.activeElement;
  if (id && (!now || now === document.body)) document.getElementById(id)?.focus({ preventScroll: true });
}
