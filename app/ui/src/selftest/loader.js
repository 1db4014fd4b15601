// The self-test scripts, each loaded on demand only when its boot flag is present. A flag whose
// script has not been written yet is reported as a failure, so a harness never waits for it.
import { invoke } from "../api.js";

export const log = (msg) => invoke("ui_log", { msg }).catch(() => {});

const SCRIPTS = [
  { flag: "probe", entry: "runProbe", load: () => import("./probe.js"), when: (v) => v === true, arg: false },
  { flag: "e2e", entry: "runE2E", load: () => import("./e2e.js"), when: (v) => v === true, arg: false },
  { flag: "e2e_spaces", entry: "runSpacesE2E", load: () => import("./onboarding.js") },
  { flag: "e2e_v038", entry: "runV038", load: () => import("./onboarding.js"), arg: false },
  { flag: "e2e_call", entry: "runCallE2E" },
  { flag: "e2e_invite", entry: "runInviteE2E", load: () => import("./onboarding.js"), arg: false },
  { flag: "e2e_qr", entry: "runQrE2E", load: () => import("./onboarding.js"), arg: false },
  { flag: "e2e_screen", entry: "runScreenE2E" },
];

// A flag's text is its arguments: "" is a flag given without any, and still runs its script.
export const present = (v) => v !== undefined && v !== null && v !== false;

export async function runSelfTests(boot) {
  for (const s of SCRIPTS) {
    const value = boot?.[s.flag];
    if (!(s.when ? s.when(value) : present(value))) continue;
    if (!s.load) {
      await log("E2E FALLA sin script " + s.entry);
      continue;
    }
    try {
      const mod = await s.load();
      await (s.arg === false ? mod[s.entry]() : mod[s.entry](value));
    } catch (e) {
      await log("E2E FALLA " + s.entry + ": " + String(e?.message ?? e));
    }
  }
}
