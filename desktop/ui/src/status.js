// What the snapshot means to the person: the page status, error texts, and the short texts about
// the saved service and the computer that several views share. Pure functions of their arguments.

import { formatBytes } from "./format.js";

// The person's workspace on the service's web site, when the snapshot gives no usable address.
export const workspaceDefaultUrl = "https://tovrel.com/app";

const num = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function sharingOn(snapshot) {
  if (!snapshot) return false;
  const phase = snapshot.agent?.phase;
  return snapshot.agent?.desired_running === true || phase === "running" || phase === "starting" || phase === "stopping";
}

function downloadSuffix(done, total) {
  return total > 0 ? ` ${formatBytes(done)} of ${formatBytes(total)}` : "";
}

function starting(label, detail, extra = {}) {
  return { code: "starting", label, tone: "amber", detail, ...extra };
}

export function statusOf(snapshot, connected, name = "") {
  if (!snapshot || !connected) return { code: "unavailable", label: "Not responding", tone: "red", detail: "" };
  if (snapshot.last_error?.code === "update_required")
    return { code: "update", label: "Update needed", tone: "red", detail: "" };
  const node = snapshot.node ?? {};
  if (node.paired !== true) return { code: "unlinked", label: "Not linked", tone: "muted", detail: "" };
  const agent = snapshot.agent ?? {};
  const runtime = snapshot.runtime ?? {};
  const agentPhase = agent.phase ?? "";
  const runtimePhase = runtime.phase ?? "";
  if (agentPhase === "failed" || runtimePhase === "failed" || node.admission === "rejected")
    return { code: "error", label: "Needs attention", tone: "red", detail: "" };
  if (agentPhase === "stopping" || runtimePhase === "stopping")
    return { code: "stopping", label: "Stopping", tone: "amber", detail: "Sharing is being stopped." };
  if ((agent.desired_running !== true && runtimePhase === "idle") || agentPhase === "stopped")
    return { code: "stopped", label: "Not sharing", tone: "muted", detail: "Choose a model and start sharing." };
  const done = num(runtime.download_bytes);
  const total = num(runtime.download_total_bytes);
  const progress = { done, total };
  switch (runtimePhase) {
    case "downloading":
      return starting("Starting", `Downloading ${name}…${downloadSuffix(done, total)}`, progress);
    case "verifying":
      return starting("Starting", "Checking the model file…", progress);
    case "preparing_engine":
      return starting(
        "Starting",
        total > 0
          ? `Downloading the engine for this computer…${downloadSuffix(done, total)}`
          : "Preparing the engine for this computer…",
        progress,
      );
    case "loading":
      return starting("Starting", `Loading ${name} into memory…`);
    case "idle":
    case "locating_model":
      return starting("Starting", "Getting ready…");
  }
  if (agentPhase === "starting") return starting("Starting", "Getting ready…");
  if (node.gateway !== "connected") return starting("Connecting", "The model is ready. Connecting to Tovrel…");
  if (agentPhase === "running" && runtimePhase === "serving" && node.admission === "ready")
    return { code: "sharing", label: "Sharing", tone: "green", detail: "" };
  return starting("Checking", "Tovrel is checking that the model answers…");
}

const errorTexts = {
  node_unauthorized: {
    title: "This computer is no longer linked",
    detail: () => "It was removed from your Tovrel account. Link it again with a new code.",
    action: "relink",
  },
  private_sharing_unsupported: {
    title: "Private sharing is not available yet",
    detail: () =>
      "Tovrel cannot yet keep a model run by this app to you and your pools. Share it with everyone, or try again after Tovrel is updated.",
    action: "everyone",
  },
  address_in_use: {
    title: "This address is already taken",
    detail: (m) =>
      `${m || "Another device of your Tovrel account already uses this address."} Give this computer an address of its own, or remove the other device in your workspace.`,
    action: "address",
  },
  model_download_no_space: { title: "Not enough disk space", detail: (m) => m || "Free some space and start again." },
  model_download_failed: {
    title: "The model could not be downloaded",
    detail: () => "Check the internet connection and start again; the download continues from where it stopped.",
  },
  model_download_corrupt: {
    title: "The download was damaged",
    detail: () => "The file was removed. Start again to download it anew.",
  },
  model_not_found: { title: "The model file is gone", detail: () => "It was moved or deleted. Choose a model again." },
  network_requires_listed_model: {
    title: "This model cannot be shared with everyone",
    detail: () => "Only models from Tovrel's list can. Share it with yourself and your pools, or choose a listed model.",
  },
  admission_rejected: {
    title: "Tovrel's check did not pass",
    detail: () =>
      "The model did not answer Tovrel's test question correctly or in time. Start again; if it repeats, choose another model, or a smaller one for this computer.",
  },
  admission_timeout: {
    title: "Tovrel's check took too long",
    detail: () => "The model did not answer the test request in time. Start again.",
  },
  gateway_refused: { title: "Tovrel did not accept this model", detail: (m) => m },
  connector_backend_unavailable: {
    title: "The local server does not answer",
    detail: () => "Check that it is running and that a model is loaded, then start again.",
  },
};

