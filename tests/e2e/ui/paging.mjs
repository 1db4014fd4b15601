// Paging a long conversation: after Eva's 300 messages Ana's general holds the last 80 at the
// bottom; scrolling to the top loads 80 older ones without moving what is on screen, until the
// start, after which the top asks for nothing more.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };

await flow("paging", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "eva:admin@Acme", "--device", "ana:member@Acme");
  const { page: ana } = await h.open("ana", { context: VIEW });
  await until("the open general", async () => (await ana.locator(".ch .title").innerText().catch(() => "")) === "general");
  for (let i = 1; i <= 300; i++) {
    const r = await h.invoke("eva", "send", {
      space: vars.SPACE_ACME, channel: vars.GENERAL, text: `message ${i}`, thread: null, mentions: [], paths: [], inline: [], replyTo: null,
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  const bubbles = () => ana.locator(".msgs .msg").count();
  await until("the last message", () => ana.locator(".msg .txt", { hasText: /^message 300$/ }).count(), 60000);
  assert.equal(await bubbles(), 80);
  const atBottom = () => ana.evaluate(() => {
    const b = document.querySelector(".msgs");
    return b.scrollHeight - b.scrollTop - b.clientHeight < 2;
  });
  await until("scrolled to the bottom", atBottom);
  await h.shot("ana", "abajo");

  // To the top: 80 more, the bubble that was topmost stays where it was.
  // Where the topmost bubble is at the top, read before the scroll event's load runs.
  const before = await ana.evaluate(() => {
    document.querySelector(".msgs").scrollTop = 0;
    const first = document.querySelector(".msgs .msg");
    return { id: first.dataset.id, y: first.getBoundingClientRect().top };
  });
  await until("80 older", async () => (await bubbles()) === 160);
  const y = await ana.evaluate((id) => document.querySelector(`[data-id="${id}"]`).getBoundingClientRect().top, before.id);
  assert.ok(Math.abs(y - before.y) <= 1, `the topmost bubble moved from ${before.y} to ${y}`);
  await h.shot("ana", "arriba");

  // Up to the start; then the top loads nothing more.
  for (const want of [240, 300]) {
    await ana.evaluate(() => (document.querySelector(".msgs").scrollTop = 0));
    await until(`${want} loaded`, async () => (await bubbles()) === want);
  }
  assert.equal(await ana.evaluate(() => window.__vokraTest.app.hasOlder), false);
  const calls = await ana.evaluate(() => window.__vokraTest.calls.messages);
  await ana.evaluate(() => {
    const b = document.querySelector(".msgs");
    b.scrollTop = 10;
    b.scrollTop = 0;
  });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await ana.evaluate(() => window.__vokraTest.calls.messages), calls, "no messages call at the start");
  assert.equal(await ana.locator(".msgs .older").count(), 0);
});
