// The live view: the card shown while sharing is on, starting or stopping, with its figures and
// progress bar. updatePage replaces its parts in place (live-stats, data-live-detail, data-progress).

import { escapeHtml } from "../escape.js";
import { formatBytes } from "../format.js";
import { actionButton, iconSvg } from "../markup.js";
import {
  activityText,
  activityTotal,
  progressPercent,
  savedAddress,
  savedService,
  sensorTone,
  whereItRuns,
} from "../status.js";

function audience(config) {
  const service = savedService(config);
  if (service?.source?.type === "managed_model" && service.share_mode === "network_free")
    return { icon: "network", text: "For everyone on Tovrel" };
  return { icon: "people", text: "For you and your pools" };
}

// Already escaped.
function whereText(state) {
  if (savedService(state.config)?.source?.type === "connected_endpoint") return "Your own server on this computer";
  return escapeHtml(whereItRuns(state.snapshot, state.config?.compute ?? "")) || "This computer";
}

function stopButton(state, label, disabled) {
  return actionButton(state.busy === "stop" ? "Stopping…" : label, "stop", "stop", "secondary", disabled);
}

export function renderProgress(status) {
  const percent = progressPercent(status.done, status.total);
  if (percent === null)
    return `<div class="progress indeterminate" role="progressbar" aria-label="Progress" aria-valuemin="0" aria-valuemax="100"><span style="width:100%"></span></div>`;
  return `<div class="progress" role="progressbar" aria-label="Progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(percent)}"><span style="width:${percent.toFixed(1)}%"></span></div>`;
}

function figure(caption, valueClass, value, note) {
  const cls = valueClass ? `value ${valueClass}` : "value";
  return `<div><span class="caption">${caption}</span><b class="${cls}">${value}</b><small>${note}</small></div>`;
}

export function renderFigures(state) {
  const snapshot = state.snapshot ?? {};
  const activity = snapshot.activity ?? {};
  const active = (activity.active_requests ?? 0) > 0;
  const parts = [
    figure(
      "Requests",
      active ? "busy" : "",
      `${active ? iconSvg("refresh", "spin") : iconSvg("check")}<span>${escapeHtml(activityText(activity))}</span>`,
      escapeHtml(activityTotal(activity)),
    ),
  ];
  const sensors = snapshot.host?.sensors;
  if (sensors) {
    const used = sensors.memory_used_bytes ?? 0;
    const note = `${escapeHtml(sensors.utilization_percent ?? 0)}% busy${used > 0 ? ` · ${formatBytes(used, true)} memory in use` : ""}`;
    parts.push(
      figure(
        "Graphics card",
        sensorTone(sensors.temperature_c),
        `${iconSvg("chip")}<span>${escapeHtml(sensors.temperature_c ?? 0)} °C</span>`,
        note,
      ),
    );
  } else if (snapshot.runtime?.engine && snapshot.runtime.engine !== "cpu") {
    parts.push(
      figure(
        "Graphics card",
        "muted",
        `${iconSvg("chip")}<span>No temperature reading</span>`,
        "This computer does not report it for this card.",
      ),
    );
  }
  return parts.join("");
}

function sharingCard(state, name) {
  const who = audience(state.config);
  const address = escapeHtml(savedAddress(state.config));
  return `<section class="panel live" data-card="sharing">
  <div class="live-head">
    <span class="live-icon">${iconSvg("check")}</span>
    <div><h2>Sharing ${escapeHtml(name)}</h2><p data-live-detail>${iconSvg(who.icon)}<span>${who.text}</span></p></div>
    ${stopButton(state, "Stop sharing", state.busy !== "")}
  </div>
  <div class="facts">
    <div><span class="caption">Address for apps</span><div class="copy-line"><code>${address}</code>${actionButton("Copy", "copy", "copy", "secondary small", false, `data-copy="${address}" aria-label="Copy the address ${address}"`)}</div></div>
    <div><span class="caption">Where it runs</span><b class="value">${whereText(state)}</b></div>
  </div>
  <div class="facts stats" id="live-stats">${renderFigures(state)}</div>
  <div class="next">
    <div class="next-text">${iconSvg("key")}<div><b>Use it in your apps</b><p>Create an API key in your workspace, then give your app the key and the address above.</p></div></div>
    ${actionButton("Open workspace", "workspace", "external")}
  </div>
</section>`;
}

function startingCard(state, status, name) {
  const who = audience(state.config);
  const heading = status.code === "stopping" ? "Stopping" : `Starting ${escapeHtml(name)}`;
  return `<section class="panel live starting" data-card="starting">
  <div class="live-head">
    <span class="live-icon amber">${iconSvg("refresh")}</span>
    <div><h2>${heading}</h2><p data-live-detail>${escapeHtml(status.detail)}</p></div>
    ${stopButton(state, "Stop", state.busy !== "" || status.code === "stopping")}
  </div>
  <div data-progress>${renderProgress(status)}</div>
  <p class="hint">${who.text} · ${whereText(state)}. Keep this window open; you can do something else meanwhile.</p>
</section>`;
}

export function liveCardName(status) {
  return status.code === "sharing" ? "sharing" : "starting";
}

export function renderLiveCard(state, status, name) {
  return status.code === "sharing" ? sharingCard(state, name) : startingCard(state, status, name);
}

export const actions = {
  stop: (ctx) =>
    ctx.runAction("stop", "Sharing did not stop", async () => {
      ctx.state.snapshot = await ctx.invoke("provider_stop", {});
    }),
};
