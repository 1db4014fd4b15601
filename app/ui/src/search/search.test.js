import { describe, expect, test } from "vitest";
import { fileResults, splitSnippet, stepSelection } from "./results.js";
import { cleanChannelName, dropHash } from "../dialogs/names.js";

const T = (text) => ({ text, mark: false });
const M = (text) => ({ text, mark: true });

describe("snippet", () => {
  test.each([
    ["plain", "no match here", [T("no match here")]],
    ["one mark", "the <mark>informe</mark> is", [T("the "), M("informe"), T(" is")]],
    ["markup stays text", "<b><mark>informe</mark></b> & <i>x</i>", [T("<b>"), M("informe"), T("</b> & <i>x</i>")]],
    ["two marks", "<mark>a</mark> <mark>b</mark>", [M("a"), T(" "), M("b")]],
    ["unclosed", "x <mark>y", [T("x <mark>y")]],
    ["stray close", "x</mark> y", [T("x</mark> y")]],
    ["nested", "<mark>a<mark>b</mark>c</mark>", [T("<mark>a"), M("b"), T("c</mark>")]],
    ["empty", "", []],
  ])("%s", (_, s, want) => expect(splitSnippet(s)).toEqual(want));
});

describe("file results", () => {
  const msgs = [
    { id: "m1", files: [{ name: "report.pdf" }, { name: "photo.png" }] },
    { id: "m2", files: [{ name: "Q3-Report-final.xlsx" }] },
    { id: "m3" },
  ];
  const names = (q) => fileResults(msgs, q).map((r) => `${r.msg.id}:${r.file.name}`);
  test.each([
    ["rep", ["m1:report.pdf", "m2:Q3-Report-final.xlsx"]],
    ["  REPORT  due", ["m1:report.pdf", "m2:Q3-Report-final.xlsx"]],
    ["invoice report", []],
    ["", []],
  ])("%j", (q, want) => expect(names(q)).toEqual(want));

  test.each([[0, -1, 3, 0], [2, 1, 3, 2], [0, 1, 3, 1], [0, 1, 0, 0]])("from %i by %i of %i to %i", (at, step, n, want) =>
    expect(stepSelection(at, step, n)).toBe(want));
});

describe("channel names", () => {
  test.each([
    ["#", ""],
    ["   ", ""],
    [" #ventas ", "ventas"],
    ["# ventas", "ventas"],
    ["## x", "# x"],
    ["Fire Detect", "Fire Detect"],
  ])("%j", (typed, want) => expect(cleanChannelName(typed)).toBe(want));
  test.each([["#comercial", "comercial"], ["##a", "#a"], ["b#", "b#"]])("rename %j", (typed, want) => expect(dropHash(typed)).toBe(want));
});
