// The shell's fixture page: transparent, never asks to be shown; reports what the bridge and
// the page's policy did, one "PAGE" line each on the shell's standard error.
const post = (path, body) =>
  fetch("ipc://localhost/" + path, { method: "POST", body: JSON.stringify(body ?? {}) });
const report = (text) => post("__test/report", { text });
window.__vokraEmit = (name, payload) => report("event " + name + " " + JSON.stringify(payload));

async function run() {
  const version = await post("__shell/app/version");
  await report("version " + (await version.json()));
  const nosuch = await post("nosuch");
  await report("nosuch " + nosuch.status + " " + (await nosuch.json()));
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
