#!/usr/bin/env python3
"""Writes the hostile seeds of the fuzz corpus (tests/fuzz/corpus/<harness>/), each a small
version of an image that once cost the scanners minutes and gigabytes or gave wrong sizes:

- partition_map/gpt-primary-2-31-entries: a 64 KiB GPT disk (sfdisk) whose primary header
  claims 2^31 entries, its own CRC made to match; the backup header is intact.
- ntfs/ and frtree_tree_map/mkntfs-2m-sparse-2-59-head.bin: the start of a 2 MiB NTFS volume
  (mkntfs) holding one file of 8 KiB written and a sparse run up to 2^59 bytes
  (ntfscp, ntfstruncate), up to the end of that file's MFT record.
- exfat/exfat-size-2-63.img: the corpus's exfat-small.img with three more files in its root
  directory, stating 2^63, 2^64 - 1 and 2^63 + 1 bytes (chained, chained, without a chain).
- fat/fat12-64k-cut.img: the corpus's fat12-64k.img cut where its folder's entries begin,
  and mfs/mfs-small-cut.img: mfs-small.img cut inside its file directory; the scanners
  report what they could not read.
- disk_image_media/, disk_image_factory/vmdk-overlapping-tables and
  vmdk_split/overlapping-tables: a sparse extent whose grain directory names a table at
  every sector of its file, so the tables overlap; its one real table maps one grain.
- sqlite_media/slow-generated-column and deep_scan/sqlite-slow-generated-column: a 60 KiB
  database (sqlite3) of 5,000 rows whose schemaHistory version is a generated column that
  costs milliseconds a row (replaces over strings of up to 800,000 bytes), so that a probe
  sorting the versions, or the quick check, runs for minutes; the deep-scan seed lays it
  between seeded random bytes.
- sqlite_media/printf-long-repeats: a database (sqlite3) whose generated column repeats a
  character with printf's %c as often as its row says: nearly the length limit (a string of a
  megabyte built a character at a time), and two billion times, which SQLite's own printf
  spends seconds on within one step, past any budget check.

Usage: make-hostile-seeds.py (run from anywhere; needs sfdisk, mkntfs, ntfscp, ntfstruncate,
sqlite3)"""
import os, random, struct, subprocess, sys, tempfile, zlib

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(harness, name, data):
    with open(os.path.join(corpus, harness, name), "wb") as f:
        f.write(data)


def run(*args, stdin=None):
    subprocess.run(args, check=True, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def gpt_seed(work):
    disk = os.path.join(work, "gpt.img")
    with open(disk, "wb") as f:
        f.truncate(64 << 10)
    run("sfdisk", "-q", disk, stdin=b"label: gpt\nfirst-lba: 34\nstart=40, size=48\n")
    with open(disk, "rb") as f:
        img = bytearray(f.read())
    header = img[512:1024]
    size = struct.unpack_from("<I", header, 12)[0]
    struct.pack_into("<I", header, 80, 0x80000000)
    struct.pack_into("<I", header, 16, 0)
    struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:size])) & 0xFFFFFFFF)
    img[512:1024] = header
    write("partition_map", "gpt-primary-2-31-entries", b"\x00" + bytes(img))  # 512-byte sectors


