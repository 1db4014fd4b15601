// The picture chooser from the composer's image button: a picture whose thumbnail fails still
// chosen by its path; drops of browser files (a picture among text, then text alone); a desktop
// drop of a path; another folder through the dialog seam; Escape; and no Pictures folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";
import { fillPictures, png } from "../lib/pictures.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };

// Drops browser files built in the page on the picker.
function dropOnPicker(page, files) {
  return page.evaluate((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([f.text ?? new Uint8Array(f.bytes)], f.name, { type: f.type }));
    const target = document.querySelector(".dialog.picker .pk-grid");
    for (const type of ["dragenter", "dragover", "drop"]) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    }
  }, files);
}

await flow("picker", async (h) => {
  await h.up("--device", "ana:admin");
  const pictures = path.join(h.dir, "ana", "home", "Pictures");
  fillPictures(pictures, 3);
  fs.writeFileSync(path.join(pictures, "bad.png"), "this is text, not a picture\n");
  const other = path.join(h.dir, "otra");
  fillPictures(other, 2);
  const seam = path.join(h.dir, "pick");
  fs.mkdirSync(seam);
  fs.writeFileSync(path.join(seam, "answers.jsonl"), JSON.stringify([other]) + "\n");
  h.stack("stop-app", "ana");
  h.stack("start-app", "ana", `VOKRA_TEST_PICK=${seam}`);

  const { page: ana } = await h.open("ana", { context: VIEW });
  await until("the open general", async () => (await ana.locator(".ch .title").innerText().catch(() => "")) === "general");
  const picker = ana.locator(".dialog.picker");
  const chips = () => ana.locator(".composer .chip").allInnerTexts();
  async function openPicker() {
    await ana.locator('.composer button:is([title="Image"], [data-tip="Image"])').click();
    await until("the picker", () => picker.count());
    assert.equal(await picker.locator(".dh b").innerText(), "Send an image");
  }

  // A thumbnail that fails: the placeholder icon, and the tile still chosen.
  await openPicker();
  const bad = picker.locator('.pk-tile[data-path$="/bad.png"]');
  await until("bad.png marked bad", () => bad.evaluate((e) => e.classList.contains("bad")));
  assert.equal(await bad.locator(".pk-ph svg").count(), 1);
  await until("the others loaded", async () => (await picker.locator(".pk-tile.ok").count()) === 3);
  await h.shot("ana", "miniatura_mala");
  await bad.click();
  assert.equal(await picker.count(), 0);
  await until("bad.png's chip", async () => (await chips()).some((t) => t.includes("bad.png")));

  // Browser drops: a picture among text files is taken; text alone keeps the picker open.
  await openPicker();
  await dropOnPicker(ana, [{ name: "notes.txt", type: "text/plain", text: "hola" }, { name: "caught.png", type: "image/png", bytes: [...png(8, 8, 1)] }]);
  await until("the picker closed", async () => (await picker.count()) === 0);
  await until("caught.png's chip", async () => (await chips()).some((t) => t.includes("caught.png")), 30000);
  await openPicker();
  await dropOnPicker(ana, [{ name: "notes.txt", type: "text/plain", text: "hola" }, { name: "more.md", type: "text/markdown", text: "#" }]);
  await until("the not-a-picture toast", async () =>
    (await ana.locator(".toast").innerText().catch(() => "")) === "That file is not a picture. Use a PNG, JPEG or WebP image.");
  assert.equal(await picker.count(), 1);

  // A desktop drop of a picture's path chooses it.
  const dropped = path.join(h.dir, "desk.png");
  fs.writeFileSync(dropped, png(16, 16, 7));
  await h.nativeDrop("ana", [dropped], 600, 400);
  await until("the picker closed by the drop", async () => (await picker.count()) === 0);
  await until("desk.png's chip", async () => (await chips()).some((t) => t.includes("desk.png")));

  // Another folder, answered by the seam.
  await openPicker();
  await picker.locator("button.other").click();
  await until("the other folder", async () => (await picker.locator(".pk-root").innerText()) === "otra");
  await until("its two pictures", async () => (await picker.locator(".pk-tile[data-path]").count()) === 2);
  assert.ok((await picker.locator(".pk-tile[data-path]").first().getAttribute("data-path")).startsWith(other + "/"));
  await h.shot("ana", "otra_carpeta");

  // Escape closes only the picker, choosing nothing.
  const before = (await chips()).length;
  await ana.keyboard.press("Escape");
  await until("the picker gone", async () => (await picker.count()) === 0);
  assert.equal((await chips()).length, before);
  assert.equal(await ana.evaluate(() => window.__vokraTest.app.picker), null);

  // No Pictures folder.
  fs.rmSync(pictures, { recursive: true });
  await openPicker();
  await until("the no-folder text", async () => (await picker.locator(".pk-empty b").innerText().catch(() => "")) === "There is no Pictures folder on this computer");
  await h.shot("ana", "sin_carpeta");
  await picker.locator("button", { hasText: "Cancel" }).click();
  assert.equal(await picker.count(), 0);
});
