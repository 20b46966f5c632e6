// Personal addresses ("my/" + slug): the slug rule, a slug made from a model
// name, and the next free-looking address after a taken one.

const SLUG_PATTERN = /^[a-z][a-z0-9_]{0,63}$/;
const MAX_SLUG = 64;

export function validSlug(text) {
  return typeof text === "string" && SLUG_PATTERN.test(text);
}

function trimUnderscores(text) {
  return text.replace(/^_+/, "").replace(/_+$/, "");
}

// A slug for a model name or id: lower case, from the first letter on, every
// run of other characters one "_", at most 40 characters; "local" when empty.
export function slugFromName(text) {
  let s = String(text ?? "").toLowerCase();
  const first = s.search(/[a-z]/);
  s = first < 0 ? "" : s.slice(first);
  s = trimUnderscores(s.replace(/[^a-z0-9]+/g, "_"));
  s = s.slice(0, 40).replace(/_+$/, "");
  return s || "local";
}

// The slug of the last "/"-separated part of a model id, or of the whole id
// when that part is empty.
export function slugFromModelId(id) {
  const text = String(id ?? "");
  const last = text.split("/").pop();
  return slugFromName(last || text);
}

// The address to offer when `slug` is taken: base_2, base_3, … when the slug
// already counts up from `base`, else the slug (or "local") followed by _2.
export function nextAddress(slug, base) {
  const current = String(slug ?? "");
  const stemBase = String(base ?? "");
  let counter = 0;
  if (stemBase !== "" && current.startsWith(stemBase + "_")) {
    const rest = current.slice(stemBase.length + 1);
    if (/^[1-9][0-9]*$/.test(rest)) counter = Number(rest);
  }
  const stem = counter > 0 ? stemBase : current || "local";
  const suffix = "_" + (counter > 0 ? counter + 1 : 2);
  return stem.slice(0, MAX_SLUG - suffix.length).replace(/_+$/, "") + suffix;
}
