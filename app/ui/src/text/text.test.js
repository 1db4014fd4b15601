import { describe, expect, test } from "vitest";
import { fileKind, formatSize, initials } from "./format.js";
import { findLinks, isOpenable } from "./links.js";
import { renderText } from "./render.js";
import { noteTitle } from "./actions.js";

const found = (text) => {
  const links = [];
  const out = findLinks(text, links);
  return { out, links };
};
const P = (n) => `\uE000${n}\uE001`;

describe("findLinks", () => {
  test.each([
    ["www. link before a full stop", "See www.example.com.", "See " + P(0) + ".",
      [{ kind: "url", text: "www.example.com", href: "https://www.example.com" }]],
    ["balanced parentheses kept, the outer one dropped", "(https://en.example.org/wiki/A_(b))",
      "(" + P(0) + ")", [{ kind: "url", text: "https://en.example.org/wiki/A_(b)", href: "https://en.example.org/wiki/A_(b)" }]],
    ["mail starting with a full stop", "write .ana@example.com", "write .ana@example.com", []],
    ["mail", "write ana@example.com now", "write " + P(0) + " now",
      [{ kind: "mail", text: "ana@example.com", href: "mailto:ana@example.com" }]],
    ["telephone", "call +34 612 34 56 78", "call " + P(0),
      [{ kind: "tel", text: "+34 612 34 56 78", href: "tel:+34612345678" }]],
    ["seven digits", "call +34 612 34", "call +34 612 34", []],
    ["credentials", "https://user:pw@example.com/x", "https://user:pw@example.com/x", []],
    ["unknown domain", "see example.invalidtld here", "see example.invalidtld here", []],
    ["known domain, port and path", "at intranet.example.es:8080/a/b.", "at " + P(0) + ".",
      [{ kind: "url", text: "intranet.example.es:8080/a/b", href: "https://intranet.example.es:8080/a/b" }]],
    ["own link", "go vokra://open#ab12/general/ff", "go " + P(0),
      [{ kind: "int", text: "vokra://open#ab12/general/ff", href: "vokra://open#ab12/general/ff" }]],
    ["tel with scheme", "tel:+1(555)123-4567", P(0), [{ kind: "tel", text: "tel:+1(555)123-4567", href: "tel:+15551234567" }]],
    ["www. alone", "www. is short", "www. is short", []],
    ["javascript stays plain", "javascript:alert(1)", "javascript:alert(1)", []],
  ])("%s", (_, text, out, links) => {
    const r = found(text);
    expect(r.links).toEqual(links);
    expect(r.out).toBe(out);
  });

  test.each([
    ["http://example.com", true],
    ["https://a:b@example.com", false],
    ["mailto:a@b.es", true],
    ["mailto:@b.es", false],
    ["tel:+12345", false],
    ["tel:+123456", true],
    ["file:///etc/passwd", false],
  ])("isOpenable(%s)", (a, want) => expect(isOpenable(a)).toBe(want));
});

describe("renderText", () => {
  test.each([
    ["bold, italic and code together", "**bold** _it_ `co*de*`", "<b>bold</b> <i>it</i> <code>co*de*</code>"],
    ["snake_case_name unchanged", "snake_case_name", "snake_case_name"],
    ["placeholder characters render as nothing", "a\uE000" + "0\uE001b", "a0b"],
    ["markup in the text is text", "<img onerror=x>", "&lt;img onerror=x&gt;"],
    ["code block", "```\nx < 1\n```", '<pre class="code">x &lt; 1\n</pre>'],
    ["a link in the text", "see www.example.com.",
      'see <a href="https://www.example.com" class="ext url" data-tip="https://www.example.com" draggable="false">www.example.com</a>.'],
    ["group mention", "hi @channel!", 'hi <span class="mention me">@channel</span>!'],
  ])("%s", (_, text, want) => expect(renderText(text, [], "me")).toBe(want));

  test("mentions: the reader, the AI, others; a person's name with markup stays text", () => {
    const persons = [
      { id: "me", name: "Ana" },
      { id: "ia", name: "M3gan", role: "ia" },
      { id: "x", name: "<img onerror=x>" },
      { id: "y", name: "Ana María" },
    ];
    expect(renderText("@Ana María @Ana @M3gan @<img onerror=x>", persons, "me")).toBe(
      '<span class="mention">@Ana María</span> <span class="mention me">@Ana</span> ' +
        '<span class="mention ai">@M3gan</span> <span class="mention">@&lt;img onerror=x&gt;</span>');
  });

  test("a name is not mentioned when the word goes on with a combining mark", () => {
    // "@कमी" does not mention "कम": the vowel sign after it belongs to the same word.
    const persons = [{ id: "k", name: "कम" }];
    expect(renderText("@कम @कमी", persons, "me")).toBe('<span class="mention">@कम</span> @कमी');
  });
});

test.each([
  [1023, "1023 B"],
  [1536, "2 KB"],
  [1572864, "1.5 MB"],
  [1073741824 * 2.5, "2.50 GB"],
])("formatSize(%d)", (n, want) => expect(formatSize(n)).toBe(want));

test.each([
  ["  ana  de la   Vega ", "AV"],
  ["O'Neil", "ON"],
  ["", "?"],
  ["ñu", "ÑU"],
])("initials(%j)", (name, want) => expect(initials(name)).toBe(want));

test.each([
  [{ name: "REPORT.PDF" }, "PDF"],
  [{ name: "a.tar.gz" }, "ZIP"],
  [{ name: "Makefile" }, "MAKE"],
  [{ name: "x.pdf", mime: "image/png" }, "IMG"],
  [{ name: "x." }, "FILE"],
])("fileKind(%j)", (f, want) => expect(fileKind(f)).toBe(want));

test.each([
  ["# **Plan** for _Q3_\nbody", "Plan for Q3"],
  ["\n\n> quoted", "quoted"],
  ["", "Message from Eva"],
  ["x".repeat(100), "x".repeat(79) + "…"],
])("noteTitle(%j)", (text, want) => expect(noteTitle({ text }, "Eva")).toBe(want));
