// Back-end events from real peers: Ana in two companies on two anchors, Eva (driven by
// commands, a member of Beta only) writes in Beta while Ana looks at Acme; Ana's page then only
// reloads its company list, and never the snapshot or messages of the company on screen.
import assert from "node:assert/strict";
import { flow, settled, until } from "../lib/ui.mjs";

await flow("events", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta",
    "--device", "ana:admin@Acme,Beta", "--device", "eva:member@Beta");
  const { page } = await h.open("ana");
  const shown = await until("boot", () => page.evaluate(() => window.__vokraTest?.app.snap && window.__vokraTest.app.space));
  assert.equal(shown, vars.SPACE_ACME, "Ana opens the company she joined first");
  const counts = () => page.evaluate(() => ({ ...window.__vokraTest.calls }));
  // The start's own loads settle first, its mark read (and the snapshot that follows it) too.
  await until("the start's loads", async () => {
    const c = await counts();
    return c.spaces >= 1 && c.mark_read >= 1;
  });
  const before = await settled("the start's loads", counts, 800);

  const sent = await h.invoke("eva", "send", {
    space: vars.SPACE_BETA, channel: vars.GENERAL_BETA, text: "hola", mentions: [], paths: [], inline: [],
  });
  assert.equal(sent.status, 200, `Eva's send: ${JSON.stringify(sent.body)}`);
  await until("a reload of the company list", async () => {
    const c = await counts();
    return c.spaces > before.spaces;
  });
  // One more event burst could still be on its way: give the debounces their time.
  const last = await settled("quiet counts", counts);
  assert.equal(last.snapshot ?? 0, before.snapshot ?? 0, "no snapshot of the company on screen");
  assert.equal(last.messages ?? 0, before.messages ?? 0, "no messages of the company on screen");
  await h.shot("ana", "after-other-company");
});
