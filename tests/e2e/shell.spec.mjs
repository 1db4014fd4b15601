// The page's side of the shell in a real browser: Debian's Chromium, driven by Playwright,
// on the shell's loopback test mode (started by app/shell/http_e2e_test.py, which passes the
// server's origin and token). The page comes in through /?token=, then speaks through
// shell.js's http transport: a shell operation, an unknown command, and an event the test
// posts to /__test/emit reaching listen().
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const origin = process.env.VOKRA_E2E_ORIGIN;
const token = process.env.VOKRA_E2E_TOKEN;
assert.ok(origin && token, "VOKRA_E2E_ORIGIN and VOKRA_E2E_TOKEN");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run"],
});
try {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));

  await page.goto(`${origin}/?token=${token}`);
  assert.equal(new URL(page.url()).pathname, "/", "the token address leads to the page");

  const version = await page.evaluate(async () => {
    const shell = await import("/shell.js");
    return shell.invoke("__shell/app/version");
  });
  assert.equal(version, "0.5.3");

  const rejected = await page.evaluate(async () => {
    const shell = await import("/shell.js");
    return shell.invoke("nosuch").then(() => "resolved", (e) => "rejected " + e);
  });
  assert.equal(rejected, "rejected comando desconocido: nosuch");

  // The stream opens some time after listen() resolves: the event is posted again until heard.
  await page.evaluate(async () => {
    const shell = await import("/shell.js");
    window.heard = new Promise((resolve) => shell.listen("vokra", (e) => resolve(e)));
  });
  let heard = null;
  for (let i = 0; i < 100 && heard === null; i++) {
    const posted = await fetch(`${origin}/__test/emit`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
      body: JSON.stringify({ name: "vokra", payload: { n: 1, text: "ñ\u2028" } }),
    });
    assert.equal(posted.status, 200);
    heard = await page.evaluate(() =>
      Promise.race([window.heard, new Promise((r) => setTimeout(() => r(null), 200))]));
  }
  assert.deepEqual(heard, { event: "vokra", payload: { n: 1, text: "ñ\u2028" } });
  assert.deepEqual(problems, []);
  console.log("shell.spec: ok");
} finally {
  await browser.close();
}
