// Pictures for avatars, made in the page: decoding, the centred square crop at a zoom, and the
// ladder of sizes and formats that brings a picture under the limit the anchors accept.
export const LIMIT = 16384;
export const SIZES = Object.freeze([128, 96, 72]);
export const FORMATS = Object.freeze([
  Object.freeze({ type: "image/webp", quality: 0.86 }),
  Object.freeze({ type: "image/webp", quality: 0.7 }),
  Object.freeze({ type: "image/png" }),
  Object.freeze({ type: "image/jpeg", quality: 0.86 }),
  Object.freeze({ type: "image/jpeg", quality: 0.7 }),
]);
export const ZOOM = Object.freeze({ min: 1, max: 3, step: 0.05 });
export const PREVIEW = 192;

export class AvatarError extends Error {}

// The bytes a Base64 text stands for, without decoding it.
export const estimate = (base64) => Math.floor((base64.length * 3) / 4);

export const base64Part = (dataUrl) => dataUrl.slice(dataUrl.indexOf(",") + 1);

export async function decode(blob) {
  try {
    return await createImageBitmap(blob);
  } catch {
    throw new AvatarError("avatar_bad_image");
  }
}

// The square of side min(w, h) / zoom at the picture's centre, drawn smooth on a size × size canvas.
export function crop(bitmap, size, zoom = 1) {
  const side = Math.min(bitmap.width, bitmap.height) / Math.max(1, zoom);
  const canvas = document.createElement("canvas");
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext("2d");
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, size, size);
  return canvas;
}

export const preview = (bitmap, zoom) => crop(bitmap, PREVIEW, zoom).toDataURL("image/png");

// The first candidate, largest size first, whose export really has the asked type and fits:
// {data (Base64), size, type, bytes}. `onTry` sees every candidate of the right type.
export function encode(bitmap, zoom = 1, onTry = () => {}) {
  for (const size of SIZES) {
    const canvas = crop(bitmap, size, zoom);
    for (const f of FORMATS) {
      const url = canvas.toDataURL(f.type, f.quality);
      if (!url.startsWith(`data:${f.type}`)) continue;
      const data = base64Part(url);
      const bytes = estimate(data);
      onTry({ size, type: f.type, quality: f.quality ?? null, bytes });
      if (bytes <= LIMIT) return { data, size, type: f.type, bytes };
    }
  }
  throw new AvatarError("avatar_too_big");
}

// The built-in pictures of the AI as data URLs, by identifier: the default AI's first, then
// the others in the order of their identifiers.
const files = import.meta.glob("./builtin/*.webp", { eager: true, query: "?inline", import: "default" });

export function orderBuiltins(ids, first) {
  const rest = ids.filter((id) => id !== first).sort();
  return ids.includes(first) ? [first, ...rest] : rest;
}

export const BUILTINS = Object.freeze(
  orderBuiltins(Object.keys(files).map((p) => p.slice(p.lastIndexOf("/") + 1, -".webp".length)), "m3gan").map((id) =>
    Object.freeze({ id, url: files[`./builtin/${id}.webp`] }),
  ),
);
