// The search palette on Ana's side for messages of Eva: one search after the typing stops,
// markup characters of a message shown as text with the word marked, file results by the first
// word of the query, the arrows, Enter, and Escape closing the palette and the side panel.
import assert from "node:assert/strict";
import { flow, settled, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");
const searches = (page) => page.evaluate(() => window.__vokraTest.log.filter((c) => c.cmd === "search").map((c) => c.args.q));

await flow("search", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme");
  const space = vars.SPACE_ACME ?? vars.SPACE;
  const { page: ana } = await h.open("ana", { context: VIEW, stamps: true });
  await until("the open general", async () => (await text(ana, ".ch .title")) === "general");
  const send = async (t, inline = []) => {
    const r = await h.invoke("eva", "send", { space, channel: vars.GENERAL, text: t, thread: null, mentions: [], paths: [], inline, replyTo: null });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };
  await send("<b>informe</b> & <i>x</i>");
  await send("monthly report invoice attached", [{ name: "report.pdf", data: Buffer.from("%PDF-1.4 test").toString("base64") }]);
  await send("otra idea");
  await until("the messages", async () => (await ana.locator(".conv .msg").count()) === 3);

  // Typing quickly: one search, 120 ms after the last key.
  await ana.keyboard.press("Control+k");
  await until("the palette", async () => (await ana.locator(".search-dialog").count()) === 1);
  assert.ok(await ana.locator(".search-dialog .q").evaluate((el) => el === document.activeElement), "the field has the focus");
  await ana.evaluate(() => {
    window.__keys = [];
    document.addEventListener("keydown", () => window.__keys.push(performance.now()), true);
  });
  await ana.locator(".search-dialog .q").pressSequentially("informe");
  await until("a result", async () => (await ana.locator(".search-dialog .result").count()) === 1);
  assert.deepEqual(await settled("the searches", () => searches(ana)), ["informe"]);
  const delay = await ana.evaluate(() => {
    const last = window.__keys.at(-1);
    const sent = window.__stamps.filter((s) => s.kind === "invoke" && s.name === "search").at(-1);
    return sent.at - last;
  });
  assert.ok(delay >= 115 && delay < 400, `searched ${delay} ms after the last key`);

  // The snippet shows the markup characters as text, the word marked.
  const snip = ana.locator(".search-dialog .result .snip");
  assert.ok((await snip.innerText()).includes("<b>informe</b> & <i>x</i>"), await snip.innerText());
  assert.deepEqual(await snip.locator("mark").allInnerTexts(), ["informe"]);
  assert.equal(await snip.locator("b, i").count(), 0, "no element from the message's text");
  await h.shot("ana", "busqueda");

  // Files by the first word of the query.
  const files = () => ana.locator(".search-dialog .result.file").evaluateAll((els) => els.map((e) => e.dataset.file));
  await ana.locator(".search-dialog .q").fill("rep");
  await until("the file for rep", async () => (await files()).join() === "report.pdf");
  await h.shot("ana", "archivos");
  await ana.locator(".search-dialog .q").fill("invoice report");
  await until("the message without its file", async () => (await ana.locator(".search-dialog .result:not(.file)").count()) === 1 && (await files()).length === 0);

  // Clearing the query empties the list without a search.
  const n = (await searches(ana)).length;
  await ana.locator(".search-dialog .q").fill("");
  await until("no results", async () => (await ana.locator(".search-dialog .result").count()) === 0);
  assert.equal(await settled("the searches", async () => (await searches(ana)).length), n);

  // Arrows clamp; Enter opens the selected message highlighted.
  await ana.locator(".search-dialog .q").fill("i");
  await until("several results", async () => (await ana.locator(".search-dialog .result:not(.file)").count()) === 3);
  const selected = () => ana.locator(".search-dialog .result.on").getAttribute("data-id");
  const first = await selected();
  await ana.keyboard.press("ArrowUp");
  assert.equal(await selected(), first, "ArrowUp on the first keeps it");
  for (let i = 0; i < 4; i++) await ana.keyboard.press("ArrowDown");
  const last = await ana.locator(".search-dialog .result:not(.file)").nth(2).getAttribute("data-id");
  assert.equal(await selected(), last, "ArrowDown on the last keeps it");
  await ana.keyboard.press("Enter");
  await until("closed", async () => (await ana.locator(".search-dialog").count()) === 0);
  await until("highlighted", async () => (await ana.locator(`.conv #m-${last} .bub.hl`).count()) === 1);
  await h.shot("ana", "abierto");

  // With a thread open, Escape in the field closes the palette and the panel.
  await ana.locator(`.conv #m-${last}`).click({ button: "right" });
  await ana.locator(".ctxmenu .item", { hasText: "Reply in thread" }).click();
  await until("the thread panel", async () => (await ana.locator(".thread-panel").count()) === 1);
  await ana.keyboard.press("Control+k");
  await until("the palette", async () => (await ana.locator(".search-dialog").count()) === 1);
  await ana.locator(".search-dialog .q").press("Escape");
  await until("both closed", async () => (await ana.locator(".search-dialog").count()) === 0 && (await ana.locator(".thread-panel").count()) === 0);
});
