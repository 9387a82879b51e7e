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
  damaged         sound compressed files and damaged ones: "sound.bin" (zlib: a deflated chunk,
                  a stored one, a short deflated one; the key gives where its resource fork lies,
                  "rsrc_at", and each chunk in it, "chunks"), "sound-lzvn.bin" (LZVN, stored
                  chunks); "inflates100k.bin" and "inflates8m.bin", whose first zlib chunk
                  inflates past its 64 KiB; "onechunk.bin" and "fewchunks.bin", of 128 KiB over a
                  table of one chunk (sound, or inflating past its share); the key names the
                  bytes a damaged file's copy lacks, "lost", and that copy's sha256, "kept_sha256";
                  "fewchunks4g.bin", whose header claims 4 GiB over a table of a sound chunk
                  and a damaged one;
                  "claims256m.bin", "claims2g.bin", "claims4g.bin" and
                  "claims4e.bin", whose 1 MiB decode from a resource fork of 16 blocks that claims
                  2^28, 2^31, 2^32 and 2^62 bytes, and "claims1t.bin", one block claiming 1 TiB;
                  "holder.bin", a plain file whose data is a valid zlib fork, and "borrower.bin",
                  a compressed file whose resource fork claims the holder's data blocks

The volume is laid out by hfsplus_bench_image.write_volume. The key (IMAGE.key.json) lists each
file's path, size, the sha256 of its content, whether it is to be recovered whole and, when it
is not, what is left out of it.

Usage: hfsplus_compressed_image.py IMAGE bigfork|shared|sparse|attrs|damaged [N]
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


def lzvn_fork(chunks):
    """A type-8 resource fork: the table of chunk offsets (the first is the table's size, the
    last the fork's), then the chunks."""
    at = 4 * (len(chunks) + 1)
    offsets = [at]
    for c in chunks:
        at += len(c)
        offsets.append(at)
    return struct.pack("<%dI" % len(offsets), *offsets) + b"".join(chunks)


