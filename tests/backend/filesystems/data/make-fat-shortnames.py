#!/usr/bin/env python3
"""Makes a FAT volume of files that have only a short name holding bytes no file name may
hold, and its answer key.

mkfs.fat formats the volume and mtools copies twelve files of distinct bytes onto it under
plain 8.3 names, eleven in the root and one in a folder made before them. Then each file's
8.3 name bytes in its directory entry are written over with a name holding a lower-case
letter, "*", "?", ":", "/", DEL, a control byte, 0xFF, a NUL inside, a blank inside, "\\",
or the 0x05 that stands for a first byte 0xE5; the folder's name holds lower case and "*".
Long-name parts in front of a patched entry (mtools writes none for such names) are marked
deleted, so that the short name is all there is.

The key lists the names as the scanner lists them: made valid as recovered names are under
the default (Windows) rules, a refused byte written as "#" and two hex digits; bytes above
0x7F read as Windows-1252 (DEL, a control character, is refused as the others are).

KIND: fat16 or fat32.

Usage: make-fat-shortnames.py FIXTURES_DIR KIND OUT.img OUT.key.json (FIXTURES_DIR is unused)"""
import hashlib, json, os, shutil, struct, subprocess, sys, tempfile

kind, out, key_out = sys.argv[2], sys.argv[3], sys.argv[4]
# Type and size in KiB: the smallest that mkfs.fat makes of the type with one-sector clusters.
bits, kib = {"fat16": ("16", 8192), "fat32": ("32", 40000)}[kind]
env = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(*args):
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)


def content(n):
    text = b"file %d of the short-name volume\n" % n
    return text + bytes((i * 13 + n * 31) & 0xFF for i in range(n * 97))


# The entry's 11 name bytes after the patch, and the name it is listed by.
NAMES = [
    (b"lower   txt", "lower.txt"),
    (b"A*B     TXT", "A#2AB.TXT"),
    (b"QUEST   T?T", "QUEST.T#3FT"),
    (b"C:D     TXT", "C#3AD.TXT"),
    (b"S/T     TXT", "S#2FT.TXT"),
    (b"DEL\x7f    TXT", "DEL#7F.TXT"),
    (b"CTL\x01    TXT", "CTL#01.TXT"),
    (b"HI\xff     TXT", "HI\u00ff.TXT"),
    (b"N\x00L     TXT", "N#00L.TXT"),
    (b"A SC    TXT", "A SC.TXT"),
    (b"B\\S     TXT", "B#5CS.TXT"),
    (b"\x05XE     TXT", "\u00e5XE.TXT"),
]
FOLDER = (b"DIR        ", b"d*r        ", "d#2Ar")
IN_FOLDER = 11  # the last file lies in the folder

work = tempfile.mkdtemp()
try:
    if os.path.exists(out):
        os.remove(out)
    run("mkfs.fat", "-C", "-F", bits, "-s", "1", "-n", "SHORTNAMES", out, str(kib))
    img = "-i", out
    run("mmd", *img, "::/DIR")
    plain = []
    for k in range(len(NAMES)):
        name = "F%02d" % (k + 1)
        local = os.path.join(work, name)
        with open(local, "wb") as f:
            f.write(content(k + 1))
        run("mcopy", *img, local, "::" + ("/DIR/" if k == IN_FOLDER else "/") + name + ".TXT")
        plain.append(name.ljust(8).encode() + b"TXT")
finally:
    shutil.rmtree(work)

with open(out, "r+b") as f:
    image = bytearray(f.read())
    boot = bytes(image[:512])
    bps, spc, reserved, fats, root_entries = struct.unpack_from("<HBHBH", boot, 11)
    spf = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot, 36)[0]
    root_area = (reserved + fats * spf) * bps

    def entry_of(name):
        # Directory entries lie on 32-byte bounds of the root area and the data area; the
        # files' bytes hold no 8.3 name.
        at = image.find(name, root_area)
        while at >= 0 and (at - root_area) % 32 != 0:
            at = image.find(name, at + 1)
        if at < 0:
            sys.exit("no entry for " + name.decode())
        return at

    def patch(at, name):
        image[at:at + 11] = name
        back = at - 32
        while back >= root_area and image[back + 11] == 0x0F:
            image[back] = 0xE5
            back -= 32

    patch(entry_of(FOLDER[0]), FOLDER[1])
    for k, (name, _) in enumerate(NAMES):
        patch(entry_of(plain[k]), name)
    f.seek(0)
    f.write(image)

entries = [{"path": "/" + FOLDER[2], "type": "dir", "size": 0, "deleted": False}]
for k, (_, listed) in enumerate(NAMES):
    data = content(k + 1)
    path = ("/" + FOLDER[2] if k == IN_FOLDER else "") + "/" + listed
    entries.append({"path": path, "type": "file", "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(), "deleted": False})
with open(key_out, "w") as f:
    json.dump({"volumes": [{"filesystem": "fat" + bits, "label": "SHORTNAMES", "entries": entries}]}, f,
              indent=1)
