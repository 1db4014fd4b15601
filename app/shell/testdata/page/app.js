// The shell's fixture page: transparent, never asks to be shown; reports what the bridge and
// the page's policy did, one "PAGE" line each on the shell's standard error. It speaks through
// the shell's script interface, as the front-end does.
import { invoke, listen, shellOp } from "/shell.js";

const report = (text) => invoke("__test/report", { text });

async function run() {
  await listen("invite-link", ({ event, payload }) =>
    report("event " + event + " " + JSON.stringify(payload)));
  await report("version " + (await shellOp("app/version")));
  const nosuch = await fetch("ipc://localhost/nosuch", { method: "POST", body: "{}" });
  await report("nosuch " + nosuch.status + " " + (await nosuch.json()));
  await invoke("nosuch").then(
    () => report("nosuch resolved"),
    (e) => report("nosuch rejected " + e));
  // A test may name a local web server, in outside.js beside the page, that the page's policy
  // must keep it from reaching (the policy lets the page fetch nothing but the bridge).
  const outside = await import("/outside.js").then((m) => m.default, () => "");
  if (outside) {
    const img = new Image();
    img.src = outside + "/img.png";
    document.body.append(img);
    try {
      await fetch(outside + "/fetch");
      await report("outside fetch went through");
    } catch {
      await report("outside fetch blocked");
    }
  }
  // A test may add steps of its own in scenario.js beside the page.
  const scenario = await import("/scenario.js").then((m) => m.default, () => null);
  if (scenario) await scenario({ report });
  await report("done");
}
run().catch((e) => report("error " + e));
