#!/usr/bin/env python3
"""Write an HFS+ volume holding many files, for the HFS+ listing benchmark.

The fixtures' formatter (tools/mkhfsplus.py) makes an empty volume and leaves the files to the
Linux hfsplus driver in a VM, which is far too slow for tens of thousands of files. This script
uses the formatter's record and node builders and lays the whole catalog B-tree out itself:
50 folders of 20 folders of files (50 each for 50,000 files), every item with its thread
record, every file one allocation block of data, leaf nodes linked both ways and index levels
up to a single root, as a real volume has them.

Usage: hfsplus_bench_image.py IMAGE [FILES]   (default 50000)
Other scripts import write_volume to lay out a volume of their own items and extended
attributes.
The formatter is looked up in $TESSARIL_FIXTURES/tools (default the project's
tests/data/tools).
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.environ.get("TESSARIL_FIXTURES") or os.path.join(HERE, "..", "tests", "data")
sys.path.insert(0, os.path.join(FIXTURES, "tools"))
import mkhfsplus as hp  # noqa: E402

BLOCK = 4096
NODE = 8192


def sort_key(parent, name):
    # HFS+ orders catalog keys by parent id, then by case-folded name; the names here are ASCII
    # and hold nothing the folding ignores, so lower-casing gives the same order.
    return (parent, name.lower())


def pack_nodes(records):
    """Packs (key, record) pairs in order into nodes; returns lists of pairs, one per node."""
    nodes, current, used = [], [], 14 + 2
    for key, rec in records:
        size = len(key) + len(rec)
        if current and used + size + 2 > NODE:
            nodes.append(current)
            current, used = [], 14 + 2
        current.append((key, rec))
        used += size + 2
    if current:
        nodes.append(current)
    return nodes


def build_catalog(items):
    """items: (parent, name, record, thread key, thread record). Returns ({node number: bytes}, total nodes)."""
    recs = []
    for parent, name, rec, thread_key, thread in items:
        recs.append((sort_key(parent, name), hp.cat_key(parent, name), rec))
        recs.append((sort_key(thread_key, ""), hp.cat_key(thread_key, ""), thread))
    return build_tree(recs, 516, 0xCF)


def build_tree(recs, max_key, key_cmp):
    """recs: (sort key, key, record). Returns ({node number: bytes}, total nodes) of a B-tree
    holding them in leaves linked both ways, index levels up to a single root."""
    recs = sorted(recs, key=lambda r: r[0])
    leaves = pack_nodes([(k, r) for _, k, r in recs])
    first_leaf = 1
    numbers = list(range(first_leaf, first_leaf + len(leaves)))
    nodes = {}
    for i, content in enumerate(leaves):
        flink = numbers[i + 1] if i + 1 < len(numbers) else 0
        blink = numbers[i - 1] if i > 0 else 0
        n = bytearray(hp.node(-1, 1, [k + r for k, r in content], NODE, flink))
        struct.pack_into(">I", n, 4, blink)
        nodes[numbers[i]] = n
    # Index levels: each record is the first key of a child node and the child's number.
    level, height, next_number = list(zip(numbers, [c[0][0] for c in leaves])), 1, numbers[-1] + 1
    while len(level) > 1:
        height += 1
        groups = pack_nodes([(key, struct.pack(">I", num)) for num, key in level])
        upper = []
        for i, content in enumerate(groups):
            num = next_number + i
            flink = num + 1 if i + 1 < len(groups) else 0
            n = bytearray(hp.node(0, height, [k + r for k, r in content], NODE, flink))
            struct.pack_into(">I", n, 4, num - 1 if i > 0 else 0)
            nodes[num] = n
            upper.append((num, content[0][0]))
        next_number += len(groups)
        level = upper
    used = next_number
    total = used + used // 8 + 16  # some free nodes, as a volume in use has
    assert total <= (NODE - 256) * 8, "catalog too large for the header node's map"
    header = hp.header_node(NODE, total, used, height, level[0][0], len(recs), first_leaf, numbers[-1],
                            max_key, NODE * total, key_cmp, 0x6)
    nodes[0] = bytearray(header)
    return nodes, total


def attr_key(owner, name, start=0):
    """The attributes B-tree key of an item's attribute (Apple's HFSPlusAttrKey)."""
    units = name.encode("utf-16-be")
    return struct.pack(">HHIIH", 12 + len(units), 0, owner, start, len(units) // 2) + units


def attr_inline(value):
    """An inline attribute record (kHFSPlusAttrInlineData), padded to an even length."""
    rec = struct.pack(">I8sI", 0x10, b"", len(value)) + value
    return rec + b"\0" * (len(rec) % 2)


def attr_fork(size, extents):
    """A fork-data attribute record (kHFSPlusAttrForkData) of up to eight extents."""
    return struct.pack(">II", 0x20, 0) + hp.fork(size, 0, extents)


def write_volume(image, label, entries, size=None, attributes=(), layout=None):
    """Writes an HFS+ volume of the given items to the file image (made or truncated).

    entries: dicts {"id", "parent", "name", "dir", "data"} below the root folder (id 2, its
    parent 1, named label); ids from 16, each file's data in one run of whole blocks (none for
    empty data), the runs in the order of the list. A file may also have "rsrc" (its resource
    fork's bytes, in one run after the files' data), "runs" (its data in that many runs of
    about equal length, each but the last followed by a free block, the extents past the first
    eight in records of the extents-overflow file), "rsrc_same_as" (the id of an earlier file
    whose resource fork's size and blocks it claims too, as a damaged volume may have it),
    "rsrc_on_data_of" (the id of an earlier file whose data fork's size and blocks its resource
    fork claims), "rsrc_size" (the logical size its resource fork's record claims, whatever its
    blocks hold) and "flags" (its BSD owner flags: 0x20 marks a transparently compressed file,
    whose "com.apple.decmpfs" attribute the caller adds). attributes: extended attributes of the
    items, dicts {"id", "name"} with "inline" (bytes kept in the record), "data" (bytes kept as
    fork data in one run of whole blocks after the files'), "same_as" (the index of an earlier
    "data" attribute whose size and blocks it claims too) or "fork" ((size, extents): a fork as
    given, its extents (start block, count) taken as they are, with a negative start counted
    back from the volume's end, as a damaged record may claim). size: the volume's bytes
    (default: just what it needs plus a little free space). layout (a dict, when given) gets
    "rsrc": the first allocation block of each file's own resource fork by id. Returns the
    number of allocation blocks."""
    valence = {}
    for e in entries:
        valence[e["parent"]] = valence.get(e["parent"], 0) + 1
    next_cnid = max([e["id"] for e in entries] + [15]) + 1
    items = []
    for e in entries:
        kind = 3 if e["dir"] else 4
        rec = hp.folder_rec(e["id"], valence.get(e["id"], 0)) if e["dir"] else None
        items.append([e["parent"], e["name"], rec, e["id"], hp.thread_rec(kind, e["parent"], e["name"])])
    items.append([1, label, hp.folder_rec(2, valence.get(2, 0)), 2, hp.thread_rec(3, 1, label)])
    files = [e for e in entries if not e["dir"]]
    blocks_of = {e["id"]: -(-len(e["data"]) // BLOCK) for e in files}
    # A file of several runs: its blocks cut into them, a free block after each but the last.
    runs_of = {}
    for e in files:
        k, n = e.get("runs", 1), blocks_of[e["id"]]
        if k > 1 and n >= k:
            runs_of[e["id"]] = [n // k + (1 if i < n % k else 0) for i in range(k)]
            blocks_of[e["id"]] = n + k - 1
    rsrc_blocks_of = {e["id"]: -(-len(e["rsrc"]) // BLOCK) for e in files if e.get("rsrc")}

    # Layout: boot blocks and header, allocation bitmap, extents and attributes trees, catalog,
    # file data, attribute data.
    ext_nodes, attr_nodes = 4, 8
    attr_blocks_of = [max(1, -(-len(a["data"]) // BLOCK)) if "data" in a else 0 for a in attributes]

    def attr_records(extents_of):
        recs = []
        for i, a in enumerate(attributes):
            if "inline" in a:
                rec = attr_inline(a["inline"])
            elif "fork" in a:
                size, extents = a["fork"]
                rec = attr_fork(size, [(s if s >= 0 else max(0, total_of[0] + s), c) for s, c in extents])
            else:
                source = attributes[a["same_as"]] if "same_as" in a else a
                rec = attr_fork(len(source["data"]), extents_of(a.get("same_as", i)))
            recs.append(((a["id"], a["name"].encode("utf-16-be")), attr_key(a["id"], a["name"]), rec))
        return recs

    total_of = [0]  # the volume's blocks, once known
    if attributes:
        # Fork records are the same size whatever their extents: a first pass sizes the tree.
        _, attr_nodes = build_tree(attr_records(lambda i: [(0, 1)]), 266, 0)
    # A first pass sizes the catalog (file records are the same size whatever their extents).
    placeholder = hp.fork(0, 0, [(0, 1)])
    for it in items:
        if it[2] is None:
            it[2] = hp.file_rec(it[3], placeholder)
    _, cat_total = build_catalog(items)
    cat_blocks = cat_total * NODE // BLOCK
    est_blocks = 1 + 64 + ext_nodes * NODE // BLOCK + attr_nodes * NODE // BLOCK + cat_blocks + \
        sum(blocks_of.values()) + sum(rsrc_blocks_of.values()) + sum(attr_blocks_of) + 64
    total_blocks = est_blocks + est_blocks // 16
    if size is not None:
        assert size // BLOCK >= total_blocks, "volume too small for its files"
        total_blocks = size // BLOCK
    total_of[0] = total_blocks
    bitmap_blocks = (total_blocks + 7) // 8 // BLOCK + 1
    next_free = 1
    alloc_start, next_free = next_free, next_free + bitmap_blocks
    ext_start, next_free = next_free, next_free + ext_nodes * 4096 // BLOCK
    attr_start, next_free = next_free, next_free + attr_nodes * NODE // BLOCK
    cat_start, next_free = next_free, next_free + cat_blocks
    data_start = {}
    for e in files:
        data_start[e["id"]], next_free = next_free, next_free + blocks_of[e["id"]]
    rsrc_start = {}
    for e in files:
        if e["id"] in rsrc_blocks_of:
            rsrc_start[e["id"]], next_free = next_free, next_free + rsrc_blocks_of[e["id"]]
    attr_data_start = {}
    for i, n in enumerate(attr_blocks_of):
        if n:
            attr_data_start[i], next_free = next_free, next_free + n
    assert next_free < total_blocks - 1
    by_id = {e["id"]: e for e in files}
    overflow = []  # (key, record) of the extents-overflow file, in key order
    for it in items:
        if it[3] in by_id:  # files only: folders have no data
            e, n = by_id[it[3]], blocks_of[it[3]]
            if it[3] in runs_of:
                extents, at = [], data_start[it[3]]
                for count in runs_of[it[3]]:
                    extents.append((at, count))
                    at += count + 1
                data_fork = struct.pack(">QII", len(e["data"]), BLOCK, sum(runs_of[it[3]]))
                data_fork += b"".join(struct.pack(">II", a, c) for a, c in extents[:8])
                data_fork += bytes(80 - len(data_fork))
                first = sum(c for _, c in extents[:8])
                for i in range(8, len(extents), 8):
                    group = extents[i:i + 8]
                    key = struct.pack(">HBBII", 10, 0, 0, it[3], first)
                    overflow.append((key, b"".join(struct.pack(">II", a, c) for a, c in group) +
                                     bytes(8 * (8 - len(group)))))
                    first += sum(c for _, c in group)
            else:
                data_fork = hp.fork(len(e["data"]), BLOCK, [(data_start[it[3]], n)] if n else [])
            rec = bytearray(hp.file_rec(it[3], data_fork))
            owner = e.get("rsrc_same_as", it[3])
            if owner in rsrc_start:
                rec[-80:] = hp.fork(len(by_id[owner]["rsrc"]), BLOCK, [(rsrc_start[owner], rsrc_blocks_of[owner])])
            if "rsrc_on_data_of" in e:
                o = e["rsrc_on_data_of"]
                rec[-80:] = hp.fork(len(by_id[o]["data"]), BLOCK, [(data_start[o], blocks_of[o])])
            if "rsrc_size" in e:
                struct.pack_into(">Q", rec, len(rec) - 80, e["rsrc_size"])
            rec[41] |= e.get("flags", 0)  # the BSD owner flags
            it[2] = bytes(rec)
    nodes, total = build_catalog(items)
    assert total == cat_total
    if layout is not None:
        layout["rsrc"] = dict(rsrc_start)

    size = total_blocks * BLOCK
    with open(image, "wb") as out:
        out.truncate(size)

        def put(offset, payload):
            out.seek(offset)
            out.write(payload)

        if overflow:
            # One leaf (node 1) of the overflow records, the tree's root.
            put(ext_start * BLOCK, hp.header_node(4096, ext_nodes, 2, 1, 1, len(overflow), 1, 1, 10,
                                                  4096 * ext_nodes, 0, 0x2))
            put(ext_start * BLOCK + 4096, hp.node(-1, 1, [k + r for k, r in sorted(overflow)], 4096))
        else:
            put(ext_start * BLOCK, hp.header_node(4096, ext_nodes, 1, 0, 0, 0, 0, 0, 10, 4096 * ext_nodes, 0, 0x2))
        if attributes:
            tree, total = build_tree(attr_records(lambda i: [(attr_data_start[i], attr_blocks_of[i])]), 266, 0)
            assert total == attr_nodes
            for num, n in tree.items():
                put(attr_start * BLOCK + num * NODE, bytes(n))
            for i, start in attr_data_start.items():
                put(start * BLOCK, attributes[i]["data"])
        else:
            put(attr_start * BLOCK, hp.header_node(NODE, attr_nodes, 1, 0, 0, 0, 0, 0, 266, NODE * attr_nodes, 0,
                                                   0x6))
        catalog = bytearray(cat_total * NODE)
        for num, n in nodes.items():
            catalog[num * NODE:(num + 1) * NODE] = n
        put(cat_start * BLOCK, bytes(catalog))
        for e in files:
            if e["id"] in runs_of:
                at, taken = data_start[e["id"]], 0
                for count in runs_of[e["id"]]:
                    put(at * BLOCK, e["data"][taken:taken + count * BLOCK])
                    at, taken = at + count + 1, taken + count * BLOCK
                continue
            put(data_start[e["id"]] * BLOCK, e["data"])
            if e["id"] in rsrc_start:
                put(rsrc_start[e["id"]] * BLOCK, e["rsrc"])
        bitmap = bytearray(bitmap_blocks * BLOCK)
        gaps = set()
        for i, counts in runs_of.items():
            at = data_start[i]
            for count in counts[:-1]:
                at += count
                gaps.add(at)
                at += 1
        used = [b for b in range(next_free) if b not in gaps] + [total_blocks - 1]
        for i in used:
            bitmap[i // 8] |= 0x80 >> (i % 8)
        put(alloc_start * BLOCK, bytes(bitmap))
        free = total_blocks - len(used)
        folders = sum(1 for e in entries if e["dir"])
        vh = struct.pack(">2sHI4sIIIIIIIIIIIIIIIQ", b"H+", 4, 0x100, b"10.0", 0, hp.FIXED_TIME, hp.FIXED_TIME, 0,
                         hp.FIXED_TIME, len(files), folders, BLOCK, total_blocks, free, next_free, 65536, 65536,
                         next_cnid, 1, 1)
        vh += struct.pack(">8I", 0, 0, 0, 0, 0, 0, 0x42454E43, 0x48465350)
        vh += hp.fork(len(bitmap), BLOCK, [(alloc_start, bitmap_blocks)])
        vh += hp.fork(4096 * ext_nodes, 4096 * ext_nodes, [(ext_start, ext_nodes * 4096 // BLOCK)])
        vh += hp.fork(NODE * cat_total, NODE * cat_total, [(cat_start, cat_blocks)])
        vh += hp.fork(NODE * attr_nodes, NODE * attr_nodes, [(attr_start, attr_nodes * NODE // BLOCK)])
        vh += hp.fork(0, 0, [])
        assert len(vh) == 512
        put(1024, vh)
        put(size - 1024, vh)
    return total_blocks


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    image = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    label = "Bench HD"
    tops, subs = 50, 20
    per_leaf = max(1, -(-files // (tops * subs)))

    entries, next_cnid, made, folders = [], 16, 0, 0
    for a in range(tops):
        if made >= files:
            break
        top_id, next_cnid = next_cnid, next_cnid + 1
        entries.append({"id": top_id, "parent": 2, "name": "Folder %02d" % a, "dir": True})
        folders += 1
        for b in range(subs):
            if made >= files:
                break
            sub_id, next_cnid = next_cnid, next_cnid + 1
            entries.append({"id": sub_id, "parent": top_id, "name": "Sub %02d" % b, "dir": True})
            folders += 1
            for f in range(per_leaf):
                if made >= files:
                    break
                cnid, next_cnid = next_cnid, next_cnid + 1
                entries.append({"id": cnid, "parent": sub_id, "name": "file number %d.txt" % f, "dir": False,
                                "data": ("data %d\n" % made).encode()})
                made += 1
    total_blocks = write_volume(image, label, entries)
    print("%s: %d files in %d folders, %d MiB" % (image, made, folders, total_blocks * BLOCK >> 20))


if __name__ == "__main__":
    main()
