// The companies of the settings window: Ana in "Acme" and "Beta" (two anchors, each with the AI
// "Nova"); opening Beta from its card and coming back; renaming Acme's AI from its card, a name
// too long, and the card of an anchor that cannot rename; leaving Beta, then leaving the open
// company, which reloads the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const ALL_CAPS = "avatars,endpoints,persons,invites,channel_ops,rename_ai";

await flow("settings_companies", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta", "--device", "ana:admin@Acme,Beta",
    "--device", "eva:member@Acme");
  for (const a of ["a1", "a2"]) JSON.parse(h.stack("anchor", a, JSON.stringify({ cmd: "add_device", name: "Nova", role: "ia" })));
  let boots = 0;
  const { page: ana } = await h.open("ana", {
    context: VIEW,
    before: (p) => p.on("request", (r) => new URL(r.url()).pathname === "/ipc/boot" && (boots += 1)),
  });
  await until("the open general", async () => (await ana.locator(".ch .title").innerText().catch(() => "")) === "general");
  const settings = ana.locator(".dialog.settings");
  const card = (name) => settings.locator(`.co-card[data-company="${name}"]`);
  const toast = () => ana.locator(".toast").innerText().catch(() => "");
  async function companiesSection() {
    if (!(await settings.count())) await ana.locator(".navrail .item", { hasText: "Settings" }).click();
    await settings.locator(".set-nav .row", { hasText: "Companies and anchors" }).click();
    await until("both cards", () => card("Acme").count());
  }
  await companiesSection();
  await until("Beta's card", () => card("Beta").count());
  await until("Nova in both", async () => (await card("Acme").innerText()).includes("Nova · AI") && (await card("Beta").innerText()).includes("Nova · AI"));
  assert.equal(await card("Acme").locator(".open-now").innerText(), "Open now");
  assert.equal(await card("Acme").evaluate((e) => e.classList.contains("cur")), true);
  assert.equal(await card("Beta").locator("button", { hasText: /^Open$/ }).count(), 1);
  await until("online", async () => (await card("Beta").locator(".net").innerText()).startsWith("Connected to"));
  await h.shot("ana", "empresas");

  // Opening Beta from its card, and Acme again.
  await card("Beta").locator("button", { hasText: /^Open$/ }).click();
  await until("Beta on screen", async () => (await ana.locator(".titlebar").innerText()).includes("Search in Beta"));
  await until("back in the section", async () => (await settings.locator(".set-top h3").innerText().catch(() => "")) === "Companies and anchors");
  await until("Beta's card current", async () => (await card("Beta").locator(".open-now").count()) === 1);
  await card("Acme").locator("button", { hasText: /^Open$/ }).click();
  await until("Acme on screen", async () => (await ana.locator(".titlebar").innerText()).includes("Search in Acme"));
  await until("back in the section", async () => (await settings.locator(".set-top h3").innerText().catch(() => "")) === "Companies and anchors");
  await until("Acme's card current", async () => (await card("Acme").locator(".open-now").count()) === 1);

  // The AI's name from Acme's card.
  await card("Acme").locator("[data-testid=ai-name]").click();
  const prompt = ana.locator(".dialog.prompt");
  assert.equal(await prompt.locator(".dh b").innerText(), "Name of the AI");
  assert.match(await prompt.locator("label").innerText(), /^How everyone in Acme will call it/);
  await prompt.locator("input").fill("Lúa");
  await prompt.locator("button.ok").click();
  await until("the renamed toast", async () => (await toast()) === "The AI is now called Lúa");
  await until("Eva's snapshot names Lúa", async () =>
    (await h.invoke("eva", "snapshot", { space: vars.SPACE_ACME })).body.persons.some((p) => p.role === "ia" && p.name === "Lúa"), 30000);
  await until("the card names Lúa", async () => (await card("Acme").innerText()).includes("Lúa · AI"));
  await card("Acme").locator("[data-testid=ai-name]").click();
  await prompt.locator("input").fill("x".repeat(41));
  await prompt.locator("button.ok").click();
  await until("the too-long toast", async () => (await toast()) === "The name is too long (40 characters max).");
  await h.shot("ana", "nombre_ia");

  // An anchor that cannot rename the AI.
  h.stack("stop-anchor", "a1");
  h.stack("start-anchor", "a1", "--caps", ALL_CAPS.replace(",rename_ai", ""));
  await until("the old-anchor text", async () =>
    (await card("Acme").innerText()).includes("Your company anchor has to be updated to version 0.3.6 or later to change the name of the AI."), 30000);
  assert.equal(await card("Acme").locator("[data-testid=ai-name]").count(), 0);

  // Leaving Beta, which is not open.
  const betaDir = JSON.parse(fs.readFileSync(path.join(h.dir, "ana", "spaces.json"), "utf8")).spaces.find((s) => s.id === vars.SPACE_BETA).dir;
  await card("Beta").locator("button", { hasText: "Leave" }).click();
  const confirm = ana.locator(".dialog.confirm");
  assert.equal(await confirm.locator(".q").innerText(),
    "Leave «Beta» on this computer? Its messages are removed from here. To come back you will need a new code from an admin.");
  await h.shot("ana", "salir_beta");
  await confirm.locator("button.ok").click();
  await until("the left toast", async () => (await toast()) === "You left «Beta» on this computer");
  await until("Beta's card gone", async () => (await card("Beta").count()) === 0);
  const folder = path.join(h.dir, "ana", betaDir);
  assert.ok(!fs.existsSync(folder) || fs.existsSync(path.join(folder, "left")), "Beta's folder is marked left or gone");
  assert.ok(fs.existsSync(path.join(folder, "left")), "the left marker");

  // Leaving the open company reloads the page.
  assert.equal(boots, 1);
  await card("Acme").locator("button", { hasText: "Leave" }).click();
  await confirm.locator("button.ok").click();
  await until("a second boot", () => boots === 2);
  await until("the page again", () => ana.evaluate(() => document.readyState === "complete" && !!window.__vokraTest));
  await h.shot("ana", "sin_empresa");
});
