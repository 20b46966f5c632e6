import test from "node:test";
import assert from "node:assert/strict";

import { nextAddress, slugFromModelId, slugFromName, validSlug } from "../../src/settings/slug.js";

test("validSlug", () => {
  const cases = [["a", true], ["model_x_2", true], ["a".repeat(64), true], ["a".repeat(65), false], ["", false], ["_a", false], ["2a", false], ["aB", false], ["a-b", false], ["a b", false]];
  for (const [slug, ok] of cases) assert.equal(validSlug(slug), ok, slug);
});

test("slugFromName", () => {
  const cases = [
    ["Model-X 8B.gguf", "model_x_8b_gguf"],
    ["7B-Model", "b_model"],
    ["----", "local"],
    ["", "local"],
    ["Llama__3 -- Instruct!", "llama_3_instruct"],
    ["a".repeat(39) + "-b", "a".repeat(39)],
    ["x".repeat(50), "x".repeat(40)],
  ];
  for (const [name, slug] of cases) assert.equal(slugFromName(name), slug, name);
  assert.equal(slugFromModelId("org/Qwen2.5-7B"), "qwen2_5_7b");
  assert.equal(slugFromModelId("weird/"), "weird");
});

test("nextAddress", () => {
  const cases = [
    ["model_x", "model_x", "model_x_2"],
    ["model_x_2", "model_x", "model_x_3"],
    ["model_x_9", "model_x", "model_x_10"],
    ["model_x_02", "model_x", "model_x_02_2"],
    ["", "model_x", "local_2"],
    ["", "", "local_2"],
    ["work", "model_x", "work_2"],
    ["work_2", "model", "work_2_2"],
    ["a".repeat(64), "", "a".repeat(62) + "_2"],
    ["a".repeat(61) + "_bb", "", "a".repeat(61) + "_2"],
  ];
  for (const [slug, base, next] of cases) assert.equal(nextAddress(slug, base), next, `${slug} / ${base}`);
});
