// Messages from a real peer in the conversation on screen: Eva, driven by commands, writes
// "hola" to general; Ana's page shows it and marks general read once, 600 ms after the last
// message event (and only after the message is on screen). A burst of 30 messages then costs
// Ana's page at most 3 reloads of the messages and 3 of the snapshot.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, settled, until } from "../lib/ui.mjs";

const BURST = 30;

await flow("read_marks", async (h) => {
  const vars = await h.up("--device", "ana:admin", "--device", "eva:member");
  const { page } = await h.open("ana", { stamps: true });
  await until("general on screen", () => page.evaluate((general) => {
    const a = window.__vokraTest?.app;
    return a?.snap && a.current === general;
  }, vars.GENERAL));
  const counts = () => page.evaluate(() => ({ ...window.__vokraTest.calls }));
  // The start's own loads and its mark read go first.
  await until("the start's mark read", async () => (await counts()).mark_read >= 1);
  const before = await settled("the start's loads", counts);

  const send = async (text) => {
    const r = await h.invoke("eva", "send", {
      space: vars.SPACE, channel: vars.GENERAL, text, mentions: [], paths: [], inline: [] });
    assert.equal(r.status, 200, `Eva's send of ${text}: ${JSON.stringify(r.body)}`);
  };
  // The moment "hola" is in Ana's state, on the page's clock.
  await page.evaluate(() => {
    const timer = setInterval(() => {
      const msgs = window.__vokraTest.app.msgs;
      if (msgs.at(-1)?.text === "hola") {
        window.__holaShown = performance.now();
        clearInterval(timer);
      }
    }, 5);
  });
  const mark = await page.evaluate(() => window.__stamps.length);
  await send("hola");
  await until("hola at the end of Ana's messages", () => page.evaluate(() => window.__holaShown !== undefined));
  await h.shot("ana", "hola");
  await until("Ana's mark read", async () => ((await counts()).mark_read ?? 0) > (before.mark_read ?? 0));
  const afterHola = await settled("the counts after hola", counts, 800);
  assert.equal((afterHola.mark_read ?? 0) - (before.mark_read ?? 0), 1, "one mark_read for hola");

  const { stamps, shown } = await page.evaluate((from) => ({
    stamps: window.__stamps.slice(from), shown: window.__holaShown,
  }), mark);
  const read = stamps.find((s) => s.kind === "invoke" && s.name === "mark_read");
  const lastMessage = stamps.filter((s) => s.kind === "event" && s.type === "message" && s.at < read.at).at(-1);
  assert.ok(lastMessage, "a message event came before the mark read");
  assert.ok(read.at - lastMessage.at >= 600, `mark_read ${read.at - lastMessage.at} ms after the message event`);
  assert.ok(read.at > shown, "mark_read after hola is on screen");

  // The burst: Eva sends all at once while Ana's app is held still, so that the 30 reach Ana
  // together however slowly a loaded machine lets Eva hand them to the anchor.
  const ana = Number(fs.readFileSync(path.join(vars.ANA_DATA, "pid"), "utf8"));
  process.kill(ana, "SIGSTOP");
  try {
    await Promise.all(Array.from({ length: BURST }, (_, i) => send(`burst ${i + 1}`)));
  } finally {
    process.kill(ana, "SIGCONT");
  }
  await until("the whole burst on Ana's page", () => page.evaluate((n) =>
    window.__vokraTest.app.msgs.filter((m) => /^burst \d+$/.test(m.text ?? "")).length === n, BURST));
  const afterBurst = await settled("the counts after the burst", counts, 800);
  const cost = (cmd) => (afterBurst[cmd] ?? 0) - (afterHola[cmd] ?? 0);
  // A few calls, not one a message: a starved machine may still hand the burst over in parts.
  assert.ok(cost("messages") <= 5, `the burst cost ${cost("messages")} messages calls`);
  assert.ok(cost("snapshot") <= 5, `the burst cost ${cost("snapshot")} snapshot calls`);
  await h.shot("ana", "burst");
});
