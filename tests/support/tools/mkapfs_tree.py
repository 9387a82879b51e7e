#!/usr/bin/env python3
"""Writes an APFS container from scratch, with one volume holding a known file tree, and a
JSON manifest describing every node of it.

The container follows Apple's published APFS reference: a container superblock with its
checkpoint (descriptor area with the checkpoint map and the superblock copy; data area with
the space manager, the reaper and the free-queue trees), the space manager's internal pool
(chunk bitmaps and the chunk-info block), the container's object map, and one volume: its
superblock, object map, file-system tree, extent-reference tree and snapshot-metadata tree.

The tree holds folders, regular files with data extents, a sparse file (an extent with a
hole), a file compressed inline (a decmpfs attribute, zlib, type 3), a symbolic link, a hard
link (two directory records, sibling links and sibling maps) and, with --files N, N more
small files spread over nested folders. With --hole-file BYTES the root also holds
"hole.bin": one block of data, a hole of BYTES (whole blocks) and one more block, a file far
larger than the container. Unless --no-snapshot, the volume has one snapshot
taken before the rest of the tree was written: its own file-system tree (a folder with two
files whose data only the snapshot keeps), found through the object map at the snapshot's
transaction, its physical volume-superblock copy and its extent-reference tree.

With --checkpoints 2 a second transaction follows that changes no file: it writes the
volume's object map, the volume superblock and the container's object map anew (copy on
write, at new blocks), with a second checkpoint after the first in the descriptor area; the
first checkpoint and the maps it names stay on the disk. The manifest names the newest
checkpoint's map blocks ("maps": the objects and their trees' root nodes).

Only the standard library is used. Output is reproducible for the same options.

Usage: mkapfs_tree.py [--files N] [--blocks N] [--no-snapshot] [--hole-file BYTES] [--checkpoints 1|2]
                      IMAGE MANIFEST
"""
import argparse
import hashlib
import json
import random
import struct
import unicodedata
import zlib

BS = 4096
BLOCKS_PER_CHUNK = BS * 8
CHUNKS_PER_CIB = (BS - 40) // 32

# Object types and storage kinds.
OBJ_VIRTUAL, OBJ_EPHEMERAL, OBJ_PHYSICAL = 0, 0x80000000, 0x40000000
T_NXSB, T_BTREE, T_BTREE_NODE, T_SPACEMAN, T_CIB = 0x1, 0x2, 0x3, 0x5, 0x7
T_FREE_QUEUE, T_OMAP, T_CPM, T_FS, T_FSTREE, T_BLOCKREFTREE, T_SNAPMETATREE, T_REAPER = (
    0x9, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11)

# File-system record types.
J_SNAP_METADATA, J_EXTENT, J_INODE, J_XATTR, J_SIBLING_LINK, J_DSTREAM_ID = 1, 2, 3, 4, 5, 6
J_FILE_EXTENT, J_DIR_REC, J_SNAP_NAME, J_SIBLING_MAP = 8, 9, 11, 12
J_PHYS_EXTENT = J_EXTENT  # the extent-reference tree's record type

ROOT_DIR_PARENT, ROOT_DIR_INO, PRIV_DIR_INO, MIN_USER_INO = 1, 2, 3, 16
S_IFDIR, S_IFREG, S_IFLNK = 0o040000, 0o100000, 0o120000
DT_DIR, DT_REG, DT_LNK = 4, 8, 10
UF_COMPRESSED = 0x20
INODE_IS_SPARSE = 0x200
DREC_EXT_TYPE_SIBLING_ID = 1
INO_EXT_TYPE_NAME, INO_EXT_TYPE_DSTREAM, INO_EXT_TYPE_SPARSE_BYTES = 4, 8, 13
XF_DO_NOT_COPY, XF_CHILDREN_INHERIT, XF_SYSTEM_FIELD = 0x02, 0x08, 0x20
XATTR_DATA_EMBEDDED, XATTR_FILE_SYSTEM_OWNED = 0x02, 0x04

# The node limit of the main free queue that checkers expect for a container of this many
# chunks (the reference leaves the sizing to the implementation).
MAIN_FQ_NODE_LIMIT = {1: 8, 2: 15, 3: 22, 4: 29, 8: 116, 16: 231}

BASE_TIME_NS = 1767225600 * 10**9  # 2026-01-01 00:00:00 UTC


# --- checksums and hashes ------------------------------------------------------------------

