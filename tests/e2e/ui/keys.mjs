// A second device of Ana joins while her first one is stopped: the two private channels only Ana
// is in wait for their keys with the note that names her other device, and both open once the
// first device runs again.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { BIN, flow, until } from "../lib/ui.mjs";

const VIEW = { viewport: { width: 1280, height: 820 } };
const text = (page, sel) => page.locator(sel).first().innerText().catch(() => "");

await flow("keys", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--device", "ana:admin@Acme", "--device", "eva:member@Acme", "--device", "ana2:member@");
  const space = vars.SPACE_ACME ?? vars.SPACE;
  for (const name of ["planes", "cuentas"]) {
    const r = await h.invoke("ana", "create_channel", { space, name, private: true, members: [], topic: "" });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  h.stack("stop-app", "ana");

  // Ana's second device joins as Ana through an invitation for her person.
  h.stack("stop-app", "ana2");
  const invite = JSON.parse(h.stack("anchor", "a1", JSON.stringify({ cmd: "invite", role: "member", person: vars.ANA_PERSON })));
  assert.ok(invite.link?.startsWith("vokra://join#"), JSON.stringify(invite));
  execFileSync(path.join(BIN, "vokra-core-tool"), ["join", "--link", invite.link, "--name", "Ana"], {
    env: { ...process.env, VOKRA_DATA: vars.ANA2_DATA }, stdio: ["ignore", "pipe", "inherit"],
  });
  h.stack("start-app", "ana2");
  const { page } = await h.open("ana2", { context: VIEW });
  const note = page.locator('[data-testid="keys-note"]');
  await until("the keys note", async () => (await note.innerText().catch(() => "")) === "2 conversations are on their way. Open Vokra on your other device to bring them.", 45000);
  const locked = page.locator(".sidebar .row.locked").first();
  await locked.click();
  await until("the locked band", async () => (await text(page, '[data-testid="locked"]')).includes("Open Vokra on your other device to bring your conversations."));
  await h.shot("ana2", "llaves");

  // The first device brings them.
  h.stack("start-app", "ana");
  await until("the note gone", async () => (await note.count()) === 0, 60000);
  await until("no locked row", async () => (await page.locator(".sidebar .row.locked").count()) === 0);
  for (const name of ["planes", "cuentas"]) {
    await page.locator(".sidebar .row", { has: page.locator(".nm", { hasText: new RegExp(`^${name}$`) }) }).click();
    await until(`${name} open`, async () => (await text(page, ".ch .title")) === name);
    assert.equal(await page.locator('[data-testid="locked"]').count(), 0, `${name} has its key`);
  }
  await h.shot("ana2", "llaves-llegadas");
});
