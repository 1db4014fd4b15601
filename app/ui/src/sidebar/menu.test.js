// The conversation menu's items and order for each kind of conversation and role, and the people
// view's rules, on a small snapshot.
import { beforeEach, describe, expect, test } from "vitest";
import { setTransport } from "../api.js";
import { app } from "../state.svelte.js";
import { channelMenu } from "./menu.js";
import { canFix, canPhoto, twinToFix, withDevices, withoutDevices } from "../views/people.js";
import { othersLive, toggleId } from "../dialogs/people.js";

const persons = [
  { id: "ana", name: "Ana", role: "admin", active: true, created: 1 },
  { id: "eva", name: "Eva", role: "member", active: true, created: 2 },
  { id: "eva2", name: "Eva", role: "member", active: true, created: 5 },
  { id: "nova", name: "Nova", role: "ia", active: true, created: 3 },
  { id: "gone", name: "Gone", role: "member", active: true, created: 4 },
];
const devices = ["ana", "eva", "eva2", "nova"].map((person) => ({ person, key: "k" + person, revoked: false }))
  .concat([{ person: "gone", key: "kg", revoked: true }]);

function snap(role) {
  app.snap = Object.freeze({ persons, devices, me: { person: { id: "ana", name: "Ana", role } } });
}
const labels = (items) => items.map((i) => (i.sep ? "—" : i.label + (i.disabled ? " (off)" : "") + (i.danger ? " (danger)" : "")));

beforeEach(() => {
  setTransport(() => Promise.resolve(null));
  app.avatarsOk = false;
  snap("admin");
});

describe("channel menu", () => {
  test("a private channel for an admin", () => {
    expect(labels(channelMenu({ id: "v", kind: "private", name: "ventas", unread: 0 }))).toEqual([
      "Rename", "Change description", "Mute", "Mark as read (off)", "Copy link", "Add people to this channel",
      "What Nova reads", "—", "Leave channel", "Archive", "Delete channel (danger)",
    ]);
  });
  test("a muted public channel for a member", () => {
    snap("member");
    expect(labels(channelMenu({ id: "g", kind: "public", name: "general", unread: 3, muted: true }))).toEqual([
      "Rename", "Change description", "Turn notifications on", "Mark as read", "Copy link", "—",
    ]);
  });
  test("an archived channel for an admin", () => {
    expect(labels(channelMenu({ id: "o", kind: "public", name: "old", archived: true }))).toEqual([
      "Mute", "Mark as read (off)", "Copy link", "What Nova reads", "—", "Reopen", "Delete channel (danger)",
    ]);
  });
  test("a direct conversation", () => {
    expect(labels(channelMenu({ id: "d", kind: "dm", dm_with: "eva", unread: 1 }))).toEqual([
      "Mute", "Mark as read", "Copy link", "—", "Hide from the list",
    ]);
  });
  test("rename drops one leading hash; delete must type the name", () => {
    channelMenu({ id: "v", kind: "private", name: "ventas" })[0].run();
    expect(app.prompt).toMatchObject({ title: "Rename #ventas", label: "Channel name", value: "ventas", ok: "Rename" });
    const sent = [];
    setTransport((cmd, args) => sent.push([cmd, args]) && Promise.resolve(null));
    app.prompt.run("##comercial");
    expect(sent).toEqual([["update_channel", { space: "", channel: "v", name: "#comercial", topic: null, aiMode: null }]]);
    channelMenu({ id: "v", kind: "private", name: "ventas" }).at(-1).run();
    expect(app.prompt).toMatchObject({ title: "Delete #ventas for everyone", mustType: "ventas", danger: true, value: "" });
    expect(app.prompt.hint).toMatch(/^Its messages and files are deleted for everyone/);
  });
});

describe("people", () => {
  const p = (id) => persons.find((x) => x.id === id);
  test("lists with and without devices", () => {
    expect(withDevices(persons).map((x) => x.id)).toEqual(["ana", "eva", "eva2", "nova"]);
    expect(withoutDevices(persons).map((x) => x.id)).toEqual(["gone"]);
  });
  test("the duplicate button only on the later twin, never on the AI or oneself", () => {
    expect(twinToFix(p("eva2"))?.id).toBe("eva");
    expect(twinToFix(p("eva"))).toBeUndefined();
    expect([canFix(p("nova")), canFix(p("ana")), canFix(p("eva"))]).toEqual([false, false, true]);
  });
  test("nobody fixes or changes others' photos but an admin", () => {
    snap("member");
    app.avatarsOk = true;
    expect([canFix(p("eva")), canPhoto(p("eva")), canPhoto(p("ana"))]).toEqual([false, false, true]);
  });
});

describe("persons the dialogs offer", () => {
  test("live persons but the user; the AI only for a direct message", () => {
    expect(othersLive(true).map((x) => x.id)).toEqual(["eva", "eva2", "nova"]);
    expect(othersLive(false).map((x) => x.id)).toEqual(["eva", "eva2"]);
  });
  test("ids stay in the order they were checked", () => {
    let list = [];
    for (const [id, on] of [["b", true], ["a", true], ["b", false], ["c", true], ["b", true]]) list = toggleId(list, id, on);
    expect(list).toEqual(["a", "c", "b"]);
  });
});
