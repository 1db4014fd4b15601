// Drops from the desktop and pastes on Ana's conversation: a folder with two files gives the
// folder toast and two path chips; a drop on the activity view attaches nothing; a pasted 6 MB
// picture goes through the staged upload, and one named "image.png" gets the pasted name.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };

// Pastes files built in the page into the composer's editor.
const paste = (page, files) => page.evaluate((files) => {
  const dt = new DataTransfer();
  for (const f of files) dt.items.add(new File([new Uint8Array(f.size).fill(7)], f.name, { type: f.type }));
  document.querySelector(".composer textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
}, files);

await flow("native", async (h) => {
  await h.up("--anchor", "a1:Acme", "--device", "eva:admin@Acme", "--device", "ana:member@Acme");
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await p.locator(".ch .title").innerText().catch(() => "")) === "general");

  const dir = path.join(h.dir, "drop");
  fs.mkdirSync(path.join(dir, "folder"), { recursive: true });
  fs.writeFileSync(path.join(dir, "a.txt"), "a");
  fs.writeFileSync(path.join(dir, "b.txt"), "bb");
  const paths = ["folder", "a.txt", "b.txt"].map((n) => path.join(dir, n));
  await h.nativeDrop("ana", paths, 800, 400);
  await until("the folder toast", async () => (await ana.locator(".toast").innerText().catch(() => "")) ===
    "Folders can’t be sent as they are: compress the folder first (right click › Compress) and drop the file.");
  await until("two path chips", async () => (await ana.locator(".chip.path").allInnerTexts()).map((t) => t.trim()).join("|") === "a.txt|b.txt");
  await h.shot("ana", "soltado");
  await ana.locator("textarea").press("Enter");
  await until("Eva's two rows", async () => (await eva.locator(".frow .fname").allInnerTexts()).join("|") === "a.txt|b.txt");

  // On the activity view a drop has no target.
  await ana.locator(".navrail .item", { hasText: "Activity" }).click();
  await h.nativeDrop("ana", [path.join(dir, "a.txt")], 800, 400);
  await new Promise((r) => setTimeout(r, 400));
  await ana.locator(".navrail .item", { hasText: "Chat" }).click();
  assert.equal(await ana.locator(".chip.path").count(), 0, "nothing attached from the activity view");

  // A pasted 6 MB picture is staged, not inline.
  await paste(ana, [{ name: "photo.png", type: "image/png", size: 6 * 1000 * 1000 }]);
  await until("the staged chip", () => ana.locator(".chip.path", { hasText: "photo.png" }).count(), 30000);
  const staged = await ana.evaluate(() => window.__vokraTest.log.filter((c) => c.cmd === "stage_chunk").map((c) => c.args.offset));
  assert.deepEqual(staged, [0, 4194304]);
  await ana.locator("textarea").press("Enter");
  await until("Eva's photo", () => eva.locator('.pic[title="photo.png"]').count(), 30000);

  // A small "image.png" travels inline under the pasted name.
  await paste(ana, [{ name: "image.png", type: "image/png", size: 100 }]);
  const chip = await until("the pasted chip", async () => (await ana.locator(".chip.pasted").innerText().catch(() => "")).trim());
  assert.match(chip, /^image-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.png$/);
  await ana.locator("textarea").press("Enter");
  const sent = await until("the send", () => ana.evaluate(() => window.__vokraTest.log.filter((c) => c.cmd === "send").at(-1)?.args.inline?.[0]));
  assert.equal(sent.name, chip);
  assert.equal(sent.data, Math.ceil(100 / 3) * 4, "inline data is logged as its Base64 length");
});
