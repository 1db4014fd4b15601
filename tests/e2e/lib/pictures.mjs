// Picture fixtures for the flows: small PNG files written without any image library, and a
// Pictures folder filled with them.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A w × h RGB picture: a diagonal gradient from the colour `seed` picks.
export function png(w, h, seed = 0) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      row[1 + x * 3] = (seed * 53 + x * 2) & 255;
      row[2 + x * 3] = (seed * 97 + y * 2) & 255;
      row[3 + x * 3] = (seed * 31 + x + y) & 255;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// `root` pictures in the folder and `sub` more in each named sub-folder; newest first by name.
export function fillPictures(folder, root, subs = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  const write = (file, i) => {
    fs.writeFileSync(file, png(48, 48, i));
    fs.utimesSync(file, now - i * 60, now - i * 60);
  };
  for (let i = 0; i < root; i++) write(path.join(folder, `foto-${String(i).padStart(3, "0")}.png`), i);
  for (const [name, n] of Object.entries(subs)) {
    fs.mkdirSync(path.join(folder, name), { recursive: true });
    for (let i = 0; i < n; i++) write(path.join(folder, name, `${name}-${i}.png`), 500 + i);
  }
}
