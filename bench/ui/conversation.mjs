// The conversation's costs on the real back end, each against a baseline in the same page and
// run: (a) opening a conversation of 80 messages until its last bubble is in the page, against
// the bare `messages` round trip plus 80 escaped plain rows (at most 4×); (b) a 100 MiB browser
// file uploaded by the composer, against the same 25 chunks posted to `stage_chunk` by the page
// itself (at least 0.6× its rate). Programs from VOKRA_BIN (build-bench/bin for figures).
import assert from "node:assert/strict";
import { flow, until } from "../../tests/e2e/lib/ui.mjs";


await flow("bench-conversation", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "eva:admin@Acme", "--device", "ana:member@Acme");
  const made = await h.invoke("eva", "create_channel", { space: vars.SPACE_ACME, name: "random", private: false, members: [], topic: "" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  for (let i = 1; i <= 80; i++) {
    const r = await h.invoke("eva", "send", {
      space: vars.SPACE_ACME, channel: vars.GENERAL, text: `message **${i}** with a few _words_ in it`, thread: null,
      mentions: [], paths: [], inline: [], replyTo: null,
    });
    assert.equal(r.status, 200);
  }
  const { page } = await h.open("ana", { context: { viewport: { width: 1280, height: 820 } } });
  await until("80 bubbles", async () => (await page.locator(".msgs .msg").count()) === 80, 60000);
  const random = await until("random", () => page.evaluate(() => window.__vokraTest.app.snap?.channels?.find((c) => c.name === "random")?.id));

  // (a) Five rounds each, the median.
  const open = await page.evaluate(async ({ general, random }) => {
    const t = window.__vokraTest;
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const opened = [];
    const bare = [];
    for (let round = 0; round < 5; round++) {
      await t.openChannel(random);
      await frame();
      const t0 = performance.now();
      const done = t.openChannel(general);
      while (document.querySelectorAll(".msgs .msg").length < 80) await new Promise((r) => setTimeout(r, 0));
      opened.push(performance.now() - t0);
      await done;
      const t1 = performance.now();
      const res = await fetch("/ipc/messages", { method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" },
        body: JSON.stringify({ space: t.app.space, channel: general, before: null, limit: 80 }) });
      const msgs = await res.json();
      const box = document.createElement("div");
      for (const m of msgs) {
        const row = document.createElement("div");
        row.textContent = m.text;
        box.append(row);
      }
      document.body.append(box);
      box.getBoundingClientRect();
      bare.push(performance.now() - t1);
      box.remove();
    }
    return { opened: median(opened), bare: median(bare) };
  }, { general: vars.GENERAL, random });
  const ratioA = open.opened / open.bare;
  console.log(`open 80: ${open.opened.toFixed(1)} ms, baseline ${open.bare.toFixed(1)} ms, ratio ${ratioA.toFixed(2)} (at most 4)`);

  // (b) The composer's upload of a dropped 100 MiB file, then the same chunks posted directly.
  const up = await page.evaluate(async () => {
    const size = 100 * 1048576;
    const block = new Uint8Array(4 * 1048576).map((_, i) => i & 255);
    const file = new File(Array(25).fill(block), "hundred.bin");
    const t0 = performance.now();
    const dt = new DataTransfer();
    dt.items.add(file);
    const target = document.querySelector(".msgs");
    for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    while (![...document.querySelectorAll(".chip.path")].some((e) => e.textContent.includes("hundred.bin"))) await new Promise((r) => setTimeout(r, 5));
    const composer = performance.now() - t0;
    let bin = "";
    for (let i = 0; i < block.length; i += 32768) bin += String.fromCharCode(...block.subarray(i, i + 32768));
    const t1 = performance.now();
    const key = "bench-" + Date.now();
    for (let off = 0; off < size; off += block.length) {
      // Each chunk encoded as the composer encodes it, inside the measured time.
      const data = btoa(bin);
      const r = await fetch("/ipc/stage_chunk", { method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" },
        body: JSON.stringify({ space: window.__vokraTest.app.space, id: key, name: "direct.bin", offset: off, data }) });
      if (!r.ok) throw new Error(await r.text());
    }
    return { composer, direct: performance.now() - t1 };
  });
  const ratioB = up.direct / up.composer;
  console.log(`upload 100 MiB: composer ${(100 / (up.composer / 1000)).toFixed(1)} MiB/s, direct ${(100 / (up.direct / 1000)).toFixed(1)} MiB/s, ratio ${ratioB.toFixed(2)} (at least 0.6)`);
});
