#!/usr/bin/env python3
"""Write an HFS+ volume whose one file carries large fork-data extended attributes, for the
memory bench of their recovery (scripts/bench_xattr_memory.sh), and its answer key.

  shared    COUNT attributes of MIB MiB each that all claim the same blocks (a damaged
            volume: one value's blocks, the others pointing at them too), in a volume of
            MIB + 16 MiB; only the first attribute's value is on the volume once.
  separate  COUNT attributes of MIB MiB, each in blocks of its own.

The volume is laid out by hfsplus_bench_image.write_volume. The key (IMAGE.key.json) lists the
file's data and each attribute's name, size, the sha256 of its value and whether its blocks
are its own ("shared": false for all but the first).

Usage: hfsplus_xattr_image.py IMAGE shared|separate [COUNT [MIB]]   (default 20 and 64)
"""
import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hfsplus_bench_image as hpb  # noqa: E402

MIB = 1 << 20


def value(index, size):
    """size bytes that differ per attribute and per block, so a value read from the wrong
    place or in the wrong order does not pass for the right one."""
    out = bytearray()
    block = 0
    while len(out) < size:
        line = ("attribute %d block %d\n" % (index, block)).encode()
        out += (line * (hpb.BLOCK // len(line) + 1))[:hpb.BLOCK]
        block += 1
    return bytes(out[:size])


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("shared", "separate"):
        sys.exit(__doc__)
    image, kind = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    size = (int(sys.argv[4]) if len(sys.argv) > 4 else 64) * MIB
    owner = 16
    data = b"the file that carries the attributes\n"
    entries = [{"id": owner, "parent": 2, "name": "attributed", "dir": False, "data": data}]
    attributes, key = [], []
    for i in range(count):
        name = "org.example.large%02d" % i
        if kind == "shared" and i > 0:
            attributes.append({"id": owner, "name": name, "same_as": 0})
            key.append({"name": name, "size": size, "sha256": key[0]["sha256"], "own_blocks": False})
            continue
        v = value(i, size)
        attributes.append({"id": owner, "name": name, "data": v})
        key.append({"name": name, "size": size, "sha256": hashlib.sha256(v).hexdigest(), "own_blocks": True})
    volume = size + 16 * MIB if kind == "shared" else None
    blocks = hpb.write_volume(image, "Attributes", entries, volume, attributes)
    with open(image + ".key.json", "w") as f:
        json.dump({"file": "/attributed", "sha256": hashlib.sha256(data).hexdigest(), "xattrs": key}, f, indent=1)
    print("%s: %d attributes of %d MiB (%s), %d MiB" % (image, count, size // MIB, kind, blocks * hpb.BLOCK // MIB))


if __name__ == "__main__":
    main()
