// Writes the members a browser's URL object gives each input of url_corpus.json back into it,
// with Node's own parser: `node url_corpus.mjs url_corpus.json`. Inputs that do not parse get
// "url": null.
import fs from "node:fs";

const file = process.argv[2];
const keys = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
              "pathname", "search", "hash"];
const cases = JSON.parse(fs.readFileSync(file, "utf8")).map(({ input }) => {
  let parsed;
  try {
    parsed = new URL(input);
  } catch {
    return { input, url: null };
  }
  const url = {};
  for (const k of keys) url[k] = parsed[k];
  return { input, url };
});
fs.writeFileSync(file, "[\n" + cases.map((c) => JSON.stringify(c)).join(",\n") + "\n]\n");
