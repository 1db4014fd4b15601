// Fixing a duplicate: D joined as "Iker B" after Iker. The dialog preselects Iker, removes D's
// person and gives a code for another device of Iker; D, gone from the company, joins again with
// it and is Iker. On an anchor without person removal the dialog only asks for an update.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";
import { anchorInvite, anchorPort, openGeneral } from "../lib/onboard.mjs";

await flow("personfix", async (h) => {
  const vars = await h.up("--device", "ana:admin", "--device", "iker:member", "--device", "d:member@");
  const joined = await h.invoke("d", "join", { host: anchorInvite(h, "a1", "Acme").link, code: "", name: "Iker B" });
  assert.equal(joined.status, 200, JSON.stringify(joined.body));
  const dPerson = joined.body.me.person.id;

  const { page } = await h.open("ana");
  await until("Iker B in Ana's snapshot", () => page.evaluate((id) =>
    window.__vokraTest?.app.snap?.persons?.some((p) => p.id === id) &&
    window.__vokraTest.app.snap.devices.some((d) => d.person === id), dPerson));
  await page.evaluate((id) => window.__vokraTest.openDialog("personfix", id), dPerson);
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

  // D leaves the company it was removed from and comes back with the code, typed.
  assert.equal((await h.invoke("d", "leave_space", { space: vars.SPACE })).status, 200);
  const { page: d } = await h.open("d");
  await d.locator(".wl-skip").click();
  await d.locator(".jentry").fill(`127.0.0.1:${anchorPort(h, "a1")}`);
  await d.locator(".code-inp").fill(code);
  await d.locator(".name-inp").fill("Iker");
  await d.locator(".jfoot .btn.primary").click();
  assert.equal(await until("D in general", () => openGeneral(d), 30000), vars.SPACE);
  assert.equal(await d.evaluate(() => window.__vokraTest.app.snap.me.person.id), vars.IKER_PERSON);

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
