// Back-end events from real peers: Ana in two companies on two anchors, Eva (driven by
// commands, a member of Beta only) writes in Beta while Ana looks at Acme; Ana's page then only
// reloads its company list: no snapshot, no messages of the company on screen, no other call.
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
  const before = await settled("the start's loads", counts, 900);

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
  // Nothing but the company list: no snapshot or messages of the company on screen, nor any other call.
  const { spaces: _a, ...others } = last;
  const { spaces: _b, ...othersBefore } = before;
  assert.deepEqual(others, othersBefore, "only spaces calls");
  await h.shot("ana", "after-other-company");
});
