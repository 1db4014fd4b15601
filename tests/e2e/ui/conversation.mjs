// The main window with a conversation between two computers: Ana (member) and Eva (admin) in
// "Acme". The first screen, a formatted message from Ana to Eva, and its delivery and read marks.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");
const markTip = (page) => page.evaluate(() => {
  const marks = [...document.querySelectorAll(".msg.mine .mark")];
  const el = marks.at(-1);
  return el ? el.getAttribute("title") ?? el.dataset.tip : "";
});

await flow("conversation", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "eva:admin@Acme", "--device", "ana:member@Acme");
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await text(p, ".ch .title")) === "general");

  // The first screen.
  const bar = await text(ana, ".titlebar");
  for (const want of ["Vokra", "Search in Acme", "Ctrl K"]) assert.ok(bar.includes(want), `title bar has ${want}: ${bar}`);
  const rail = await text(ana, ".navrail");
  for (const want of ["Chat", "Activity", "People", "Settings"]) assert.ok(rail.includes(want), `rail has ${want}`);
  assert.ok((await text(ana, ".msgs")).includes("This is the start of #general"));
  assert.equal(await ana.locator("textarea").getAttribute("placeholder"), "Write in #general");
  assert.equal(await ana.locator(".navrail .tab").count(), 0, "no company tabs with one company");
  assert.equal(await ana.locator(".win.has-zelmar").count(), 0);
  await h.shot("ana", "inicio");

  // The settings button's tooltip: after about 600 ms, inside the window.
  await ana.locator(".tset").hover();
  const started = Date.now();
  const tip = await until("the tooltip", () => ana.evaluate(() => {
    const t = document.querySelector("body > .tip");
    if (!t || t.hidden) return null;
    const r = t.getBoundingClientRect();
    return { text: t.textContent, right: r.right };
  }));
  assert.ok(Date.now() - started >= 500, "the tooltip waits");
  assert.equal(tip.text, "Settings");
  assert.ok(tip.right <= 1280 - 8, `tooltip right edge ${tip.right}`);

  // A formatted message reaches Eva; Ana's mark says it was delivered.
  await ana.locator("textarea").fill("hola **Eva** _ya_");
  await ana.locator("textarea").press("Enter");
  const html = await until("Eva's bubble", () => eva.evaluate(() => {
    const b = [...document.querySelectorAll(".msg .txt")];
    return b.length === 1 ? b[0].innerHTML : null;
  }));
  assert.ok(html.includes("<b>Eva</b>") && html.includes("<i>ya</i>"), html);
  assert.equal(await ana.locator("textarea").inputValue(), "", "the composer is cleared");
  await h.shot("eva", "recibido");
  let mark;
  await until("delivered to 1 of 1", async () => (mark = await markTip(ana)) === "Delivered to 1 of 1")
    .catch((e) => { throw new Error(`${e.message}; the mark read "${mark}"`); });

  // With read receipts on, a new message reads as read once Eva's page shows it.
  const on = await h.invoke("eva", "space_settings", { space: vars.SPACE_ACME, settings: { read_receipts: true } });
  assert.equal(on.status, 200, JSON.stringify(on.body));
  await ana.locator("textarea").fill("second");
  await ana.locator("textarea").press("Enter");
  await until("Eva shows the second", async () => (await eva.locator(".msg .txt").count()) === 2);
  await until("read by 1 of 1", async () => (await markTip(ana)) === "Read by 1 of 1", 30000);
  await h.shot("ana", "leido");

  // Eva typing shows on Ana's side and goes away when she stops.
  await eva.locator("textarea").pressSequentially("writing");
  await until("the typing line", async () => (await text(ana, ".composer .typing")).includes("Eva is typing…"));
  await h.shot("ana", "escribiendo");
  await until("the typing line gone", async () => !(await text(ana, ".composer .typing")).includes("typing"), 15000);
  await eva.locator("textarea").fill("");

  // A mention chosen from the list marks Eva's bubble.
  await ana.locator("textarea").pressSequentially("@E");
  await until("the mention list", async () => (await ana.locator(".mentions .opt .nm").allInnerTexts()).join("|") === "Eva");
  await ana.locator("textarea").press("Enter");
  assert.equal(await ana.locator("textarea").inputValue(), "@Eva ");
  await ana.locator("textarea").pressSequentially("look");
  await ana.locator("textarea").press("Enter");
  await until("Eva's mention", () => eva.locator(".bub.atme .mention.me", { hasText: "@Eva" }).count());
  await h.shot("eva", "mencion");
});
