// The open company's settings: Eva (member) sees them disabled and no codes or devices; Ana
// (admin) sets what Nova reads, lists and cancels a code, removes a device with and without
// its person, and sees the hint of an anchor that cannot list codes.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const ALL_CAPS = "avatars,endpoints,persons,invites,channel_ops,rename_ai";

await flow("settings_admin", async (h) => {
  const vars = await h.up("--device", "ana:admin", "--device", "eva:member");
  const add = (name, role) => JSON.parse(h.stack("anchor", "a1", JSON.stringify({ cmd: "add_device", name, role })));
  add("Nova", "ia");
  const zoe = add("Zoe", "member");
  const pages = {};
  for (const d of ["ana", "eva"]) {
    const { page } = await h.open(d, { context: VIEW });
    await until("the open general", async () => (await page.locator(".ch .title").innerText().catch(() => "")) === "general");
    await page.locator(".navrail .item", { hasText: "Settings" }).click();
    await page.locator(".dialog.settings .set-nav .row", { hasText: "Companies and anchors" }).click();
    await until("the cards", () => page.locator(".dialog.settings .co-card").count());
    pages[d] = page;
  }
  const { ana, eva } = pages;
  const body = (p) => p.locator(".dialog.settings .set-b");
  const toast = (p) => p.locator(".toast").innerText().catch(() => "");

  // A member: the company's settings shown but disabled, nothing to manage.
  await until("Nova's setting", async () => (await body(eva).innerText()).includes("What Nova reads in new conversations"));
  assert.equal(await body(eva).locator("[data-setting=ai_default] select").isDisabled(), true);
  assert.equal(await body(eva).locator("[data-setting=read_receipts] [role=switch]").isDisabled(), true);
  assert.equal(await body(eva).locator("[data-setting=read_receipts] [role=switch]").getAttribute("aria-checked"), "true");
  for (const text of ["Invite people", "Devices in the company", "Remove device", "No pending codes."]) {
    assert.ok(!(await body(eva).innerText()).includes(text), `no "${text}" for a member`);
  }
  assert.equal(await body(eva).locator(".pend-row").count(), 0);
  await h.shot("eva", "ajustes_miembro");

  // What the AI reads, as a company setting.
  await body(ana).locator("[data-setting=ai_default] select").selectOption("none");
  await until("Eva's snapshot", async () => (await h.invoke("eva", "snapshot", { space: vars.SPACE })).body.settings?.ai_default === "none", 30000);

  // A pending code: listed, cancelled, gone from the anchor.
  await until("no codes yet", async () => (await body(ana).innerText()).includes("No pending codes."));
  const inv = await h.invoke("ana", "invite", { space: vars.SPACE, name: "Iker", role: "member", person: null, ttlMin: null });
  assert.equal(inv.status, 200, JSON.stringify(inv.body));
  await ana.locator(".dialog.settings .set-nav .row", { hasText: "About" }).click();
  await ana.locator(".dialog.settings .set-nav .row", { hasText: "Companies and anchors" }).click();
  const row = body(ana).locator(".pend-row");
  await until("Iker's code", () => row.count());
  assert.equal(await row.locator(".st b").innerText(), "Iker · Member");
  assert.match(await row.locator(".st small").innerText(), /^Valid until \S/);
  await h.shot("ana", "codigo");
  await row.locator("button", { hasText: "Cancel code" }).click();
  assert.equal(await ana.locator(".dialog.confirm .q").innerText(), "Cancel this code? Nobody will be able to join with it.");
  await ana.locator(".dialog.confirm button.ok").click();
  await until("the row gone", async () => (await row.count()) === 0);
  assert.deepEqual(JSON.parse(h.stack("anchor", "a1", '{"cmd":"state"}')).invites, []);

  // Removing devices: Zoe's with the box unchecked, then Eva's with it.
  const devRow = (who) => body(ana).locator(".set-row.dev", { hasText: `${who} · ` });
  await until("Zoe's device", () => devRow("Zoe").count());
  await devRow("Zoe").locator("button", { hasText: "Remove device" }).click();
  const check = ana.locator(".dialog.confirm .confirm-check");
  assert.equal(await check.innerText(), "It is the last device of Zoe: remove Zoe from the company too");
  assert.equal(await check.locator("input").isChecked(), true);
  await check.locator("input").uncheck();
  await ana.locator(".dialog.confirm button.ok").click();
  await until("the device toast", async () => (await toast(ana)) === "Device removed");
  const zoeNow = (await h.invoke("ana", "snapshot", { space: vars.SPACE })).body.persons.find((p) => p.id === zoe.person);
  assert.ok(zoeNow, "Zoe stays a person");

  await devRow("Eva").locator("button", { hasText: "Remove device" }).click();
  assert.equal(await check.innerText(), "It is the last device of Eva: remove Eva from the company too");
  assert.equal(await check.locator("input").isChecked(), true);
  await h.shot("ana", "quitar_eva");
  await ana.locator(".dialog.confirm button.ok").click();
  await until("the person toast", async () => (await toast(ana)) === "Eva is no longer in the company");
  // The test anchor keeps a revoked device's session open; on its next connection it is asked
  // to pair again, which is what turns the card.
  h.stack("anchor", "a1", '{"cmd":"drop","conn":"all"}');
  await until("Eva's card removed", async () =>
    (await eva.locator(".dialog.settings .co-card .net").innerText().catch(() => "")) === "This computer was removed", 30000);
  await h.shot("eva", "retirado");

  // An anchor that cannot list codes.
  h.stack("stop-anchor", "a1");
  h.stack("start-anchor", "a1", "--caps", ALL_CAPS.replace(",invites", ""));
  await until("the update hint", async () =>
    (await body(ana).innerText()).includes("Update the company anchor to see and cancel pending codes."), 30000);
  await h.shot("ana", "anchor_viejo");
});
