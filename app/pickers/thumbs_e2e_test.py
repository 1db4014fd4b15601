#!/usr/bin/python3
"""The thumbnail cache through vokra-core-tool on real picture files made by ImageMagick (the
orientation tag set by exiftool): sizes that identify agrees with, the JPEG/PNG choice, the
name check and the bounds, cache hits refreshing their file's time, concurrent makers of one
new picture, and pruning by size."""
import concurrent.futures
import glob
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print("FAIL %s: got %r, want %r" % (name, got, want))


def tool(*args):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, errors="replace")
    return r.stdout.strip()


def make(path, *convert_args):
    subprocess.run(["/usr/bin/convert", *convert_args, path], check=True)


def identify(path):
    r = subprocess.run(["/usr/bin/identify", "-format", "%wx%h %m", path], capture_output=True,
                       text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def write_png(path, w, h, idat):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    head = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", idat) +
                chunk(b"IEND", b""))


def cache_files(cache):
    return sorted(f for f in os.listdir(cache)) if os.path.isdir(cache) else []


def sizes_and_types(t):
    cache = os.path.join(t, "cache")
    cases = [  # file, convert arguments, wanted output
        ("a.jpg", ["-size", "4000x3000", "xc:gray"], "200 image/jpeg 341x256 made"),
        ("b.jpg", ["-size", "3000x4000", "xc:gray"], "200 image/jpeg 256x341 made"),
        ("c.jpg", ["-size", "200x150", "xc:gray"], "200 image/jpeg 200x150 made"),
        ("d.jpg", ["-size", "100x3000", "xc:gray"], "200 image/jpeg 25x768 made"),
        ("e.png", ["-size", "1x10000", "xc:gray"], "200 image/jpeg 1x768 made"),
        ("opaque.png", ["-size", "64x48", "xc:red"], "200 image/jpeg 64x48 made"),
        ("anim.gif", ["-delay", "10", "-size", "80x60", "xc:red", "xc:blue"], "200 image/jpeg 80x60 made"),
        ("w.webp", ["-size", "300x600", "xc:green"], "200 image/jpeg 256x512 made"),
        ("bmp.bmp", ["-size", "30x20", "xc:blue"], "200 image/jpeg 30x20 made"),
        ("X.JPG", ["-size", "20x20", "xc:gray"], "200 image/jpeg 20x20 made"),
        ("y.WebP", ["-size", "20x20", "xc:gray"], "200 image/jpeg 20x20 made"),
    ]
    for name, args, _ in cases:
        make(os.path.join(t, name), *args)
    turned = os.path.join(t, "turned.jpg")
    make(turned, "-size", "4000x3000", "xc:gray")
    subprocess.run(["exiftool", "-q", "-n", "-Orientation=6", "-overwrite_original", turned],
                   check=True)
    cases.append(("turned.jpg", None, "200 image/jpeg 256x341 made"))
    alpha = os.path.join(t, "alpha.png")
    make(alpha, "-size", "10x10", "xc:red", "-alpha", "set", "-channel", "A", "-fx",
         "(i==3&&j==3)?0.5:1", "+channel")
    cases.append(("alpha.png", None, "200 image/png 10x10 made"))

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        outs = list(pool.map(lambda c: tool("thumb", os.path.join(t, c[0]), "--cache", cache), cases))
    for (name, _, want), got in zip(cases, outs):
        check("thumb " + name, got, want)
    # Every file of the cache is a whole picture of the size that was printed.
    printed = sorted(o.split()[2] for o in outs if o.startswith("200"))
    found = sorted(identify(os.path.join(cache, f)).split()[0] for f in cache_files(cache))
    check("identify agrees with every printed size", found, printed)
    pngs = [f for f in cache_files(cache) if f.endswith(".png")]
    check("one png in the cache", len(pngs), 1)
    st = os.stat(alpha)
    key = hashlib.sha256(alpha.encode() + (st.st_mtime_ns).to_bytes(16, "little") +
                         st.st_size.to_bytes(8, "little")).hexdigest()[:32]
    check("the png is named by its key", pngs, [key + ".png"])
    # The GIF's first frame is red.
    gif_thumb = [f for f in cache_files(cache)
                 if identify(os.path.join(cache, f)) == "80x60 JPEG"]
    if gif_thumb:
        r = subprocess.run(["/usr/bin/convert", os.path.join(cache, gif_thumb[0]), "-format",
                            "%[fx:int(255*p{40,30}.r)] %[fx:int(255*p{40,30}.b)]", "info:"],
                           capture_output=True, text=True)
        red, blue = (int(v) for v in r.stdout.split())
        check("gif first frame is red", red > 200 and blue < 50, True)


