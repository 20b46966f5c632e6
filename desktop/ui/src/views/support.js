// The support tools outside the view: the About panel, the diagnostics
// panel, the error report, the engine test result and the app update panel
// with its check and its install.

import { escapeHtml } from "../escape.js";
import { formatBytes } from "../format.js";
import { actionButton, iconSvg } from "../markup.js";
import { keepingFocus } from "../settings/form.js";
import { engineTestHeading, LICENSES_URL, newSubmissionId, updateTexts } from "../settings/support.js";
import { engineLabel, graphicsText, sharingOn, systemText } from "../status.js";

const TEST_ENGINE_TIP =
  "Downloads a 19 MB diagnostic model once, tests generation on the chosen device and releases memory. Does not change your model or share it.";
const DIAGNOSTICS_TIP = "Shows graphics, driver and system-log checks to review and copy. Nothing is sent automatically.";
const LICENSES_TIP =
  "The licenses of the software inside this app. The full notices also come with the app as THIRD_PARTY_NOTICES.txt.";

function region(id) {
  return document.getElementById(id);
}

function testRunning(state) {
  return state.snapshot?.engine_test?.phase === "running";
}

function linked(state) {
  return !!state.snapshot?.node?.paired;
}

function tip(text) {
  return `title="${escapeHtml(text)}"`;
}

// The error report button of the problem panel, the engine test panel and
// the About panel.
export function reportButton(state) {
  const label = state.reportBusy ? "Sending report…" : "Send error report";
  return actionButton(label, "send-report", "", "secondary", !!state.reportBusy || !state.connected);
}

function term(name, value) {
  return `<div><dt>${name}</dt><dd>${value}</dd></div>`;
}

function aboutTerms(state) {
  const snapshot = state.snapshot;
  const host = snapshot?.host || {};
  const runtime = snapshot?.runtime || {};
  let graphics = "—";
  if (snapshot) graphics = host.gpu_name && host.accelerator !== "cpu" ? graphicsText(host) : "None found";
  const devices = Array.isArray(host.devices) ? host.devices : [];
  let html = term("System", escapeHtml(systemText(host.os || "", host.architecture || "")));
  html += term("Graphics card", escapeHtml(graphics));
  if (devices.length > 1) html += term("Graphics cards", escapeHtml(devices.map((d) => d?.name || "").join(", ")));
  if (runtime.engine) {
    let engine = escapeHtml(engineLabel(runtime.engine));
    if (runtime.engine_device) engine += " · " + escapeHtml(runtime.engine_device);
    if (runtime.engine_note) engine += `<p class="mono">Engine notes: ${escapeHtml(runtime.engine_note)}</p>`;
    html += term("Engine", engine);
  }
  html += term("Memory", escapeHtml(formatBytes(host.memory_total_bytes, true)));
  const nodeId = snapshot?.node?.node_id;
  html += term("Linked as", nodeId ? `<code>${escapeHtml(nodeId)}</code>` : "Not linked");
  html += term("App version", escapeHtml(state.version || "—"));
  html += term("Last checked", escapeHtml(state.lastChecked || "—"));
  return `<dl>${html}</dl>`;
}

// The About panel, drawn into the region `details`.
export function renderDetails(state) {
  const testDisabled =
    !state.connected || !!state.busy || sharingOn(state.snapshot) || testRunning(state) || !!state.updatePhase;
  let actions = "";
  if (linked(state)) actions += actionButton("Link this computer again", "relink", "link", "quiet") + reportButton(state);
  actions += actionButton("Test engine", "test-engine", "chip", "secondary", testDisabled, tip(TEST_ENGINE_TIP));
  actions += actionButton(
    state.diagnosticsBusy ? "Collecting…" : "Collect diagnostics",
    "diagnostics",
    "copy",
    "quiet",
    !!state.diagnosticsBusy,
    `id="collect-diagnostics" ${tip(DIAGNOSTICS_TIP)}`,
  );
  actions += actionButton("Send feedback", "feedback", "external", "quiet");
  actions += actionButton("Open-source licenses", "licenses", "external", "quiet", false, tip(LICENSES_TIP));
  return (
    `<div class="details-head"><h2>About this computer</h2>${actionButton("Close", "toggle-details", "close", "quiet")}</div>` +
    aboutTerms(state) +
    `<div class="details-actions">${actions}</div>` +
    `<p class="hint">Test engine uses a 19 MB diagnostic model, then releases memory. Your selected model and sharing settings stay the same. Stop sharing before testing.</p>` +
    (linked(state)
      ? `<p class="hint">Send error report shares app, graphics and driver diagnostics with Tovrel, linked to this device. Kept for up to 90 days.</p>`
      : "")
  );
}

