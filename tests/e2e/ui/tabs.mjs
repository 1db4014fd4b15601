// Company tabs: Ana in "Acme" and "Beta" sees two tabs with their marks; a mention of her in
// Beta by Bea shows on Beta's tab; a click switches the window to Beta.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };

await flow("tabs", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta", "--device", "ana:admin@Acme,Beta",
    "--device", "bea:member@Beta");
  const { page: ana } = await h.open("ana", { context: VIEW });
  await until("the open general", async () => (await ana.locator(".ch .title").innerText().catch(() => "")) === "general");
  const first = await ana.evaluate(() => window.__vokraTest.app.space);
  assert.equal(first, vars.SPACE_ACME);
  await until("two tabs", async () => (await ana.locator(".navrail .tab .mark").allInnerTexts()).join("|") === "A|B");

  const snap = await h.invoke("bea", "snapshot", { space: vars.SPACE_BETA });
  const anaInBeta = snap.body.persons.find((p) => p.name === "Ana").id;
  const r = await h.invoke("bea", "send", {
    space: vars.SPACE_BETA, channel: vars.GENERAL_BETA, text: "@Ana look", thread: null, mentions: [anaInBeta], paths: [], inline: [], replyTo: null,
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const beta = ana.locator(`.navrail .tab[data-space="${vars.SPACE_BETA}"]`);
  await until("the mention count on Beta", async () => (await beta.locator(".count").innerText().catch(() => "")) === "1", 30000);
  await h.shot("ana", "pestanas");
  await beta.click();
  await until("Beta on screen", async () => (await ana.locator(".titlebar").innerText()).includes("Search in Beta"));
  assert.equal(await ana.locator(`.navrail .tab[data-space="${vars.SPACE_BETA}"]`).getAttribute("aria-selected"), "true");
});
