import test from "node:test";
import assert from "node:assert/strict";

import { computeOptions, driverProblemNote } from "../../src/settings/compute.js";
import { runsOnNote } from "../../src/views/compute.js";

const GiB = 2 ** 30;
const nvidia = { key: "nvidia", name: "NVIDIA GeForce RTX 4070", memory_bytes: 12 * GiB };
const amd = { key: "amd", name: "AMD Radeon RX 7600", memory_bytes: 8 * GiB };
const intel = { key: "intel", name: "Intel UHD Graphics 770" };
const host = (devices) => ({ host: { os: "linux", architecture: "amd64", devices } });

const brief = (options) => options.map((o) => [o.value, o.title, o.note, o.glyph, o.unavailable, o.missing]);

test("computeOptions for each kind of host", () => {
  const auto = (note) => ["", "Automatic", note, "chip", false, false];
  const cpu = ["cpu", "Processor only", "Slower, but leaves the graphics card free for other things.", "computer", false, false];
  const cases = [
    ["no snapshot", null, "", [auto("No usable graphics card was found, so the processor is used."), cpu]],
    ["no devices", host([]), "cpu", [auto("No usable graphics card was found, so the processor is used."), cpu]],
    ["one card without memory figure", host([intel]), "", [auto("Uses Intel UHD Graphics 770."), ["intel", "Intel UHD Graphics 770", "Graphics card", "chip", false, false], cpu]],
    [
      "Intel listed before NVIDIA: NVIDIA is the strongest",
      host([intel, nvidia]),
      "",
      [
        auto("Uses NVIDIA GeForce RTX 4070, the strongest card here."),
        ["intel", "Intel UHD Graphics 770", "Graphics card", "chip", false, false],
        ["nvidia", "NVIDIA GeForce RTX 4070", "12 GB graphics memory", "chip", false, false],
        cpu,
      ],
    ],
    [
      "AMD beats Intel; a broken NVIDIA card is not usable",
      host([{ ...nvidia, problem: "driver_missing" }, intel, amd]),
      "",
      [
        auto("Uses AMD Radeon RX 7600, the strongest card here."),
        ["nvidia", "NVIDIA GeForce RTX 4070", driverProblemNote(nvidia), "chip", true, false],
        ["intel", "Intel UHD Graphics 770", "Graphics card", "chip", false, false],
        ["amd", "AMD Radeon RX 7600", "8 GB graphics memory", "chip", false, false],
        cpu,
      ],
    ],
    [
      "the saved card is gone",
      host([intel]),
      "nvidia",
      [
        auto("Uses Intel UHD Graphics 770."),
        ["nvidia", "NVIDIA graphics", "Not found on this computer. Choose Automatic, or sharing will not start.", "chip", false, true],
        ["intel", "Intel UHD Graphics 770", "Graphics card", "chip", false, false],
        cpu,
      ],
    ],
  ];
  for (const [name, snapshot, compute, expected] of cases) assert.deepEqual(brief(computeOptions(snapshot, compute)), expected, name);
});

test("driverProblemNote names the NVIDIA driver only for NVIDIA cards", () => {
  const tail = " Restart if you just installed it. Use Collect diagnostics in About this computer to check the driver, Secure Boot and driver builds.";
  assert.equal(driverProblemNote(nvidia), "The NVIDIA driver is not active for this card. It may already be installed." + tail);
  assert.equal(driverProblemNote(amd), "The system found this card, but has no usable driver for it." + tail);
});

test("runsOnNote says where a model runs, with the names escaped", () => {
  const lead = "Tovrel downloads the model and runs it on ";
  const card = { os: "linux", architecture: "amd64", accelerator: "cuda", gpu_name: "RTX <4070>", gpu_memory_bytes: 12 * GiB, devices: [{ key: "nvidia", name: "RTX <4070>" }] };
  const cases = [
    ["cpu chosen", "cpu", card, lead + "this computer's processor, as set in Settings."],
    ["card chosen", "nvidia", card, lead + "RTX &lt;4070&gt;, as set in Settings."],
    ["no card", "", { os: "linux", architecture: "amd64", accelerator: "cpu" }, lead + "this computer's processor. No graphics card was found, so answers will be slow."],
    ["a card that is gone", "amd", card, lead + "RTX &lt;4070&gt; · 12 GB."],
    ["automatic", "", card, lead + "RTX &lt;4070&gt; · 12 GB."],
    ["no snapshot yet", "", undefined, lead + "this computer."],
  ];
  for (const [name, compute, host, note] of cases) {
    assert.equal(runsOnNote({ config: { compute }, snapshot: host ? { host } : null }), note, name);
  }
});
