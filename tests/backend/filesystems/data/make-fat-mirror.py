#!/usr/bin/env python3
"""Makes a FAT volume whose first FAT is zeroed while its second is intact, and its answer key.

mkfs.fat formats the volume and mtools copies a dozen files of known bytes onto it, two in
a folder, one with a long name, one empty; a file copied over the gaps that two deleted
files left is fragmented (on FAT32 the FSInfo hint of the next free cluster is cleared
first, so that mtools fills the gaps too). Then dd zeroes every sector of FAT copy 0.
The key lists the live files and folders with their sizes and digests.

KIND: fat12, fat16, fat32, or fat12-64k (a FAT12 volume of 64 KiB, small enough for the FAT
scanner's fuzz corpus).

Usage: make-fat-mirror.py FIXTURES_DIR KIND OUT.img OUT.key.json (FIXTURES_DIR is unused)"""
import hashlib, json, os, shutil, struct, subprocess, sys, tempfile

kind, out, key_out = sys.argv[2], sys.argv[3], sys.argv[4]
# Type, size in KiB and sectors per cluster: each the smallest that mkfs.fat makes of the type.
LAYOUT = {"fat12": ("12", 1440, 1), "fat16": ("16", 8192, 1), "fat32": ("32", 40000, 1),
          "fat12-64k": ("12", 64, 1)}
bits, kib, spc = LAYOUT[kind]
env = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(*args):
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)


def pattern(n, seed):
    return bytes((i * 7 + i // 251 + seed) & 0xFF for i in range(n))


# Path on the volume, bytes. Every name is one mtools keeps as it is, short or long.
FILES = [
    ("/README.TXT", b"A FAT volume read through its mirror FAT.\n"),
    ("/EMPTY.DAT", b""),
    ("/ONE.BIN", pattern(1, 1)),
    ("/SECTOR.BIN", pattern(512, 2)),
    ("/SECTOR1.BIN", pattern(513, 3)),
    ("/CLUSTERS.BIN", pattern(4096, 4)),
    ("/Long file name with spaces.txt", pattern(1500, 5)),
    ("/DOCS/NOTES.TXT", pattern(777, 6)),
    ("/DOCS/TABLE.CSV", pattern(2600, 7)),
    ("/AFTER.BIN", pattern(3000, 8)),
    ("/LAST.BIN", pattern(9000, 9)),
]
FRAGMENTED = ("/FRAGMENT.BIN", pattern(12 * 1024 + 100, 10))
GAPS = ["/GAP1.BIN", "/GAP2.BIN"]

work = tempfile.mkdtemp()
try:
    if os.path.exists(out):
        os.remove(out)
    run("mkfs.fat", "-C", "-F", bits, "-s", str(spc), "-n", "MIRROR", out, str(kib))
    img = "-i", out

    def put(path, data):
        local = os.path.join(work, "f")
        with open(local, "wb") as f:
            f.write(data)
        run("mcopy", *img, local, "::" + path)

    run("mmd", *img, "::/DOCS")
    # The gaps lie between the first files and the rest, so the fragmented file's first
    # pieces are the gaps and its last piece follows the other files.
    for path, data in FILES[:4]:
        put(path, data)
    for gap in GAPS:
        put(gap, pattern(2048, 11))
        put(gap.replace("GAP", "KEEP"), pattern(1024, 12))
    for path, data in FILES[4:]:
        put(path, data)
    for gap in GAPS:
        run("mdel", *img, "::" + gap)
    with open(out, "r+b") as f:
        boot = f.read(512)
        bps, _, reserved, fats = struct.unpack_from("<HBHB", boot, 11)
        spf = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot, 36)[0]
        if bits == "32":
            info = struct.unpack_from("<H", boot, 48)[0]
            f.seek(info * bps + 0x1EC)
            f.write(b"\xff\xff\xff\xff")
    put(*FRAGMENTED)
    files = FILES + [FRAGMENTED, ("/KEEP1.BIN", pattern(1024, 12)), ("/KEEP2.BIN", pattern(1024, 12))]

    # The fragmented file must be: its chain leaves one run of clusters.
    with open(out, "rb") as f:
        image = f.read()
    fat = reserved * bps

    def entry(n):
        if bits == "12":
            pair = struct.unpack_from("<H", image, fat + n * 3 // 2)[0]
            return pair >> 4 if n & 1 else pair & 0xFFF
        if bits == "16":
            return struct.unpack_from("<H", image, fat + 2 * n)[0]
        return struct.unpack_from("<I", image, fat + 4 * n)[0] & 0x0FFFFFFF

    name = os.path.basename(FRAGMENTED[0]).split(".")
    short = name[0].ljust(8).encode() + name[1].ljust(3).encode()
    at = image.find(short)
    first = struct.unpack_from("<H", image, at + 20)[0] << 16 | struct.unpack_from("<H", image, at + 26)[0]
    chain, end = [first], {"12": 0xFF8, "16": 0xFFF8, "32": 0x0FFFFFF8}[bits]
    while entry(chain[-1]) < end and len(chain) < 1000:
        chain.append(entry(chain[-1]))
    if all(b == a + 1 for a, b in zip(chain, chain[1:])):
        sys.exit("the file meant to be fragmented lies in one run: " + str(chain))

    run("dd", "if=/dev/zero", "of=" + out, "bs=%d" % bps, "seek=%d" % reserved, "count=%d" % spf,
        "conv=notrunc", "status=none")
finally:
    shutil.rmtree(work)

entries = [{"path": "/DOCS", "type": "dir", "size": 0, "deleted": False}]
for path, data in files:
    entries.append({"path": path, "type": "file", "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(), "deleted": False})
with open(key_out, "w") as f:
    json.dump({"volumes": [{"filesystem": "fat" + bits, "entries": entries}]}, f, indent=1)