def ntfs_seed(work):
    disk = os.path.join(work, "ntfs.img")
    data = os.path.join(work, "sparse.bin")
    with open(disk, "wb") as f:
        f.truncate(2 << 20)
    with open(data, "wb") as f:
        f.write(bytes((i * 7 + i // 251 + 1) & 0xFF for i in range(8192)))
    run("mkntfs", "-F", "-f", "-q", "-s", "512", "-c", "4096", disk)
    run("ntfscp", "-f", disk, data, "sparse.bin")
    info = subprocess.run(["ntfsinfo", "-F", "sparse.bin", disk], check=True, capture_output=True, text=True).stdout
    inode = int(info.split("Dumping Inode ")[1].split()[0])
    run("ntfstruncate", disk, str(inode), str(1 << 59))
    with open(disk, "rb") as f:
        img = f.read()
    cluster = struct.unpack_from("<H", img, 11)[0] * img[13]
    mft = struct.unpack_from("<Q", img, 0x30)[0] * cluster
    end = mft + (inode + 1) * 1024
    head = img[:max(90112, (end + 4095) // 4096 * 4096)]
    write("ntfs", "mkntfs-2m-sparse-2-59-head.bin", head)
    write("frtree_tree_map", "mkntfs-2m-sparse-2-59-head.bin", head)


def exfat_seed():
    with open(os.path.join(corpus, "exfat", "exfat-small.img"), "rb") as f:
        img = bytearray(f.read())
    bps = 1 << img[0x6C]
    bpc = bps << img[0x6D]
    fat = struct.unpack_from("<I", img, 0x50)[0] * bps
    heap = struct.unpack_from("<I", img, 0x58)[0] * bps
    count = struct.unpack_from("<I", img, 0x5C)[0]
    root = struct.unpack_from("<I", img, 0x60)[0]

    def at(c):
        return heap + (c - 2) * bpc

    free = at(root)
    while img[free] != 0:
        free += 32
    # Clusters from the heap's end backwards; their FAT entries chain them.
    last = count + 1

    def file_set(name, first, length, valid, no_chain):
        out = bytearray(96)
        out[0], out[1] = 0x85, 2
        struct.pack_into("<H", out, 4, 0x20)
        out[32], out[33], out[35] = 0xC0, 0x03 if no_chain else 0x01, len(name)
        struct.pack_into("<Q", out, 40, valid)
        struct.pack_into("<I", out, 52, first)
        struct.pack_into("<Q", out, 56, length)
        out[64] = 0xC1
        for i, ch in enumerate(name):
            struct.pack_into("<H", out, 66 + 2 * i, ord(ch))
        return out

    sets = []
    struct.pack_into("<I", img, fat + 4 * (last - 3), last - 1)
    struct.pack_into("<I", img, fat + 4 * (last - 1), 0xFFFFFFFF)
    sets.append(file_set("a.bin", last - 3, 1 << 63, 100, False))
    struct.pack_into("<I", img, fat + 4 * (last - 2), 0xFFFFFFFF)
    sets.append(file_set("b.bin", last - 2, (1 << 64) - 1, (1 << 64) - 1, False))
    sets.append(file_set("c.bin", last, (1 << 63) + 1, 1 << 63, True))
    for c in range(last - 3, last + 1):
        img[at(c):at(c) + bpc] = bytes((i * 13 + c) & 0xFF for i in range(bpc))
    for s in sets:
        if free + len(s) > at(root) + bpc:
            sys.exit("the root directory of exfat-small.img has no room")
        img[free:free + len(s)] = s
        free += len(s)
    write("exfat", "exfat-size-2-63.img", bytes(img))


def cut_seeds():
    with open(os.path.join(corpus, "fat", "fat12-64k.img"), "rb") as f:
        img = f.read()
    bps = struct.unpack_from("<H", img, 11)[0]
    reserved = struct.unpack_from("<H", img, 14)[0]
    fats = img[16]
    entries = struct.unpack_from("<H", img, 17)[0]
    per_fat = struct.unpack_from("<H", img, 22)[0]
    root = (reserved + fats * per_fat) * bps
    data = root + entries * 32
    for at in range(root, data, 32):
        if img[at + 11] & 0x10 and img[at] not in (0, 0xE5, ord(".")):
            cluster = struct.unpack_from("<H", img, at + 26)[0]
            write("fat", "fat12-64k-cut.img", img[:data + (cluster - 2) * img[13] * bps])
            break
    else:
        sys.exit("fat12-64k.img has no folder")
    with open(os.path.join(corpus, "mfs", "mfs-small.img"), "rb") as f:
        img = f.read()
    directory = struct.unpack_from(">H", img, 1024 + 14)[0] * 512
    write("mfs", "mfs-small-cut.img", img[:directory + 256])


def vmdk_extent():
    sectors = 32
    img = bytearray(sectors * 512)
    tables = 28
    struct.pack_into("<IIIQQQQIQQQ", img, 0, 0x564D444B, 1, 3, tables * 4096, 8, 0, 0, 512, 0, 1, 0)
    img[73:77] = b"\n \r\n"
    struct.pack_into("<I", img, 512, 24)  # the real table, at sector 24
    for i in range(1, tables):
        struct.pack_into("<I", img, 512 + 4 * i, 1 + i)
    struct.pack_into("<I", img, 24 * 512, 16)  # its grain 0 at sector 16
    img[16 * 512:24 * 512] = bytes((i * 13 + 3) & 0xFF for i in range(8 * 512))
    return bytes(img)


def vmdk_seeds():
    extent = vmdk_extent()
    write("disk_image_media", "vmdk-overlapping-tables", extent)
    write("disk_image_factory", "vmdk-overlapping-tables", extent)
    descriptor = (b"# Disk DescriptorFile\nversion=1\ncreateType=\"twoGbMaxExtentSparse\"\n"
                  b"RW 114688 SPARSE \"a.vmdk\"\nRW 114688 SPARSE \"b.vmdk\"\nRW 114688 SPARSE \"sub/c.vmdk\"\n")
    out = struct.pack(">H", len(descriptor)) + descriptor
    for _ in range(2):
        out += struct.pack(">I", len(extent)) + extent
    out += extent  # the last file takes what is left
    write("vmdk_split", "overlapping-tables", out)


# The rows go in under a cheap expression that the schema then trades for the slow one: an
# insert computes every row's generated column.
SLOW_DATABASE = (
    "CREATE TABLE schemaHistory(id INTEGER PRIMARY KEY, n INTEGER, version INTEGER GENERATED ALWAYS AS "
    "(70 + min(0, n)) VIRTUAL);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000) "
    "INSERT INTO schemaHistory(n) SELECT i FROM c;"
    "PRAGMA writable_schema = ON;"
    "UPDATE sqlite_schema SET sql = replace(sql, 'min(0, n)', 'min(0, length(replace(replace(replace("
    "printf(''%.*c'', 200000 + n, ''x''), ''x'', ''yy''), ''y'', ''zz''), ''z'', ''w'')))');")


# The same trade: the insert would build the strings.
REPEAT_DATABASE = (
    "CREATE TABLE schemaHistory(id INTEGER PRIMARY KEY, n INTEGER, version INTEGER GENERATED ALWAYS AS "
    "(length(n)) VIRTUAL);"
    "INSERT INTO schemaHistory(n) VALUES (999000), (2000000000);"
    "PRAGMA writable_schema = ON;"
    "UPDATE sqlite_schema SET sql = replace(sql, 'length(n)', 'length(printf(''%.*c'', n, ''x''))');")


def sqlite_seeds(work):
    path = os.path.join(work, "slow.db")
    run("sqlite3", path, SLOW_DATABASE)
    with open(path, "rb") as f:
        db = f.read()
    write("sqlite_media", "slow-generated-column", db)
    path = os.path.join(work, "repeat.db")
    run("sqlite3", path, REPEAT_DATABASE)
    with open(path, "rb") as f:
        write("sqlite_media", "printf-long-repeats", f.read())
    filler = random.Random(6)
    write("deep_scan", "sqlite-slow-generated-column",
          filler.randbytes(4096) + db + filler.randbytes(4096))


with tempfile.TemporaryDirectory() as work:
    gpt_seed(work)
    ntfs_seed(work)
    sqlite_seeds(work)
exfat_seed()
cut_seeds()
vmdk_seeds()
