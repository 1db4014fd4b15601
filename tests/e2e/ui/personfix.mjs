// Fixing a duplicate: D joined as "Iker B" after Iker. Ana's people view marks D's card only;
// from it the dialog preselects Iker, removes D's person and gives a code for another device of
// Iker. D's own window says it was removed; it leaves through its button, is back at the first
// run, joins again with the code and is Iker. On an anchor without person removal the dialog
// only asks for an update.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";
import { anchorInvite, anchorPort, openGeneral } from "../lib/onboard.mjs";

await flow("personfix", async (h) => {
  const vars = await h.up("--device", "ana:admin", "--device", "iker:member", "--device", "d:member@");
  const joined = await h.invoke("d", "join", { host: anchorInvite(h, "a1", "Acme").link, code: "", name: "Iker B" });
  assert.equal(joined.status, 200, JSON.stringify(joined.body));
  const dPerson = joined.body.me.person.id;

  // D's window, in the company, before the fix (its first steps skipped for good).
  const { page: d } = await h.open("d");
  await d.locator(".wl-skip").click();
  assert.equal(await until("D in general", () => openGeneral(d), 30000), vars.SPACE);

  const { page } = await h.open("ana");
  await until("Iker B in Ana's snapshot", () => page.evaluate((id) =>
    window.__vokraTest?.app.snap?.persons?.some((p) => p.id === id) &&
    window.__vokraTest.app.snap.devices.some((d) => d.person === id), dPerson));

  // The people view: only the later of the two same-named persons is offered the fix.
  await page.locator(".navrail .item", { hasText: "People" }).click();
  const dCard = page.locator('.people-view .card[data-name="Iker B"]');
  const twin = dCard.locator('[data-testid="twin"]');
  await twin.waitFor();
  await page.locator('.people-view .card[data-name="Iker"]').waitFor();
  assert.equal(await page.locator('.people-view [data-testid="twin"]').count(), 1, "one duplicate button, on D's card");
  assert.equal((await twin.innerText()).trim(), "Duplicate? Fix");
  await twin.hover();
  const tip = page.locator("body > .tip");
  await tip.waitFor();
  assert.equal(await tip.innerText(), "Same name as Iker: it may be another device of theirs");
  await h.shot("ana", "duplicado");

  await twin.click();
  const dlg = page.locator(".dialog.pfix");
  await dlg.getByText("Fix «Iker B»").waitFor();
  assert.equal(await dlg.locator(".cc-opt.on").getAttribute("data-mode"), "merge");
  assert.equal(await dlg.locator(".pfix-into").inputValue(), vars.IKER_PERSON);
  await h.shot("ana", "arreglar");
  await dlg.getByRole("button", { name: "Remove and give code" }).click();
  await dlg.getByText("Now bring that device back as Iker").waitFor({ timeout: 20000 });
  const code = await dlg.locator(".bigcode").getAttribute("data-code");
  assert.match(code, /^\d{8}$/);
  await h.shot("ana", "codigo");
  await dlg.getByRole("button", { name: "Done" }).click();
  await until("D's card gone", async () => (await dCard.count()) === 0);

  // D learns it was removed, leaves through its own button and is back at the first run.
  const removed = d.locator('.anchor-card[data-state="revoked"]');
  await removed.getByText("This computer was removed").waitFor({ timeout: 30000 });
  await h.shot("d", "retirado");
  await removed.getByRole("button", { name: "Leave and join again…" }).click();
  await d.locator(".dialog.confirm .ok").click();
  await d.getByRole("heading", { name: "Join your company" }).waitFor({ timeout: 20000 });
  assert.equal(await d.evaluate(() => window.__vokraTest.app.boot.joined), false);
  await h.shot("d", "primera");

  // It joins again with the code, typed, and is Iker.
  await d.locator(".jentry").fill(`127.0.0.1:${anchorPort(h, "a1")}`);
  await d.locator(".code-inp").fill(code);
  await d.locator(".name-inp").fill("Iker");
  await d.locator(".jfoot .btn.primary").click();
  assert.equal(await until("D in general again", () => openGeneral(d), 30000), vars.SPACE);
  assert.equal(await d.evaluate(() => window.__vokraTest.app.snap.me.person.id), vars.IKER_PERSON);
  await h.shot("d", "como-iker");

  // An anchor that cannot remove persons.
  h.stack("stop-anchor", "a1");
  h.stack("start-anchor", "a1", "--caps", "avatars,endpoints,invites,channel_ops,rename_ai");
  await until("the snapshot without the capability", () => page.evaluate(() =>
    window.__vokraTest.app.snap?.state === "online" && window.__vokraTest.app.snap.persons_cap === false), 30000);
  await page.evaluate((id) => window.__vokraTest.openDialog("personfix", id), vars.IKER_PERSON);
  await dlg.getByText("Your company anchor has to be updated to version 0.3.8 or later to do this.").waitFor();
  assert.deepEqual((await dlg.locator(".df button").allTextContents()).map((t) => t.trim()), ["Cancel"]);
  assert.equal(await dlg.locator(".cc-opt").count(), 0);
  await h.shot("ana", "ancla-antigua");
});