function toggleDetails(ctx) {
  const panel = region("details");
  if (!panel) return;
  const show = panel.hidden;
  panel.hidden = !show;
  document.querySelector('.footer [data-action="toggle-details"]')?.setAttribute("aria-expanded", String(show));
  if (show) {
    ctx.setMarkup(panel, renderDetails(ctx.state));
    ctx.reveal(panel);
  }
}

// Diagnostics panel -----------------------------------------------------------

export function diagnosticsPanel(text, phase, message) {
  let html =
    `<div class="details-head"><h2>Diagnostics</h2>${actionButton("Close", "close-diagnostics", "close", "quiet")}</div>` +
    `<p class="hint">Graphics, drivers and the end of the app's log. On Linux, this includes the driver module, Secure Boot and driver builds. No requests, answers or keys. Nothing is sent automatically.</p>`;
  if (phase === "loading") html += `<p class="hint" role="status">Collecting diagnostics… Checking the driver and system logs.</p>`;
  if (phase === "error") {
    html +=
      `<p class="hint amber" role="alert">The diagnostics could not be collected. ${escapeHtml(message)} Try again.` +
      `${text ? " The last report is kept below." : ""}</p>`;
  }
  if (text) {
    html +=
      `<textarea id="diagnostics-text" class="diagnostics-text" rows="14" readonly spellcheck="false" ` +
      `aria-label="Diagnostics">${escapeHtml(text)}</textarea>`;
  }
  let row = "";
  if (text) row += actionButton("Copy", "copy-diagnostics", "copy", "primary");
  if (phase === "error") row += actionButton("Try again", "diagnostics", "", text ? "secondary" : "primary");
  if (row) html += `<div class="details-actions">${row}</div>`;
  return html;
}

// The About panel keeps the focus while it is drawn, so its collect button
// is brought up to date in place.
function syncCollectButton(state) {
  const button = region("details")?.querySelector('button[data-action="diagnostics"]');
  if (!button) return;
  button.disabled = !!state.diagnosticsBusy;
  const label = button.querySelector("span");
  if (label) label.textContent = state.diagnosticsBusy ? "Collecting…" : "Collect diagnostics";
}

async function collectDiagnostics(ctx) {
  const { state, marks } = ctx;
  if (state.diagnosticsBusy) return;
  state.diagnosticsBusy = true;
  const panel = region("diagnostics");
  const last = marks.lastDiagnostics || "";
  if (panel) {
    panel.innerHTML = diagnosticsPanel(last, "loading", "");
    panel.hidden = false;
    panel.setAttribute("aria-busy", "true");
    ctx.reveal(panel);
  }
  ctx.updateChrome();
  syncCollectButton(state);
  try {
    const text = await ctx.invoke("diagnostics_get", {});
    marks.lastDiagnostics = typeof text === "string" ? text : JSON.stringify(text);
    if (panel) panel.innerHTML = diagnosticsPanel(marks.lastDiagnostics, "ready", "");
  } catch (failure) {
    if (panel) panel.innerHTML = diagnosticsPanel(marks.lastDiagnostics || "", "error", ctx.cleanMessage(failure));
  } finally {
    state.diagnosticsBusy = false;
    panel?.removeAttribute("aria-busy");
    ctx.updateChrome();
    syncCollectButton(state);
  }
}

function copyCommand() {
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  }
}

async function copyDiagnostics(ctx, button) {
  const area = region("diagnostics-text");
  if (!area) return;
  area.focus();
  area.select();
  const text = area.value;
  let copied = false;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch {
      copied = copyCommand();
    }
  } else {
    copied = copyCommand();
  }
  area.select();
  if (copied) ctx.notifyBeside(button, "success", "Copied", "Paste it into your message.");
  else ctx.notifyBeside(button, "error", "Could not copy", "The text is selected: press Ctrl+C.");
}

