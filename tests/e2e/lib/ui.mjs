// The browser harness of the front-end's flows: a stack of anchors and joined devices
// (tools/e2e/stack.py, each app in its loopback test mode), one page per device in Debian's
// Chromium with a fresh profile, commands straight to a device, screenshots under
// build/test-artifacts/ui/<test>/, and a failure on any page error or policy violation the test
// did not ask for. Flows wait on conditions, never on fixed sleeps.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const BIN = process.env.VOKRA_BIN ?? path.join(ROOT, "build/bin");
const STACK = path.join(ROOT, "tools/e2e/stack.py");
const ARTIFACTS = path.join(ROOT, "build/test-artifacts/ui");

// Runs stack.py with the stack's folder; answers its standard output.
export function stack(dir, ...args) {
  const [cmd, ...rest] = args;
  return execFileSync("/usr/bin/python3", [STACK, cmd, dir, ...rest], {
    env: { ...process.env, VOKRA_BIN: BIN },
    encoding: "utf8",
    stdio: ["ignore", "pipe", "inherit"],
  });
}

// The shell assignments that `stack.py up` prints, as an object.
function parseAssignments(text) {
  const vars = {};
  for (const line of text.split("\n")) {
    const m = /^([A-Z0-9_]+)=(.*?)(?:; export .*)?$/.exec(line);
    if (!m) continue;
    let v = m[2];
    if (v.startsWith("'") && v.endsWith("'")) v = v.slice(1, -1).replaceAll("'\"'\"'", "'");
    vars[m[1]] = v;
  }
  return vars;
}

export async function until(what, fn, timeoutMs = 20000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Waits until fn's answer stops changing: two reads `quietMs` apart that give the same JSON.
// For counts that trailing debounces may still raise after the condition a flow waited on.
export async function settled(what, fn, quietMs = 300, timeoutMs = 20000) {
  let last = JSON.stringify(await fn());
  const value = await until(what, async () => {
    await new Promise((r) => setTimeout(r, quietMs));
    const now = JSON.stringify(await fn());
    const same = now === last;
    last = now;
    return same ? { value: JSON.parse(now) } : null;
  }, timeoutMs);
  return value.value;
}

// Stamps on the page's own clock each command the page sends and each event it receives, in
// window.__stamps, so that a flow can check a delay between the two.
const STAMP = () => {
  window.__stamps = [];
  const now = () => performance.now();
  const plainFetch = window.fetch;
  window.fetch = function (input, init) {
    const m = /^\/ipc\/([^/]+)$/.exec(new URL(String(input?.url ?? input), location.href).pathname);
    if (m) window.__stamps.push({ kind: "invoke", name: m[1], at: now() });
    return plainFetch.call(this, input, init);
  };
  const PlainEventSource = window.EventSource;
  window.EventSource = class extends PlainEventSource {
    addEventListener(name, handler, options) {
      return super.addEventListener(name, (e) => {
        let type = null;
        try {
          type = JSON.parse(e.data)?.type ?? null;
        } catch {
          // Not JSON: stamped without a type.
        }
        window.__stamps.push({ kind: "event", name, type, at: now() });
        handler(e);
      }, options);
    }
  };
};

// Collects the page's policy violations where the page itself cannot hide them.
const WATCH = () => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push({ directive: e.effectiveDirective, uri: e.blockedURI }));
};

