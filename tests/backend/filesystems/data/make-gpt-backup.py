#!/usr/bin/env python3
"""Makes a GPT disk whose primary header claims 2^31 entries while its backup is intact, and
the answer key of the FAT volume in its partition.

sfdisk writes the GPT (one partition from sector 2048), mkfs.fat formats the partition in
place and mtools copies a few files of known bytes onto it, one in a folder. Then the
primary header's entry count becomes 2^31 and its own CRC is made to match again, so that
only the count gives it away: the map must come from the backup header at the disk's end.
The key lists the live files and folders with their sizes and digests.

KIND: fat16 (a 20 MiB disk holding a 16 MiB FAT16 volume).

Usage: make-gpt-backup.py FIXTURES_DIR KIND OUT.img OUT.key.json (FIXTURES_DIR is unused)"""
import hashlib, json, os, struct, subprocess, sys, tempfile, zlib

kind, out, key_out = sys.argv[2], sys.argv[3], sys.argv[4]
if kind != "fat16":
    sys.exit("unknown kind: " + kind)
env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
START, SECTORS = 2048, 32768


def run(*args, stdin=None):
    subprocess.run(args, check=True, env=env, input=stdin, stdout=subprocess.DEVNULL)


def pattern(n, seed):
    return bytes((i * 7 + i // 251 + seed) & 0xFF for i in range(n))


FILES = [
    ("/README.TXT", b"A FAT volume in a partition found through the backup GPT header.\n"),
    ("/EMPTY.DAT", b""),
    ("/CLUSTERS.BIN", pattern(9000, 1)),
    ("/DOCS/NOTES.TXT", pattern(777, 2)),
]

if os.path.exists(out):
    os.remove(out)
with open(out, "wb") as f:
    f.truncate(20 << 20)
run("sfdisk", "-q", out, stdin=("label: gpt\nstart=%d, size=%d, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                                "name=\"Data\"\n" % (START, SECTORS)).encode())
run("mkfs.fat", "-F", "16", "--offset", str(START), "-n", "BACKUP", out, str(SECTORS // 2))
img = "%s@@%d" % (out, START * 512)
run("mmd", "-i", img, "::/DOCS")
with tempfile.TemporaryDirectory() as work:
    for path, data in FILES:
        local = os.path.join(work, "f")
        with open(local, "wb") as f:
            f.write(data)
        run("mcopy", "-i", img, local, "::" + path)

# The primary header: 2^31 entries, its own CRC (over its header size, the CRC field zero)
# made to match again.
with open(out, "r+b") as f:
    f.seek(512)
    header = bytearray(f.read(512))
    size = struct.unpack_from("<I", header, 12)[0]
    struct.pack_into("<I", header, 80, 0x80000000)
    struct.pack_into("<I", header, 16, 0)
    struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:size])) & 0xFFFFFFFF)
    f.seek(512)
    f.write(header)

entries = [{"path": "/DOCS", "type": "dir", "size": 0, "deleted": False}]
for path, data in FILES:
    entries.append({"path": path, "type": "file", "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(), "deleted": False})
with open(key_out, "w") as f:
    json.dump({"volumes": [{"filesystem": "fat16", "entries": entries}]}, f, indent=1)