def refusals(t):
    cache = os.path.join(t, "cache2")
    open(os.path.join(t, "x.txt"), "w").write("hi")
    os.mkdir(os.path.join(t, "d.png"))
    with open(os.path.join(t, "big.jpg"), "wb") as f:
        f.truncate(300 * 1024 * 1024)
    # Wider than ImageMagick's own limit: written by hand, one grey row after another.
    raw = b"".join(b"\0" + b"\x80" * 25000 for _ in range(10))
    write_png(os.path.join(t, "wide.png"), 25000, 10, zlib.compress(raw))
    open(os.path.join(t, "junk.png"), "wb").write(b"\x89PNG\r\n\x1a\nnot really")
    check("x.txt", tool("thumb", os.path.join(t, "x.txt"), "--cache", cache), "403")
    check("no extension", tool("thumb", os.path.join(t, "noext"), "--cache", cache), "403")
    check("folder d.png", tool("thumb", os.path.join(t, "d.png"), "--cache", cache)[:4], "415 ")
    check("300 MiB", tool("thumb", os.path.join(t, "big.jpg"), "--cache", cache),
          "415 demasiado grande")
    check("25000 wide", tool("thumb", os.path.join(t, "wide.png"), "--cache", cache),
          "415 imagen ilegible")
    check("damaged", tool("thumb", os.path.join(t, "junk.png"), "--cache", cache),
          "415 imagen ilegible")
    check("missing", tool("thumb", os.path.join(t, "gone.png"), "--cache", cache),
          "415 sin metadatos")
    check("nothing cached for refusals", cache_files(cache), [])


def hits(t):
    cache = os.path.join(t, "cache3")
    pic = os.path.join(t, "hit.jpg")
    make(pic, "-size", "400x300", "plasma:")
    check("first", tool("thumb", pic, "--cache", cache), "200 image/jpeg 341x256 made")
    [name] = cache_files(cache)
    path = os.path.join(cache, name)
    first = open(path, "rb").read()
    subprocess.run(["touch", "-d", "2 days ago", path], check=True)
    check("second", tool("thumb", pic, "--cache", cache), "200 image/jpeg 341x256 hit")
    check("same bytes", open(path, "rb").read() == first, True)
    check("hit moves the time to now", abs(os.stat(path).st_mtime - time.time()) < 60, True)
    time.sleep(0.01)
    subprocess.run(["touch", pic], check=True)
    check("after touch", tool("thumb", pic, "--cache", cache), "200 image/jpeg 341x256 made")
    files = cache_files(cache)
    check("new key beside the old", len(files) == 2 and name in files, True)


def concurrent_makers(t):
    cache = os.path.join(t, "cache4")
    for i in range(20):
        pic = os.path.join(t, "race%d.jpg" % i)
        make(pic, "-size", "1200x900", "plasma:")
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            list(pool.map(lambda _: tool("thumb", pic, "--cache", cache), range(2)))
    files = cache_files(cache)
    check("20 pictures, 20 files, no temporaries", (len(files), [f for f in files if ".tmp" in f]),
          (20, []))
    check("every file whole", [f for f in files if identify(os.path.join(cache, f)) != "341x256 JPEG"], [])


def pruning(t):
    cache = os.path.join(t, "prune")
    os.mkdir(cache)
    now = time.time()
    for i in range(130):
        p = os.path.join(cache, "f%03d.jpg" % i)
        with open(p, "wb") as f:
            f.truncate(1024 * 1024)
        os.utime(p, (now - 1000 + i, now - 1000 + i))
    os.symlink(os.path.join(cache, "f000.jpg"), os.path.join(cache, "link.jpg"))
    os.mkdir(os.path.join(cache, "sub"))
    tool("prune-thumbs", cache)
    left = sorted(f for f in os.listdir(cache) if f.startswith("f"))
    check("the newest 96 stay", left, ["f%03d.jpg" % i for i in range(34, 130)])
    check("link and folder untouched", (os.path.islink(os.path.join(cache, "link.jpg")),
                                        os.path.isdir(os.path.join(cache, "sub"))), (True, True))
    exact = os.path.join(t, "exact")
    os.mkdir(exact)
    for i in range(128):
        with open(os.path.join(exact, "g%03d" % i), "wb") as f:
            f.truncate(1024 * 1024)
    tool("prune-thumbs", exact)
    check("128 MiB exactly: nothing deleted", len(os.listdir(exact)), 128)


def preview(t):
    pic = os.path.join(t, "p.jpg")
    make(pic, "-size", "4000x3000", "xc:gray")
    check("preview large", tool("preview", pic), "image/jpeg 1600x1200")
    small = os.path.join(t, "s.png")
    make(small, "-size", "300x200", "xc:gray")
    check("preview small", tool("preview", small), "image/jpeg 300x200")


with tempfile.TemporaryDirectory() as t:
    for step in (sizes_and_types, refusals, hits, concurrent_makers, pruning, preview):
        d = os.path.join(t, step.__name__)
        os.mkdir(d)
        step(d)
sys.exit(1 if failures else 0)
