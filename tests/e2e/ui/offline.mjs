// Ana without her anchor: the card and the band say so, a message written meanwhile waits on
// this computer with its pending mark and reaches Eva once the anchor is back.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");
const lastMark = (page) => page.evaluate(() => {
  const el = [...document.querySelectorAll(".msg.mine .mark")].at(-1);
  return el ? el.getAttribute("title") ?? el.dataset.tip ?? "" : "";
});

await flow("offline", async (h) => {
  await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme");
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await text(p, ".ch .title")) === "general");
  await until("online", async () => (await text(ana, ".anchor-card")).includes("Connected to"));

  h.stack("stop-anchor", "a1");
  await until("the card offline", async () => (await text(ana, ".anchor-card")).includes("No connection"), 30000);
  assert.ok((await text(ana, ".anchor-card")).includes("Your messages will be sent when it is back"));
  await until("the band", async () => (await text(ana, ".conv .net-band")).includes("No connection with the anchor."));
  await ana.locator("textarea").fill("escrito sin ancla");
  await ana.locator("textarea").press("Enter");
  await until("the pending mark", async () => (await lastMark(ana)) === "On this computer · will be sent when the anchor is reachable");
  await h.shot("ana", "sin-conexion");

  h.stack("start-anchor", "a1");
  await until("Eva has it", async () => (await text(eva, ".msgs")).includes("escrito sin ancla"), 45000);
  await until("the card online", async () => (await text(ana, ".anchor-card")).includes("Connected to"), 30000);
  await h.shot("eva", "entregado");
});
