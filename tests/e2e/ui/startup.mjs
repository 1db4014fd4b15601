// Start-up of the page on Ana's device joined to "Acme": the policy as served, "Loading…" while
// boot is held back, the boot's marks on the document and in the state, a remote picture the
// policy refuses before any connection, then the theme, accent, motion and font rules.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { BIN, flow, until } from "../lib/ui.mjs";

await flow("startup", async (h) => {
  const vars = await h.up("--device", "ana:admin");
  const policy = execFileSync(path.join(BIN, "vokra-core-tool"), ["ui-csp"], { encoding: "utf8" }).trim();

  let releaseBoot;
  const held = new Promise((r) => (releaseBoot = r));
  const { page, response } = await h.open("ana", {
    before: (p) => p.route("**/ipc/boot", async (route) => {
      await held;
      await route.continue();
    }),
  });
  assert.equal(response.headers()["content-security-policy"],
    policy.replace("connect-src ", "connect-src 'self' "), "the served policy is ui-csp with 'self' to connect");

  await page.getByText("Loading…").waitFor();
  await h.shot("ana", "loading");
  releaseBoot();
  const state = await until("boot in the state", () => page.evaluate(() => {
    const t = window.__vokraTest;
    return t?.app.boot && t.app.snap ? { version: t.app.boot.version, space: t.app.space } : null;
  }));
  assert.deepEqual(state, { version: "0.5.3", space: vars.SPACE });
  // The window is drawn on the next update after the state, not with it.
  await page.locator("#app .win").waitFor();
  const marks = await page.evaluate(() => {
    const e = document.documentElement;
    return [e.dataset.os, e.lang, e.dataset.app, document.querySelector("#app .win") !== null];
  });
  assert.deepEqual(marks, ["linux", "en", "vokra", true]);
  // The rest of the start-up: the waiting link, the sibling applications, the pending shares.
  await until("the start-up's last loads", () => page.evaluate(() => {
    const c = window.__vokraTest.calls;
    return c.take_link >= 1 && c.link_apps >= 1 && c.share_pending >= 1 && c.note_available >= 1;
  }));
  await h.shot("ana", "booted");

  // A remote picture: refused by img-src before the listener sees any connection.
  let connections = 0;
  const listener = net.createServer((s) => {
    connections += 1;
    s.destroy();
  });
  await new Promise((r) => listener.listen(0, "127.0.0.2", r));
  const port = listener.address().port;
  h.expectViolation("img-src");
  await page.evaluate((p) => {
    const img = document.createElement("img");
    img.src = `http://127.0.0.2:${p}/x.png`;
    document.body.append(img);
  }, port);
  await until("the img-src violation", () =>
    page.evaluate(() => window.__violations.some((v) => v.directive === "img-src")));
  assert.equal(connections, 0, "no connection reached the listener");
  listener.close();

  // Themes: forced dark, the system's dark, the system's light; the last object is on disk.
  const css = () => page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    return {
      theme: document.documentElement.dataset.theme ?? null,
      accent: s.getPropertyValue("--accent").trim(),
      bg: s.getPropertyValue("--bg-app").trim(),
      gentle: parseFloat(s.getPropertyValue("--dur-gentle")),
    };
  });
  const save = (theme) => page.evaluate((theme) => {
    const t = window.__vokraTest;
    return t.saveSettings({ ...t.app.boot.settings, theme });
  }, theme);
  await save("dark");
  assert.deepEqual(await css(), { theme: "dark", accent: "#f38abe", bg: "#16171a", gentle: 0.24 });
  await save("system");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.deepEqual(await css(), { theme: null, accent: "#f38abe", bg: "#16171a", gentle: 0.24 });
  await h.shot("ana", "system-dark");
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(await css(), { theme: null, accent: "#ae2c77", bg: "#f4f2ef", gentle: 0.24 });
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal((await css()).gentle, 0.1);
  const saved = JSON.parse(fs.readFileSync(path.join(vars.ANA_DATA, "app.json"), "utf8"));
  assert.equal(saved.theme, "system", "app.json holds the last settings");

  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check('13px "Inter Zelmar"')), "Inter Zelmar loaded");

  // The same page with "#sharebar" mounts the share bar instead of the main window.
  const bar = await page.context().newPage();
  await bar.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.effectiveDirective));
  });
  bar.on("pageerror", (e) => assert.fail(`share bar: ${e}`));
  await bar.goto(`${h.origin("ana")}/#sharebar`);
  await bar.getByText("Sharing your screen").waitFor();
  assert.equal(await bar.locator(".win").count(), 0, "no main window in the share bar");
  assert.deepEqual(await bar.evaluate(() => window.__violations), []);
});
