// Another device of mine with Ana in "Acme" and "Beta" (an anchor each): one QR for both, with
// a code per company and the warning; Ana's new computer A3 joins both companies at once from
// that link and is Ana in each. With Beta's anchor stopped, the link is only for Acme.
import assert from "node:assert/strict";
import { flow, until } from "../lib/ui.mjs";
import { readQr } from "../lib/onboard.mjs";

await flow("mydevice", async (h) => {
  const vars = await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta", "--device", "ana:admin@Acme,Beta",
    "--device", "a3:member@");
  const { page } = await h.open("ana");
  await until("both companies", () => page.evaluate(() => window.__vokraTest?.app.snap && window.__vokraTest.app.spaces.length === 2));
  await page.evaluate(() => window.__vokraTest.openDialog("mydevice"));
  const dlg = page.locator(".dialog.mydev");
  await dlg.locator("[data-scope='all']").getByText("In all my companies (2)").waitFor();
  const rows = dlg.locator(".mydev-list li");
  await until("two codes", async () => (await rows.count()) === 2);
  assert.deepEqual(await rows.locator("b").allTextContents(), await page.evaluate(() =>
    [window.__vokraTest.app.space, ...window.__vokraTest.app.spaces.map((s) => s.id)]
      .filter((v, i, a) => a.indexOf(v) === i).map((id) => window.__vokraTest.app.spaces.find((s) => s.id === id).name)));
  for (const c of await rows.locator(".c").allTextContents()) assert.match(c, /^\d{4} \d{4}$/);
  await dlg.locator(".inv-qr.big").waitFor();
  await dlg.getByText("This QR puts a device in ALL these companies as you. Use it only for your own devices and do not share it with anyone.").waitFor();
  const link = await dlg.locator(".linkf").inputValue();
  assert.equal(await readQr(h, dlg.locator(".qr"), "todas"), link);
  await h.shot("ana", "todas");

  const { page: a3 } = await h.open("a3");
  await a3.locator(".wl-skip").click();
  await a3.locator(".jentry").fill(link);
  await a3.getByText("Your other device, in 2 companies at once. You will join as Ana in each; the codes are already in the link.").waitFor();
  const st = a3.locator(".jall li .st");
  assert.deepEqual(await st.allTextContents(), ["Pending", "Pending"]);
  const go = a3.locator(".jfoot .btn.primary");
  assert.equal((await go.textContent()).trim(), "Join the 2 companies");
  // The rows' texts as they change: once both are joined the first-run screen gives way to
  // the first company at once.
  await a3.evaluate(() => {
    window.__rows = [];
    const read = () => JSON.stringify([...document.querySelectorAll(".jall li .st")].map((e) => e.textContent));
    new MutationObserver(() => {
      const now = read();
      if (window.__rows.at(-1) !== now) window.__rows.push(now);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await go.click();
  await until("the first company open", () => a3.evaluate(() => window.__vokraTest.app.boot?.joined === true && window.__vokraTest.app.current !== ""), 60000);
  const seen = await a3.evaluate(() => window.__rows);
  assert.ok(seen.includes('["Joining…","Pending"]') && seen.includes('["Joined","Joined"]'), seen.join(" "));
  assert.equal(await a3.evaluate(() => window.__vokraTest.app.space), vars.SPACE_ACME);
  await h.shot("a3", "unido-a-las-dos");
  for (const space of [vars.SPACE_ACME, vars.SPACE_BETA]) {
    const mine = (await h.invoke("a3", "snapshot", { space })).body.me.person;
    const ana = (await h.invoke("ana", "snapshot", { space })).body.me.person;
    assert.deepEqual([mine.id, mine.name], [ana.id, "Ana"], space);
  }

  h.stack("stop-anchor", "a2");
  await until("Beta offline", async () => (await h.invoke("ana", "spaces")).body.find((s) => s.id === vars.SPACE_BETA)?.state !== "online", 20000);
  await dlg.locator(".new-code").click();
  const note = await until("the note", () => dlg.locator(".some-failed").textContent(), 20000);
  assert.match(note.trim(), /^Not included: Beta \(.+\)\. The link is only for Acme\.$/);
  await h.shot("ana", "sin-beta");
});
