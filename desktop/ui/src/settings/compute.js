// What can compute the answers: the automatic choice, each graphics device
// the agent found, and the processor; and the texts that describe them.

import { formatBytes } from "../format.js";

const VENDOR_NAMES = { nvidia: "NVIDIA", amd: "AMD", intel: "Intel" };

function devicesOf(snapshot) {
  const devices = snapshot?.host?.devices;
  return Array.isArray(devices) ? devices.filter((d) => d && typeof d === "object") : [];
}

function nameOf(device) {
  return typeof device?.name === "string" ? device.name : "";
}

// The card that the automatic choice prefers: NVIDIA, then AMD, then the first.
export function strongestDevice(devices) {
  return devices.find((d) => d.key === "nvidia") || devices.find((d) => d.key === "amd") || devices[0];
}

export function driverProblemNote(device) {
  const first =
    device?.key === "nvidia"
      ? "The NVIDIA driver is not active for this card. It may already be installed."
      : "The system found this card, but has no usable driver for it.";
  return (
    first +
    " Restart if you just installed it. Use Collect diagnostics in About this computer to check the driver, Secure Boot and driver builds."
  );
}

function automaticNote(usable) {
  if (usable.length === 0) return "No usable graphics card was found, so the processor is used.";
  if (usable.length === 1) return "Uses " + nameOf(usable[0]) + ".";
  return "Uses " + nameOf(strongestDevice(usable)) + ", the strongest card here.";
}

function option(value, title, note, glyph, flags = {}) {
  return { value, title, note, glyph, unavailable: !!flags.unavailable, missing: !!flags.missing };
}

// The options of the settings view, in the order shown. Titles and notes
// are plain text (device names come from the agent and still need escaping).
export function computeOptions(snapshot, compute) {
  const saved = typeof compute === "string" ? compute : "";
  const devices = devicesOf(snapshot);
  const usable = devices.filter((d) => !d.problem);
  const options = [option("", "Automatic", automaticNote(usable), "chip")];
  if (saved !== "" && saved !== "cpu" && !devices.some((d) => d.key === saved)) {
    const title = (VENDOR_NAMES[saved] || saved) + " graphics";
    options.push(option(saved, title, "Not found on this computer. Choose Automatic, or sharing will not start.", "chip", { missing: true }));
  }
  for (const device of devices) {
    const key = typeof device.key === "string" ? device.key : "";
    if (device.problem) {
      options.push(option(key, nameOf(device), driverProblemNote(device), "chip", { unavailable: true }));
    } else {
      const memory = Number(device.memory_bytes) || 0;
      const note = memory > 0 ? formatBytes(memory, true) + " graphics memory" : "Graphics card";
      options.push(option(key, nameOf(device), note, "chip"));
    }
  }
  options.push(option("cpu", "Processor only", "Slower, but leaves the graphics card free for other things.", "computer"));
  return options;
}
