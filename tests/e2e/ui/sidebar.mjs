// The conversation list of a company with three persons and the AI: the header and anchor card,
// a private channel created, reaching only its members and then one more, renamed, archived and
// deleted from its menu, and the counter of a muted channel.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { flow, settled, until } from "../lib/ui.mjs";
import { companyColor } from "../../../app/ui/src/main/marks.js";

const VIEW = { viewport: { width: 1280, height: 820 } };
const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../app/ui/src");
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");
const names = (page, kind) => page.locator(`.sidebar .row[data-kind="${kind}"] .nm`).allInnerTexts();
const row = (page, name) => page.locator(".sidebar .row", { has: page.locator(".nm", { hasText: new RegExp(`^${name}$`) }) });

async function menuItem(page, rowName, label) {
  await row(page, rowName).click({ button: "right" });
  await page.locator(".ctxmenu .item", { hasText: label }).click();
}

await flow("sidebar", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme", "--device", "iker:member@Acme");
  h.stack("anchor", "a1", JSON.stringify({ cmd: "add_device", name: "Nova", role: "ia" }));
  const space = vars.SPACE_ACME ?? vars.SPACE;
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  const { page: iker } = await h.open("iker", { context: VIEW });
  for (const p of [ana, eva, iker]) await until("the open general", async () => (await text(p, ".ch .title")) === "general");

  // The list's header, sections and anchor card.
  assert.equal(await text(ana, ".sidebar .cmark"), "A");
  const hex = companyColor(space);
  const rgb = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ");
  assert.equal(await ana.locator(".sidebar .cmark").evaluate((el) => getComputedStyle(el).backgroundColor), `rgb(${rgb})`);
  assert.equal(await text(ana, ".sidebar .cname"), "Acme");
  const side = await text(ana, ".sidebar");
  for (const want of ["Channels", "Direct messages"]) assert.ok(side.includes(want), `sidebar has ${want}`);
  assert.deepEqual(await names(ana, "ch"), ["general"]);
  // The invitation button opens a dialog of its own, shown once that dialog is built.
  if (fs.existsSync(path.join(UI, "invite/InviteDialog.svelte"))) assert.ok(side.includes("Add person"));
  await until("the anchor card", async () => (await text(ana, ".anchor-card")).includes("Connected to a1.test"));
  assert.ok((await text(ana, ".anchor-card")).includes("Anchor · local network"));
  await h.shot("ana", "lista");

  // A private channel with Eva: last in Ana's list and open; Eva sees it with a lock; Iker never.
  await ana.locator(".sidebar .sec .add[aria-label='Add channel']").click();
  await ana.locator(".newchannel input").first().fill("#ventas");
  await ana.locator(".newchannel .ckrow", { hasText: "Private" }).locator("input").check();
  await ana.locator(`.newchannel .prow[data-person="${vars.EVA_PERSON}"] input`).check();
  assert.equal(await ana.locator(`.newchannel .prow[data-person="${vars.IKER_PERSON}"]`).count(), 1);
  assert.equal(await ana.locator(".newchannel .prow", { hasText: "Nova" }).count(), 0, "no AI among the members to pick");
  await h.shot("ana", "nuevo-canal");
  await ana.locator(".newchannel .ok").click();
  await until("ventas open", async () => (await text(ana, ".ch .title")) === "ventas", 20000);
  assert.equal(await ana.locator(".newchannel").count(), 0);
  assert.deepEqual(await names(ana, "ch"), ["general", "ventas"]);
  await ana.locator("textarea").fill("primer mensaje de ventas");
  await ana.locator("textarea").press("Enter");
  await until("Eva lists ventas", async () => (await row(eva, "ventas").count()) === 1);
  assert.equal(await row(eva, "ventas").locator(".i-lock").count(), 1, "a lock on the private channel");
  await row(eva, "ventas").click();
  await until("Eva reads it", async () => (await text(eva, ".msgs")).includes("primer mensaje de ventas"));
  await h.shot("eva", "ventas");
  const snapOf = async (d) => (await h.invoke(d, "snapshot", { space })).body;
  const seen = (await snapOf("iker")).channels.filter((c) => c.name === "ventas");
  assert.deepEqual(seen, [], "Iker has no such channel");
  assert.equal(await row(iker, "ventas").count(), 0);

  // Adding Iker: he then lists it and reads the earlier message.
  await menuItem(ana, "ventas", "Add people to this channel");
  await ana.locator(`.addmember .prow[data-person="${vars.IKER_PERSON}"] input`).check();
  assert.equal(await ana.locator(`.addmember .prow[data-person="${vars.EVA_PERSON}"]`).count(), 0, "members are not offered");
  await ana.locator(".addmember .ok").click();
  await until("Iker lists ventas", async () => (await row(iker, "ventas").count()) === 1, 30000);
  await row(iker, "ventas").click();
  await until("Iker reads it", async () => (await text(iker, ".msgs")).includes("primer mensaje de ventas"), 30000);
  await h.shot("iker", "anadido");

  // Rename with a leading hash.
  await menuItem(ana, "ventas", "Rename");
  assert.equal(await text(ana, ".prompt .dh"), "Rename #ventas");
  await ana.locator(".prompt input").fill("#comercial");
  await ana.locator(".prompt .ok").click();
  for (const p of [ana, eva]) await until("renamed", async () => (await row(p, "comercial").count()) === 1);
  await h.shot("eva", "renombrado");

  // Archive: the question, then the Archived section.
  await menuItem(ana, "comercial", "Archive");
  assert.equal(await text(ana, ".confirm .q"), "Archive #comercial? Nobody will be able to write in it until an admin reopens it. Nothing is lost.");
  await ana.locator(".confirm .ok").click();
  await until("archived", async () => !(await names(ana, "ch")).includes("comercial"));
  await ana.locator(".sidebar .tog", { hasText: "Archived" }).click();
  await until("in Archived", async () => (await ana.locator(".sidebar .row.archived .nm").allInnerTexts()).includes("comercial"));
  await h.shot("ana", "archivado");

  // Delete: the button waits for the exact name.
  await menuItem(ana, "comercial", "Delete channel");
  const ok = ana.locator(".prompt .ok");
  assert.equal(await text(ana, ".prompt .dh"), "Delete #comercial for everyone");
  assert.ok(await ok.isDisabled());
  for (const typed of ["comercia", "Comercial", "comercial x"]) {
    await ana.locator(".prompt input").fill(typed);
    assert.ok(await ok.isDisabled(), `disabled for ${typed}`);
  }
  await ana.locator(".prompt input").fill("comercial");
  assert.ok(await ok.isEnabled());
  await h.shot("ana", "borrar");
  await ok.click();
  await until("gone on Eva", async () => !(await snapOf("eva")).channels.some((c) => c.name === "comercial" && !c.deleted), 20000);
  await until("gone from Eva's list", async () => (await row(eva, "comercial").count()) === 0);

  // A muted channel with a mention of Ana shows no counter; unmuted it shows "@".
  const other = await h.invoke("ana", "create_channel", { space, name: "avisos", private: false, members: [], topic: "" });
  assert.equal(other.status, 200, JSON.stringify(other.body));
  await until("avisos listed", async () => (await row(ana, "avisos").count()) === 1);
  await row(ana, "avisos").click();
  await menuItem(ana, "general", "Mute");
  await until("muted", async () => (await row(ana, "general").getAttribute("class")).includes("muted"));
  for (const t of ["@Ana mira esto", "y esto"]) {
    const sent = await h.invoke("eva", "send", { space, channel: vars.GENERAL, text: t, thread: null, mentions: t.startsWith("@") ? [vars.ANA_PERSON] : [], paths: [], inline: [], replyTo: null });
    assert.equal(sent.status, 200, JSON.stringify(sent.body));
  }
  await until("unread arrived", async () => (await snapOf("ana")).channels.find((c) => c.id === vars.GENERAL)?.unread >= 2);
  assert.equal(await settled("the muted row", () => row(ana, "general").locator(".count").count()), 0, "no counter while muted");
  await h.shot("ana", "silenciado");
  await menuItem(ana, "general", "Turn notifications on");
  await until("the @ counter", async () => (await row(ana, "general").locator(".count").innerText().catch(() => "")) === "@");
  await h.shot("ana", "mencion");
});
