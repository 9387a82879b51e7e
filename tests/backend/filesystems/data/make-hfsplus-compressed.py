#!/usr/bin/env python3
"""Makes hfsplus-compressed.img.gz: the disk inside the fixtures' real/dfvfs-hfsplus_zlib.dmg
with "passwords.txt" turned into a transparently compressed file: its data fork emptied,
the compressed flag set in its catalog record, and its contents deflated into a
"com.apple.decmpfs" attribute (type 3) added to the attributes leaf node.

Usage: make-hfsplus-compressed.py FIXTURES_DIR OUT.img.gz"""
import gzip, struct, sys, zlib

sys.path.insert(0, sys.argv[1] + "/tools")
import containers  # noqa: E402

fixtures, out = sys.argv[1], sys.argv[2]
raw = gzip.open(fixtures + "/real/dfvfs-hfsplus_zlib.dmg.gz").read()
tmp = out + ".dmg"
open(tmp, "wb").write(raw)
disk = bytearray(containers.udif_read(tmp))
P = 20480  # the HFS+ partition
vh = P + 1024
bs = struct.unpack(">I", disk[vh + 40:vh + 44])[0]


def tree(fork_at):
    start = struct.unpack(">I", disk[vh + fork_at + 16:vh + fork_at + 20])[0]
    base = P + start * bs
    ns = struct.unpack(">H", disk[base + 32:base + 34])[0]
    return base, ns, struct.unpack(">I", disk[base + 24:base + 28])[0]


def records(base, ns, n):
    node = base + n * ns
    count = struct.unpack(">H", disk[node + 10:node + 12])[0]
    offs = [struct.unpack(">H", disk[node + ns - 2 - 2 * i:node + ns - 2 * i])[0] for i in range(count + 1)]
    return node, count, offs


# The catalog record of passwords.txt.
base, ns, leaf = tree(272)
content = None
while leaf:
    node, count, offs = records(base, ns, leaf)
    for i in range(count):
        r = node + offs[i]
        kl = struct.unpack(">H", disk[r:r + 2])[0]
        nl = struct.unpack(">H", disk[r + 6:r + 8])[0]
        name = disk[r + 8:r + 8 + 2 * nl].decode("utf-16-be")
        d = r + 2 + kl
        if name == "passwords.txt":
            cnid = struct.unpack(">I", disk[d + 8:d + 12])[0]
            size = struct.unpack(">Q", disk[d + 88:d + 96])[0]
            first = struct.unpack(">I", disk[d + 104:d + 108])[0]
            content = bytes(disk[P + first * bs:P + first * bs + size])
            disk[d + 41] |= 0x20                      # UF_COMPRESSED
            disk[d + 88:d + 96] = bytes(8)            # empty data fork
            disk[d + 96:d + 100] = bytes(4)
            disk[d + 100:d + 104] = bytes(4)
            disk[d + 104:d + 168] = bytes(64)
    leaf = struct.unpack(">I", disk[node:node + 4])[0]
assert content is not None

# The attribute record, after the existing ones (their file ids are lower).
value = b"fpmc" + struct.pack("<IQ", 3, len(content)) + zlib.compress(content, 9)
name = "com.apple.decmpfs".encode("utf-16-be")
key = struct.pack(">HHIIH", 12 + len(name), 0, cnid, 0, len(name) // 2) + name
rec = key + struct.pack(">IQI", 0x10, 0, len(value)) + value
rec += bytes(len(rec) % 2)
base, ns, leaf = tree(352)
node, count, offs = records(base, ns, leaf)
free = offs[count]
disk[node + free:node + free + len(rec)] = rec
disk[node + 10:node + 12] = struct.pack(">H", count + 1)
disk[node + ns - 2 - 2 * (count + 1):node + ns - 2 * (count + 1)] = struct.pack(">H", free + len(rec))
with gzip.open(out, "wb", 9) as f:
    f.write(disk)
import os  # noqa: E402
os.remove(tmp)
