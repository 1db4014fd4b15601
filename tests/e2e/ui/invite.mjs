// Inviting as admin Ana: a name already in the company asks what to do and blocks creating; a
// ten-minute invitation for Iker shows its code, countdown and a QR that decodes to its link,
// which Iker's new computer joins with; the code copies, the e-mail and messenger buttons open
// their drafts. Then another device of Eva: its own title and lead, and Eva's new computer
// joins as Eva without the name step. A seven-day code reads as a date.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";
import { readQr, recordOpened, openGeneral } from "../lib/onboard.mjs";

await flow("invite", async (h) => {
  const vars = await h.up("--device", "ana:admin", "--device", "eva:member", "--device", "iker:member@",
    "--device", "b2:member@");
  const opened = recordOpened(h, "ana");
  const { page } = await h.open("ana", { context: { permissions: ["clipboard-read", "clipboard-write"] } });
  await until("Ana's snapshot", () => page.evaluate(() => window.__vokraTest?.app.snap?.persons?.length >= 2));
  await page.evaluate(() => window.__vokraTest.openDialog("invite"));
  const dlg = page.locator(".dialog.invite");
  const name = dlg.getByPlaceholder("e.g. Aurelia");
  const create = dlg.locator("[data-testid=invite-create]");

  await name.fill("eva lópez");
  await dlg.locator("[data-testid=invite-same]").getByText("Eva is already in the company. What do you want to do?").waitFor();
  assert.equal(await create.isDisabled(), true, "blocked until a choice");
  await name.fill("Éva");
  await dlg.locator("[data-testid=invite-opt-other]").click();
  await dlg.locator("[data-testid=invite-taken]")
    .getByText("Someone in the company already uses that name: add the surname or an initial.").waitFor();
  assert.equal(await create.isDisabled(), true, "the same name for another person");
  await h.shot("ana", "mismo-nombre");

  await name.fill("Iker");
  await dlg.locator("[data-ttl='10']").click();
  await create.click();
  const code = await until("the code", () => dlg.locator(".bigcode").getAttribute("data-code"));
  assert.match(code, /^\d{8}$/);
  assert.match((await dlg.locator(".exp-text").textContent()).trim(), /^Expires in (10:00|9:59)$/);
  const link = await dlg.locator(".linkf").inputValue();
  assert.equal(await readQr(h, dlg.locator(".qr"), "iker"), link);
  await h.shot("ana", "invitacion");

  await dlg.locator(".copy-code").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  const message = `Join Acme on Vokra: ${link} (code ${code.slice(0, 4)} ${code.slice(4)}, works once)`;
  await dlg.locator(".share-mail").click();
  await dlg.locator(".share-msg").click();
  await until("both links opened", () => opened().length >= 2);
  assert.deepEqual(opened().sort(), [
    "https://wa.me/?text=" + encodeURIComponent(message),
    "mailto:?subject=Invitation%20to%20Acme%20on%20Vokra&body=" + encodeURIComponent(message),
  ].sort());

  const { page: iker } = await h.open("iker");
  await iker.locator(".wl-skip").click();
  await iker.locator(".jentry").fill(link);
  await iker.locator(".name-inp").fill("Iker");
  await iker.locator(".jfoot .btn.primary").click();
  assert.equal(await until("Iker in general", () => openGeneral(iker), 30000), vars.SPACE);
  assert.equal(await iker.evaluate(() => window.__vokraTest.app.snap.me.person.name), "Iker");

  // Another device of Eva.
  await dlg.locator(".new-code").click();
  assert.equal(await name.inputValue(), "Iker", "the form keeps its values");
  await name.fill("Eva");
  await dlg.locator("[data-testid=invite-opt-dev]").getByText("Add another device of Eva").click();
  await create.click();
  await dlg.locator(".title").getByText("Another computer of Eva", { exact: true }).waitFor();
  assert.equal((await dlg.locator("[data-testid=invite-device-lead]").textContent()).trim(),
    "For the phone or another computer of Eva: it will sign in as Eva and see their messages.");
  const evaLink = await dlg.locator(".linkf").inputValue();
  await h.shot("ana", "otro-dispositivo");

  const { page: b2 } = await h.open("b2");
  await b2.locator(".wl-skip").click();
  await b2.locator(".jentry").fill(evaLink);
  await b2.getByText("You will join as Eva (another device of yours). No need to type your name.").waitFor();
  assert.equal(await b2.locator(".name-inp").count(), 0, "no name step");
  await b2.locator(".jfoot .btn.primary").click();
  assert.equal(await until("B2 in general", () => openGeneral(b2), 30000), vars.SPACE);
  assert.equal(await b2.evaluate(() => window.__vokraTest.app.snap.me.person.id), vars.EVA_PERSON);

  await dlg.locator(".new-code").click();
  await name.fill("Zed");
  await dlg.locator("[data-ttl='10080']").click();
  await create.click();
  assert.match((await until("a 7-day expiry", () => dlg.locator(".exp-text").textContent())).trim(),
    /^Valid until (\d{1,2} [A-Z][a-z]{2}|[A-Z][a-z]{2} \d{1,2}),?( \d{4},?)? \d\d?:\d\d( [AP]M)?$/);
});
