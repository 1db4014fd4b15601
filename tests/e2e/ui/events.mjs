// Back-end events from real peers: Ana in two companies on two anchors, Eva (driven by
// commands, a member of Beta only) writes in Beta while Ana looks at Acme; Ana's page then only
// reloads its company list, and never the snapshot or messages of the company on screen.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

await flow("events", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta",
    "--device", "ana:admin@Acme,Beta", "--device", "eva:member@Beta");
  const { page } = await h.open("ana");
  const shown = await until("boot", () => page.evaluate(() => window.__vokraTest?.app.snap && window.__vokraTest.app.space));
  assert.equal(shown, vars.SPACE_ACME, "Ana opens the company she joined first");
  const counts = () => page.evaluate(() => ({ ...window.__vokraTest.calls }));
  // The start's own loads settle first: the company list is loaded and the counts stay the
  // same for longer than the read mark's delay (600 ms), whose event reloads the snapshot.
  await until("the start's loads", async () => (await counts()).spaces >= 1);
  const quiet = async (from, ms = 300) => {
    let last = from;
    await until("quiet counts", async () => {
      await new Promise((r) => setTimeout(r, ms));
      const c = await counts();
      const same = JSON.stringify(c) === JSON.stringify(last);
      last = c;
      return same;
    });
    return last;
  };
  const before = await quiet(await counts(), 900);

  h.stack("seed", "eva", vars.GENERAL_BETA, "hola");
  const after = await until("a reload of the company list", async () => {
    const c = await counts();
    return c.spaces > before.spaces ? c : null;
  });
  // One more event burst could still be on its way: give the debounces their time.
  const last = await quiet(after);
  assert.equal(last.snapshot ?? 0, before.snapshot ?? 0, "no snapshot of the company on screen");
  assert.equal(last.messages ?? 0, before.messages ?? 0, "no messages of the company on screen");
  await h.shot("ana", "after-other-company");
});
