// The start-up self-test: the boot reached the page, then the page's policy, judged by the
// browser's own securitypolicyviolation events.
import { app, refreshMsgs } from "../state.svelte.js";
import { api } from "../api.js";
import { uploadKey } from "../composer/compose.js";
import { stageFile } from "../composer/upload.js";
import { log } from "./loader.js";

let failed = 0;
const ok = (what) => log("E2E OK " + what);
const bad = (what) => {
  failed += 1;
  return log("E2E FALLA " + what);
};

const settle = () => new Promise((r) => setTimeout(r, 400));

// Runs `act` and answers the directives of the violations it raised.
async function violations(act) {
  const seen = [];
  const on = (e) => seen.push(e.effectiveDirective || e.violatedDirective);
  document.addEventListener("securitypolicyviolation", on);
  let error = "";
  try {
    await act();
  } catch (e) {
    // A refused request rejects too; the event says why.
    error = String(e?.message ?? e);
  }
  await settle();
  document.removeEventListener("securitypolicyviolation", on);
  return { seen, error };
}

async function expect(what, directive, act) {
  const { seen, error } = await violations(act);
  const hit = directive ? seen.includes(directive) : seen.length === 0;
  await (hit ? ok(what) : bad(what + " (" + (seen.join(",") || "sin violación") + (error ? "; " + error : "") + ")"));
}

export async function runE2E() {
  if (app.boot && app.boot.version) await ok("arranque");
  else await bad("arranque");
  await expect("img remota rechazada", "img-src", () => {
    const img = document.createElement("img");
    img.src = "http://127.0.0.2:9/x.png";
    document.body.append(img);
  });
  // Port 47 is on no browser's list of refused ports, so only the policy can stop these. An
  // http address on 127.0.0.1 itself would pass: the policy's ws://127.0.0.1:* source also
  // matches http and https there.
  await expect("fetch a otra dirección rechazado", "connect-src", () => fetch("http://127.0.0.2:47/"));
  await expect("fetch propio rechazado", "connect-src", () => fetch("/x"));
  await expect("ws remoto rechazado", "connect-src", () => new WebSocket("ws://127.0.0.2:47"));
  await expect("ws local admitido", "", () => {
    const ws = new WebSocket("ws://127.0.0.1:47");
    ws.onerror = () => {};
  });
  const div = document.createElement("div");
  div.setAttribute("style", "width: 37px");
  document.body.append(div);
  const width = div.getBoundingClientRect().width;
  div.remove();
  await (width === 37 ? ok("estilo en línea aplicado") : bad("estilo en línea (" + width + ")"));
  await sendAttachment();
  await log(failed === 0 ? "E2E FIN BIEN" : "E2E FIN FALLA");
}

// A small generated file into the open conversation, through the composer's staged upload,
// until its row is on screen.
async function sendAttachment() {
  const name = "adjunto-" + Date.now() + ".txt";
  try {
    if (!app.current) throw new Error("sin conversación abierta");
    const file = new File([new TextEncoder().encode("Vokra e2e\n".repeat(64))], name, { type: "text/plain" });
    const path = await stageFile(file, uploadKey(), () => {});
    await api.send(app.current, "", null, [], [path], [], null);
    const end = Date.now() + 15000;
    const shown = () => [...document.querySelectorAll(".frow .fname")].some((e) => e.textContent === name);
    while (!shown() && Date.now() < end) {
      await refreshMsgs(true);
      await new Promise((r) => setTimeout(r, 200));
    }
    if (!shown()) throw new Error("la fila no aparece");
    await ok("adjunto");
    await log("E2E SHOT adjuntos");
  } catch (e) {
    await bad("adjunto (" + String(e?.message ?? e) + ")");
  }
}