export class Harness {
  constructor(name) {
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "vokra-ui-"));
    this.vars = {};
    this.pages = new Map();
    this.problems = [];
    this.expected = [];
    this.shots = 0;
    this.artifacts = path.join(ARTIFACTS, name);
    fs.rmSync(this.artifacts, { recursive: true, force: true });
    fs.mkdirSync(this.artifacts, { recursive: true });
  }

  async up(...args) {
    this.vars = parseAssignments(stack(this.dir, "up", ...args));
    this.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run"],
    });
    return this.vars;
  }

  stack(...args) {
    return stack(this.dir, ...args);
  }

  device(d) {
    const read = (n) => fs.readFileSync(path.join(this.dir, d, n), "utf8").trim();
    return { port: Number(read("port")), token: read("token") };
  }

  origin(d) {
    return `http://127.0.0.1:${this.device(d).port}`;
  }

  // Marks the AI notice of every company of device d as seen, so that its first showing does
  // not cover the window of a flow that is not about it.
  async seeAiNotice(d) {
    const boot = await this.invoke(d, "boot");
    const spaces = await this.invoke(d, "spaces");
    const ids = (Array.isArray(spaces.body) ? spaces.body : []).map((s) => s.id);
    const settings = { ...(boot.body?.settings ?? {}), ai_notice_seen: true, ai_notice_spaces: ids };
    const r = await this.invoke(d, "set_settings", { s: settings });
    assert.equal(r.status, 200, `set_settings: ${JSON.stringify(r.body)}`);
  }

  // A fresh profile and page for device d; `before(page)` runs before the page loads (routes);
  // with `stamps` the page keeps window.__stamps (see STAMP); with `aiNotice` the AI notice
  // shows as on a first start.
  async open(d, { before, context: options, stamps = false, aiNotice = false } = {}) {
    if (!aiNotice) await this.seeAiNotice(d);
    const context = await this.browser.newContext(options ?? {});
    const page = await context.newPage();
    await page.addInitScript(WATCH);
    if (stamps) await page.addInitScript(STAMP);
    page.on("pageerror", (e) => this.problems.push(`${d}: page error: ${e}`));
    if (process.env.VOKRA_UI_DEBUG) page.on("console", (m) => console.log(`${d} console ${m.type()}: ${m.text()}`));
    if (before) await before(page);
    this.pages.set(d, page);
    const response = await page.goto(`${this.origin(d)}/?token=${this.device(d).token}`);
    return { page, response };
  }

  // Runs a command on device d the way the page would; answers {status, body}.
  async invoke(d, cmd, args = {}) {
    const { port, token } = this.device(d);
    const r = await fetch(`http://127.0.0.1:${port}/ipc/${cmd}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "text/plain;charset=UTF-8" },
      body: JSON.stringify(args),
    });
    const text = await r.text();
    let body = text;
    try {
      body = JSON.parse(text);
    } catch {
      // A raw answer stays text.
    }
    return { status: r.status, body };
  }

  // A drop of local paths from the desktop as the window reports it: each path allowed, then
  // the drag's enter, over and drop at the physical position (x, y).
  async nativeDrop(d, paths, x, y) {
    const { port, token } = this.device(d);
    const post = async (p, body) => {
      const r = await fetch(`http://127.0.0.1:${port}${p}`, {
        method: "POST", headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify(body),
      });
      assert.equal(r.status, 200, `${p}: ${await r.text()}`);
    };
    for (const p of paths) await post("/__test/allow", { path: p });
    for (const type of ["enter", "over", "drop"]) {
      await post("/__test/emit", { name: "__window/drag", payload: { type, x, y, ...(type === "drop" ? { paths } : {}) } });
    }
  }

  // Marks the next violation of `directive` as one the test asked for.
  expectViolation(directive) {
    this.expected.push(directive);
  }

  async shot(d, name) {
    this.shots += 1;
    const file = path.join(this.artifacts, `${String(this.shots).padStart(2, "0")}-${name}.png`);
    await this.pages.get(d).screenshot({ path: file });
    return file;
  }

  async checkClean() {
    for (const [d, page] of this.pages) {
      const seen = await page.evaluate(() => window.__violations ?? []).catch(() => []);
      for (const v of seen) {
        const i = this.expected.indexOf(v.directive);
        if (i >= 0) this.expected.splice(i, 1);
        else this.problems.push(`${d}: policy violation ${v.directive} ${v.uri}`);
      }
    }
    assert.deepEqual(this.expected, [], "expected violations that did not come");
    assert.deepEqual(this.problems, [], "page errors or violations");
  }

  async down() {
    await this.browser?.close().catch(() => {});
    try {
      stack(this.dir, "down");
    } catch {
      // Already down.
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs a flow: its harness is brought down whatever happens; a failure exits 1.
export async function flow(name, body) {
  const h = new Harness(name);
  const started = Date.now();
  try {
    await body(h);
    await h.checkClean();
    console.log(`${name}: ok in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } catch (e) {
    console.error(`${name}: FAIL: ${e?.stack ?? e}`);
    for (const d of h.pages.keys()) {
      try {
        console.error(fs.readFileSync(path.join(h.dir, d, "stderr"), "utf8").split("\n").slice(-30).join("\n"));
      } catch {
        // No log.
      }
    }
    process.exitCode = 1;
  } finally {
    await h.down();
  }
}
