// The layout probe's checks in the browser at its three sizes, with the details panel and a
// thread open and closed, and the four columns at 1100 px with a thread open.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const SIZES = [[1600, 1000], [1280, 820], [920, 640]];
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");

await flow("layout", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme");
  const space = vars.SPACE_ACME ?? vars.SPACE;
  const send = async (d, t, thread = null) => {
    const r = await h.invoke(d, "send", { space, channel: vars.GENERAL, text: t, thread, mentions: [], paths: [], inline: [], replyTo: null });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    return r.body;
  };
  const { page } = await h.open("ana", { context: { viewport: { width: 1600, height: 1000 } } });
  await until("the open general", async () => (await text(page, ".ch .title")) === "general");
  await send("eva", "un mensaje con un título bastante largo para llenar la fila de la conversación");
  const root = await until("its id", () => page.evaluate(() => window.__vokraTest.app.msgs.at(-1)?.id));
  await send("eva", "y su respuesta", root);
  await until("the thread summary", async () => (await page.locator(`#m-${root} .thr`).count()) === 1);

  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    for (const side of ["", "details", "thread"]) {
      const checks = await page.evaluate(async (side) => {
        const probe = await window.__vokraTest.probe();
        await probe.showSide(side);
        return probe.checkLayout(side || "sin panel");
      }, side);
      const bad = checks.filter((c) => !c.ok).map((c) => c.what);
      assert.deepEqual(bad, [], `${width}x${height} ${side}`);
      if (side === "thread") assert.equal(await page.locator(".thread-panel").count(), 1, "the thread is open");
      await h.shot("ana", `${width}-${side || "sin-panel"}`);
    }
  }

  // At 1100 px with a thread open: the rail, the narrowed list, the conversation, the panel.
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.evaluate(async () => (await window.__vokraTest.probe()).showSide("thread"));
  const widths = await page.evaluate(() => getComputedStyle(document.querySelector(".win")).gridTemplateColumns.split(" ").map((w) => Math.round(parseFloat(w))));
  assert.equal(widths.length, 4, `columns ${widths}`);
  assert.deepEqual([widths[0], widths[1], widths[3]], [68, 230, 320], `columns ${widths}`);
  assert.equal(widths[2], 1100 - 68 - 230 - 320, "the conversation takes the rest");
  assert.equal(await page.locator(".win > .side.thread-panel").count(), 1, "the panel in the fourth column");
  await h.shot("ana", "1100-hilo");
});
