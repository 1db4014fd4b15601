// Browser files to the staging folder, one 4 MiB chunk after another.
import { api } from "../api.js";
import { chunkPlan } from "./compose.js";

function base64(buffer) {
  const bytes = new Uint8Array(buffer);
  let out = "";
  for (let i = 0; i < bytes.length; i += 32768) out += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(out);
}

// Uploads `file` under `key`; onPct(percentage) after each chunk; answers the staged path.
export async function stageFile(file, key, onPct) {
  let path = "";
  for (const { offset, len, pct } of chunkPlan(file.size)) {
    const data = base64(await file.slice(offset, offset + len).arrayBuffer());
    path = await api.stageChunk(key, file.name || "fichero", offset, data);
    onPct(pct);
  }
  return path;
}

export function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}
