// Settings on one computer: the General section's groups and the language list; a dark theme
// and a language that survive a restart in app.json; the autostart entry written and removed
// by its switch; the notification switches that depend on the first; ten quick changes that
// leave app.json as the window shows them; the About section and quitting.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, settled, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };

await flow("settings_general", async (h) => {
  const vars = await h.up("--device", "ana:admin");
  const appJson = () => JSON.parse(fs.readFileSync(path.join(h.dir, "ana", "app.json"), "utf8"));
  const entry = path.join(h.dir, "ana", "home", ".config", "autostart", "com.zelmar.vokra.desktop");

  async function openSettings() {
    const { page } = await h.open("ana", { context: VIEW });
    await until("the open general", async () => (await page.locator(".ch .title").innerText().catch(() => "")) === "general");
    await page.locator(".navrail .item").last().click();
    await until("the settings window", () => page.locator(".dialog.settings").count());
    return page;
  }
  let ana = await openSettings();
  const dialog = ana.locator(".dialog.settings");
  assert.equal(await dialog.locator(".set-top h3").innerText(), "General");
  assert.deepEqual(await dialog.locator(".set-nav .row").allInnerTexts(), ["General", "Notifications", "Companies and anchors", "About"]);
  const headings = await dialog.locator(".set-h").allInnerTexts();
  assert.deepEqual(headings.map((t) => t.toLowerCase()), ["my profile", "my devices", "language and look", "system"]);
  await until("this device marked", async () => (await dialog.locator(".set-row.dev .this").allInnerTexts()).join() === "This one");
  assert.equal(await dialog.locator(".set-row.dev").count(), 1);
  await h.shot("ana", "ajustes");

  const options = await dialog.locator("select.lang option").allInnerTexts();
  assert.equal(options.length, 22);
  assert.equal(options[0], "System language");
  assert.equal(options[1], "English · English (US)");
  assert.equal(options[21], "繁體中文 · Chinese (Traditional)");
  assert.equal(await dialog.locator("select.lang option").first().getAttribute("value"), "");

  // Theme and language, kept across a restart.
  await dialog.locator("[data-theme-choice=dark]").click();
  assert.equal(await ana.evaluate(() => document.documentElement.dataset.theme), "dark");
  await dialog.locator("select.lang").selectOption("de");
  await until("app.json written", () => appJson().theme === "dark" && appJson().language === "de");
  await h.shot("ana", "oscuro");
  h.stack("stop-app", "ana");
  h.stack("start-app", "ana");
  ana = await openSettings();
  assert.equal(await ana.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await ana.locator(".dialog.settings select.lang").inputValue(), "de");
  assert.equal(await ana.evaluate(() => document.documentElement.lang), "de");
  await h.shot("ana", "aleman");
  assert.equal(appJson().theme, "dark");
  await ana.locator(".dialog.settings select.lang").selectOption("en");
  await until("English again", async () => (await ana.locator(".dialog.settings .set-nav .row").first().innerText()) === "General");

  // Start with the computer: the autostart entry follows the switch (a test instance with its
  // own data folder writes none at start-up).
  const autostart = ana.locator('.dialog.settings [data-setting=autostart] [role=switch]');
  assert.equal(await autostart.getAttribute("aria-checked"), "true");
  await autostart.click();
  await until("autostart off saved", () => appJson().autostart === false);
  await autostart.click();
  await until("the entry written", () => fs.existsSync(entry));
  assert.match(fs.readFileSync(entry, "utf8"), /^\[Desktop Entry\]/m);
  await autostart.click();
  await until("the entry removed", () => !fs.existsSync(entry));
  assert.equal(await autostart.getAttribute("aria-checked"), "false");
  await autostart.click();
  await until("the entry written again", () => fs.existsSync(entry));
  assert.equal(await autostart.getAttribute("aria-checked"), "true");

  // Notifications off: the two switches that depend on it show disabled at their values.
  await ana.locator('.dialog.settings .set-nav [data-section=notif]').click();
  const sw = (k) => ana.locator(`.dialog.settings [data-setting=${k}] [role=switch]`);
  assert.equal(await sw("notify_all").isDisabled(), false);
  await sw("notifications").click();
  await until("notifications off", async () => (await sw("notifications").getAttribute("aria-checked")) === "false");
  assert.equal(await sw("notify_all").isDisabled(), true);
  assert.equal(await sw("sound").isDisabled(), true);
  assert.equal(await sw("notify_all").getAttribute("aria-checked"), "false");
  assert.equal(await sw("sound").getAttribute("aria-checked"), "true");
  await until("saved off", () => appJson().notifications === false);
  await h.shot("ana", "avisos");

  // Ten changes within 50 ms: the queue leaves app.json as the last state shown.
  await ana.locator('.dialog.settings .set-nav [data-section=general]').click();
  const spent = await ana.evaluate(() => {
    const t0 = performance.now();
    const d = document.querySelector(".dialog.settings");
    const langs = ["fr", "it", "pt-BR", "ja", "ko"];
    for (let i = 0; i < 10; i++) {
      if (i % 2 === 0) d.querySelector(`[data-theme-choice=${i % 4 === 0 ? "light" : "dark"}]`).click();
      else {
        const sel = d.querySelector("select.lang");
        sel.value = langs[(i - 1) / 2];
        sel.dispatchEvent(new Event("change", { bubbles: true }));
      }
    }
    return performance.now() - t0;
  });
  assert.ok(spent < 50, `the changes took ${spent} ms`);
  const shown = await ana.evaluate(() => ({
    theme: document.documentElement.dataset.theme, language: document.querySelector(".dialog.settings select.lang").value,
  }));
  assert.deepEqual(shown, { theme: "light", language: "ko" });
  const onDisk = await settled("app.json after the queue", () => ({ theme: appJson().theme, language: appJson().language }));
  assert.deepEqual(onDisk, shown);
  assert.equal(await ana.evaluate(() => window.__vokraTest.log.filter((c) => c.cmd === "set_settings").length >= 10), true);
  await ana.locator(".dialog.settings select.lang").selectOption("en");

  // About: the version, the device id in four groups, the data folder; quitting ends the app.
  await ana.locator('.dialog.settings .set-nav [data-section=about]').click();
  const about = ana.locator(".dialog.settings .set-b");
  assert.equal(await about.locator(".version").innerText(), "Vokra 0.5.3");
  const id = await about.locator(".devid").innerText();
  assert.match(id, /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
  const snapId = (await h.invoke("ana", "snapshot", { space: vars.SPACE })).body.me.device_id;
  assert.equal(id.replaceAll("-", ""), snapId);
  assert.equal(await about.locator(".datadir").innerText(), path.join(h.dir, "ana"));
  await about.locator("button", { hasText: "Check for updates" }).click();
  await until("the check's answer", async () => (await ana.locator(".toast").innerText().catch(() => "")) !== "");
  await h.shot("ana", "acerca");
  const pid = Number(fs.readFileSync(path.join(h.dir, "ana", "pid"), "utf8"));
  await about.locator("button.quit").click();
  await until("the app ended", () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  }, 10000);
  const stderr = fs.readFileSync(path.join(h.dir, "ana", "stderr"), "utf8");
  assert.doesNotMatch(stderr, /AddressSanitizer|runtime error/);
  h.pages.delete("ana");
});
