// Working with messages between Ana (member) and Eva (admin): replies and edits, reactions, the
// message menu and its keyboard, copying a message link, deleting through the confirmation, and
// the window keys that never reload the page.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 }, permissions: ["clipboard-read", "clipboard-write"] };
const texts = (page, sel) => page.locator(sel).allInnerTexts();
const bubble = (page, body) => page.locator(".msg", { has: page.locator(".txt", { hasText: body }) }).last();

await flow("messages", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "eva:admin@Acme", "--device", "ana:member@Acme");
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await texts(p, ".ch .title"))[0] === "general");
  const evaSays = async (body) => {
    const r = await h.invoke("eva", "send", {
      space: vars.SPACE_ACME, channel: vars.GENERAL, text: body, thread: null, mentions: [], paths: [], inline: [], replyTo: null,
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    await until(`Ana shows ${body}`, () => bubble(ana, body).count());
  };
  const send = async (page, body) => {
    await page.locator("textarea").fill(body);
    await page.locator("textarea").press("Enter");
  };

  // Reply with a quote, then edit the own message with ArrowUp.
  await evaSays("the plan for monday");
  await bubble(ana, "the plan for monday").hover();
  await bubble(ana, "the plan for monday").locator('.tools button[aria-label="Reply"]').click();
  assert.equal((await texts(ana, ".replybar .rt"))[0], "Replying to Eva: «the plan for monday»");
  await send(ana, "looks good");
  for (const p of [ana, eva]) {
    await until("the quote", async () => (await bubble(p, "looks good").locator(".quote").innerText().catch(() => "")) === "Eva · the plan for monday");
  }
  assert.equal(await ana.locator(".replybar").count(), 0, "the reply bar is gone after sending");
  await ana.locator("textarea").press("ArrowUp");
  await until("the editing bar", async () => (await texts(ana, ".editbar")).some((t) => t.includes("Editing message")));
  assert.equal(await ana.locator("textarea").inputValue(), "looks good");
  await send(ana, "looks great");
  await until("Eva shows the edit", async () => (await bubble(eva, "looks great").locator(".edited").count()) === 1);
  await h.shot("eva", "editado");

  // A quick reaction, marked for Ana only; clicking the chip takes it away on both sides.
  const plan = (p) => bubble(p, "the plan for monday");
  await plan(ana).hover();
  await plan(ana).locator(".tools .quick").first().click();
  for (const p of [ana, eva]) await until("the chip", async () => (await plan(p).locator(".chip").innerText().catch(() => "")) === "👍 1");
  assert.equal(await plan(ana).locator(".chip.me").count(), 1);
  assert.equal(await plan(eva).locator(".chip.me").count(), 0);
  await plan(ana).locator(".chip").click();
  for (const p of [ana, eva]) await until("no chip", async () => (await plan(p).locator(".chip").count()) === 0);

  // The message menu of another person's message for a member, and its keyboard.
  await plan(ana).locator(".txt").click({ button: "right", position: { x: 3, y: 6 } });
  const items = await texts(ana, ".ctxmenu .item, .ctxmenu .rule");
  assert.deepEqual(items, ["Reply", "Reply in thread", "Add reaction", "", "Copy text", "Copy link to the message"]);
  const focused = () => ana.evaluate(() => document.activeElement?.textContent?.trim());
  assert.equal(await focused(), "Reply");
  for (let i = 0; i < 4; i++) await ana.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Copy link to the message");
  await ana.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Reply", "ArrowDown wraps to the first item");
  await ana.keyboard.press("ArrowUp");
  await ana.keyboard.press("Enter");
  assert.equal(await ana.locator(".ctxmenu").count(), 0, "the menu closes");
  const id = await plan(ana).getAttribute("data-id");
  assert.equal(await ana.evaluate(() => navigator.clipboard.readText()), `vokra://open#${vars.SPACE_ACME}/${vars.GENERAL}/${id}`);
  assert.equal((await texts(ana, ".toast"))[0], "Copied");

  // Placed inside the window when opened at its bottom-right corner.
  await plan(ana).evaluate((el) => el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 1279, clientY: 819 })));
  const box = await ana.locator(".ctxmenu").boundingBox();
  assert.equal(Math.round(box.x + box.width), 1280 - 6);
  assert.ok(box.y + box.height <= 820 && box.y >= 6, JSON.stringify(box));
  await ana.keyboard.press("Escape");
  assert.equal(await ana.locator(".ctxmenu").count(), 0);

  // A menu over a dialog lies above it, and one Escape closes both: the menu's own handling,
  // then the window's.
  await ana.locator(".tset").click();
  await until("the settings window", () => ana.locator(".dialog.settings").count());
  await plan(ana).evaluate((el) => el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 400, clientY: 300 })));
  await until("the menu over the dialog", () => ana.locator(".ctxmenu").count());
  const onTop = await ana.evaluate(() => {
    const r = document.querySelector(".ctxmenu").getBoundingClientRect();
    return !!document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest(".ctxmenu");
  });
  assert.ok(onTop, "the menu lies above the dialog");
  await h.shot("ana", "menu-sobre-dialogo");
  await ana.keyboard.press("Escape");
  assert.equal(await ana.locator(".ctxmenu").count(), 0);
  assert.equal(await ana.locator(".dialog.settings").count(), 0, "the same Escape closed the dialog");

  // Shift+F10 on a focused element opens the menu under it, 12 px in and 4 px above its bottom
  // (kept 6 px inside the window).
  const more = plan(ana).locator('.tools button[aria-label="More"]');
  await plan(ana).hover();
  await more.focus();
  const r = await more.boundingBox();
  await ana.keyboard.press("Shift+F10");
  const at = await until("the keyboard menu", () => ana.locator(".ctxmenu").boundingBox());
  const x = Math.min(r.x + 12, 1280 - at.width - 6);
  assert.ok(Math.abs(at.x - x) <= 1 && Math.abs(at.y - (r.y + r.height - 4)) <= 1, JSON.stringify({ r, at }));
  await ana.keyboard.press("Escape");
  assert.equal(await ana.locator(".ctxmenu").count(), 0);

  // Keys that never reload; Escape closes the delete confirmation and keeps the message.
  await ana.evaluate(() => (window.__stay = true));
  await ana.keyboard.press("F5");
  await ana.keyboard.press("Control+r");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await ana.evaluate(() => window.__stay === true && window.__vokraTest.calls.boot), 1);

  await bubble(ana, "looks great").locator(".txt").click({ button: "right", position: { x: 3, y: 6 } });
  await ana.locator(".ctxmenu .item", { hasText: "Delete" }).click();
  assert.equal((await texts(ana, ".confirm .q"))[0], "Delete this message? Everyone will see «Message deleted».");
  await h.shot("ana", "borrar");
  await ana.keyboard.press("Escape");
  assert.equal(await ana.locator(".confirm").count(), 0);
  assert.equal(await bubble(ana, "looks great").count(), 1, "the message stays");

  // Deleting for real.
  await bubble(ana, "looks great").locator(".txt").click({ button: "right", position: { x: 3, y: 6 } });
  await ana.locator(".ctxmenu .item", { hasText: "Delete" }).click();
  await ana.locator(".confirm .ok").click();
  await until("Eva shows the deletion", async () => (await texts(eva, ".msg .deleted")).some((t) => t.includes("Message deleted")));
  await h.shot("eva", "borrado");
});
