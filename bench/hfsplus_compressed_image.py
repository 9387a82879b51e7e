#!/usr/bin/env python3
"""Write an HFS+ volume of transparently compressed files or damaged attributes, and its answer
key, for the recovery tests and the memory bench of compressed files
(scripts/bench_compressed_memory.sh). Kinds:

  bigfork [MIB]   one sound file, "sound.aiff", whose zlib resource fork (decmpfs type 4) is
                  MIB MiB (default 256) of 64 KiB chunks: incompressible ones stored as they are
                  and every sixteenth chunk zeros, deflated (its run of zeros is a hole in a copy)
  shared [COUNT]  COUNT files (default 16) whose resource forks all claim one extent of about
                  33 KB: a table of 4352 chunks that all point at one deflated chunk of zeros,
                  so each decodes to 272 MiB (a damaged volume of 48 MiB); the first keeps the
                  blocks, the others' forks are damage
  sparse          "empty.bin", a compressed file of the sparse kind (decmpfs type 5) of 1 MiB:
                  no data at all, its header's size of zeros
  attrs           four files whose fork-data attribute "org.example.value" cannot be read:
                  "claims4g" (4 GiB in one block), "claims60m" (60 MiB in one block), "pastend"
                  (its extent past the volume's end) and "acrossend" (its extent across it);
                  and "fine", whose attribute is whole

The volume is laid out by hfsplus_bench_image.write_volume. The key (IMAGE.key.json) lists each
file's path, size, the sha256 of its content, whether it is to be recovered whole and, when it
is not, what is left out of it.

Usage: hfsplus_compressed_image.py IMAGE bigfork|shared|sparse|attrs [N]
"""
import hashlib
import json
import os
import random
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hfsplus_bench_image as hpb  # noqa: E402

MIB = 1 << 20
CHUNK = 64 << 10
UF_COMPRESSED = 0x20


def decmpfs(kind, size, data=b""):
    """The "com.apple.decmpfs" attribute: magic, type and size (little-endian), then data."""
    return b"fpmc" + struct.pack("<IQ", kind, size) + data


def zlib_fork(blocks):
    """A type-4 resource fork: the resource header (data at 0x100), then at 0x100 the resource
    length, the block count and {offset from 0x104, length} per block, the blocks after the
    table. blocks: the bytes of each block, or an int naming an earlier block it points at."""
    table_end = 4 + 8 * len(blocks)  # the first block follows the table
    entries, body, at = [], [], table_end
    for b in blocks:
        if isinstance(b, int):
            entries.append(entries[b])
            continue
        entries.append((at, len(b)))
        body.append(b)
        at += len(b)
    body = b"".join(body)
    resource_length = 4 + 8 * len(blocks) + sum(n for _, n in entries)
    table = struct.pack(">I", resource_length) + struct.pack("<I", len(blocks))
    table += b"".join(struct.pack("<II", o, n) for o, n in entries)
    head = struct.pack(">IIII", 0x100, 0x100 + len(table) + len(body), len(table) + len(body), 0x32)
    return head + bytes(0x100 - len(head)) + table + body


def sha(b):
    return hashlib.sha256(b).hexdigest()


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("bigfork", "shared", "sparse", "attrs"):
        sys.exit(__doc__)
    image, kind = sys.argv[1], sys.argv[2]
    arg = int(sys.argv[3]) if len(sys.argv) > 3 else None
    entries, attributes, files, size = [], [], [], None
    if kind == "bigfork":
        mib = arg or 256
        rng = random.Random(7)
        zeros = zlib.compress(bytes(CHUNK), 9)
        blocks, digest, total = [], hashlib.sha256(), 0
        # MIB MiB of fork: stored chunks of CHUNK + 1 bytes, one deflated chunk of zeros (a few
        # dozen bytes) after every fifteen.
        stored = mib * MIB // (CHUNK + 1)
        for i in range(stored + stored // 15):
            if i % 16 == 15:
                blocks.append(zeros)
                digest.update(bytes(CHUNK))
            else:
                raw = rng.randbytes(CHUNK)
                blocks.append(b"\xff" + raw)
                digest.update(raw)
            total += CHUNK
        fork = zlib_fork(blocks)
        entries.append({"id": 16, "parent": 2, "name": "sound.aiff", "dir": False, "data": b"", "rsrc": fork,
                        "flags": UF_COMPRESSED})
        attributes.append({"id": 16, "name": "com.apple.decmpfs", "inline": decmpfs(4, total)})
        files.append({"path": "/sound.aiff", "size": total, "sha256": digest.hexdigest(), "whole": True,
                      "rsrc_size": len(fork)})
    elif kind == "shared":
        count = arg or 16
        fork = zlib_fork([zlib.compress(bytes(CHUNK), 9)] + [0] * 4351)
        total = 4352 * CHUNK
        for i in range(count):
            cnid = 16 + i
            e = {"id": cnid, "parent": 2, "name": "shared%02d.aiff" % i, "dir": False, "data": b"",
                 "flags": UF_COMPRESSED}
            if i == 0:
                e["rsrc"] = fork
            else:
                e["rsrc_same_as"] = 16
            entries.append(e)
            attributes.append({"id": cnid, "name": "com.apple.decmpfs", "inline": decmpfs(4, total)})
            files.append({"path": "/" + e["name"], "size": total, "sha256": sha(bytes(total)) if i == 0 else None,
                          "whole": i == 0, "left_out": None if i == 0 else "resource fork"})
        size = 48 * MIB
    elif kind == "sparse":
        entries.append({"id": 16, "parent": 2, "name": "empty.bin", "dir": False, "data": b"",
                        "flags": UF_COMPRESSED})
        attributes.append({"id": 16, "name": "com.apple.decmpfs", "inline": decmpfs(5, MIB)})
        files.append({"path": "/empty.bin", "size": MIB, "sha256": sha(bytes(MIB)), "whole": True})
    else:
        claims = [("acrossend", (2 * hpb.BLOCK, [(-1, 2)])), ("claims4g", ((4 << 30), [(1, 1)])),
                  ("claims60m", (60 * MIB, [(1, 1)])), ("pastend", (hpb.BLOCK, [(-0x10000, 1)]))]
        for i, (name, fork) in enumerate(claims + [("fine", None)]):
            cnid = 16 + i
            data = ("the file %s\n" % name).encode()
            entries.append({"id": cnid, "parent": 2, "name": name, "dir": False, "data": data})
            if fork:
                start, count = fork[1][0]
                # Past the end: a start beyond the last block, counted back as a negative.
                extents = [(0x7FFFFF00, count)] if start == -0x10000 else fork[1]
                attributes.append({"id": cnid, "name": "org.example.value", "fork": (fork[0], extents)})
            else:
                attributes.append({"id": cnid, "name": "org.example.value", "data": b"a whole value\n" * 100})
            files.append({"path": "/" + name, "size": len(data), "sha256": sha(data), "whole": fork is None,
                          "left_out": 'attribute "org.example.value"' if fork else None})
    blocks = hpb.write_volume(image, "Compressed", entries, size, attributes)
    with open(image + ".key.json", "w") as f:
        json.dump({"files": files}, f, indent=1)
    print("%s: %s, %d MiB" % (image, kind, blocks * hpb.BLOCK // MIB))


if __name__ == "__main__":
    main()
