// The onboarding self-tests, each started through stack.py start-app with VOKRA_E2E and run in
// the page: invitar, v038 (on Iker's duplicate "Iker B" in the open company), espacios
// (Acme,Beta) and qrtodas.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { flow, until } from "../lib/ui.mjs";
import { anchorInvite } from "../lib/onboard.mjs";

await flow("selftests", async (h) => {
  await h.up("--anchor", "a1:Acme", "--anchor", "a2:Beta", "--device", "ana:admin@Acme,Beta",
    "--device", "iker:member@Acme", "--device", "d:member@");
  const joined = await h.invoke("d", "join", { host: anchorInvite(h, "a1", "Acme").link, code: "", name: "Iker B" });
  assert.equal(joined.status, 200, JSON.stringify(joined.body));

  const log = path.join(h.dir, "ana", "stderr");
  for (const [flag, args] of [["invitar"], ["v038"], ["espacios", "Acme,Beta"], ["qrtodas"]]) {
    await h.pages.get("ana")?.context().close();
    h.stack("stop-app", "ana");
    const from = fs.statSync(log).size;
    h.stack("start-app", "ana", `VOKRA_E2E=${flag}`, ...(args ? [`VOKRA_E2E_ARGS=${args}`] : []));
    await h.open("ana");
    const lines = await until(`${flag}: the end line`, () => {
      const text = fs.readFileSync(log, "utf8").slice(from);
      const ui = text.split("\n").filter((l) => l.includes("ui: E2E"));
      return ui.some((l) => l.includes("E2E FIN")) ? ui : null;
    }, 60000);
    assert.equal(lines.filter((l) => l.includes("FALLA")).length, 0, `${flag}: ${lines.join("\n")}`);
    assert.match(lines.at(-1), /ui: E2E FIN BIEN/, flag);
    assert.ok(lines.some((l) => l.includes("E2E OK")), flag);
  }
});
