// The page state and everything that changes it on a schedule: the single-flight refresh, the poll
// pace, the one-action-at-a-time runner, the notice, and the redraws that keep the person's place
// (focus, text selection, open folds, scroll position).

import * as bridge from "./bridge.js";
import { escapeHtml } from "./escape.js";
import { cleanMessage } from "./messages.js";
import { iconSvg } from "./markup.js";
import { draftFromConfig } from "./settings/draft.js";
import { savedService, sharedModelName, statusOf, viewOf } from "./status.js";
import { renderSettings } from "./views/compute.js";
import { liveCardName, renderFigures, renderLiveCard, renderProgress } from "./views/live.js";
import { renderLink } from "./views/link.js";
import { renderLoading, renderProblem, renderUnavailable, renderUpdateRequired } from "./views/problems.js";
import { renderSetup } from "./views/settings.js";
import { renderBadge, renderFootNote, renderSettingsButton } from "./views/status.js";
import { checkForUpdates, redrawUpdatePanel, renderDetails, renderEngineTest } from "./views/support.js";

export const state = {
  snapshot: null,
  config: null,
  draft: draftFromConfig(null, []),
  models: [],
  serverModels: [],
  connected: false,
  loaded: false,
  busy: "",
  pairingCode: "",
  discovery: "",
  relink: false,
  version: "",
  lastChecked: "",
  settings: false,
  update: undefined,
  updatePhase: undefined,
  updateError: undefined,
  reportBusy: undefined,
  diagnosticsBusy: undefined,
};

// Values kept beside the state object.
export const marks = {
  draftEdited: false,
  slugEdited: false,
  lastView: "",
  lastCard: "",
  lastFingerprint: "",
  autoUpdateChecked: false,
  updatePanelOpen: false,
  closedEngineTestAt: "",
  lastDiagnostics: "",
  pendingReport: null,
};

let refreshInFlight = null;
let noticeTimer = undefined;
let besideTimer = undefined;
let besideNote = null;
let pollTimer = undefined;

// The markup each region was last given, so a region is replaced only when its markup changes.
const shownMarkup = new WeakMap();

export function setMarkup(element, markup) {
  if (!element || shownMarkup.get(element) === markup) return false;
  element.innerHTML = markup;
  shownMarkup.set(element, markup);
  return true;
}

const byId = (id) => document.getElementById(id);

export function pageStatus() {
  return statusOf(state.snapshot, state.connected, sharedModelName(state.config, state.models));
}

// --- notices ---------------------------------------------------------------------------------

function noticeMarkup(kind, title, text, closable) {
  const role = kind === "error" ? "alert" : "status";
  const icon = iconSvg(kind === "error" ? "info" : "check");
  const body = text ? `<p>${escapeHtml(text)}</p>` : "";
  const close = closable
    ? `<button type="button" class="icon-button" data-action="dismiss" aria-label="Dismiss">${iconSvg("close")}</button>`
    : "";
  return `<div class="notice ${kind}" role="${role}">${icon}<div><b>${escapeHtml(title)}</b>${body}</div>${close}</div>`;
}

// A notice that goes away leaves its place empty until the view changes or another notice
// comes, so that what is under the pointer does not move.
export function showNotice(kind, title, text) {
  clearTimeout(noticeTimer);
  noticeTimer = undefined;
  const region = byId("notice");
  if (!region) return;
  if (!kind) {
    if (region.childElementCount > 0 && !region.classList.contains("kept")) {
      region.style.minHeight = `${region.getBoundingClientRect().height}px`;
      region.classList.add("kept");
    }
    setMarkup(region, "");
    return;
  }
  releaseNoticePlace();
  setMarkup(region, noticeMarkup(kind, title, text, true));
  if (kind === "success") noticeTimer = setTimeout(() => showNotice("", "", ""), 5000);
}

function releaseNoticePlace() {
  const region = byId("notice");
  if (!region?.classList.contains("kept")) return;
  region.classList.remove("kept");
  region.style.minHeight = "";
}

