// What the onboarding flows share: invitations made by a test anchor, the anchor's port, a
// recorder for the links the system opens, and QR codes read back with zbarimg.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

// {link, code, expires, slot} of a new invitation of `space` on anchor `a`.
export function anchorInvite(h, a, space, extra = {}) {
  const reply = JSON.parse(h.stack("anchor", a, JSON.stringify({ cmd: "invite", role: "member", space, ...extra })));
  if (!reply.ok) throw new Error(`invite on ${a}: ${reply.error}`);
  return reply;
}

export function anchorPort(h, a) {
  return JSON.parse(fs.readFileSync(path.join(h.dir, "stack.json"), "utf8")).anchors[a].port;
}

// Makes a recorder the desktop's handler of https, mailto and tel for device d (restarted so
// that it reads the handlers); answers a function that reads what was opened, one per line.
export function recordOpened(h, d) {
  const home = path.join(h.dir, d, "home");
  const record = path.join(h.dir, `${d}-opened`);
  const script = path.join(h.dir, `${d}-recorder`);
  fs.mkdirSync(path.join(home, ".local/share/applications"), { recursive: true });
  fs.writeFileSync(script, `#!/bin/sh\nprintf "%s\\n" "$1" >> ${record}\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(home, ".local/share/applications/recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\n` +
    "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  fs.writeFileSync(path.join(home, ".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n" +
    "x-scheme-handler/tel=recorder.desktop\n");
  h.stack("stop-app", d);
  h.stack("start-app", d);
  return () => (fs.existsSync(record) ? fs.readFileSync(record, "utf8").split("\n").filter(Boolean) : []);
}

// The text a QR element's screenshot decodes to.
export async function readQr(h, locator, name) {
  const file = path.join(h.artifacts, `qr-${name}.png`);
  await locator.screenshot({ path: file });
  return execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" }).trim();
}

// The page's state, read through the test mode.
export const appState = (page, fn) => page.evaluate(fn);

export const openGeneral = (page) => page.evaluate(() => {
  const a = window.__vokraTest?.app;
  const c = a?.snap?.channels?.find((x) => x.id === a.current);
  return c?.name === "general" ? a.space : null;
});
