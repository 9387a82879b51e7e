#!/usr/bin/env python3
"""Writes files into a volume fresh from mkfs.exfat (4 KiB clusters), by hand: BIG1.bin and
BIG2.bin with FAT chains that take turns over clusters 100 to 299 (two clusters each, then the
other's two), so that the entries of both chains lie in the FAT sectors of clusters 0-127,
128-255 and 256-383; CHAIN.bin, fragmented too, over clusters 20 to 59 only; and SMALL.txt in
consecutive clusters without a chain. Every byte of every file is its own (a file's name and
the byte's place), so bytes read from another cluster show.

With --torn, three more files follow in consecutive clusters: a filler with a long name, then
TORN.txt, whose File and Stream entries end a sector of the root and whose name entry begins
the next, and AFTER.txt, whose set lies wholly in that next sector; "torn OFFSET" (the first
byte of that sector) is printed before TORN.txt's line.

Usage: mkexfat_fragmented.py IMAGE [--torn]   (the volume is made by mkfs.exfat first)
Prints one line a file: NAME SIZE FIRST_CLUSTER, then "fat OFFSET" (the FAT's first byte),
"bitmap OFFSET" and "upcase OFFSET" (the first byte of the allocation bitmap and of the up-case
table) and "heap OFFSET".
"""
import hashlib
import struct
import subprocess
import sys

CLUSTER = 4096


def file_bytes(name, size):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(("%s:%d" % (name, counter)).encode()).digest()
        counter += 1
    return bytes(out[:size])


def name_hash(name):
    h = 0
    for unit in name.upper().encode("utf-16-le"):
        h = (((h & 1) << 15) | (h >> 1)) + unit
        h &= 0xFFFF
    return h


def file_set(name, first, size, no_fat_chain):
    units = name.encode("utf-16-le")
    names = (len(name) + 14) // 15
    entries = bytearray(32 * (2 + names))
    entries[0] = 0x85
    entries[1] = 1 + names
    struct.pack_into("<H", entries, 4, 0x20)
    stamp = (44 << 25) | (1 << 21) | (2 << 16) | (3 << 11)
    struct.pack_into("<III", entries, 8, stamp, stamp, stamp)
    s = 32
    entries[s] = 0xC0
    entries[s + 1] = 0x03 if no_fat_chain else 0x01
    entries[s + 3] = len(name)
    struct.pack_into("<H", entries, s + 4, name_hash(name))
    struct.pack_into("<Q", entries, s + 8, size)
    struct.pack_into("<I", entries, s + 20, first)
    struct.pack_into("<Q", entries, s + 24, size)
    for k in range(names):
        n = 64 + 32 * k
        entries[n] = 0xC1
        piece = units[k * 30:(k + 1) * 30]
        entries[n + 2:n + 2 + len(piece)] = piece
    checksum = 0
    for i, b in enumerate(entries):
        if i in (2, 3):
            continue
        checksum = ((((checksum & 1) << 15) | (checksum >> 1)) + b) & 0xFFFF
    struct.pack_into("<H", entries, 2, checksum)
    return bytes(entries)


def main():
    image = sys.argv[1]
    torn = sys.argv[2:] == ["--torn"]
    subprocess.run(["truncate", "-s", "16M", image], check=True)
    subprocess.run(["mkfs.exfat", "-L", "FRAG", "-c", "4K", image], check=True, stdout=subprocess.DEVNULL)
    with open(image, "r+b") as f:
        data = bytearray(f.read())
        bps = 1 << data[0x6C]
        fat = struct.unpack_from("<I", data, 0x50)[0] * bps
        heap = struct.unpack_from("<I", data, 0x58)[0] * bps
        root = struct.unpack_from("<I", data, 0x60)[0]
        assert bps << data[0x6D] == CLUSTER

        def at(cluster):
            return heap + (cluster - 2) * CLUSTER

        slot = at(root)
        bitmap = upcase = None
        while data[slot] != 0:
            if data[slot] == 0x81:
                bitmap = at(struct.unpack_from("<I", data, slot + 20)[0])
            if data[slot] == 0x82:
                upcase = at(struct.unpack_from("<I", data, slot + 20)[0])
            slot += 32
        assert bitmap is not None and upcase is not None

        big1 = [c for c in range(100, 300) if (c - 100) % 4 < 2]
        big2 = [c for c in range(100, 300) if (c - 100) % 4 >= 2]
        chain = [c for c in range(20, 60) if (c - 20) % 4 < 2]
        files = [("BIG1.bin", big1, len(big1) * CLUSTER - 1000, False),
                 ("BIG2.bin", big2, len(big2) * CLUSTER - 333, False),
                 ("CHAIN.bin", chain, len(chain) * CLUSTER - 77, False),
                 ("SMALL.txt", list(range(400, 403)), 3 * CLUSTER - 5, True)]
        if torn:
            # A filler whose set ends two entries before a sector's end, so that TORN.txt's File
            # and Stream entries end that sector and its name entry begins the next, where
            # AFTER.txt's whole set lies too.
            pad = (448 - (slot - at(root) + 96 * len(files)) % 512) % 512 // 32
            pad += 16 if pad < 3 else 0
            files += [("F" * (15 * (pad - 2)), [410], 100, True), ("TORN.txt", [412, 413], 5000, True),
                      ("AFTER.txt", [416], 300, True)]
        for name, clusters, size, no_chain in files:
            if name == "TORN.txt":
                print("torn", slot + 64)
            content = file_bytes(name, size)
            for k, c in enumerate(clusters):
                piece = content[k * CLUSTER:(k + 1) * CLUSTER]
                data[at(c):at(c) + len(piece)] = piece
                data[bitmap + (c - 2) // 8] |= 1 << ((c - 2) % 8)
                if not no_chain:
                    nxt = clusters[k + 1] if k + 1 < len(clusters) else 0xFFFFFFFF
                    struct.pack_into("<I", data, fat + 4 * c, nxt)
            entries = file_set(name, clusters[0], size, no_chain)
            data[slot:slot + len(entries)] = entries
            slot += len(entries)
            print(name, size, clusters[0])
        f.seek(0)
        f.write(data)
    print("fat", fat)
    print("bitmap", bitmap)
    print("upcase", upcase)
    print("heap", heap)


if __name__ == "__main__":
    main()