// Scrolls an element into the window as little as needed, keeping it clear of the sticky top bar.
export function reveal(element) {
  if (!element) return;
  const gap = 8;
  const barBottom = document.querySelector(".topbar")?.getBoundingClientRect().bottom ?? 0;
  const box = element.getBoundingClientRect();
  const top = box.top - (barBottom + gap);
  const bottom = box.bottom - (window.innerHeight - gap);
  if (top < 0) window.scrollBy(0, top);
  else if (bottom > 0) window.scrollBy(0, Math.min(bottom, top));
}

// The outcome of a copy, right after the button that copied, in the page's flow: it lies over
// nothing, and a poll that changes the values around it only moves it along. A success goes
// after 5 s; a failure stays until it is dismissed or the next copy replaces it. Either leaves
// its place empty, so that its going moves nothing; a redraw that takes the button away takes
// the note with it.
export function showNoteBeside(target, kind, title, text) {
  clearTimeout(besideTimer);
  besideTimer = undefined;
  besideNote?.remove();
  besideNote = null;
  if (!kind || !target?.isConnected) return;
  besideNote = document.createElement("div");
  besideNote.className = "beside-note";
  besideNote.innerHTML = noticeMarkup(kind, title, text, kind === "error");
  target.after(besideNote);
  if (kind === "success") besideTimer = setTimeout(hideNoteBeside, 5000);
}

export function hideNoteBeside() {
  clearTimeout(besideTimer);
  besideTimer = undefined;
  besideNote?.classList.add("gone");
}

// --- the settings and the models -------------------------------------------------------------

export function applyConfig(result) {
  const config = { ...(result ?? {}) };
  if (!Array.isArray(config.services)) config.services = [];
  state.config = config;
  if (!marks.draftEdited) {
    state.draft = draftFromConfig(config, state.models);
    marks.slugEdited = Boolean(savedService(config)?.personal_slug);
  }
}

export async function refreshModels() {
  try {
    const rows = await bridge.invoke("models_list", {});
    // A row that is not an object is junk the page cannot draw: it is left out.
    const drawable = (row) => row !== null && typeof row === "object" && !Array.isArray(row);
    state.models = Array.isArray(rows) ? rows.filter(drawable) : [];
    if (!marks.draftEdited) state.draft = draftFromConfig(state.config, state.models);
  } catch (failure) {
    if (state.connected) showNotice("error", "The models on this computer could not be listed", cleanMessage(failure));
  }
}

// --- the refresh cycle -----------------------------------------------------------------------

async function refreshOnce() {
  const wasLoaded = state.loaded;
  const wasConnected = state.connected;
  let failure = "";
  try {
    const [snapshotResult, configResult] = await Promise.allSettled([
      bridge.invoke("state_get", {}),
      bridge.invoke("config_get", {}),
    ]);
    if (snapshotResult.status === "rejected") throw snapshotResult.reason;
    if (configResult.status === "rejected") throw configResult.reason;
    const previous = state.snapshot;
    const wasActive =
      Boolean(previous) && (previous.agent?.desired_running === true || previous.agent?.phase !== "stopped");
    const snapshot = snapshotResult.value;
    state.snapshot = snapshot;
    applyConfig(configResult.value);
    state.connected = true;
    const linked = snapshot?.node?.paired === true;
    if (linked && !marks.autoUpdateChecked) {
      marks.autoUpdateChecked = true;
      Promise.resolve()
        .then(() => checkForUpdates(ctx, false))
        .catch((e) => console.error(e));
    }
    if (!linked) state.settings = false;
    state.lastChecked = new Date().toLocaleTimeString();
    const idle = snapshot?.agent?.desired_running !== true && snapshot?.agent?.phase !== "starting";
    if (linked && (state.models.length === 0 || (wasActive && idle))) await refreshModels();
  } catch (reason) {
    failure = typeof reason === "string" ? reason : String(reason?.message ?? reason);
    state.connected = false;
    if (wasConnected || !wasLoaded) showNotice("error", "The app is not responding", cleanMessage(failure));
  }
  state.loaded = true;
  try {
    updatePage();
  } catch (e) {
    console.error(e);
  }
  return failure;
}

