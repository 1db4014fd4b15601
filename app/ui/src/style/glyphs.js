// The glyph sets' data: name -> the markup inside an <svg> element. Suite glyphs sit on a
// 24-unit box and are stroked in the current colour; filled glyphs sit on 20 units.
import { FILLED, SUITE } from "virtual:glyphs";

export { FILLED, SUITE };

export const SUITE_VIEWBOX = "0 0 24 24";
export const FILLED_VIEWBOX = "0 0 20 20";

// A whole <svg> for a glyph name of either set; empty for an unknown name.
export function glyphSvg(name, size = 20) {
  if (Object.hasOwn(SUITE, name)) {
    return `<svg viewBox="${SUITE_VIEWBOX}" width="${size}" height="${size}" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${SUITE[name]}</svg>`;
  }
  if (Object.hasOwn(FILLED, name)) {
    return `<svg viewBox="${FILLED_VIEWBOX}" width="${size}" height="${size}" fill="currentColor" aria-hidden="true">${FILLED[name]}</svg>`;
  }
  return "";
}
