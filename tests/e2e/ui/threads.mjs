// Threads, activity and the Escape layers between Ana (admin) and Eva (member): a reply in a
// thread reaching the other side, a file dropped on the thread panel, Ana's mentions and the
// replies in her thread listed in Activity, and dialogs, panels and menus closed one by one.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");

// A small browser file dropped on the element `sel`, as a drag of files from the desktop.
const dropOn = (page, sel, name) => page.evaluate(async ({ sel, name }) => {
  const dt = new DataTransfer();
  dt.items.add(new File([new Uint8Array(2048).fill(7)], name, { type: "application/octet-stream" }));
  const target = document.querySelector(sel);
  for (const type of ["dragenter", "dragover", "drop"]) {
    target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  }
}, { sel, name });

await flow("threads", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme");
  const space = vars.SPACE_ACME ?? vars.SPACE;
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await text(p, ".ch .title")) === "general");
  const send = async (d, t, extra = {}) => {
    const r = await h.invoke(d, "send", { space, channel: vars.GENERAL, text: t, thread: null, mentions: [], paths: [], inline: [], replyTo: null, ...extra });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };
  const idOf = async (page, t) => until(`the bubble ${t}`, () => page.evaluate((t) =>
    [...document.querySelectorAll(".conv .msg")].find((m) => m.querySelector(".txt")?.textContent === t)?.dataset.id, t));

  // Ana replies in a thread of Eva's message; Eva sees the summary.
  await send("eva", "pregunta de Eva");
  const root = await idOf(ana, "pregunta de Eva");
  await ana.locator(`.conv #m-${root}`).click({ button: "right" });
  await ana.locator(".ctxmenu .item", { hasText: "Reply in thread" }).click();
  await until("the thread panel", async () => (await text(ana, ".thread-panel .sideh")).includes("Thread"));
  assert.ok((await text(ana, ".thread-panel .sideh")).includes("# general"));
  const reply = ana.locator(".thread-panel textarea");
  assert.equal(await reply.getAttribute("placeholder"), "Reply in the thread");
  await reply.fill("respuesta en el hilo");
  await reply.press("Enter");
  await until("the reply in the panel", async () => (await text(ana, ".thread-panel .side-body")).includes("respuesta en el hilo"));
  assert.ok((await text(ana, ".thread-panel .divider")) === "1 reply");
  const summary = eva.locator(`.conv #m-${root} .thr`);
  await until("Eva's summary", async () => (await summary.innerText().catch(() => "")).includes("1 reply"));
  assert.match(await summary.innerText(), /Last at \d\d:\d\d/);
  await h.shot("eva", "hilo");

  // A file dropped on the thread panel goes to the thread's composer only.
  await dropOn(ana, ".thread-panel .side-body", "notas.txt");
  await until("the thread's chip", async () => (await ana.locator(".thread-panel .composer .chip").count()) === 1);
  assert.equal(await ana.locator(".conv .composer .chip").count(), 0, "nothing in the main composer");
  assert.ok((await text(ana, ".thread-panel .composer .chip")).includes("notas.txt"));
  await h.shot("ana", "hilo-adjunto");

  // Activity: Eva replies in Ana's thread and mentions her.
  await ana.keyboard.press("Escape");
  await until("the panel closed", async () => (await ana.locator(".thread-panel").count()) === 0);
  await send("ana", "tema de Ana");
  const anaRoot = await idOf(eva, "tema de Ana");
  await send("eva", "contesto en tu hilo", { thread: anaRoot });
  await send("eva", "@Ana mira esto", { mentions: [vars.ANA_PERSON] });
  const mention = await idOf(ana, "@Ana mira esto");
  await ana.locator(".navrail .item", { hasText: "Activity" }).click();
  await until("two items", async () => (await ana.locator(".activity-view .act").count()) === 2);
  const items = await ana.locator(".activity-view .act .what").allInnerTexts();
  assert.ok(items.some((t) => t.startsWith("Eva replied in #general · ")), items.join(" | "));
  assert.ok(items.some((t) => t.startsWith("Eva mentioned you in #general · ")), items.join(" | "));
  await h.shot("ana", "actividad");
  await ana.locator(`.activity-view .act[data-id="${mention}"]`).click();
  const bubble = ana.locator(`.conv #m-${mention} .bub`);
  await until("highlighted", async () => (await bubble.getAttribute("class").catch(() => "")).split(" ").includes("hl"));
  await h.shot("ana", "resaltado");
  await until("the highlight cleared", async () => !(await bubble.getAttribute("class")).split(" ").includes("hl"), 8000);

  // Escape: the dialog over the details panel first, then the panel.
  await ana.locator(".conv .ch .ibtn:is([title='Details'], [data-tip='Details'])").click();
  await until("details", async () => (await ana.locator(".details-panel").count()) === 1);
  await ana.locator(".sidebar .sec .add[aria-label='Add channel']").click();
  await until("new channel", async () => (await ana.locator(".newchannel").count()) === 1);
  await ana.keyboard.press("Escape");
  assert.equal(await ana.locator(".newchannel").count(), 0);
  assert.equal(await ana.locator(".details-panel").count(), 1, "the panel stays");
  await ana.keyboard.press("Escape");
  await until("details closed", async () => (await ana.locator(".details-panel").count()) === 0);

  // A context menu over the dialog closes with it on one Escape.
  await ana.locator(".sidebar .sec .add[aria-label='Add channel']").click();
  await until("new channel", async () => (await ana.locator(".newchannel").count()) === 1);
  await ana.evaluate(() => window.__vokraTest.openCtx({ clientX: 300, clientY: 300 }, [{ label: "Uno", run() {} }, { label: "Dos", run() {} }]));
  await until("the menu", async () => (await ana.locator(".ctxmenu").count()) === 1);
  await h.shot("ana", "menu-sobre-dialogo");
  await ana.keyboard.press("Escape");
  await until("both closed", async () => (await ana.locator(".ctxmenu").count()) === 0 && (await ana.locator(".newchannel").count()) === 0);
});
