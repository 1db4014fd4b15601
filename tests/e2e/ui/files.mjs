// Files between Ana and Eva: a 9 MiB browser file dropped on Ana's conversation goes up in three
// 4 MiB chunks with its chip's percentages, arrives on Eva's side, is saved equal and dragged out
// with its picture; a file one byte over 512 MiB is refused before any chunk; a picture opens in
// the viewer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const MiB = 1048576;
// The same bytes on both sides: a repeating pattern of the offset's low bytes.
const PATTERN = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + (i >> 12)) & 255);

// Drops files built in the page on the conversation, as a browser drag of files does.
async function dropFiles(page, files, { hold } = {}) {
  await page.evaluate(async ({ files, hold }) => {
    const dt = new DataTransfer();
    for (const f of files) {
      let parts;
      if (f.pattern) {
        const b = new Uint8Array(f.size);
        for (let i = 0; i < f.size; i++) b[i] = (i * 7 + (i >> 12)) & 255;
        parts = [b];
      } else {
        const block = new Uint8Array(4 * 1048576);
        parts = Array(Math.floor(f.size / block.length)).fill(block);
        parts.push(new Uint8Array(f.size % block.length));
      }
      dt.items.add(new File(parts, f.name, { type: f.type ?? "application/octet-stream" }));
    }
    const target = document.querySelector(".msgs");
    const fire = (type) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    fire("dragenter");
    fire("dragover");
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    window.__overlay = document.querySelector(".droplayer")?.innerText ?? "";
    if (hold) await new Promise((r) => setTimeout(r, hold));
    fire("drop");
  }, { files, hold });
}

