// The picture chooser's rules: what counts as a picture, when another page may exist, and which
// of several dropped files or paths is taken.
export const PAGE_SIZE = 120;
// The next page is asked for while the end of the grid is this close.
export const AHEAD_PX = 600;

const PICTURE = /\.(png|jpe?g|webp|gif|bmp)$/i;

export const isPictureName = (name) => PICTURE.test(String(name ?? ""));

// Only a full page says nothing about what follows: a shorter one is the last.
export const mayHaveMore = (pageLength) => pageLength === PAGE_SIZE;

export const firstPictureFile = (files) =>
  [...(files ?? [])].find((f) => isPictureName(f.name) || String(f.type ?? "").startsWith("image/")) ?? null;

export const firstPicturePath = (paths) => [...(paths ?? [])].find((p) => isPictureName(p)) ?? null;