function closeDiagnostics() {
  const panel = region("diagnostics");
  if (panel) panel.hidden = true;
}

// Error report ----------------------------------------------------------------

// Brings every report button up to date, and the update panel, whose
// install waits while a report is sent.
function syncReportButtons(ctx) {
  const { state } = ctx;
  redrawUpdatePanel(ctx);
  const report = region("support-report");
  for (const button of document.querySelectorAll('button[data-action="send-report"]')) {
    button.disabled = !!state.reportBusy || !state.connected;
    let label = "Send error report";
    if (state.reportBusy) label = "Sending report…";
    else if (report && report.contains(button)) label = "Try sending again";
    const span = button.querySelector("span");
    if (span) span.textContent = label;
  }
}

function reportNotice(kind, title, body) {
  const role = kind === "error" ? "alert" : "status";
  const icon = kind === "success" ? "check" : "info";
  return `<div class="notice${kind ? " " + kind : ""}" role="${role}">${iconSvg(icon)}<div class="notice-text"><b>${title}</b>${body}</div></div>`;
}

export async function sendErrorReport(ctx) {
  const { state, marks } = ctx;
  if (state.reportBusy) return;
  state.reportBusy = true;
  const report = region("support-report");
  if (report) {
    report.innerHTML = reportNotice(
      "",
      "Sending error report…",
      "<p>Collecting app, graphics and driver diagnostics. This can take up to a minute.</p>",
    );
    report.hidden = false;
    ctx.reveal(report);
  }
  syncReportButtons(ctx);
  try {
    if (!marks.pendingReport) {
      const text = await ctx.invoke("diagnostics_get", {});
      marks.pendingReport = { submissionId: newSubmissionId(), text: typeof text === "string" ? text : JSON.stringify(text) };
    }
    const receipt = await ctx.invoke("diagnostics_send", {
      submissionId: marks.pendingReport.submissionId,
      text: marks.pendingReport.text,
    });
    marks.pendingReport = null;
    if (report) {
      report.innerHTML = reportNotice(
        "success",
        "Error report sent",
        `<p>Tovrel support can now read it. No files to copy.</p><p>Report <code>${escapeHtml(receipt?.id ?? "")}</code></p>`,
      );
    }
  } catch (failure) {
    if (report) {
      report.innerHTML = reportNotice(
        "error",
        "Report not sent",
        `<p>${escapeHtml(ctx.cleanMessage(failure))}</p>` +
          `<div class="details-actions">${actionButton("Try sending again", "send-report", "", "secondary")}</div>`,
      );
    }
  } finally {
    state.reportBusy = false;
    syncReportButtons(ctx);
    // The outcome is what the person waited for: all of it in view, below the top bar.
    if (report && !report.hidden) ctx.reveal(report);
  }
}

// Engine test -----------------------------------------------------------------

// The engine test result, drawn into the region `engine-test`.
export function renderEngineTest(state) {
  const test = state.snapshot?.engine_test;
  if (!test) return "";
  const phase = test.phase;
  let engine = "";
  if (test.engine) engine = `<p>${escapeHtml(engineLabel(test.engine))}${test.device ? " · " + escapeHtml(test.device) : ""}</p>`;
  let row;
  if (phase === "running") {
    row = actionButton("Stop test", "stop", "stop", "secondary", !!state.busy);
  } else {
    row = actionButton("Test again", "test-engine", "refresh", "secondary", !!state.busy);
    if (linked(state)) row += reportButton(state);
    row += actionButton("Close", "close-engine-test", "close", "quiet");
  }
  return (
    `<section class="panel${phase === "failed" ? " problem" : ""}">` +
    `<div class="tool-head">${iconSvg(phase === "passed" ? "check" : "chip")}<div>` +
    `<h2>${engineTestHeading(phase)}</h2><p>${escapeHtml(test.message || "")}</p>${engine}</div></div>` +
    `<div class="details-actions">${row}</div></section>`
  );
}