// One refresh at a time; every caller shares the one in flight. Resolves with the failure text
// ("" after a successful refresh); never rejects.
export function refreshState() {
  if (refreshInFlight) return refreshInFlight;
  refreshInFlight = refreshOnce().finally(() => {
    refreshInFlight = null;
    schedulePoll();
  });
  return refreshInFlight;
}

export function schedulePoll() {
  clearTimeout(pollTimer);
  const code = pageStatus().code;
  const fast =
    code === "starting" ||
    code === "stopping" ||
    state.busy !== "" ||
    (state.snapshot?.activity?.active_requests ?? 0) > 0;
  pollTimer = setTimeout(
    () => {
      if (document.visibilityState === "hidden") schedulePoll();
      else refreshState();
    },
    fast ? 1000 : 3000,
  );
}

// --- actions ---------------------------------------------------------------------------------

export async function runAction(name, errorTitle, work) {
  if (state.busy !== "") return;
  state.busy = name;
  if (refreshInFlight) await refreshInFlight;
  try {
    showNotice("", "", "");
    renderPage();
    await work();
  } catch (failure) {
    showNotice("error", errorTitle, cleanMessage(failure));
  } finally {
    // A fault in drawing must not leave the page busy for good.
    state.busy = "";
  }
  await refreshState();
  renderPage();
}

// --- drawing ---------------------------------------------------------------------------------

export function viewFingerprint() {
  const snapshot = state.snapshot ?? {};
  let host = snapshot.host;
  if (host && typeof host === "object") {
    host = { ...host };
    delete host.sensors;
  }
  return JSON.stringify([
    state.models,
    state.serverModels,
    state.config?.revision,
    state.config?.compute,
    host,
    state.connected,
    snapshot.last_error,
    state.busy,
    snapshot.agent?.phase,
    snapshot.runtime?.engine_device,
    snapshot.engine_test?.phase === "running",
  ]);
}

function viewMarkup(view, status) {
  const name = sharedModelName(state.config, state.models);
  switch (view) {
    case "loading":
      return renderLoading(state);
    case "unavailable":
      return renderUnavailable(state);
    case "update":
      return renderUpdateRequired(state);
    case "link":
      return renderLink(state);
    case "settings":
      return renderSettings(state);
    case "live":
      return `<div id="live" class="live-block">${renderLiveCard(state, status, name)}</div>`;
    default:
      return `${status.code === "error" ? renderProblem(state) : ""}<div id="setup" class="setup">${renderSetup(state)}</div>`;
  }
}

// After the live card was written whole, remember what its in-place parts hold, so that a poll
// with the same data replaces none of them.
function noteLiveParts(status, cardMarkup) {
  const live = byId("live");
  if (!live) return;
  shownMarkup.set(live, cardMarkup);
  const stats = byId("live-stats");
  if (stats) shownMarkup.set(stats, renderFigures(state));
  const progress = live.querySelector("[data-progress]");
  if (progress) shownMarkup.set(progress, renderProgress(status));
}

function takesText(element) {
  if (!element || element.tagName !== "INPUT") return false;
  const type = (element.getAttribute("type") || "text").toLowerCase();
  return type !== "number" && type !== "checkbox" && type !== "radio";
}

// Finds the element that held the focus before a redraw: by id, or for a field without an id by
// its name (and value, for a radio button or checkbox).
function focusKey(element) {
  if (!element || element === document.body) return null;
  if (element.id) return { id: element.id };
  const name = element.getAttribute?.("name");
  if (!name || !["INPUT", "SELECT", "TEXTAREA"].includes(element.tagName)) return null;
  const type = (element.getAttribute("type") || "").toLowerCase();
  return { name, value: type === "radio" || type === "checkbox" ? element.value : null };
}

