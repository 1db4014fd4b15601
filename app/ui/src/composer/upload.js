// Browser files to the staging folder, one 4 MiB chunk after another.
import { api } from "../api.js";
import { chunkPlan } from "./compose.js";

// A chunk's bytes as Base64, encoded by the browser's own reader.
async function chunkData(file, offset, len) {
  const url = await readDataUrl(file.slice(offset, offset + len));
  return url.slice(url.indexOf(",") + 1);
}

// Uploads `file` under `key`; onPct(percentage) after each chunk; answers the staged path. The
// chunks go one after another; each next one is read and encoded while the one before it is on
// its way.
export async function stageFile(file, key, onPct) {
  const plan = chunkPlan(file.size);
  const read = (i) => {
    const p = chunkData(file, plan[i].offset, plan[i].len);
    // Awaited below unless an earlier chunk failed; then its failure is not news.
    p.catch(() => {});
    return p;
  };
  let path = "";
  let next = read(0);
  for (let i = 0; i < plan.length; i++) {
    const data = await next;
    if (i + 1 < plan.length) next = read(i + 1);
    path = await api.stageChunk(key, file.name || "fichero", plan[i].offset, data);
    onPct(plan[i].pct);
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
