// The welcome wizard of an admin who just joined from the first-run screen: it comes back at
// "Your phone"; the my-device and invite dialogs it hands off to come back to it one step
// further; "Start" saves welcome_done in app.json once, and a later "Skip" saves nothing.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";
import { anchorInvite } from "../lib/onboard.mjs";

await flow("welcome", async (h) => {
  await h.up("--device", "boss:admin", "--device", "ana:admin@");
  const { page } = await h.open("ana");
  const wizard = page.locator(".dialog.welcome");
  await page.locator(".dialog.welcome[data-step='1']").waitFor();
  await wizard.locator(".wl-join").click();
  await page.locator(".jentry").fill(anchorInvite(h, "a1", "Acme", { role: "admin" }).link);
  await page.locator(".name-inp").fill("Ana");
  await page.locator(".jfoot .btn.primary").click();
  await page.locator(".dialog.welcome[data-step='2']").waitFor({ timeout: 30000 });
  await h.shot("ana", "paso2");
  await wizard.locator("[data-testid=wl-mydevice]").click();
  await page.locator(".dialog.mydev .done").click();
  await page.locator(".dialog.welcome[data-step='3']").waitFor();
  await wizard.locator(".wl-invite").click();
  const invite = page.locator(".dialog.invite");
  await invite.getByPlaceholder("e.g. Aurelia").fill("Zed");
  await invite.locator("[data-testid=invite-create]").click();
  await invite.locator(".done").click();
  await page.locator(".dialog.welcome[data-step='4']").waitFor();
  await page.getByRole("heading", { name: "What the AI reads", exact: true }).waitFor();
  await h.shot("ana", "paso4");

  const file = path.join(h.dir, "ana", "app.json");
  const saved = () => JSON.parse(fs.readFileSync(file, "utf8"));
  assert.notEqual(saved().welcome_done, true);
  await wizard.locator("[data-testid=wl-next]").getByText("Start").click();
  await wizard.waitFor({ state: "detached" });
  await until("welcome_done on disk", () => saved().welcome_done === true);
  const stamp = fs.statSync(file).mtimeMs;

  await page.evaluate(() => window.__vokraTest.openDialog("welcome"));
  await page.locator(".dialog.welcome[data-step='1']").waitFor();
  await wizard.locator(".wl-skip").click();
  await wizard.waitFor({ state: "detached" });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(fs.statSync(file).mtimeMs, stamp, "a later Skip writes nothing");
});