function findFocus(key) {
  if (!key) return null;
  if (key.id) return byId(key.id);
  for (const el of byId("content")?.querySelectorAll("[name]") ?? []) {
    if (el.getAttribute("name") === key.name && (key.value === null || el.value === key.value)) return el;
  }
  return null;
}

// The model rows far outside the window are left out of layout (content-visibility) with a
// guessed height, so that a redraw of a long list fits in a frame. A redraw gives each new row
// the height its old one had, so that the rows above the window keep their sizes and what is in
// the window does not move. The heights come from a resize observer, which the browser feeds
// after its layout: reading them from the rows would lay out every row again.
// Only the rows that a redraw finds more than a window's height away from the window are left
// out (class `far`); the ones in and near it are drawn as they are. WebKitGTK, drawing without
// compositing, was seen to leave the contents of a left-out row undrawn in the window after a
// right-click elsewhere on the page, until the page scrolled.
const rowHeights = new Map();
const rowObserver =
  typeof ResizeObserver === "function"
    ? new ResizeObserver((entries) => {
        for (const entry of entries) {
          const height = entry.contentBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
          if (height > 0) rowHeights.set(rowKey(entry.target), height);
        }
      })
    : null;
// A row's guessed content height in the wide and the narrow layout (as in the style sheet), and
// what its padding, border and the gap to the next row add.
const ROW_GUESS = 41;
const NARROW_ROW_GUESS = 63;
const ROW_FRAME = 2 * 12 + 2 + 8;

function rowKey(row) {
  return row.getAttribute("data-key") ?? `compute:${row.getAttribute("data-compute")}`;
}

// listTop: where the list began in the window before the redraw (0 without one).
function keepRowHeights(content, fresh, listTop) {
  if (!rowObserver) return;
  rowObserver.disconnect();
  if (fresh) rowHeights.clear();
  const windowHeight = window.innerHeight;
  const guess = window.matchMedia?.("(max-width: 640px)").matches ? NARROW_ROW_GUESS : ROW_GUESS;
  let top = listTop;
  for (const row of content.querySelectorAll(".models > .model")) {
    const height = rowHeights.get(rowKey(row));
    if (height !== undefined) row.style.containIntrinsicHeight = `auto ${height}px`;
    const bottom = top + (height ?? guess) + ROW_FRAME;
    if (bottom < -windowHeight || top > 2 * windowHeight) row.classList.add("far");
    top = bottom;
    rowObserver.observe(row);
  }
}

export function renderPage(scrollTop = false) {
  const content = byId("content");
  if (!content) return;
  const focused = document.activeElement;
  const key = focusKey(focused);
  let selection = null;
  if (takesText(focused)) {
    try {
      if (focused.selectionStart !== null) selection = [focused.selectionStart, focused.selectionEnd];
    } catch {
      selection = null;
    }
  }
  const foldsBefore = [...content.querySelectorAll("details[data-fold]")];
  const openBefore = new Set(foldsBefore.filter((d) => d.open).map((d) => d.getAttribute("data-fold")));
  const scrollY = window.scrollY;
  const listTop = scrollTop ? 0 : (content.querySelector(".models")?.getBoundingClientRect().top ?? 0);

  const view = viewOf(state);
  const status = pageStatus();
  const markup = viewMarkup(view, status);
  content.innerHTML = markup;
  shownMarkup.set(content, markup);
  keepRowHeights(content, scrollTop, listTop);
  // The link view asks for one thing, the code: its field takes the focus when the view comes.
  const linkShown = view === "link" && marks.lastView !== "link";
  marks.lastView = view;
  marks.lastCard = content.querySelector("[data-card]")?.getAttribute("data-card") ?? "";
  marks.lastFingerprint = viewFingerprint();
  if (view === "live") noteLiveParts(status, renderLiveCard(state, status, sharedModelName(state.config, state.models)));

  if (foldsBefore.length > 0) {
    for (const fold of content.querySelectorAll("details[data-fold]")) {
      const name = fold.getAttribute("data-fold");
      fold.open = openBefore.has(name) || (name === "others" && fold.open);
    }
  }
  if (linkShown) byId("pairing-code")?.focus({ preventScroll: true });
  if (scrollTop) {
    releaseNoticePlace();
    window.scrollTo(0, 0);
    updateChrome();
    return;
  }
  const target = linkShown ? null : findFocus(key);
  if (target && target !== document.activeElement) {
    target.focus({ preventScroll: true });
    if (selection && target.tagName === "INPUT") {
      try {
        target.setSelectionRange(selection[0], selection[1]);
      } catch {
        // Not every input keeps a selection.
      }
    }
  }
  window.scrollTo(0, scrollY);
  updateChrome();
}

