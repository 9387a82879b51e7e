#!/usr/bin/env python3
"""Makes a small HFS+ volume with one kind of catalog content, and its answer key.

The empty volume comes from the fixtures' formatter (tools/mkhfsplus.py); the catalog leaf,
the file data and, for "attrs", the attributes B-tree are then written here, following
Apple's HFS+ layout (big-endian), so the volume holds what a Mac writes for:

  rsrc   a file whose resource fork is over 64 KiB and one with a small resource fork
  links  two hard links (one in a subfolder) to an inode in the private folder
  links-b  the same volume, labelled "Second", whose files hold other bytes: its links and
         iNode file carry the same numbers as those of "links"
  slash  a file and a folder whose names hold "/" (listed, as Mac OS X shows them, with ":")
  longname  seven files, one of them under a name of 300 UTF-16 units, past the 255 HFS+
         allows (listed under its first 255)
  attrs  an extended attribute stored as fork data in 11 extents: 8 in its fork-data
         record, 3 in an extents record after it
  attrs-damaged  a file whose fork-data attributes claim blocks twice: "org.example.first"
         (300,000 bytes in blocks of its own) and an inline "org.example.small" are whole;
         "org.example.second" claims first's blocks, "org.example.inside" one block inside
         them, "org.example.catalog" the catalog file's first block (listed in the key as
         "damaged")
  companions  "Report.txt" and, in "photos", "pic/1.jpg" (listed as "pic:1.jpg") beside
         "pic#3A1.jpg" (one name under the Windows name rules), each with a resource fork
         of 10,000 bytes (more than ext4 keeps as an attribute; 300 for "pic/1.jpg"), a
         Finder type and an inline extended attribute "com.example.r" or "com.example.p"

Usage: make-hfsplus-catalog.py FIXTURES_DIR KIND OUT.img OUT.key.json"""
import hashlib, json, struct, sys

sys.path.insert(0, sys.argv[1] + "/tools")
import mkhfsplus as m  # noqa: E402

kind, out, key_out = sys.argv[2], sys.argv[3], sys.argv[4]
LABEL = "Second" if kind == "links-b" else "Catalog"
SEED = 40 if kind == "links-b" else 0
m.make(out, 8, LABEL)
img = bytearray(open(out, "rb").read())
VH = 1024
be32 = lambda at: struct.unpack(">I", img[at:at + 4])[0]
bs = be32(VH + 40)
total_blocks = be32(VH + 44)
alloc_start = be32(VH + 112 + 16)
cat_start, cat_size = be32(VH + 272 + 16), struct.unpack(">Q", img[VH + 272:VH + 280])[0]
attr_start = be32(VH + 352 + 16)
next_block = be32(VH + 52)
CAT_NODE, ATTR_NODE = 8192, 8192


