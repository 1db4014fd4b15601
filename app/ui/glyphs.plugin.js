// The two glyph sets as one virtual module, "virtual:glyphs": only the named shapes are read
// from their packages (lucide-static, ISC, outlined on 24 units; @fluentui/svg-icons, MIT,
// filled on 20 units), each kept as the markup inside its <svg> element. Names without a
// fitting shape there are our own drawings (src/style/own-glyphs.js).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { FILLED_NAMES, SUITE_SOURCES } from "./src/style/glyph-names.js";
import { OWN_FILLED, OWN_SUITE } from "./src/style/own-glyphs.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "node_modules");
const ID = "virtual:glyphs";

function inner(file) {
  const text = fs.readFileSync(file, "utf8");
  const open = text.indexOf(">", text.indexOf("<svg")) + 1;
  return text.slice(open, text.lastIndexOf("</svg>")).replace(/\s+/g, " ").trim();
}

export function fluentFile(name) {
  const file = name.endsWith("_f") ? `${name.slice(0, -2)}_20_filled.svg` : `${name}_20_regular.svg`;
  return path.join(modules, "@fluentui/svg-icons/icons", file);
}

export function glyphData() {
  const suite = {};
  for (const [name, source] of Object.entries(SUITE_SOURCES)) {
    suite[name] = source ? inner(path.join(modules, "lucide-static/icons", source + ".svg")) : OWN_SUITE[name];
  }
  const filled = {};
  for (const name of FILLED_NAMES) filled[name] = OWN_FILLED[name] ?? inner(fluentFile(name));
  return { suite, filled };
}

export default function glyphs() {
  return {
    name: "vokra-glyphs",
    resolveId: (id) => (id === ID ? "\0" + ID : null),
    load(id) {
      if (id !== "\0" + ID) return null;
      const { suite, filled } = glyphData();
      return "/*! Glyph shapes from lucide-static (ISC License, Copyright (c) Lucide Contributors) and " +
        "@fluentui/svg-icons (MIT License, Copyright (c) Microsoft Corporation). */\n" +
        `export const SUITE = Object.freeze(${JSON.stringify(suite)});\n` +
        `export const FILLED = Object.freeze(${JSON.stringify(filled)});\n`;
    },
  };
}