// The person is typing: an input other than a radio button or checkbox has the focus.
function typingInField() {
  const el = document.activeElement;
  if (!el || el.tagName !== "INPUT") return false;
  const type = (el.getAttribute("type") || "text").toLowerCase();
  return type !== "radio" && type !== "checkbox";
}

export function updatePage() {
  const view = viewOf(state);
  if (view !== marks.lastView) {
    renderPage(view === "live" || marks.lastView === "link");
    return;
  }
  if (view === "live") {
    const status = pageStatus();
    const card = liveCardName(status);
    const live = byId("live");
    if (card !== marks.lastCard && live) {
      const markup = renderLiveCard(state, status, sharedModelName(state.config, state.models));
      setMarkup(live, markup);
      noteLiveParts(status, markup);
      marks.lastCard = card;
    } else if (card === "sharing") {
      setMarkup(byId("live-stats"), renderFigures(state));
    } else {
      const detail = live?.querySelector("[data-live-detail]");
      if (detail && detail.textContent !== status.detail) detail.textContent = status.detail;
      setMarkup(live?.querySelector("[data-progress]"), renderProgress(status));
    }
  } else if (view === "settings" && viewFingerprint() !== marks.lastFingerprint) {
    renderPage();
    return;
  } else if (view === "setup" && viewFingerprint() !== marks.lastFingerprint && !typingInField()) {
    renderPage();
    return;
  }
  updateChrome();
}

export function updateChrome() {
  const status = pageStatus();
  setMarkup(byId("status-badge"), renderBadge(state, status));
  setMarkup(byId("settings-slot"), renderSettingsButton(state));
  setMarkup(byId("foot-note"), renderFootNote(state));
  const details = byId("details");
  if (details && !details.hidden && !details.contains(document.activeElement)) setMarkup(details, renderDetails(state));
  const engineTest = byId("engine-test");
  if (engineTest) {
    const result = state.snapshot?.engine_test;
    if (!result || (result.at ?? "") === marks.closedEngineTestAt) {
      engineTest.hidden = true;
    } else {
      engineTest.hidden = false;
      setMarkup(engineTest, renderEngineTest(state));
    }
  }
  redrawUpdatePanel(ctx);
}

// --- links -----------------------------------------------------------------------------------

export async function openLink(url) {
  try {
    if (bridge.present()) {
      await bridge.openUrl(url);
    } else {
      window.open(url, "_blank", "noopener,noreferrer");
    }
  } catch (failure) {
    showNotice("error", "The browser could not be opened", `${cleanMessage(failure)} Open ${url} yourself.`);
  }
}

// What every view's actions and input handlers receive.
export const ctx = {
  state,
  marks,
  invoke: bridge.invoke,
  runAction,
  refresh: refreshState,
  refreshModels,
  redraw: renderPage,
  updatePage,
  updateChrome,
  setMarkup,
  notify: showNotice,
  notifyBeside: showNoteBeside,
  dismissBeside: hideNoteBeside,
  reveal,
  openUrl: openLink,
  escapeHtml,
  cleanMessage,
};