def pattern(n, seed):
    return bytes((i * 7 + i // 251 + seed) & 0xFF for i in range(n))


def place(data, runs=1, gap=1):
    """Writes data into `runs` extents of whole blocks with a free block between them."""
    global next_block
    blocks = (len(data) + bs - 1) // bs
    per = [blocks // runs + (1 if i < blocks % runs else 0) for i in range(runs)]
    extents, at = [], 0
    for count in per:
        start = next_block
        piece = data[at:at + count * bs]
        img[start * bs:start * bs + len(piece)] = piece
        at += count * bs
        for b in range(start, start + count):
            img[alloc_start * bs + b // 8] |= 0x80 >> (b % 8)
        extents.append((start, count))
        next_block = start + count + gap
    return extents


def file_record(cnid, data=b"", rsrc=b"", ftype=b"\0\0\0\0", creator=b"\0\0\0\0", special=0):
    data_fork = m.fork(len(data), 0, place(data) if data else [])
    rsrc_fork = m.fork(len(rsrc), 0, place(rsrc) if rsrc else [])
    rec = bytearray(m.file_rec(cnid, data_fork, ftype, creator))
    rec[-80:] = rsrc_fork
    struct.pack_into(">I", rec, 44, special)  # the BSD info's special word
    return bytes(rec)


def sha(b):
    return hashlib.sha256(b).hexdigest()


entries = []          # the key's entries
catalog = []          # (parent, name, record body)
files = folders = 0
next_cnid = 16


def cnid():
    global next_cnid
    next_cnid += 1
    return next_cnid - 1


def add_folder(parent, name, listed=None):
    global folders
    c = cnid()
    catalog.append((parent, name, "folder", c))
    folders += 1
    if listed:
        entries.append({"path": listed, "type": "dir", "size": 0, "deleted": False})
    return c


def add_file(parent, name, record, listed=None, data=b"", extra=None):
    global files
    catalog.append((parent, name, record, None))
    files += 1
    if listed:
        e = {"path": listed, "type": "file", "size": len(data), "sha256": sha(data), "deleted": False}
        e.update(extra or {})
        entries.append(e)


attributes = []  # attribute leaf records
if kind == "rsrc":
    for name, size, seed in (("big", 100000, 3), ("small", 300, 5)):
        data, rsrc = pattern(1000 + seed, seed), pattern(size, seed + 1)
        c = cnid()
        add_file(2, name, file_record(c, data, rsrc, b"TEXT", b"ttxt"), "/" + name, data,
                 {"resource_fork": {"size": len(rsrc), "sha256": sha(rsrc)}, "mac_type": "TEXT",
                  "mac_creator": "ttxt"})
elif kind in ("links", "links-b"):
    private = add_folder(2, "\0\0\0\0HFS+ Private Data")
    data = pattern(5000, 9 + SEED)
    inode = cnid()
    add_file(private, "iNode%d" % inode, file_record(inode, data, special=2))
    sub = add_folder(2, "sub", "/sub")
    add_file(2, "one", file_record(cnid(), ftype=b"hlnk", creator=b"hfs+", special=inode), "/one", data)
    add_file(sub, "two", file_record(cnid(), ftype=b"hlnk", creator=b"hfs+", special=inode), "/sub/two", data)
    plain = pattern(700, 11 + SEED)
    add_file(2, "plain", file_record(cnid(), plain), "/plain", plain)
elif kind == "slash":
    data = pattern(900, 13)
    add_file(2, "a/b", file_record(cnid(), data), "/a:b", data)
    folder = add_folder(2, "x/y", "/x:y")
    inner = pattern(400, 17)
    add_file(folder, "c", file_record(cnid(), inner), "/x:y/c", inner)
elif kind == "longname":
    for i in range(6):
        data = pattern(300 + 50 * i, 23 + i)
        add_file(2, "file%d" % i, file_record(cnid(), data), "/file%d" % i, data)
    name = "long-" + "".join(chr(ord("a") + i % 26) for i in range(295))
    data = pattern(800, 31)
    add_file(2, name, file_record(cnid(), data), "/" + name[:255], data)
elif kind == "attrs":
    data = pattern(600, 19)
    owner = cnid()
    value = pattern(11 * bs - 1234, 23)
    add_file(2, "attributed", file_record(owner, data), "/attributed", data,
             {"xattrs": {"org.example.big": sha(value)}})
    extents = place(value, runs=11)
    name = "org.example.big".encode("utf-16-be")

    def attr_key(start):
        return struct.pack(">HHIIH", 12 + len(name), 0, owner, start, len(name) // 2) + name

    blocks = sum(c for _, c in extents)
    fork = bytearray(m.fork(len(value), 0, extents[:8]))
    struct.pack_into(">I", fork, 12, blocks)  # the whole fork's blocks, not only these eight extents'
    first = struct.pack(">II", 0x20, 0) + bytes(fork)
    rest = extents[8:] + [(0, 0)] * (8 - len(extents[8:]))
    covered = sum(c for _, c in extents[:8])
    second = struct.pack(">II", 0x30, 0) + b"".join(struct.pack(">II", s, c) for s, c in rest)
    attributes = [attr_key(0) + first, attr_key(covered) + second]
elif kind == "attrs-damaged":
    data = pattern(500, 29)
    owner = cnid()
    first, small = pattern(300000, 31), b"a small inline value"
    add_file(2, "damaged", file_record(owner, data), "/damaged", data,
             {"xattrs": {"org.example.first": sha(first), "org.example.small": sha(small)},
              "damaged": ["org.example.catalog", "org.example.inside", "org.example.second"]})
    extents = place(first)

    def attr_key(name):
        units = name.encode("utf-16-be")
        return struct.pack(">HHIIH", 12 + len(units), 0, owner, 0, len(units) // 2) + units

    def fork_record(size, extents):
        return struct.pack(">II", 0x20, 0) + m.fork(size, 0, extents)

    inline = struct.pack(">I8sI", 0x10, b"", len(small)) + small
    records = {
        "org.example.catalog": fork_record(bs, [(cat_start, 1)]),
        "org.example.first": fork_record(len(first), extents),
        "org.example.inside": fork_record(bs, [(extents[0][0] + 1, 1)]),
        "org.example.second": fork_record(len(first), extents),
        "org.example.small": inline + b"\0" * (len(inline) % 2),
    }
    attributes = [attr_key(name) + records[name] for name in sorted(records)]
elif kind == "companions":
    def attr_key(owner, name):
        units = name.encode("utf-16-be")
        return struct.pack(">HHIIH", 12 + len(units), 0, owner, 0, len(units) // 2) + units

    def inline(value):
        record = struct.pack(">I8sI", 0x10, b"", len(value)) + value
        return record + b"\0" * (len(record) % 2)

    owned = []
    photos = add_folder(2, "photos", "/photos")
    for parent, name, listed, rsrc_size, seed, attr in (
            (2, "Report.txt", "/Report.txt", 10000, 41, "com.example.r"),
            (photos, "pic#3A1.jpg", "/photos/pic#3A1.jpg", 10000, 43, "com.example.p"),
            (photos, "pic/1.jpg", "/photos/pic:1.jpg", 300, 45, "com.example.p")):
        data, rsrc, value = pattern(1500 + seed, seed), pattern(rsrc_size, seed + 1), pattern(20 + seed, seed + 2)
        c = cnid()
        add_file(parent, name, file_record(c, data, rsrc, b"TEXT", b"ttxt"), listed, data,
                 {"resource_fork": {"size": len(rsrc), "sha256": sha(rsrc)}, "mac_type": "TEXT",
                  "mac_creator": "ttxt", "xattrs": {attr: sha(value)}})
        owned.append((c, attr, value))
    attributes = [attr_key(c, attr) + inline(value) for c, attr, value in sorted(owned)]
else:
    sys.exit("unknown kind " + kind)

# The catalog leaf: the root folder and its thread, the items and their threads, in key
# order (parent id, then the name, case folded).
valence = {}
for parent, _, _, _ in catalog:
    valence[parent] = valence.get(parent, 0) + 1
records = [(1, LABEL, m.cat_key(1, LABEL) + m.folder_rec(2, valence.get(2, 0))),
           (2, "", m.cat_key(2, "") + m.thread_rec(3, 1, LABEL))]
item_ids = []
for parent, name, body, folder_id in catalog:
    if body == "folder":
        records.append((parent, name, m.cat_key(parent, name) + m.folder_rec(folder_id, valence.get(folder_id, 0))))
        item_ids.append((folder_id, 3, parent, name))
    else:
        records.append((parent, name, m.cat_key(parent, name) + body))
        item_ids.append((struct.unpack(">I", body[8:12])[0], 4, parent, name))
for item, thread_kind, parent, name in item_ids:
    records.append((item, "", m.cat_key(item, "") + m.thread_rec(thread_kind, parent, name)))
# NUL sorts after every other character (the private folder's name comes last).
records.sort(key=lambda r: (r[0], r[1].lower().replace("\0", "\uffff")))
leaf = m.node(-1, 1, [r[2] for r in records], CAT_NODE)
cat_nodes = cat_size // CAT_NODE
head = m.header_node(CAT_NODE, cat_nodes, 2, 1, 1, len(records), 1, 1, 516, cat_size, 0xCF, 0x6)
img[cat_start * bs:cat_start * bs + CAT_NODE] = head
img[cat_start * bs + CAT_NODE:cat_start * bs + 2 * CAT_NODE] = leaf

if attributes:
    attr_nodes = 8
    ahead = m.header_node(ATTR_NODE, attr_nodes, 2, 1, 1, len(attributes), 1, 1, 266, ATTR_NODE * attr_nodes, 0, 0x6)
    img[attr_start * bs:attr_start * bs + ATTR_NODE] = ahead
    img[attr_start * bs + ATTR_NODE:attr_start * bs + 2 * ATTR_NODE] = m.node(-1, 1, attributes, ATTR_NODE)

# The volume header and its alternate: counts, free blocks, the next allocation and id.
used = sum(bin(b).count("1") for b in img[alloc_start * bs:alloc_start * bs + (total_blocks + 7) // 8])
struct.pack_into(">IIIIII", img, VH + 32, files, folders, bs, total_blocks, total_blocks - used, next_block)
struct.pack_into(">I", img, VH + 64, next_cnid)
img[len(img) - 1024:len(img) - 512] = img[VH:VH + 512]
open(out, "wb").write(img)
json.dump({"image": out.rsplit("/", 1)[-1],
           "volumes": [{"filesystem": "hfsplus", "label": LABEL, "entries": entries}]},
          open(key_out, "w"), indent=1)
