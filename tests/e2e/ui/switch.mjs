// Switching companies: Ana in "Acme" and "Beta" switches to the one not on screen; the
// company-bound fields are reset, boot follows, app.json holds the new company, and after a
// restart the page opens it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";

const shown = (page) => page.evaluate(() => {
  const t = window.__vokraTest;
  return t?.app.snap && t.app.current ? t.app.space : null;
});

await flow("switch", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta", "--device", "ana:admin@Acme,Beta");
  let { page } = await h.open("ana");
  const first = await until("the first company on screen", () => shown(page));
  const other = first === vars.SPACE_ACME ? vars.SPACE_BETA : vars.SPACE_ACME;

  // Company-bound state the switch must drop: an open thread panel and a confirmation.
  await page.evaluate(() => {
    const t = window.__vokraTest;
    t.openThread("m1").catch(() => {});
    t.ask("sure?", "OK", () => {});
  });
  await page.evaluate((id) => window.__vokraTest.switchSpace(id), other);
  const after = await page.evaluate(() => {
    const a = window.__vokraTest.app;
    return {
      space: a.space, side: a.side, threadRoot: a.threadRoot, confirm: a.confirm, view: a.view,
      bootSpace: a.boot.space, lastSpace: a.boot.settings.last_space, snapSpace: a.snap?.me?.space?.id ?? null,
      current: a.current !== "",
    };
  });
  assert.deepEqual(after, {
    space: other, side: "", threadRoot: "", confirm: null, view: "chat",
    bootSpace: other, lastSpace: other, snapSpace: other, current: true,
  });
  await h.shot("ana", "switched");

  const saved = () => JSON.parse(fs.readFileSync(path.join(vars.ANA_DATA, "app.json"), "utf8"));
  await until("last_space on disk", () => saved().last_space === other);

  h.stack("stop-app", "ana");
  h.stack("start-app", "ana");
  ({ page } = await h.open("ana"));
  assert.equal(await until("the company after the restart", () => shown(page)), other);
});