async function testEngine(ctx) {
  const { state, marks } = ctx;
  marks.closedEngineTestAt = "";
  await ctx.runAction("test", "Engine test did not start", async () => {
    state.snapshot = await ctx.invoke("engine_test", {});
  });
  region("engine-test")?.scrollIntoView({ block: "center" });
}

function closeEngineTest(ctx) {
  ctx.marks.closedEngineTestAt = ctx.state.snapshot?.engine_test?.at || "";
  ctx.updateChrome();
}

// App update ------------------------------------------------------------------

export function renderUpdatePanel(state) {
  const phase = state.updatePhase || "";
  const error = state.updateError || "";
  const update = state.update;
  const [heading, text] = updateTexts(phase, error, update);
  let row = "";
  if (!phase) {
    if (update?.available) {
      const disabled = !!state.busy || !!state.reportBusy || testRunning(state);
      row += actionButton("Update and restart", "install-update", "refresh", "primary", disabled);
    }
    row += actionButton("Check again", "check-update", "refresh");
    row += actionButton("Close", "close-update", "close", "quiet");
  }
  return (
    `<section class="panel${error ? " problem" : ""}">` +
    `<div class="tool-head">${iconSvg(phase ? "refresh" : "info", phase ? "spin" : "")}<div>` +
    `<h2>${escapeHtml(heading)}</h2><p>${escapeHtml(text)}</p></div></div>` +
    (row ? `<div class="details-actions">${row}</div>` : "") +
    `</section>`
  );
}

// Shows or hides the update panel, redraws it when its markup changed, and
// holds back every update check while one runs.
export function redrawUpdatePanel(ctx) {
  const { state, marks } = ctx;
  const panel = region("app-update");
  if (panel) {
    panel.hidden = !marks.updatePanelOpen;
    if (marks.updatePanelOpen) ctx.setMarkup(panel, renderUpdatePanel(state));
  }
  for (const button of document.querySelectorAll('button[data-action="check-update"]')) {
    button.disabled = !!state.updatePhase;
  }
}

export async function checkForUpdates(ctx, open = true) {
  const { state, marks } = ctx;
  if (state.updatePhase || state.busy === "update") return;
  if (open) marks.updatePanelOpen = true;
  state.updateError = "";
  state.updatePhase = "checking";
  redrawUpdatePanel(ctx);
  if (open) region("app-update")?.scrollIntoView({ block: "center" });
  try {
    state.update = await ctx.invoke("app_update_check", {});
    if (state.update?.available) marks.updatePanelOpen = true;
  } catch (failure) {
    state.updateError = ctx.cleanMessage(failure);
  } finally {
    delete state.updatePhase;
    redrawUpdatePanel(ctx);
  }
}

export async function updateAndRestart(ctx) {
  const { state } = ctx;
  if (state.busy || state.updatePhase || testRunning(state)) return;
  state.busy = "update";
  state.updatePhase = "downloading";
  state.updateError = "";
  ctx.updatePage();
  redrawUpdatePanel(ctx);
  try {
    await ctx.invoke("app_update_install", {});
  } catch (failure) {
    state.updateError = ctx.cleanMessage(failure);
  } finally {
    state.busy = "";
    delete state.updatePhase;
    await ctx.refresh();
    redrawUpdatePanel(ctx);
  }
}

// The shell tells when the installer runs.
export function onUpdateStage(ctx, payload) {
  if (payload === "installing" && ctx.state.busy === "update") {
    ctx.state.updatePhase = "installing";
    redrawUpdatePanel(ctx);
  }
}

export const actions = {
  "toggle-details": toggleDetails,
  diagnostics: (ctx) => keepingFocus(() => collectDiagnostics(ctx)),
  "copy-diagnostics": copyDiagnostics,
  "close-diagnostics": closeDiagnostics,
  "send-report": sendErrorReport,
  "test-engine": testEngine,
  "close-engine-test": closeEngineTest,
  "check-update": (ctx) => checkForUpdates(ctx, true),
  "install-update": updateAndRestart,
  "close-update": (ctx) => {
    ctx.marks.updatePanelOpen = false;
    redrawUpdatePanel(ctx);
  },
  licenses: (ctx) => ctx.openUrl(LICENSES_URL),
};