def text_chunk(name, i, size=CHUNK):
    """size bytes of lines that deflate to a few hundred bytes."""
    line = ("%s, chunk %d: the quick brown fox jumps over the lazy dog\n" % (name, i)).encode()
    return (line * (size // len(line) + 1))[:size]


def damaged_volume(entries, attributes, files):
    """The files of the damaged kind (see the usage); returns the layout to fill in the key."""
    rng = random.Random(11)
    cnid = [16]

    def add(name, kind, content, fork, whole, lost=(), **extra):
        e = {"id": cnid[0], "parent": 2, "name": name, "dir": False, "data": b"", "rsrc": fork,
             "flags": UF_COMPRESSED}
        e.update(extra)
        entries.append(e)
        attributes.append({"id": cnid[0], "name": "com.apple.decmpfs", "inline": decmpfs(kind, len(content))})
        files.append({"path": "/" + name, "id": cnid[0], "size": len(content), "sha256": sha(content),
                      "whole": whole})
        if lost:
            # The copy a recovery keeps: the content with the bytes it cannot have as zeros.
            kept = bytearray(content)
            for first, end in lost:
                kept[first:end] = bytes(end - first)
            files[-1]["lost"] = [list(r) for r in lost]
            files[-1]["kept_sha256"] = sha(bytes(kept))
        cnid[0] += 1
        return e

    # Sound files: zlib (deflated, stored, a short deflated last chunk) and LZVN (stored chunks).
    noise = rng.randbytes(CHUNK)
    parts = [text_chunk("sound", 0), noise, text_chunk("sound", 2, 5000)]
    blocks = [zlib.compress(parts[0], 9), b"\xff" + noise, zlib.compress(parts[2], 9)]
    add("sound.bin", 4, b"".join(parts), zlib_fork(blocks), True)
    chunks = [rng.randbytes(CHUNK), rng.randbytes(3000)]
    add("sound-lzvn.bin", 8, b"".join(chunks), lzvn_fork([b"\x06" + c for c in chunks]), True)
    # A first chunk that inflates past its share: its bytes would push the others' out of place.
    for name, first in (("inflates100k.bin", 100 << 10), ("inflates8m.bin", 8 << 20)):
        parts = [text_chunk(name, i) for i in range(3)]
        blocks = [zlib.compress(text_chunk(name, 0, first), 9)] + [zlib.compress(p, 9) for p in parts[1:]]
        add(name, 4, b"".join(parts), zlib_fork(blocks), False, [(0, CHUNK)])
    # A header's size of two chunks over a table that lists one: the second chunk has no data.
    # The one chunk is sound, or inflates past its share.
    for name, first, lost in (("onechunk.bin", CHUNK, [(CHUNK, 2 * CHUNK)]),
                              ("fewchunks.bin", 100 << 10, [(0, 2 * CHUNK)])):
        parts = [text_chunk(name, i) for i in range(2)]
        add(name, 4, b"".join(parts), zlib_fork([zlib.compress(text_chunk(name, 0, first), 9)]), False, lost)
    # A header that claims 4 GiB, more than the volume holds, over a table of two chunks, a
    # sound one and a damaged one: the copy reaches as far as two chunks could, not 4 GiB.
    part = text_chunk("fewchunks4g.bin", 0)
    add("fewchunks4g.bin", 4, part, zlib_fork([zlib.compress(part, 9), b"\x78\x00\x01"]), False)
    attributes[-1]["inline"] = decmpfs(4, 1 << 32)
    files[-1]["size"] = 1 << 32
    files[-1]["lost"] = [[CHUNK, 2 * CHUNK]]
    files[-1]["kept_sha256"] = sha(part + bytes(CHUNK))
    # 1 MiB (a line, then zeros, per chunk) in a sound fork of a few KiB, padded to 16 blocks;
    # the record claims more.
    for name, claim, padded in (("claims256m.bin", 1 << 28, True), ("claims2g.bin", 1 << 31, True),
                                ("claims4g.bin", 1 << 32, True), ("claims4e.bin", 1 << 62, True),
                                ("claims1t.bin", 1 << 40, False)):
        parts = [text_chunk(name, i, 70) + bytes(CHUNK - 70) for i in range(16)]
        fork = zlib_fork([zlib.compress(p, 9) for p in parts])
        assert len(fork) <= hpb.BLOCK
        if padded:
            fork += bytes(16 * hpb.BLOCK - len(fork))
        add(name, 4, b"".join(parts), fork, False, rsrc_size=claim)
    # A plain file whose data is a sound fork, and a compressed file whose fork claims its blocks.
    parts = [text_chunk("holder", i) for i in range(2)]
    fork = zlib_fork([zlib.compress(p, 9) for p in parts])
    holder = {"id": cnid[0], "parent": 2, "name": "holder.bin", "dir": False, "data": fork}
    entries.append(holder)
    files.append({"path": "/holder.bin", "id": cnid[0], "size": len(fork), "sha256": sha(fork), "whole": True})
    cnid[0] += 1
    borrower = add("borrower.bin", 4, b"".join(parts), None, False, rsrc_on_data_of=holder["id"])
    del borrower["rsrc"]
    files[-1]["left_out"] = "resource fork"


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("bigfork", "shared", "sparse", "attrs", "damaged"):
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
    elif kind == "damaged":
        damaged_volume(entries, attributes, files)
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
    layout = {}
    blocks = hpb.write_volume(image, "Compressed", entries, size, attributes, layout)
    for f in files:
        # Where a file's own resource fork lies in the image, and its chunks in it.
        if f.get("id") in layout["rsrc"]:
            f["rsrc_at"] = layout["rsrc"][f["id"]] * hpb.BLOCK
            fork = next(e["rsrc"] for e in entries if e["id"] == f["id"])
            if fork[:4] == struct.pack(">I", 0x100):
                count = struct.unpack_from("<I", fork, 0x104)[0]
                f["chunks"] = [[0x104 + o, n] for o, n in
                               (struct.unpack_from("<II", fork, 0x108 + 8 * i) for i in range(count))]
        f.pop("id", None)
    with open(image + ".key.json", "w") as f:
        json.dump({"files": files}, f, indent=1)
    print("%s: %s, %d MiB" % (image, kind, blocks * hpb.BLOCK // MIB))


if __name__ == "__main__":
    main()
