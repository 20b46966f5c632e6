// The settings view: what computes the answers, saved the moment it is
// picked; and the setup view's note on where a model runs.

import { escapeHtml } from "../escape.js";
import { actionButton, iconSvg } from "../markup.js";
import { computeOptions } from "../settings/compute.js";
import { configWithCompute } from "../settings/config.js";
import { attr, keepingFocus, radioId } from "../settings/form.js";
import { engineSummary, graphicsText, sharingOn } from "../status.js";

function savedCompute(state) {
  const compute = state.config?.compute;
  return typeof compute === "string" ? compute : "";
}

function testRunning(state) {
  return state.snapshot?.engine_test?.phase === "running";
}

// The note of the "Run inside Tovrel" tab, as markup (the names in it are escaped).
export function runsOnNote(state) {
  const compute = savedCompute(state);
  const host = state.snapshot?.host;
  const lead = "Tovrel downloads the model and runs it on ";
  if (compute === "cpu") return lead + "this computer's processor, as set in Settings.";
  const devices = Array.isArray(host?.devices) ? host.devices : [];
  const device = compute ? devices.find((d) => d && d.key === compute) : null;
  if (device) return lead + escapeHtml(device.name) + ", as set in Settings.";
  if (host && (!host.gpu_name || host.accelerator === "cpu")) {
    return lead + "this computer's processor. No graphics card was found, so answers will be slow.";
  }
  return lead + escapeHtml((host && graphicsText(host)) || "this computer") + ".";
}

function optionRow(option, saved, locked) {
  const selected = option.value === saved;
  const classes = "model" + (selected ? " selected" : "") + (option.unavailable ? " unusable" : "");
  const tag = option.unavailable ? ` <span class="tag">Driver unavailable</span>` : "";
  const amber = option.missing || option.unavailable;
  return (
    `<label class="${classes}" data-compute="${escapeHtml(option.value || "auto")}">` +
    `<input type="radio" name="compute" id="${escapeHtml(radioId("compute", option.value || "auto"))}" ` +
    `value="${escapeHtml(option.value)}"${attr("checked", selected)}${attr("disabled", locked || option.unavailable)}>` +
    `<span class="model-icon${selected ? " green" : ""}">${iconSvg(option.glyph)}</span>` +
    `<span class="model-text"><span class="model-title"><b>${escapeHtml(option.title)}</b>${tag}</span>` +
    `<span class="model-note${amber ? " amber" : ""}">${escapeHtml(option.note)}</span></span>` +
    `</label>`
  );
}

// The whole settings view.
export function renderSettings(state) {
  const saved = savedCompute(state);
  const running = sharingOn(state.snapshot) || testRunning(state);
  const locked = running || !!state.busy || !state.connected;
  const rows = computeOptions(state.snapshot, saved).map((option) => optionRow(option, saved, locked));
  let footer = "";
  if (running) {
    const summary = engineSummary(state.snapshot);
    const text = "Sharing is on" + (summary ? ", computing on " + summary : "") + ". Stop sharing to change this.";
    const label = state.busy === "stop" ? "Stopping…" : "Stop sharing";
    footer =
      `<p class="hint amber">${escapeHtml(text)}</p>` +
      `<div class="details-actions">${actionButton(label, "stop", "stop", "secondary", !!state.busy)}</div>`;
  } else if (saved !== "") {
    footer = `<p class="hint">If the chosen card cannot be used, sharing says so instead of using another one.</p>`;
  }
  return (
    `<section class="panel settings"><div class="panel-head"><div><h1>Settings</h1>` +
    `<p class="section-note">Where models run on this computer.</p></div>` +
    actionButton("Back", "toggle-settings", "back", "secondary") +
    `</div>` +
    `<h2>Compute with</h2>` +
    `<p class="section-note">Choose the graphics card or the processor that works out the answers. It applies the next time sharing starts.</p>` +
    `<div class="models" role="radiogroup" aria-label="Compute with">${rows.join("")}</div>` +
    footer +
    `</section>`
  );
}

async function saveChoice(ctx, el) {
  const { state } = ctx;
  const config = state.config;
  if (state.busy || !config) return;
  const value = el.value;
  // The locked view drops the focus while the choice is saved; keepingFocus gives it back.
  await keepingFocus(() =>
    ctx.runAction("compute", "The choice was not saved", async () => {
      state.config = await ctx.invoke("config_update", {
        expectedRevision: config.revision,
        config: configWithCompute(config, value),
      });
    }),
  );
}

export const actions = {
  "toggle-settings": (ctx) => {
    ctx.state.settings = !ctx.state.settings;
    ctx.redraw(true);
  },
};

export const inputs = {
  compute: { change: saveChoice },
};
