import { expect, test } from "vitest";
import { connectionText, groupDeviceId, languageOptions, onLastDevice, pendingLines, updateStatus } from "./rules.js";
import { LANGUAGES } from "../i18n.svelte.js";
import { isPictureName, mayHaveMore, firstPictureFile, firstPicturePath, PAGE_SIZE } from "../picker/gallery.js";
import { BUILTINS, orderBuiltins } from "../avatar/encode.js";

test.each([
  [{ state: "checking" }, "Checking…"],
  [{ state: "upToDate" }, "You have the latest version"],
  [{ state: "available", version: "0.6.0" }, "Version 0.6.0 available"],
  [{ state: "downloading", version: "0.6.0", done: 1, total: 3 }, "Downloading 0.6.0… 33 %"],
  [{ state: "downloading", version: "0.6.0", done: 5, total: 0 }, "Downloading 0.6.0… 500 %"],
  [{ state: "downloading", version: "0.6.0", done: 2, total: 3 }, "Downloading 0.6.0… 67 %"],
  [{ state: "ready", version: "0.6.0" }, "Vokra 0.6.0 is ready"],
  [{ state: "failed" }, "Could not check for updates. It will try again later."],
  [{ state: "idle" }, "Vokra updates itself: it checks every few hours"],
  [{ state: "not_available" }, "Vokra updates itself: it checks every few hours"],
  [null, "Vokra updates itself: it checks every few hours"],
])("update status of %j", (u, want) => expect(updateStatus(u)).toBe(want));

test.each([
  ["ABCDEFGHJKMNPQRS", "ABCD-EFGH-JKMN-PQRS"],
  ["ABCDEFGH", "ABCD-EFGH"],
  ["ABCDEF", "ABCD-EF"],
  ["ABC", "ABC"],
  ["", ""],
  [undefined, ""],
])("device id %j grouped", (id, want) => expect(groupDeviceId(id)).toBe(want));

const snap = (over = {}) => ({
  persons_cap: true,
  me: { person: { id: "me" } },
  persons: [{ id: "me", role: "admin" }, { id: "eva", role: "member" }, { id: "iker", role: "member" }, { id: "ai", role: "ia" }],
  devices: [
    { key: "k1", person: "me" },
    { key: "k2", person: "eva" },
    { key: "k3", person: "iker" }, { key: "k4", person: "iker" },
    { key: "k5", person: "iker", revoked: true },
    { key: "k6", person: "ai" },
  ],
  ...over,
});

test.each([
  ["one live device", snap(), "eva", true],
  ["two live devices (a revoked third does not count)", snap(), "iker", false],
  ["oneself", snap(), "me", false],
  ["the AI", snap(), "ai", false],
  ["an anchor without persons", snap({ persons_cap: false }), "eva", false],
  ["an unknown person", snap(), "zoe", false],
  ["only revoked devices left", snap({ devices: [{ key: "k2", person: "eva", revoked: true }] }), "eva", false],
])("last device: %s", (_, s, p, want) => expect(onLastDevice(s, p)).toBe(want));

test("pending code: a device invitation names the person; attempts only when not 0", () => {
  const nameOf = (id) => ({ eva: "Eva" })[id];
  const when = Date.now() + 3600_000;
  const device = pendingLines({ slot: "1", name: "", role: "member", person: "eva", expires: when, attempts: 0 }, nameOf);
  expect(device.title).toBe("Another computer of Eva · Member");
  expect(device.small).toMatch(/^Valid until \S.*$/);
  expect(device.small).not.toContain("failed");
  const named = pendingLines({ slot: "2", name: "Iker", role: "admin", person: null, expires: when, attempts: 2 }, nameOf);
  expect(named.title).toBe("Iker · Admin");
  expect(named.small).toMatch(/^Valid until .+ · 2 failed attempts$/);
});

test.each([
  [{ state: "online", anchor: "office", name: "Acme" }, "Connected to office"],
  [{ state: "online", anchor: null, name: "Acme", route: "public" }, "Connected to Acme · from outside"],
  [{ state: "revoked" }, "This computer was removed"],
  [{ state: "connecting" }, "Connecting…"],
  [{ state: "offline" }, "No connection"],
  [{ state: "not_joined" }, "No connection"],
])("connection text of %j", (c, want) => expect(connectionText(c)).toBe(want));

test("languages: the system's first with an empty value, then every language in its order", () => {
  const opts = languageOptions();
  expect(opts.length).toBe(LANGUAGES.length + 1);
  expect(opts[0]).toEqual({ value: "", label: "System language" });
  expect(opts[1]).toEqual({ value: "en", label: "English · English (US)" });
  expect(opts.at(-1)).toEqual({ value: "zh-TW", label: "繁體中文 · Chinese (Traditional)" });
  expect(opts.slice(1).map((o) => o.value)).toEqual(LANGUAGES.map((l) => l.code));
});

test.each([
  ["a.png", true], ["A.PNG", true], ["b.Jpg", true], ["c.jpeg", true], ["d.webp", true], ["e.GIF", true], ["f.bmp", true],
  ["png", false], ["g.png.txt", false], ["h.tiff", false], ["notes.txt", false], ["", false], ["x.jpgx", false],
])("picture name %j", (name, want) => expect(isPictureName(name)).toBe(want));

test("pages: only a full page may have a next one", () => {
  expect(mayHaveMore(PAGE_SIZE)).toBe(true);
  expect(mayHaveMore(PAGE_SIZE - 1)).toBe(false);
  expect(mayHaveMore(0)).toBe(false);
});

test("drops: the first picture by name or type; paths by name only", () => {
  const text = { name: "notes.txt", type: "text/plain" };
  const pic = { name: "shot", type: "image/png" };
  const named = { name: "b.JPG", type: "" };
  expect(firstPictureFile([text, pic, named])).toBe(pic);
  expect(firstPictureFile([text, named])).toBe(named);
  expect(firstPictureFile([text])).toBe(null);
  expect(firstPicturePath(["/a/notes.txt", "/a/b.webp", "/a/c.png"])).toBe("/a/b.webp");
  expect(firstPicturePath(["/a/notes.txt"])).toBe(null);
});

test("built-in pictures: the default AI's first, the others by identifier", () => {
  expect(orderBuiltins(["orbita", "aurora", "m3gan", "coral"], "m3gan")).toEqual(["m3gan", "aurora", "coral", "orbita"]);
  expect(orderBuiltins(["b", "a"], "m3gan")).toEqual(["a", "b"]);
  expect(BUILTINS.length).toBe(9);
  expect(BUILTINS[0].id).toBe("m3gan");
  for (const b of BUILTINS) {
    expect(b.url).toMatch(/^data:image\/webp;base64,/);
    const bytes = Buffer.from(b.url.slice(b.url.indexOf(",") + 1), "base64").length;
    expect(bytes).toBeGreaterThanOrEqual(2500);
    expect(bytes).toBeLessThanOrEqual(4096);
  }
});