export function errorTextOf(lastError) {
  const code = typeof lastError?.code === "string" ? lastError.code : "";
  const message = typeof lastError?.message === "string" ? lastError.message : "";
  const row = Object.hasOwn(errorTexts, code) ? errorTexts[code] : null;
  if (row) return { title: row.title, detail: row.detail(message), action: row.action ?? "" };
  if (message.includes("no compatible backend could start"))
    return {
      title: "The engine could not start on this computer",
      detail: "None of the engine builds for this computer started. See the details below and send them to us.",
      action: "",
    };
  return {
    title: "Sharing stopped with a problem",
    detail: message || "Start again. If it repeats, send us the details below.",
    action: "",
  };
}

export function workspaceUrl(snapshot) {
  const raw = snapshot?.node?.workspace_url;
  if (typeof raw !== "string" || raw === "") return workspaceDefaultUrl;
  let url;
  try {
    url = new URL(raw);
  } catch {
    return workspaceDefaultUrl;
  }
  const usable =
    (url.protocol === "http:" || url.protocol === "https:") &&
    url.username === "" &&
    url.password === "" &&
    !raw.includes("?") &&
    !raw.includes("#") &&
    !/^[a-z]+:\/\/[^/]*@/i.test(raw);
  return usable ? url.href : workspaceDefaultUrl;
}

// The feedback page: the workspace's origin with the path "/feedback".
export function feedbackUrl(snapshot) {
  return new URL("/feedback", workspaceUrl(snapshot)).href;
}

export function savedService(config) {
  const services = config?.services;
  return Array.isArray(services) && services.length > 0 ? services[0] : null;
}

export function savedAddress(config) {
  const service = savedService(config);
  if (!service) return "";
  if (service.source?.type === "managed_model" && service.share_mode === "network_free")
    return service.source?.model_key ?? "";
  return service.personal_slug ? `my/${service.personal_slug}` : "";
}

export function sharedModelName(config, rows) {
  const service = savedService(config);
  if (!service) return "";
  if (service.source?.type === "connected_endpoint") return service.source?.backend_model || "your server's model";
  const row = (rows ?? []).find((r) => r.key === service.source?.model_key);
  return row ? (row.display_name ?? "") : "the model";
}

const vendorNames = { nvidia: "NVIDIA", amd: "AMD", intel: "Intel" };

export function graphicsText(host) {
  if (!host) return "";
  const memory = num(host.memory_total_bytes) > 0 ? `${formatBytes(host.memory_total_bytes, true)} memory` : "";
  if (host.gpu_name && host.accelerator !== "cpu") {
    const name = Object.hasOwn(vendorNames, host.gpu_name) ? `${vendorNames[host.gpu_name]} graphics card` : host.gpu_name;
    return num(host.gpu_memory_bytes) > 0 ? `${name} · ${formatBytes(host.gpu_memory_bytes, true)}` : name;
  }
  const none = "No graphics card found: models run on the processor";
  return memory ? `${none} · ${memory}` : none;
}

export function systemText(os, architecture) {
  const system = os === "linux" ? "Linux" : os ? os : "This computer";
  const arch = architecture === "amd64" ? "64-bit Intel / AMD" : architecture || "";
  return [system, arch].filter(Boolean).join(" · ");
}

const engineLabels = { cuda: "CUDA", vulkan: "Vulkan", cpu: "Processor", rocm: "ROCm", sycl: "SYCL" };

export function engineLabel(engine) {
  return Object.hasOwn(engineLabels, engine) ? engineLabels[engine] : (engine ?? "");
}

export function whereItRuns(snapshot, compute) {
  const host = snapshot?.host;
  const runtime = snapshot?.runtime ?? {};
  const usableCard = Boolean(host && host.gpu_name && host.accelerator !== "cpu");
  if (runtime.engine === "cpu") {
    if (usableCard)
      return compute === "cpu"
        ? "This computer's processor, as you chose"
        : "This computer's processor: the graphics card could not be used";
    return graphicsText(host);
  }
  if (runtime.engine_device) return runtime.engine_device;
  return graphicsText(host);
}

// The short engine line of the settings view.
export function engineSummary(snapshot) {
  const runtime = snapshot?.runtime ?? {};
  if (!runtime.engine) return "";
  if (runtime.engine === "cpu") return "the processor";
  return [runtime.engine_device, `${engineLabel(runtime.engine)} engine`].filter(Boolean).join(" · ");
}

export function activityText(activity) {
  const n = num(activity?.active_requests);
  if (n > 0) return `${n} request${n === 1 ? "" : "s"} in progress`;
  return "Waiting for requests";
}

export function activityTotal(activity) {
  const served = num(activity?.requests_served);
  const failed = num(activity?.requests_failed);
  if (served > 0 || failed > 0) return `${served} answered${failed > 0 ? ` · ${failed} failed` : ""}`;
  return "None answered yet";
}

export function sensorTone(temperature) {
  const t = num(temperature);
  if (t >= 85) return "red";
  if (t >= 75) return "amber";
  return "";
}

// The progress bar's share in percent (0 to 100), or null while the total is unknown.
export function progressPercent(done, total) {
  if (!(num(total) > 0)) return null;
  return Math.min(100, Math.max(0, (num(done) / total) * 100));
}

// The view that the page shows for its state.
export function viewOf(state) {
  if (!state.loaded) return "loading";
  const code = statusOf(state.snapshot, state.connected, sharedModelName(state.config, state.models)).code;
  if (code === "unavailable") return "unavailable";
  if (code === "update") return "update";
  if (code === "unlinked" || state.relink) return "link";
  if (state.settings) return "settings";
  if (sharingOn(state.snapshot) && code !== "error") return "live";
  return "setup";
}