await flow("files", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "eva:admin@Acme", "--device", "ana:member@Acme");
  const saveDir = path.join(h.dir, "dl");
  fs.mkdirSync(saveDir);
  h.stack("stop-app", "eva");
  h.stack("start-app", "eva", `VOKRA_SAVE_DIR=${saveDir}`);
  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await p.locator(".ch .title").innerText().catch(() => "")) === "general");

  // Watch the chip's percentages as they change.
  await ana.evaluate(() => {
    window.__pcts = [];
    new MutationObserver(() => {
      for (const e of document.querySelectorAll(".chip.up .pct")) {
        const v = e.textContent;
        if (window.__pcts.at(-1) !== v) window.__pcts.push(v);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await dropFiles(ana, [{ name: "nine.bin", size: 9 * MiB, pattern: true }]);
  assert.equal(await ana.evaluate(() => window.__overlay), "Drop to send to #general\nOne or several files, up to 512 MB each");
  await until("the staged path chip", () => ana.locator(".chip.path", { hasText: "nine.bin" }).count(), 60000);
  const chunks = await ana.evaluate(() => window.__vokraTest.log.filter((c) => c.cmd === "stage_chunk").map((c) => [c.args.offset, c.args.name]));
  assert.deepEqual(chunks, [[0, "nine.bin"], [4194304, "nine.bin"], [8388608, "nine.bin"]]);
  const pcts = await ana.evaluate(() => window.__pcts);
  for (const want of ["44 %", "89 %"]) assert.ok(pcts.includes(want), `chip showed ${want}: ${pcts}`);
  await ana.locator("textarea").press("Enter");

  const row = eva.locator(".frow", { hasText: "nine.bin" });
  await until("Eva's file row", () => row.count(), 60000);
  assert.equal(await row.locator(".fsize").innerText(), "9.0 MB");
  await h.shot("eva", "fichero");
  const original = path.join(h.dir, "nine.bin");
  fs.writeFileSync(original, PATTERN(9 * MiB));
  // Saved through the message menu's "Save as…", then through the row's own button: each time
  // the toast names a file equal to the original.
  const savedAs = async (n) => {
    await until(`save ${n} done`, () => eva.evaluate((n) => (window.__vokraTest.calls.save_file ?? 0) === n, n), 30000);
    const toast = await until("the saved toast", async () => (await eva.locator(".toast").innerText().catch(() => "")).startsWith("Saved in ") && eva.locator(".toast").innerText(), 30000);
    const saved = toast.slice("Saved in ".length);
    assert.ok(saved.startsWith(saveDir), saved);
    // The second save names the same file as the first, whose toast may still be up: the file
    // itself (renamed into place whole) says when this save is done.
    await until("the saved file", () => fs.existsSync(saved) && fs.statSync(saved).size === 9 * MiB, 30000);
    execFileSync("cmp", [original, saved]);
    fs.rmSync(saved);
  };
  await row.locator(".fname").click({ button: "right" });
  await eva.locator(".ctxmenu .item", { hasText: "Save as…" }).click();
  assert.equal(await eva.locator(".ctxmenu").count(), 0);
  await savedAs(1);
  await row.locator(".save").click();
  await savedAs(2);

  // Dragging the row out past 6 px asks for the file's local path (the desktop drag itself
  // needs the real window).
  const rb = await row.locator(".fname").boundingBox();
  await eva.mouse.move(rb.x + 5, rb.y + 5);
  await eva.mouse.down();
  await eva.mouse.move(rb.x + 9, rb.y + 7);
  assert.equal(await eva.evaluate(() => window.__vokraTest.calls.drag_path ?? 0), 0, "6 px is not yet a drag");
  const dragStart = eva.waitForRequest((r) => r.url().endsWith("/ipc/__shell/drag/start"));
  await eva.mouse.move(rb.x + 20, rb.y + 12);
  await until("drag_path", () => eva.evaluate(() => window.__vokraTest.log.some((c) => c.cmd === "drag_path" && c.args.file?.name === "nine.bin")));
  await eva.mouse.up();
  // The drag carries its 48 × 48 picture: a rounded page in #AE2C77 with three white lines.
  const picture = JSON.parse((await dragStart).postData()).picture;
  const drawn = await eva.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const at = (x, y) => [...g.getImageData(x, y, 1, 1).data].map((v) => v.toString(16).padStart(2, "0")).join("");
    const points = [[3, 24], [6, 2], [24, 2], [8, 24], [24, 45], [24, 46], [24, 17], [24, 24], [20, 31], [30, 31], [24, 21]];
    return { size: [img.width, img.height], points: points.map(([x, y]) => `${x},${y} ${at(x, y)}`) };
  }, picture);
  const [clear, pink, white] = ["00000000", "ae2c77ff", "ffffffff"];
  assert.deepEqual(drawn, {
    size: [48, 48],
    points: [`3,24 ${clear}`, `6,2 ${clear}`, `24,2 ${pink}`, `8,24 ${pink}`, `24,45 ${pink}`, `24,46 ${clear}`,
      `24,17 ${white}`, `24,24 ${white}`, `20,31 ${white}`, `30,31 ${pink}`, `24,21 ${pink}`],
  });

  // One byte over the limit: refused before any chunk.
  const before = await ana.evaluate(() => window.__vokraTest.calls.stage_chunk ?? 0);
  await dropFiles(ana, [{ name: "big.bin", size: 536870913 }]);
  await until("the too-big toast", async () => (await ana.locator(".toast").innerText().catch(() => "")) === "The file is too big (512 MB max). — big.bin");
  assert.equal(await ana.evaluate(() => window.__vokraTest.calls.stage_chunk ?? 0), before);

  // A picture: a thumbnail button on Eva's side that opens the viewer; Escape closes it.
  const png = fs.readFileSync(path.resolve(import.meta.dirname, "../../../app/ui/icons/128x128.png")).toString("base64");
  const sent = await h.invoke("ana", "send", {
    space: vars.SPACE_ACME, channel: vars.GENERAL, text: "", thread: null, mentions: [], paths: [],
    inline: [{ name: "logo.png", data: png }], replyTo: null,
  });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  await until("the picture button", () => eva.locator('.pic[title="logo.png"]').count(), 30000);
  await eva.locator('.pic[title="logo.png"]').click();
  await until("the viewer", () => eva.locator(".viewer img").count());
  await h.shot("eva", "visor");
  await eva.keyboard.press("Escape");
  assert.equal(await eva.locator(".viewer").count(), 0);
});
