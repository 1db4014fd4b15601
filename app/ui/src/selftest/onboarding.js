// The self-tests of the onboarding screens, each run by its boot flag: an invitation with its
// code, link and QR; my-device codes in every company; switching through named companies; the
// person-fix dialog on a duplicate.
import { tick } from "svelte";
import { app, openDialog, switchSpace, twinOf } from "../state.svelte.js";
import { log } from "./loader.js";

const LIMIT_MS = 15000;

function checker() {
  let failed = 0;
  return {
    ok: (what) => log("E2E OK " + what),
    bad: (what) => {
      failed += 1;
      return log("E2E FALLA " + what);
    },
    end: () => log(failed === 0 ? "E2E FIN BIEN" : "E2E FIN FALLA"),
  };
}

async function until(fn, ms = LIMIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 100));
  }
}

const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => [...document.querySelectorAll(sel)];

function type(el, text) {
  el.value = text;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

export async function runInviteE2E() {
  const c = checker();
  openDialog("invite");
  await tick();
  const field = await until(() => $(".invite input.input:not([readonly])"));
  if (!field) {
    await c.bad("invitar: sin formulario");
    return c.end();
  }
  type(field, "Prueba " + Date.now());
  await tick();
  $("[data-testid=invite-create]")?.click();
  const code = await until(() => $(".invite .bigcode")?.dataset.code);
  await (/^\d{8}$/.test(code ?? "") ? c.ok("invitar: código") : c.bad("invitar: código " + code));
  const link = $(".invite .linkf")?.value ?? "";
  await (link.length > 30 ? c.ok("invitar: enlace") : c.bad("invitar: enlace"));
  await ((await until(() => $(".invite .qr svg"))) ? c.ok("invitar: QR") : c.bad("invitar: QR"));
  await log("E2E SHOT invitacion");
  app.dialog = "";
  await c.end();
}

export async function runQrE2E() {
  const c = checker();
  const want = app.spaces.length;
  openDialog("mydevice");
  const rows = await until(() => {
    const r = $$(".mydev .mydev-list li");
    return r.length === want ? r : null;
  });
  if (!rows) {
    await c.bad("qrtodas: " + $$(".mydev .mydev-list li").length + " de " + want + " empresas");
  } else {
    for (const row of rows) {
      const name = row.querySelector("b")?.textContent ?? "?";
      const code = row.querySelector(".c")?.textContent ?? "";
      await (!row.classList.contains("bad") && /^\d{4} \d{4}$/.test(code) ? c.ok("qrtodas: " + name) : c.bad("qrtodas: " + name + " " + code));
    }
  }
  await ((await until(() => $(".mydev .qr svg"))) ? c.ok("qrtodas: QR") : c.bad("qrtodas: QR"));
  await log("E2E SHOT qrtodas");
  app.dialog = "";
  await c.end();
}

export async function runSpacesE2E(arg) {
  const c = checker();
  const names = String(arg ?? "").split(",").map((s) => s.trim()).filter(Boolean);
  if (names.length === 0) await c.bad("espacios: sin empresas");
  for (const name of names) {
    const s = app.spaces.find((x) => x.name === name);
    if (!s) {
      await c.bad("espacios: " + name + " no está");
      continue;
    }
    try {
      await switchSpace(s.id);
    } catch (e) {
      await c.bad("espacios: " + name + " (" + String(e?.message ?? e) + ")");
      continue;
    }
    const shown = await until(() => ($(".titlebar .tsearch")?.textContent ?? "").includes(name));
    await (shown ? c.ok("espacios: " + name) : c.bad("espacios: " + name + " no sale en la barra"));
  }
  await c.end();
}

export async function runV038() {
  const c = checker();
  const dup = await until(() => (app.snap?.persons ?? []).find((p) => p.active && twinOf(p.id)));
  if (!dup) {
    await c.bad("v038: sin duplicado");
    return c.end();
  }
  openDialog("personfix", dup.id);
  const on = await until(() => $(".pfix .cc-opt.on")?.dataset.mode);
  await (on === "merge" ? c.ok("v038: modo merge") : c.bad("v038: modo " + on));
  await log("E2E SHOT v038");
  app.dialog = "";
  app.personFix = "";
  await c.end();
}
