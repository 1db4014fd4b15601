// Photos: Ana's profile photo from her Pictures folder (124 pictures, paged by 120) at zoom 2,
// seen by Eva as a small square picture, then removed; the photo of Beta's AI from the built-in
// pictures, sent byte for byte without reloading the open company's avatars; and the page's
// encoder on a detailed picture, a zoom, a canvas without WebP and bytes that are no picture.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { flow, settled, until } from "../lib/ui.mjs";
import { fillPictures } from "../lib/pictures.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const BUILTIN = path.resolve(import.meta.dirname, "../../../app/ui/src/avatar/builtin");

await flow("avatar", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta", "--device", "ana:admin@Acme,Beta",
    "--device", "eva:member@Acme");
  h.stack("anchor", "a1", JSON.stringify({ cmd: "add_device", name: "Nova", role: "ia" }));
  const nova = JSON.parse(h.stack("anchor", "a2", JSON.stringify({ cmd: "add_device", name: "Nova", role: "ia" })));
  fillPictures(path.join(h.dir, "ana", "home", "Pictures"), 121, { viaje: 3 });
  // The test anchor hands out a set of photos once it has one: an empty set on each anchor.
  for (const [a, space] of [["a1", vars.SPACE_ACME], ["a2", vars.SPACE_BETA]]) {
    h.stack("anchor", a, '{"cmd":"avatars","items":[]}');
    await until("a set of photos", async () => (await h.invoke("ana", "avatars", { space })).body.ok === true);
  }

  const { page: ana } = await h.open("ana", { context: VIEW });
  const { page: eva } = await h.open("eva", { context: VIEW });
  for (const p of [ana, eva]) await until("the open general", async () => (await p.locator(".ch .title").innerText().catch(() => "")) === "general");
  const toast = () => ana.locator(".toast").innerText().catch(() => "");
  const log = (cmd) => ana.evaluate((c) => window.__vokraTest.log.filter((x) => x.cmd === c).map((x) => x.args), cmd);

  // The profile photo, from the picker.
  await ana.locator(".navrail .item", { hasText: "Settings" }).click();
  await until("photos supported", () => ana.locator(".dialog.settings .profile button", { hasText: "Add photo" }).count());
  await ana.locator(".dialog.settings .profile button", { hasText: "Add photo" }).click();
  const editor = ana.locator(".dialog.avatar-ed");
  assert.equal(await editor.locator(".dh b").innerText(), "Profile photo");
  await editor.locator("button.choose").click();
  const picker = ana.locator(".dialog.picker");
  await until("the picker's tiles", async () => (await picker.locator(".pk-tile[data-path]").count()) === 120, 30000);
  assert.equal(await picker.locator(".dh b").innerText(), "Choose your photo");
  assert.deepEqual(await picker.locator(".pk-chip").allInnerTexts(), ["All 124", "viaje 3"]);
  assert.deepEqual(await log("gallery_page"), [{ folder: null, offset: 0, limit: 120 }]);
  await h.shot("ana", "selector");
  await picker.locator(".pk-grid").evaluate((g) => (g.scrollTop = g.scrollHeight));
  await until("the last four", async () => (await picker.locator(".pk-tile[data-path]").count()) === 124);
  await picker.locator(".pk-grid").evaluate((g) => (g.scrollTop = g.scrollHeight));
  const pages = await settled("the pages asked", () => log("gallery_page"), 500);
  assert.deepEqual(pages, [{ folder: null, offset: 0, limit: 120 }, { folder: null, offset: 120, limit: 120 }]);
  await picker.locator(".pk-chip", { hasText: "viaje" }).click();
  await until("viaje's three", async () => (await picker.locator(".pk-tile[data-path]").count()) === 3);
  await picker.locator(".pk-chip", { hasText: "All" }).click();
  await until("all again", async () => (await picker.locator(".pk-tile[data-path]").count()) === 120);
  // A second tile pressed while the first one's picture is on its way is ignored.
  await ana.route("**/ipc/gallery_load", async (route) => {
    await new Promise((r) => setTimeout(r, 600));
    await route.continue();
  });
  const chosen = picker.locator(".pk-tile[data-path]").nth(4);
  const chosenPath = await chosen.getAttribute("data-path");
  await chosen.click();
  await until("the tile busy", () => chosen.evaluate((e) => e.classList.contains("busy")));
  await picker.locator(".pk-tile[data-path]").nth(5).click();
  await until("the preview", () => editor.locator(".avx-crop img").count());
  await ana.unroute("**/ipc/gallery_load");
  assert.deepEqual(await log("gallery_load"), [{ path: chosenPath }]);
  assert.equal(await picker.count(), 0);
  await editor.locator(".avx-zoom input").fill("2");
  await h.shot("ana", "recorte");
  await editor.locator("button.save").click();
  await until("the saved toast", async () => (await toast()) === "Photo updated");
  assert.equal(await editor.count(), 0);
  await until("Eva sees the picture", () => eva.evaluate((id) => String(window.__vokraTest.app.avatars[id] ?? "").startsWith("data:"), vars.ANA_PERSON), 30000);
  const sent = await h.invoke("ana", "send", {
    space: vars.SPACE_ACME, channel: vars.GENERAL_ACME, text: "hola", thread: null, mentions: [], paths: [], inline: [], replyTo: null,
  });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  await until("Ana's picture next to her message", () => eva.locator('.msgs .av.pic[title="Ana"] img').count(), 30000);
  await h.shot("eva", "foto_de_ana");
  const url = (await h.invoke("eva", "avatars", { space: vars.SPACE_ACME })).body.items[vars.ANA_PERSON];
  assert.match(url, /^data:image\/[a-z]+;base64,/);
  const bytes = Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
  assert.ok(bytes.length <= 16384, `${bytes.length} bytes`);
  const file = path.join(h.dir, "ana-avatar");
  fs.writeFileSync(file, bytes);
  assert.ok(["128x128", "96x96", "72x72"].includes(execFileSync("identify", ["-format", "%wx%h", file], { encoding: "utf8" })));
  await ana.locator(".dialog.settings .profile button", { hasText: "Change photo" }).click();
  await editor.locator("button.remove").click();
  await until("the removed toast", async () => (await toast()) === "Photo removed");
  await until("Eva sees no picture", () => eva.evaluate((id) => !window.__vokraTest.app.avatars[id], vars.ANA_PERSON), 30000);

  // The photo of Beta's AI, Beta not open: the third built-in, byte for byte.
  await ana.locator(".dialog.settings .set-nav .row", { hasText: "Companies and anchors" }).click();
  const beta = ana.locator('.dialog.settings .co-card[data-company="Beta"]');
  await until("Beta's photo button", () => beta.locator("[data-testid=ai-photo]").count());
  await beta.locator("[data-testid=ai-photo]").click();
  const dialog = ana.locator(".dialog.aiav");
  assert.equal(await dialog.locator(".dh b").innerText(), "Photo of Nova");
  const ids = await dialog.locator(".aiav-it[data-av]").evaluateAll((els) => els.map((e) => e.dataset.av));
  assert.equal(ids.length, 9);
  assert.equal(ids[0], "m3gan");
  assert.deepEqual(ids.slice(1), [...ids.slice(1)].sort());
  const avatarsBefore = (await log("avatars")).length;
  const companiesBefore = (await log("companies")).length;
  await dialog.locator(".aiav-it[data-av]").nth(2).click();
  assert.equal(await dialog.locator(".aiav-it.on").getAttribute("data-av"), ids[2]);
  await h.shot("ana", "foto_ia");
  await dialog.locator("button.save").click();
  await until("the AI photo toast", async () => (await toast()) === "New photo for Nova: everyone in the company sees it now");
  await until("the companies again", async () => (await log("companies")).length > companiesBefore);
  await until("the settings again", () => ana.locator(".dialog.settings").count());
  const want = fs.readFileSync(path.join(BUILTIN, `${ids[2]}.webp`)).toString("base64");
  // The photo reaches the store after the toast; a loaded machine may read before it.
  let stored;
  await until("the AI photo stored", async () => {
    stored = (await h.invoke("ana", "avatars", { space: vars.SPACE_BETA })).body.items[nova.person];
    return stored !== undefined && stored.slice(stored.indexOf(",") + 1) === want;
  });
  await until("Beta's card shows it", async () => (await beta.locator("img.co-ai").getAttribute("src").catch(() => "")) === stored);
  assert.equal((await log("avatars")).length, avatarsBefore, "no avatars call for the open company");
  assert.equal((await log("set_avatar")).at(-1).space, vars.SPACE_BETA);

  // Escape closes one layer at a time: the picker over the dialog, then the dialog, back to
  // the companies.
  await beta.locator("[data-testid=ai-photo]").click();
  await dialog.locator(".aiav-it.up").click();
  await until("the picker over the dialog", () => picker.count());
  await ana.keyboard.press("Escape");
  await until("the picker closed", async () => (await picker.count()) === 0);
  assert.equal(await dialog.count(), 1);
  await ana.keyboard.press("Escape");
  await until("the dialog closed", async () => (await dialog.count()) === 0);
  assert.equal(await ana.locator(".dialog.settings .set-top h3").innerText(), "Companies and anchors");

  // The encoder in the page.
  const checks = await ana.evaluate(async () => {
    const A = window.__vokraTest.avatar;
    const canvas = (w, h, paint) => {
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      paint(c.getContext("2d"));
      return c;
    };
    // Grey noise in 8-px blocks: detailed at every size of the ladder.
    const noise = canvas(1024, 1024, (ctx) => {
      const img = ctx.createImageData(1024, 1024);
      let s = 12345;
      const rnd = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 24);
      for (let by = 0; by < 1024; by += 8) for (let bx = 0; bx < 1024; bx += 8) {
        const v = rnd();
        for (let y = by; y < by + 8; y++) for (let x = bx; x < bx + 8; x++) img.data.set([v, v, v, 255], (y * 1024 + x) * 4);
      }
      ctx.putImageData(img, 0, 0);
    });
    const nb = await createImageBitmap(noise);
    const own = A.encode(nb, 1);
    // This browser's WebP holds 128-px noise under the limit; a canvas that writes only PNG
    // does not, and the ladder goes down.
    const plainUrl = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (type, q) {
      return plainUrl.call(this, "image/png", q);
    };
    const tried = [];
    let big;
    try {
      big = A.encode(nb, 1, (t) => tried.push(t));
    } finally {
      HTMLCanvasElement.prototype.toDataURL = plainUrl;
    }
    // A red centre half in blue: zoom 2 keeps only red.
    const framed = canvas(400, 400, (ctx) => {
      ctx.fillStyle = "#0000ff";
      ctx.fillRect(0, 0, 400, 400);
      ctx.fillStyle = "#ff0000";
      ctx.fillRect(100, 100, 200, 200);
    });
    const fb = await createImageBitmap(framed);
    const px = (c, x, y) => [...c.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)];
    const z2 = A.crop(fb, 128, 2);
    const z1 = A.crop(fb, 128, 1);
    // A canvas that writes PNG when asked for WebP.
    const plain = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (type, q) {
      return plain.call(this, type === "image/webp" ? "image/png" : type, q);
    };
    const noWebp = [];
    try {
      A.encode(fb, 1, (t) => noWebp.push(t));
    } finally {
      HTMLCanvasElement.prototype.toDataURL = plain;
    }
    let bad = "";
    try {
      await A.decode(new Blob(["not a picture at all"], { type: "image/png" }));
    } catch (e) {
      bad = e.message;
    }
    return {
      own: { size: own.size, bytes: own.bytes },
      big: { size: big.size, bytes: big.bytes, estimate: A.estimate(big.data), tried },
      z2: [px(z2, 1, 1), px(z2, 126, 126), px(z2, 64, 64)],
      z1: [px(z1, 1, 1), px(z1, 64, 64)],
      firstNoWebp: noWebp[0],
      bad,
    };
  });
  assert.ok(checks.own.bytes <= 16384, JSON.stringify(checks.own));
  assert.ok([96, 72].includes(checks.big.size), JSON.stringify(checks.big));
  assert.ok(checks.big.bytes <= 16384 && checks.big.estimate === checks.big.bytes, JSON.stringify(checks.big));
  assert.deepEqual(checks.big.tried[0].size, 128);
  assert.ok(checks.big.tried[0].bytes > 16384, "too big at 128 px");
  for (const p of checks.z2) assert.ok(p[0] > 240 && p[2] < 15, `zoom 2 is all red: ${JSON.stringify(checks.z2)}`);
  assert.ok(checks.z1[0][2] > 240 && checks.z1[1][0] > 240, `zoom 1 shows the frame: ${JSON.stringify(checks.z1)}`);
  assert.deepEqual(checks.firstNoWebp, { size: 128, type: "image/png", quality: null, bytes: checks.firstNoWebp.bytes });
  assert.equal(checks.bad, "avatar_bad_image");
});
