// The details of a conversation and the people view, with Ana (admin), Eva (member), Iker
// (member) and the AI Nova: the AI setting changed by the admin only and once, the direct
// conversation opened from a card and the list of "New message".
import assert from "node:assert/strict";
import { flow, settled, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");
const updates = (page) => page.evaluate(() => window.__vokraTest.log.filter((c) => c.cmd === "update_channel").length);

await flow("details", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme", "--device", "iker:member@Acme");
  h.stack("anchor", "a1", JSON.stringify({ cmd: "add_device", name: "Nova", role: "ia" }));
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW, aiNotice: true });
  for (const p of [ana, eva]) await until("the open general", async () => (await text(p, ".ch .title")) === "general");
  for (const p of [ana, eva]) await until("Nova known", () => p.evaluate(() => window.__vokraTest.app.snap?.persons?.some((x) => x.name === "Nova")));

  // The AI notice on Eva's first showing of the company.
  await until("the AI notice", async () => (await text(eva, ".aiinfo .dh")) === "Nova in Acme");
  const notice = await text(eva, ".aiinfo .db");
  assert.ok(notice.includes("It only answers when you call it: write @Nova"), notice);
  assert.ok(notice.includes("Nova works with "), "the company's engine is named");
  await h.shot("eva", "aviso-ia");
  await eva.locator(".aiinfo .btn.primary", { hasText: "Understood" }).click();
  assert.equal(await eva.locator(".aiinfo").count(), 0);

  // As a member: the options are there, disabled, with the member hint.
  await eva.locator(".conv .ch .ibtn:is([title='Details'], [data-tip='Details'])").click();
  await until("Eva's details", async () => (await eva.locator(".details-panel .option").count()) === 3);
  for (const o of await eva.locator(".details-panel .option").all()) assert.ok(await o.isDisabled());
  assert.equal(await text(eva, ".details-panel .ai-sec .hint"), "Only an admin can change it.");
  const facts = await text(eva, ".details-panel .facts");
  for (const want of ["Keep messages", "Forever", "Encryption", "End to end", "Created"]) assert.ok(facts.includes(want), `facts have ${want}`);
  assert.ok(facts.includes(" by Ana"), facts);
  await h.shot("eva", "detalles");

  // The admin chooses "Only mentions"; Eva's band follows; choosing it again sends nothing.
  await ana.locator(".conv .ch .ibtn:is([title='Details'], [data-tip='Details'])").click();
  await ana.locator(".details-panel .option[data-mode='mentions']").click();
  await until("Eva's band", async () => (await text(eva, ".conv .band.ai")).includes("Nova only reads what you mention to it · @Nova"));
  await until("Ana's option marked", async () => (await ana.locator(".details-panel .option.on").getAttribute("data-mode")) === "mentions");
  await h.shot("eva", "solo-menciones");
  const before = await updates(ana);
  assert.ok(before >= 1);
  await ana.locator(".details-panel .option[data-mode='mentions']").click();
  assert.equal(await settled("the update count", () => updates(ana)), before, "no update_channel for the current mode");
  await ana.keyboard.press("Escape");

  // People: Eva's card opens the direct conversation; Eva then lists it.
  await ana.locator(".navrail .item", { hasText: "People" }).click();
  await until("the cards", async () => (await ana.locator(".people-view .card").count()) >= 4);
  const mine = ana.locator('.people-view .card[data-name="Ana"]');
  assert.ok((await mine.innerText()).includes("Ana (you)"));
  assert.equal(await mine.locator(".dmbtn, .more").count(), 0, "no message or more button on one's own card");
  assert.equal(await ana.locator('.people-view .card[data-name="Nova"] .badge-ai').count(), 1);
  await h.shot("ana", "personas");
  await ana.locator('.people-view .card[data-name="Eva"] .mainbtn').click();
  await until("the direct conversation", async () => (await text(ana, ".msgs")).includes("Say hello to Eva"), 20000);
  await until("Eva lists Ana", async () => (await eva.locator('.sidebar .row[data-kind="dm"] .nm').allInnerTexts()).includes("Ana"), 20000);
  await h.shot("eva", "directo");

  // "New message" offers everyone live but Ana, the AI with its badge.
  await ana.locator(".sidebar .sh .ibtn[aria-label='New message']").click();
  const offered = await until("the list", async () => {
    const n = await ana.locator(".newdm .prow .nm").allInnerTexts();
    return n.length >= 3 ? n : null;
  });
  assert.deepEqual([...offered].sort(), ["Eva", "Iker", "Nova"]);
  assert.equal(await ana.locator(".newdm .prow", { hasText: "Nova" }).locator(".badge-ai").innerText(), "AI");
  await h.shot("ana", "nuevo-mensaje");
});
