// Ana's own order of channels: a drag of 40 px stored in app.json and kept over a reload, a
// 4 px press that opens and a 5 px one that does not, Alt+ArrowDown keeping the focus, and
// Escape during a drag that stores nothing and leaves the details panel open.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, settled, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");
const names = (page) => page.locator('.sidebar .row[data-kind="ch"] .nm').allInnerTexts();
const row = (page, name) => page.locator('.sidebar .row[data-kind="ch"]', { has: page.locator(".nm", { hasText: new RegExp(`^${name}$`) }) });

// Presses the row's middle, moves the pointer by dy in small steps and releases it (unless
// `hold`, which answers with the pointer still down).
async function dragRow(page, name, dy, { hold = false } = {}) {
  const box = await row(page, name).boundingBox();
  const x = box.x + 40;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const steps = Math.max(1, Math.abs(dy));
  for (let i = 1; i <= steps; i++) await page.mouse.move(x, y + (dy * i) / steps);
  if (!hold) await page.mouse.up();
}

await flow("order", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme");
  const space = vars.SPACE_ACME ?? vars.SPACE;
  const settingsFile = path.join(vars.ANA_DATA, "app.json");
  const stored = () => {
    try {
      return JSON.parse(fs.readFileSync(settingsFile, "utf8")).channel_order?.[space] ?? null;
    } catch {
      return null;
    }
  };
  const made = await h.invoke("ana", "create_channel", { space, name: "ventas", private: false, members: [], topic: "" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const ventas = made.body;
  const { page } = await h.open("ana", { context: VIEW });
  await until("the open general", async () => (await text(page, ".ch .title")) === "general");
  await until("both channels", async () => (await names(page)).join() === "general,ventas");
  const general = await row(page, "general").getAttribute("data-id");

  // 40 px up: above general, on disk and after a reload.
  await dragRow(page, "ventas", -40);
  await until("the new order", async () => (await names(page)).join() === "ventas,general");
  await until("stored in app.json", () => JSON.stringify(stored()) === JSON.stringify([ventas, general]));
  await h.shot("ana", "arrastrado");
  await page.reload();
  await until("the order after a reload", async () => (await names(page)).join() === "ventas,general");
  await until("general open again", async () => (await text(page, ".ch .title")) === "general");

  // 4 px is a click; 5 px is a drag that ends where it started and stores nothing.
  await dragRow(page, "ventas", 4);
  await until("ventas opened", async () => (await text(page, ".ch .title")) === "ventas");
  const before = JSON.stringify(stored());
  await dragRow(page, "general", 5);
  assert.equal(await settled("the open conversation", () => text(page, ".ch .title")), "ventas", "a 5 px drag opens nothing");
  assert.equal(JSON.stringify(stored()), before, "nothing stored");

  // Alt+ArrowDown on the focused row.
  await row(page, "ventas").focus();
  await page.keyboard.press("Alt+ArrowDown");
  await until("moved down", async () => (await names(page)).join() === "general,ventas");
  await until("the focus kept", () => page.evaluate((id) => document.activeElement?.dataset?.id === id, ventas));
  await until("stored", () => JSON.stringify(stored()) === JSON.stringify([general, ventas]));
  await page.locator(".sidebar .row", { hasText: "general" }).first().click({ button: "right" });
  assert.ok(await page.locator(".ctxmenu .item", { hasText: "Move up" }).isDisabled(), "the first row cannot move up");
  await page.keyboard.press("Escape");

  // Escape during a drag: the row goes back, nothing is stored, the details panel stays.
  await page.locator(".conv .ch .ibtn:is([title='Details'], [data-tip='Details'])").click();
  await until("details", async () => (await page.locator(".details-panel").count()) === 1);
  const kept = JSON.stringify(stored());
  await dragRow(page, "ventas", -40, { hold: true });
  await until("dragging", async () => (await page.locator(".sidebar .row.dragging").count()) === 1);
  await h.shot("ana", "arrastrando");
  await page.keyboard.press("Escape");
  await until("the row back", async () => (await page.locator(".sidebar .row.dragging").count()) === 0);
  await page.mouse.up();
  assert.equal(await row(page, "ventas").evaluate((el) => el.style.transform), "");
  assert.deepEqual(await settled("the order", () => names(page)), ["general", "ventas"]);
  assert.equal(JSON.stringify(stored()), kept, "nothing stored");
  assert.equal(await page.locator(".details-panel").count(), 1, "the details panel stays open");
});
