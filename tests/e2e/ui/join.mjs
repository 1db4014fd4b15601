// Joining from an empty computer: Ana's first run shows the wizard over the join screen, a
// pasted invitation link fills the code and joins as Ana, and the wizard comes back at "Your
// phone". Eva types the anchor's address instead: the code field keeps 8 digits, a wrong code
// and a company nobody announces keep what she typed, and the right code joins. Once in a
// company, the dialog form opens with Ana's name and closes on Cancel.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";
import { anchorInvite, anchorPort, openGeneral } from "../lib/onboard.mjs";

const ERR_BAD_CODE = "That code is not valid or has expired. Ask for a new one.";
const ERR_UNREACHABLE = "The anchor does not answer there. Write the address your admin gave you, for example 192.168.1.20, or pick your company in the list.";

await flow("join", async (h) => {
  const vars = await h.up("--device", "boss:admin", "--device", "ana:member@", "--device", "eva:member@");

  const { page } = await h.open("ana");
  const wizard = page.locator(".dialog.welcome");
  await page.locator(".dialog.welcome[data-step='1']").waitFor();
  await page.getByRole("heading", { name: "Your company", exact: true }).waitFor();
  await page.getByRole("heading", { name: "Join your company", exact: true }).waitFor();
  assert.equal(await wizard.getAttribute("aria-label"), "First steps");
  await h.shot("ana", "primera");
  await page.getByRole("button", { name: /Join my company/ }).click();
  await wizard.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__vokraTest.app.welcomeStep), 2);

  const inv = anchorInvite(h, "a1", "Acme");
  await page.locator(".jentry").fill(inv.link);
  await page.getByText("Invitation to Acme. The code is already in the link.").waitFor();
  const digits = inv.code.replace(/\D/g, "");
  assert.equal(await page.locator(".code-inp").inputValue(), digits.slice(0, 4) + " " + digits.slice(4));
  await page.locator(".name-inp").fill("Ana");
  const join = page.locator(".jfoot .btn.primary");
  assert.equal((await join.textContent()).trim(), "Join Acme");
  await h.shot("ana", "enlace");
  await join.click();
  assert.equal(await until("general open", () => openGeneral(page), 30000), vars.SPACE);
  await page.locator(".dialog.welcome[data-step='2']").waitFor();
  await page.getByRole("heading", { name: "Your phone", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => window.__vokraTest.app.snap.me.person.name), "Ana");
  await h.shot("ana", "unido");

  // The dialog form, once in a company: its own title, the name filled in, closed by Cancel.
  await page.locator(".wl-skip").click();
  await page.evaluate(() => window.__vokraTest.openDialog("join"));
  const other = page.getByRole("dialog", { name: "Join another company" });
  await other.locator(".jcard").waitFor();
  assert.equal(await other.locator(".name-inp").inputValue(), "Ana");
  await other.getByRole("button", { name: "Cancel" }).click();
  await other.waitFor({ state: "detached" });

  // Typed path.
  const { page: eva } = await h.open("eva");
  await eva.locator(".wl-skip").click();
  const entry = eva.locator(".jentry");
  const code = eva.locator(".code-inp");
  const go = eva.locator(".jfoot .btn.primary");
  const address = `127.0.0.1:${anchorPort(h, "a1")}`;
  await entry.fill(address);
  await code.fill("12ab3456789");
  assert.equal(await code.inputValue(), "1234 5678");
  await eva.locator(".name-inp").fill("Eva");
  await code.fill("1234567");
  assert.equal(await code.inputValue(), "1234 567");
  assert.equal(await go.isDisabled(), true, "7 digits");
  await code.fill("00000000");
  await go.click();
  await eva.locator(".jerr").getByText(ERR_BAD_CODE).waitFor({ timeout: 30000 });
  assert.deepEqual([await entry.inputValue(), await code.inputValue(), await eva.locator(".name-inp").inputValue()],
    [address, "0000 0000", "Eva"]);
  await entry.fill("Acme Corp");
  await go.click();
  await eva.locator(".jerr").getByText(ERR_UNREACHABLE).waitFor({ timeout: 30000 });
  await h.shot("eva", "sin-ancla");
  await entry.fill(address);
  await code.fill(anchorInvite(h, "a1", "Acme").code);
  await go.click();
  assert.equal(await until("Eva in general", () => openGeneral(eva), 30000), vars.SPACE);
  assert.equal(await eva.evaluate(() => window.__vokraTest.app.snap.me.person.name), "Eva");
  await h.shot("eva", "tecleado");
});