def fletcher64(block):
    words = struct.unpack_from("<%dI" % ((len(block) - 8) // 4), block, 8)
    n = len(words)
    mod = 0xFFFFFFFF
    sum1 = sum(words) % mod
    sum2 = sum((n - i) * w for i, w in enumerate(words)) % mod
    c1 = mod - ((sum1 + sum2) % mod)
    c2 = mod - ((sum1 + c1) % mod)
    return (c2 << 32) | c1


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C = _crc32c_table()


def crc32c(data, crc=0xFFFFFFFF):
    for b in data:
        crc = CRC32C[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def name_hash(name):
    """The 22-bit hash of a directory record's name on a normalization-insensitive volume."""
    utf32 = unicodedata.normalize("NFD", name).encode("utf-32-le")
    return crc32c(utf32) & 0x3FFFFF


# --- the image -----------------------------------------------------------------------------

class Image:
    def __init__(self, blocks):
        self.count = blocks
        self.blocks = {}  # block number -> bytes
        self.next = None  # next free block for sequential allocation
        self.used = set()

    def alloc(self, n=1):
        start = self.next
        if start + n > self.count:
            raise SystemExit("container too small: give more --blocks")
        self.next += n
        for b in range(start, start + n):
            self.used.add(b)
        return start

    def put(self, block, data):
        assert len(data) <= BS
        self.blocks[block] = bytes(data) + bytes(BS - len(data))

    def put_object(self, block, buf, oid, xid, otype, subtype=0):
        buf = bytearray(buf) + bytearray(BS - len(buf))
        struct.pack_into("<QQII", buf, 8, oid, xid, otype, subtype)
        struct.pack_into("<Q", buf, 0, fletcher64(buf))
        self.blocks[block] = bytes(buf)

    def write(self, path):
        with open(path, "wb") as f:
            f.truncate(self.count * BS)
            for block in sorted(self.blocks):
                f.seek(block * BS)
                f.write(self.blocks[block])


# --- b-trees -------------------------------------------------------------------------------

class TreeKind:
    def __init__(self, subtype, storage, bt_flags, key_size=0, val_size=0):
        self.subtype = subtype
        self.storage = storage        # OBJ_VIRTUAL, OBJ_PHYSICAL or OBJ_EPHEMERAL
        self.bt_flags = bt_flags
        self.key_size = key_size      # fixed sizes; 0 for variable-size records
        self.val_size = val_size

    @property
    def fixed(self):
        return self.key_size != 0


OMAP_TREE = TreeKind(T_OMAP, OBJ_PHYSICAL, 0x10, 16, 16)
FS_TREE = TreeKind(T_FSTREE, OBJ_VIRTUAL, 0x40)
EXTENTREF_TREE = TreeKind(T_BLOCKREFTREE, OBJ_PHYSICAL, 0x50)
SNAPMETA_TREE = TreeKind(T_SNAPMETATREE, OBJ_PHYSICAL, 0x50)
FREE_QUEUE_TREE = TreeKind(T_FREE_QUEUE, OBJ_EPHEMERAL, 0x0C, 16, 8)

NODE_HEADER = 56
INFO_SIZE = 40


def _round8(n):
    return max(8, (n + 7) // 8 * 8)


def _toc_entries(kind, count, leaf, root):
    if kind.fixed:
        vsize = kind.val_size if leaf else 8
        avail = BS - NODE_HEADER - (INFO_SIZE if root else 0)
        return _round8(avail // (4 + kind.key_size + vsize))
    return _round8(count)


def _node_fits(kind, entries, leaf, root):
    toc = _toc_entries(kind, len(entries), leaf, root) * (4 if kind.fixed else 8)
    used = NODE_HEADER + toc + sum(len(k) + len(v) for k, v in entries) + (INFO_SIZE if root else 0)
    return used <= BS and (not kind.fixed or len(entries) <= _toc_entries(kind, 0, leaf, root))


def encode_node(kind, entries, level, root, info=None):
    leaf = level == 0
    fixed = kind.fixed
    buf = bytearray(BS)
    toc_n = _toc_entries(kind, len(entries), leaf, root)
    toc_len = toc_n * (4 if fixed else 8)
    flags = (1 if root else 0) | (2 if leaf else 0) | (4 if fixed else 0)
    key_start = NODE_HEADER + toc_len
    val_end = BS - (INFO_SIZE if root else 0)
    koff = voff = 0
    for i, (k, v) in enumerate(entries):
        buf[key_start + koff:key_start + koff + len(k)] = k
        voff += len(v)
        buf[val_end - voff:val_end - voff + len(v)] = v
        if fixed:
            struct.pack_into("<HH", buf, NODE_HEADER + 4 * i, koff, voff)
        else:
            struct.pack_into("<HHHH", buf, NODE_HEADER + 8 * i, koff, len(k), voff, len(v))
        koff += len(k)
    free_len = val_end - voff - key_start - koff
    assert free_len >= 0
    struct.pack_into("<HHIHHHHHHHH", buf, 32, flags, level, len(entries), 0, toc_len, koff,
                     free_len, 0xFFFF, 0, 0xFFFF, 0)
    if root:
        struct.pack_into("<IIIIIIQQ", buf, BS - INFO_SIZE, *info)
    return buf


def _split(kind, entries, leaf):
    """Groups entries into non-root nodes, each as full as it goes."""
    groups, cur, size = [], [], 0
    for e in entries:
        esize = len(e[0]) + len(e[1])
        if cur:
            n = len(cur) + 1
            toc = _toc_entries(kind, n, leaf, False) * (4 if kind.fixed else 8)
            full = NODE_HEADER + toc + size + esize > BS
            if kind.fixed:
                full = full or n > _toc_entries(kind, 0, leaf, False)
            if full:
                groups.append(cur)
                cur, size = [], 0
        cur.append(e)
        size += esize
    if cur:
        groups.append(cur)
    return groups


def build_tree(image, kind, entries, xid, alloc_oid, on_block=None, omap=None):
    """Writes a b-tree of sorted (key, value) entries; returns (root oid, node count).

    alloc_oid() gives a virtual or ephemeral object id for each node of such a tree; omap
    (a dict) then receives (oid, xid) -> block for the virtual ones. on_block(block) is
    called for each block written."""
    longest_k = max((len(k) for k, _ in entries), default=0)
    longest_v = max((len(v) for _, v in entries), default=0)
    if kind.fixed:
        longest_k, longest_v = kind.key_size, kind.val_size
    nodes = []  # (level, entries, root?)
    level_entries = list(entries)
    level = 0
    pending = []
    while True:
        leaf = level == 0
        if _node_fits(kind, level_entries, leaf, True) or not level_entries:
            pending.append((level, level_entries, True))
            break
        groups = _split(kind, level_entries, leaf)
        next_entries = []
        for g in groups:
            pending.append((level, g, False))
            next_entries.append((g[0][0], bytes(8)))  # the value is the child's oid, set below
        level_entries = next_entries
        level += 1
    # Assign object ids and blocks, children before parents.
    total_nodes = len(pending)
    info = (kind.bt_flags, BS, kind.key_size, kind.val_size, longest_k, longest_v, len(entries), total_nodes)
    child_oids = []
    root_oid = None
    idx_by_level = {}
    for lvl, ents, root in pending:
        if lvl > 0:
            # Index entries: fill in the children's ids in order.
            start = idx_by_level.get(lvl, 0)
            ents = [(k, struct.pack("<Q", child_oids[lvl - 1][start + i])) for i, (k, _) in enumerate(ents)]
            idx_by_level[lvl] = start + len(ents)
        block = image.alloc()
        if on_block:
            on_block(block)
        if kind.storage == OBJ_PHYSICAL:
            oid = block
        else:
            oid = alloc_oid()
            if omap is not None:
                omap[(oid, xid)] = block
        node = encode_node(kind, ents, lvl, root, info)
        otype = (T_BTREE if root else T_BTREE_NODE) | kind.storage
        image.put_object(block, node, oid, xid, otype, kind.subtype)
        child_oids.append([]) if len(child_oids) <= lvl else None
        child_oids[lvl].append(oid)
        if root:
            root_oid = oid
    return root_oid, total_nodes


# --- file-system records -------------------------------------------------------------------

def jkey(oid, rtype):
    return struct.pack("<Q", (rtype << 60) | oid)


def drec_key(parent, name):
    raw = name.encode("utf-8") + b"\0"
    return jkey(parent, J_DIR_REC) + struct.pack("<I", (name_hash(name) << 10) | len(raw)) + raw


def sort_key(key):
    """Records sort by object id, then type, then what follows in the key."""
    hdr = struct.unpack_from("<Q", key)[0]
    oid, rtype = hdr & ((1 << 60) - 1), hdr >> 60
    rest = key[8:]
    if rtype == J_DIR_REC:
        h = struct.unpack_from("<I", rest)[0] >> 10
        return (oid, rtype, h, rest[4:])
    if rtype in (J_XATTR, J_SNAP_NAME):
        return (oid, rtype, 0, rest[2:])
    if rtype in (J_FILE_EXTENT, J_SIBLING_LINK):
        return (oid, rtype, struct.unpack_from("<Q", rest)[0], b"")
    return (oid, rtype, 0, b"")


def xfields(fields):
    """Packs inode extended fields: list of (type, flags, data)."""
    if not fields:
        return b""
    table = b""
    data = b""
    for t, fl, d in fields:
        table += struct.pack("<BBH", t, fl, len(d))
        data += d + bytes((8 - len(d) % 8) % 8)
    return struct.pack("<HH", len(fields), len(data)) + table + data


class Node:
    def __init__(self, kind, name, parent):
        self.kind = kind  # "dir", "file", "symlink"
        self.name = name
        self.parent = parent
        self.ino = None
        self.children = []
        self.data = b""
        self.extents = []  # (logical, length, block or 0 for a hole)
        self.target = ""
        self.compressed = False
        self.sparse = False
        self.hole = 0  # bytes of a hole between the first and the second block of data
        self.links = []  # for a hard link: [(parent node, name)], the first the primary
        self.time = 0


class Builder:
    def __init__(self, image, xid, first_ino, seed):
        self.image = image
        self.xid = xid
        self.next_ino = first_ino
        self.rng = random.Random(seed)
        self.records = []
        self.data_blocks = []  # blocks of file data this tree owns
        self.phys_extents = []  # (block, count, owner)
        self.counts = {"files": 0, "dirs": 0, "symlinks": 0}
        self.tick = 0

    def new_ino(self):
        ino = self.next_ino
        self.next_ino += 1
        return ino

    def stamp(self):
        self.tick += 1
        return BASE_TIME_NS + self.tick * 1_000_001_000 + self.xid * 86400 * 10**9

    def inode(self, ino, parent, name, mode, nlink_or_children, fields, times, bsd_flags=0,
              internal=0, private=None):
        cr, mod, ch, acc = times
        val = struct.pack("<QQQQQQQiIIIIIHHQ", parent, ino if private is None else private, cr, mod, ch, acc,
                          internal, nlink_or_children, 0, 0, bsd_flags, 99, 99, mode, 0, 0)
        name_field = (INO_EXT_TYPE_NAME, XF_DO_NOT_COPY, name.encode("utf-8") + b"\0")
        self.records.append((jkey(ino, J_INODE), val + xfields([name_field] + fields)))

    def drec(self, parent, name, ino, dtype, time, sibling=None):
        val = struct.pack("<QQH", ino, time, dtype)
        if sibling is not None:
            val += xfields([(DREC_EXT_TYPE_SIBLING_ID, 0, struct.pack("<Q", sibling))])
        self.records.append((drec_key(parent, name), val))

    def xattr(self, ino, name, data, flags):
        raw = name.encode("utf-8") + b"\0"
        self.records.append((jkey(ino, J_XATTR) + struct.pack("<H", len(raw)) + raw,
                             struct.pack("<HH", flags, len(data)) + data))

    def write_data(self, node):
        """Places a regular file's data in blocks; a sparse file leaves a hole of whole blocks."""
        data = node.data
        nblocks = (len(data) + BS - 1) // BS
        runs = []  # (logical block, count, has data)
        if node.hole:
            # data holds the two blocks around the hole; the hole is never in memory.
            gap = node.hole // BS
            runs = [(0, 1, True), (1, gap, False), (1 + gap, 1, True)]
        elif node.sparse and nblocks >= 3:
            runs = [(0, 1, True), (1, nblocks - 2, False), (nblocks - 1, 1, True)]
        elif nblocks:
            runs = [(0, nblocks, True)]
        node.extents = []
        for lb, count, present in runs:
            if present:
                start = self.image.alloc(count)
                self.data_blocks.extend(range(start, start + count))
                for i in range(count):
                    at = (lb + i) * BS if not node.hole else (0 if lb == 0 else BS)
                    chunk = data[at:at + BS]
                    if chunk.strip(b"\0"):
                        self.image.put(start + i, chunk)
                self.phys_extents.append((start, count, node.ino))
            else:
                start = 0
            length = count * BS
            node.extents.append((lb * BS, length, start))
            self.records.append((jkey(node.ino, J_FILE_EXTENT) + struct.pack("<Q", lb * BS),
                                 struct.pack("<QQQ", length, start, 0)))
        if runs:
            self.records.append((jkey(node.ino, J_DSTREAM_ID), struct.pack("<I", 1)))

    def add_tree(self, root):
        """Records of every node below the root folder, numbering inodes depth-first."""
        def number(n):
            if n.ino is None:
                n.ino = self.new_ino()
                # Every name of a hard-linked file has a sibling id of its own.
                n.sibs = [self.new_ino() for _ in range(1 + len(n.links))] if n.links else []
            for c in n.children:
                if c.kind != "hardlink":
                    number(c)
        root.ino = ROOT_DIR_INO
        for c in root.children:
            number(c)
        self._walk(root, ROOT_DIR_INO)

    def _walk(self, folder, folder_ino):
        for c in folder.children:
            if c.kind == "hardlink":
                target = c.target_node
                c.time = self.stamp()
                index = 1 + [n for _, n in target.links].index(c.name)
                self.drec(folder_ino, c.name, target.ino, DT_REG, c.time, target.sibs[index])
                continue
            c.time = self.stamp()
            times = (c.time, c.time + 1000, c.time + 2000, c.time + 3000)
            c.times = times
            if c.kind == "dir":
                self.counts["dirs"] += 1
                self.inode(c.ino, folder_ino, c.name, S_IFDIR | 0o755, len(c.children), [], times)
                self.drec(folder_ino, c.name, c.ino, DT_DIR, c.time)
                self._walk(c, c.ino)
            elif c.kind == "symlink":
                self.counts["symlinks"] += 1
                self.inode(c.ino, folder_ino, c.name, S_IFLNK | 0o755, 1, [], times)
                self.xattr(c.ino, "com.apple.fs.symlink", c.target.encode("utf-8") + b"\0",
                           XATTR_DATA_EMBEDDED | XATTR_FILE_SYSTEM_OWNED)
                self.drec(folder_ino, c.name, c.ino, DT_LNK, c.time)
            else:
                self.counts["files"] += 1
                fields = []
                bsd = internal = 0
                nlink = 1 + len(c.links)
                if c.compressed:
                    bsd = UF_COMPRESSED
                    packed = zlib.compress(c.data, 9)
                    header = struct.pack("<IIQ", 0x636D7066, 3, len(c.data))
                    self.xattr(c.ino, "com.apple.decmpfs", header + packed, XATTR_DATA_EMBEDDED)
                else:
                    self.write_data(c)
                    if c.extents:
                        alloced = sum(l for _, l, b in c.extents)
                        fields.append((INO_EXT_TYPE_DSTREAM, XF_SYSTEM_FIELD,
                                       struct.pack("<QQQQQ", len(c.data) + c.hole, alloced, 0, 0, 0)))
                    if c.sparse:
                        internal |= INODE_IS_SPARSE
                        holes = sum(l for _, l, b in c.extents if not b)
                        fields.append((INO_EXT_TYPE_SPARSE_BYTES, XF_SYSTEM_FIELD | XF_CHILDREN_INHERIT, struct.pack("<Q", holes)))
                fields.sort(key=lambda f: f[0])
                self.inode(c.ino, folder_ino, c.name, S_IFREG | 0o644, nlink, fields, times, bsd, internal)
                self.drec(folder_ino, c.name, c.ino, DT_REG, c.time, c.sibs[0] if c.links else None)
                if c.links:
                    # Every name of a hard-linked file has a sibling link on the inode and a
                    # sibling map back from the link's own id.
                    names = [(folder_ino, c.name)] + [(p.ino, n) for p, n in c.links]
                    for sib, (parent_ino, name) in zip(c.sibs, names):
                        raw = name.encode("utf-8") + b"\0"
                        self.records.append((jkey(c.ino, J_SIBLING_LINK) + struct.pack("<Q", sib),
                                             struct.pack("<QH", parent_ino, len(raw)) + raw))
                        self.records.append((jkey(sib, J_SIBLING_MAP), struct.pack("<Q", c.ino)))

    def finish_records(self, root, root_time):
        nroot = len(root.children)
        t = (root_time,) * 4
        self.inode(ROOT_DIR_INO, ROOT_DIR_PARENT, "root", S_IFDIR | 0o755, nroot, [], t)
        self.inode(PRIV_DIR_INO, ROOT_DIR_PARENT, "private-dir", S_IFDIR | 0o755, 0, [], t)
        self.drec(ROOT_DIR_PARENT, "root", ROOT_DIR_INO, DT_DIR, root_time)
        self.drec(ROOT_DIR_PARENT, "private-dir", PRIV_DIR_INO, DT_DIR, root_time)
        self.records.sort(key=lambda r: sort_key(r[0]))


# --- the tree to write -----------------------------------------------------------------

def content(rng, size):
    return bytes(rng.getrandbits(8) for _ in range(size)) if size < 4096 else rng.randbytes(size)


def make_tree(rng, extra_files):
    root = Node("dir", "", None)

    def add(parent, kind, name):
        n = Node(kind, name, parent)
        parent.children.append(n)
        return n

    docs = add(root, "dir", "Documents")
    reports = add(docs, "dir", "Reports")
    add(root, "dir", "Empty Folder")
    f = add(reports, "file", "summary.txt")
    f.data = b"Quarterly summary\n" * 300
    f = add(reports, "file", "large.bin")
    f.data = rng.randbytes(5 * BS + 123)
    f = add(docs, "file", "notes.txt")
    f.data = b"short note\n"
    f = add(docs, "file", "empty.txt")
    f.data = b""
    sp = add(root, "file", "sparse.img")
    sp.data = rng.randbytes(BS) + bytes(6 * BS) + rng.randbytes(1000)
    sp.sparse = True
    cz = add(root, "file", "compressed.txt")
    cz.data = b"".join(b"line %05d of an inline compressed file\n" % i for i in range(200))
    cz.compressed = True
    ln = add(root, "symlink", "link-to-summary")
    ln.target = "Documents/Reports/summary.txt"
    hl = add(docs, "file", "shared.dat")
    hl.data = rng.randbytes(2 * BS + 7)
    other = add(root, "hardlink", "shared-link.dat")
    other.target_node = hl
    hl.links.append((root, "shared-link.dat"))
    # Bulk files: folders of up to 100 files, 20 folders a level.
    if extra_files:
        bulk = add(root, "dir", "bulk")
        per_folder = 100
        folders = (extra_files + per_folder - 1) // per_folder
        made = 0
        group = None
        for d in range(folders):
            if d % 20 == 0:
                group = add(bulk, "dir", "group%03d" % (d // 20))
            folder = add(group, "dir", "folder%04d" % d)
            for i in range(min(per_folder, extra_files - made)):
                f = add(folder, "file", "file%06d.dat" % made)
                f.data = rng.randbytes(rng.randrange(1, 3000))
                made += 1
    return root


def make_snapshot_tree(rng):
    root = Node("dir", "", None)
    old = Node("dir", "Old Projects", root)
    root.children.append(old)
    a = Node("file", "plan.txt", old)
    a.data = b"The plan as it was when the snapshot was taken.\n" * 40
    b = Node("file", "draft.bin", old)
    b.data = rng.randbytes(3 * BS + 11)
    old.children += [a, b]
    return root


# --- manifest --------------------------------------------------------------------------

def manifest_entries(root):
    out = []

    def walk(folder, path):
        for c in folder.children:
            p = path + "/" + c.name
            if c.kind == "hardlink":
                t = c.target_node
                out.append({"path": p, "type": "file", "inode": t.ino, "size": len(t.data),
                            "sha256": hashlib.sha256(t.data).hexdigest(), "hardlink": True})
                continue
            e = {"path": p, "type": c.kind, "inode": c.ino,
                 "create_ns": c.times[0], "modify_ns": c.times[1], "change_ns": c.times[2],
                 "access_ns": c.times[3]}
            if c.kind == "file":
                e.update(size=len(c.data), sha256=hashlib.sha256(c.data).hexdigest(),
                         extents=[{"logical": lo, "length": ln, "block": b} for lo, ln, b in c.extents])
                if c.compressed:
                    e["compressed"] = True
                if c.sparse:
                    e["sparse"] = True
                if c.hole:
                    # The whole file is never hashed: its two data blocks are.
                    e.update(size=len(c.data) + c.hole, hole=c.hole,
                             head_sha256=hashlib.sha256(c.data[:BS]).hexdigest(),
                             tail_sha256=hashlib.sha256(c.data[BS:]).hexdigest())
                    del e["sha256"]
                if c.links:
                    e["hardlink"] = True
            elif c.kind == "symlink":
                e.update(target=c.target, size=len(c.target))
            out.append(e)
            if c.kind == "dir":
                walk(c, p)

    walk(root, "")
    return out


# --- the container ---------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("image")
    ap.add_argument("manifest")
    ap.add_argument("--files", type=int, default=0, help="this many extra small files")
    ap.add_argument("--blocks", type=int, default=0, help="container size in 4 KiB blocks")
    ap.add_argument("--no-snapshot", action="store_true")
    ap.add_argument("--volume-name", default="Generated")
    ap.add_argument("--hole-file", type=int, default=0, help="add hole.bin with a hole of this many bytes")
    ap.add_argument("--checkpoints", type=int, default=1, choices=(1, 2),
                    help="2: a later transaction rewrites the object maps, an earlier checkpoint kept")
    args = ap.parse_args()

    rng = random.Random(20260101)
    snapshot = not args.no_snapshot
    chunks = args.blocks // BLOCKS_PER_CHUNK if args.blocks else (args.files * 5 // 4 + 8192) // BLOCKS_PER_CHUNK + 1
    if chunks > 4:
        chunks = 8 if chunks <= 8 else 16
    if args.blocks and (args.blocks % BLOCKS_PER_CHUNK or chunks * BLOCKS_PER_CHUNK != args.blocks):
        raise SystemExit("--blocks: 32768 times 1, 2, 3, 4, 8 or 16")
    blocks = chunks * BLOCKS_PER_CHUNK
    img = Image(blocks)

    # Checkpoint areas, then the space manager's internal pool, then everything else.
    desc_base, desc_blocks = 1, 8
    data_base, data_blocks = desc_base + desc_blocks, 32
    # Object ids below 1024 are reserved, and a physical object's id is its address.
    ip_bm_base = 1024
    ip_bm_blocks = 16
    ip_base = ip_bm_base + ip_bm_blocks
    ip_blocks = (chunks + 1) * 3
    img.next = ip_base + ip_blocks
    fixed_used = set(range(0, data_base + data_blocks)) | set(range(ip_bm_base, img.next))

    cur_xid = 3 if snapshot else 1
    snap_xid = 2
    next_oid = [0x400]

    def new_oid():
        o = next_oid[0]
        next_oid[0] += 1
        return o

    spaceman_oid, reaper_oid, vol_oid = new_oid(), new_oid(), new_oid()
    fq_oids = [new_oid(), new_oid()]

    vol_omap = {}
    vol_blocks = set()
    on_vol = vol_blocks.add

    # Snapshot first: its own file-system tree at its own transaction.
    snap_info = None
    first_ino = MIN_USER_INO
    if snapshot:
        srng = random.Random(7)
        sroot = make_snapshot_tree(srng)
        sb = Builder(img, snap_xid, first_ino, 1)
        sb.add_tree(sroot)
        sb.finish_records(sroot, BASE_TIME_NS)
        vol_blocks.update(sb.data_blocks)
        s_root_oid, _ = build_tree(img, FS_TREE, sb.records, snap_xid, new_oid, on_vol, vol_omap)
        s_ext = [(jkey(b, J_PHYS_EXTENT), struct.pack("<QQi", n | (1 << 60), o, 1)) for b, n, o in sb.phys_extents]
        s_ext.sort(key=lambda r: sort_key(r[0]))
        s_extref, _ = build_tree(img, EXTENTREF_TREE, s_ext, snap_xid, None, on_vol)
        first_ino = sb.next_ino
        snap_blocks = len(vol_blocks)
        snap_info = (sroot, sb, s_root_oid, s_extref)

    root = make_tree(rng, args.files)
    if args.hole_file:
        if args.hole_file % BS:
            raise SystemExit("--hole-file: a multiple of 4096")
        hole = Node("file", "hole.bin", root)
        hole.data = random.Random(args.hole_file).randbytes(2 * BS)
        hole.hole = args.hole_file
        root.children.append(hole)
    b = Builder(img, cur_xid, first_ino, 2)
    b.add_tree(root)
    root_time = BASE_TIME_NS
    b.finish_records(root, root_time)
    vol_blocks.update(b.data_blocks)
    cur_root_oid, _ = build_tree(img, FS_TREE, b.records, cur_xid, new_oid, on_vol, vol_omap)

    ext = [(jkey(blk, J_PHYS_EXTENT), struct.pack("<QQi", n | (1 << 60), o, 1)) for blk, n, o in b.phys_extents]
    ext.sort(key=lambda r: sort_key(r[0]))
    extref_root, _ = build_tree(img, EXTENTREF_TREE, ext, cur_xid, None, on_vol)

    vol_uuid = random.Random(3).randbytes(16)
    nx_uuid = random.Random(4).randbytes(16)

    def apsb(xid, omap_oid, root_oid, extref_oid, snapmeta_oid, counts, next_ino, nsnap, alloc_count):
        v = bytearray(BS)
        struct.pack_into("<4sIQQQ", v, 0x20, b"APSB", 0, 0x2, 0, 0x8)
        struct.pack_into("<QQQQ", v, 0x40, 0, 0, 0, alloc_count)
        struct.pack_into("<HHIIIHH", v, 0x60, 5, 0, 0, 6, 0, 1, 0)
        struct.pack_into("<III", v, 0x74, OBJ_VIRTUAL | T_BTREE, OBJ_PHYSICAL | T_BTREE, OBJ_PHYSICAL | T_BTREE)
        struct.pack_into("<QQQQQQQ", v, 0x80, omap_oid, root_oid, extref_oid, snapmeta_oid, 0, 0, next_ino)
        struct.pack_into("<QQQQQQQ", v, 0xB8, counts["files"], counts["dirs"], counts["symlinks"], 0, nsnap,
                         0, 0)
        v[0xF0:0x100] = vol_uuid
        struct.pack_into("<QQ", v, 0x100, BASE_TIME_NS + xid * 10**9, 1)
        v[0x110:0x130] = b"mkapfs_tree.py".ljust(32, b"\0")
        struct.pack_into("<QQ", v, 0x130, BASE_TIME_NS, 1)
        name = args.volume_name.encode("utf-8")
        v[0x2C0:0x2C0 + len(name)] = name
        struct.pack_into("<I", v, 0x3C0, 3)
        return v

    # Snapshot metadata, the snapshot's superblock copy and the object map's snapshot list.
    snapmeta_entries = []
    snap_sb_block = None
    if snapshot:
        sroot, sb, s_root_oid, s_extref = snap_info
        snap_sb_block = img.alloc()  # like the volume superblock, not counted as the volume's

    # The volume's object map.
    omap_block = img.alloc()
    vol_blocks.add(omap_block)
    vomap_entries = sorted((struct.pack("<QQ", o, x), struct.pack("<IIQ", 0, BS, p)) for (o, x), p in vol_omap.items())
    vomap_entries.sort(key=lambda e: struct.unpack("<QQ", e[0]))
    vomap_tree, _ = build_tree(img, OMAP_TREE, vomap_entries, cur_xid, None, on_vol)
    snap_tree_block = 0
    if snapshot:
        snap_tree_block = img.alloc()
        vol_blocks.add(snap_tree_block)
    om = bytearray(BS)
    struct.pack_into("<IIIIQQQ", om, 0x20, 0, 1 if snapshot else 0, OBJ_PHYSICAL | T_BTREE, OBJ_PHYSICAL | T_BTREE,
                     vomap_tree, snap_tree_block, snap_xid if snapshot else 0)
    img.put_object(omap_block, om, omap_block, cur_xid, OBJ_PHYSICAL | T_OMAP)

    snap_name = "before-cleanup"
    if snapshot:
        # The object map's snapshot tree: snapshot xid -> flags, padding, oid.
        entries = [(struct.pack("<Q", snap_xid), struct.pack("<IIQ", 0, 0, 0))]
        node = encode_node(TreeKind(0x13, OBJ_PHYSICAL, 0x10, 8, 16), entries, 0, True,
                           (0x10, BS, 8, 16, 8, 16, 1, 1))
        img.put_object(snap_tree_block, node, snap_tree_block, cur_xid, OBJ_PHYSICAL | T_BTREE, 0x13)
        raw = snap_name.encode("utf-8") + b"\0"
        meta = struct.pack("<QQQQQIIH", s_extref, snap_sb_block, BASE_TIME_NS + snap_xid * 10**9,
                           BASE_TIME_NS + snap_xid * 10**9, 0, OBJ_PHYSICAL | T_BTREE, 0, len(raw)) + raw
        snapmeta_entries.append((jkey(snap_xid, J_SNAP_METADATA), meta))
        snapmeta_entries.append((jkey((1 << 60) - 1, J_SNAP_NAME) + struct.pack("<H", len(raw)) + raw,
                                 struct.pack("<Q", snap_xid)))
        snapmeta_entries.sort(key=lambda r: sort_key(r[0]))

    snapmeta_root, _ = build_tree(img, SNAPMETA_TREE, snapmeta_entries, cur_xid, None, on_vol)

    if snapshot:
        sroot, sb, s_root_oid, s_extref = snap_info
        snap_alloc = snap_blocks
        # The snapshot's extent-reference tree is named by its metadata record, not here.
        sv = apsb(snap_xid, 0, s_root_oid, 0, 0, sb.counts, sb.next_ino, 0, snap_alloc)
        img.put_object(snap_sb_block, sv, snap_sb_block, snap_xid, OBJ_PHYSICAL | T_FS)

    # The volume superblock, virtual, mapped by the container's object map.
    vol_block = img.alloc()
    counts = b.counts
    v = apsb(cur_xid, omap_block, cur_root_oid, extref_root, snapmeta_root, counts, b.next_ino,
             1 if snapshot else 0, len(vol_blocks))
    img.put_object(vol_block, v, vol_oid, cur_xid, OBJ_VIRTUAL | T_FS)

    # The container's object map.
    nx_omap_block = img.alloc()
    nx_tree, _ = build_tree(img, OMAP_TREE, [(struct.pack("<QQ", vol_oid, cur_xid), struct.pack("<IIQ", 0, BS, vol_block))],
                            cur_xid, None)
    om = bytearray(BS)
    struct.pack_into("<IIIIQQQ", om, 0x20, 1, 0, OBJ_PHYSICAL | T_BTREE, OBJ_PHYSICAL | T_BTREE, nx_tree, 0, 0)
    img.put_object(nx_omap_block, om, nx_omap_block, cur_xid, OBJ_PHYSICAL | T_OMAP)
    maps = {"container": nx_omap_block, "container_tree": nx_tree, "volume": omap_block, "volume_tree": vomap_tree}
    first_nx_omap = nx_omap_block

    # The checkpoints: (xid, first descriptor-area index, first data-area index) of each.
    checkpoints = [(cur_xid, 0, 0)]
    if args.checkpoints == 2:
        # A transaction that changes no file: the object maps and the volume superblock are
        # written anew at new blocks; those of the first checkpoint stay where they were.
        old_blocks = {omap_block, vomap_tree, snap_tree_block}
        new_xid = cur_xid + 1
        omap_block = img.alloc()
        vol_blocks.add(omap_block)
        vomap_tree, _ = build_tree(img, OMAP_TREE, vomap_entries, new_xid, None, on_vol)
        if snapshot:
            snap_tree_block = img.alloc()
            vol_blocks.add(snap_tree_block)
            node = encode_node(TreeKind(0x13, OBJ_PHYSICAL, 0x10, 8, 16), entries, 0, True,
                               (0x10, BS, 8, 16, 8, 16, 1, 1))
            img.put_object(snap_tree_block, node, snap_tree_block, new_xid, OBJ_PHYSICAL | T_BTREE, 0x13)
        om = bytearray(BS)
        struct.pack_into("<IIIIQQQ", om, 0x20, 0, 1 if snapshot else 0, OBJ_PHYSICAL | T_BTREE,
                         OBJ_PHYSICAL | T_BTREE, vomap_tree, snap_tree_block, snap_xid if snapshot else 0)
        img.put_object(omap_block, om, omap_block, new_xid, OBJ_PHYSICAL | T_OMAP)
        # The volume counts the blocks it holds now: the new maps in place of the old.
        vol_blocks.difference_update(old_blocks)
        vol_block = img.alloc()
        v = apsb(new_xid, omap_block, cur_root_oid, extref_root, snapmeta_root, counts, b.next_ino,
                 1 if snapshot else 0, len(vol_blocks))
        img.put_object(vol_block, v, vol_oid, new_xid, OBJ_VIRTUAL | T_FS)
        nx_omap_block = img.alloc()
        nx_tree, _ = build_tree(img, OMAP_TREE,
                                [(struct.pack("<QQ", vol_oid, new_xid), struct.pack("<IIQ", 0, BS, vol_block))],
                                new_xid, None)
        om = bytearray(BS)
        struct.pack_into("<IIIIQQQ", om, 0x20, 1, 0, OBJ_PHYSICAL | T_BTREE, OBJ_PHYSICAL | T_BTREE, nx_tree, 0, 0)
        img.put_object(nx_omap_block, om, nx_omap_block, new_xid, OBJ_PHYSICAL | T_OMAP)
        maps = {"container": nx_omap_block, "container_tree": nx_tree, "volume": omap_block,
                "volume_tree": vomap_tree}
        checkpoints.append((new_xid, 2, 4))
        cur_xid = new_xid

    # Ephemeral objects in the checkpoint data area: reaper, space manager, free queues.
    reaper_blk, sm_blk, fq_blks = data_base, data_base + 1, [data_base + 2, data_base + 3]
    r = bytearray(BS)
    struct.pack_into("<QQQQII", r, 0x20, 1, 0, 0, 0, 1, 0)
    struct.pack_into("<I", r, 108, 0xF90)
    for xid, _, data_index in checkpoints:
        img.put_object(data_base + data_index, r, reaper_oid, xid, OBJ_EPHEMERAL | T_REAPER)
        for fq_oid, blk in zip(fq_oids, fq_blks):
            node = encode_node(FREE_QUEUE_TREE, [], 0, True, (0x0C, BS, 16, 8, 16, 8, 0, 1))
            img.put_object(blk + data_index, node, fq_oid, xid, OBJ_EPHEMERAL | T_BTREE, T_FREE_QUEUE)

    # Allocation: the checkpoint areas and the internal pool are in use as a whole.
    used = fixed_used | img.used
    ip_used = []
    bitmaps = {}
    chunk_infos = []
    for c in range(chunks):
        first = c * BLOCKS_PER_CHUNK
        count = min(BLOCKS_PER_CHUNK, blocks - first)
        bm = bytearray(BS)
        n_used = 0
        for blk in range(first, first + count):
            if blk in used:
                bm[(blk - first) // 8] |= 1 << ((blk - first) % 8)
                n_used += 1
        addr = 0
        if n_used:
            addr = ip_base + len(ip_used)
            ip_used.append(addr)
            img.put(addr, bm)
        chunk_infos.append((cur_xid, first, count, count - n_used, addr))
    cib_blk = ip_base + len(ip_used)
    ip_used.append(cib_blk)
    cib = bytearray(BS)
    struct.pack_into("<II", cib, 0x20, 0, len(chunk_infos))
    for i, ci in enumerate(chunk_infos):
        struct.pack_into("<QQIIQ", cib, 40 + 32 * i, *ci)
    img.put_object(cib_blk, cib, cib_blk, cur_xid, OBJ_PHYSICAL | T_CIB)
    ipbm = bytearray(BS)
    for a in ip_used:
        i = a - ip_base
        ipbm[i // 8] |= 1 << (i % 8)
    img.put(ip_bm_base, ipbm)

    free_total = blocks - len(used)
    sm = bytearray(BS)
    struct.pack_into("<IIII", sm, 0x20, BS, BLOCKS_PER_CHUNK, CHUNKS_PER_CIB, (BS - 40) // 8)
    struct.pack_into("<QQIIQIIQ", sm, 48, blocks, chunks, 1, 0, free_total, 384, 0, 0)
    struct.pack_into("<QQIIQIIQ", sm, 96, 0, 0, 0, 0, 0, 392, 0, 0)
    struct.pack_into("<IIQIIQQQQ", sm, 144, 0, 16, ip_blocks, 1, ip_bm_blocks, ip_bm_base, ip_base, 0, 0)
    struct.pack_into("<QQQHHIQ", sm, 200, 0, fq_oids[0], 0, 1, 0, 0, 0)
    struct.pack_into("<QQQHHIQ", sm, 240, 0, fq_oids[1], 0, MAIN_FQ_NODE_LIMIT[chunks], 0, 0, 0)
    struct.pack_into("<HHIIIII", sm, 320, 1, ip_bm_blocks - 1, 336, 344, 352, 1, 0)
    struct.pack_into("<Q", sm, 336, cur_xid)
    struct.pack_into("<H", sm, 344, 0)
    nexts = [0xFFFF] + list(range(2, ip_bm_blocks)) + [0xFFFF]
    struct.pack_into("<%dH" % ip_bm_blocks, sm, 352, *nexts)
    struct.pack_into("<Q", sm, 384, cib_blk)
    for xid, desc_index, data_index in checkpoints:
        img.put_object(sm_blk + data_index, sm, spaceman_oid, xid, OBJ_EPHEMERAL | T_SPACEMAN)

    # Each checkpoint: its map and its container superblock, block 0 the newest's copy.
    for n, (xid, desc_index, data_index) in enumerate(checkpoints):
        cpm = bytearray(BS)
        cpm_maps = [(OBJ_EPHEMERAL | T_REAPER, 0, reaper_oid, reaper_blk + data_index),
                    (OBJ_EPHEMERAL | T_SPACEMAN, 0, spaceman_oid, sm_blk + data_index),
                    (OBJ_EPHEMERAL | T_BTREE, T_FREE_QUEUE, fq_oids[0], fq_blks[0] + data_index),
                    (OBJ_EPHEMERAL | T_BTREE, T_FREE_QUEUE, fq_oids[1], fq_blks[1] + data_index)]
        struct.pack_into("<II", cpm, 0x20, 1, len(cpm_maps))
        for i, (t, st, oid, pa) in enumerate(cpm_maps):
            struct.pack_into("<IIIIQQQ", cpm, 40 + 40 * i, t, st, BS, 0, 0, oid, pa)
        img.put_object(desc_base + desc_index, cpm, desc_base + desc_index, xid, OBJ_PHYSICAL | T_CPM)

        nx = bytearray(BS)
        struct.pack_into("<4sIQQQQ", nx, 0x20, b"NXSB", BS, blocks, 0, 0, 2)
        nx[0x48:0x58] = nx_uuid
        omap_of = nx_omap_block if n == len(checkpoints) - 1 else first_nx_omap
        struct.pack_into("<QQIIqqIIIIIIQQQII", nx, 0x58, next_oid[0], xid + 1, desc_blocks, data_blocks,
                         desc_base, data_base, desc_index + 2, data_index + 4, desc_index, 2, data_index, 4,
                         spaceman_oid, omap_of, reaper_oid, 0, 1)
        struct.pack_into("<Q", nx, 0xB8, vol_oid)
        # Ephemeral-object information: version 1, at least 4 structures per volume and a
        # minimum of 8 blocks (the packing the reference gives).
        struct.pack_into("<Q", nx, 0x520, 0x800040001)
        img.put_object(desc_base + desc_index + 1, nx, 1, xid, OBJ_EPHEMERAL | T_NXSB)
    img.blocks[0] = img.blocks[desc_base + checkpoints[-1][1] + 1]

    img.write(args.image)

    manifest = {
        "block_size": BS, "block_count": blocks, "volume_name": args.volume_name,
        "volume_superblock_block": vol_block, "xid": cur_xid, "maps": maps,
        "entries": manifest_entries(root),
    }
    if snapshot:
        manifest["snapshot"] = {"name": snap_name, "xid": snap_xid, "superblock_block": snap_sb_block,
                                "entries": manifest_entries(snap_info[0])}
    with open(args.manifest, "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
