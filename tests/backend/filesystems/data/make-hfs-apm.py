#!/usr/bin/env python3
"""Makes an Apple volume for the deep-scan tests, and its answer key.

  apm       an Apple-partitioned disk holding an HFS+ volume and a classic HFS volume whose
            folder and file ids are the same numbers: the HFS+ "Documents" folder has the id
            of the HFS "Work" folder, and its files the ids of the files in "Work". The HFS
            volume is written by hfsutils (hformat, hmkdir, hcopy), its ids read back with
            `hls -i`; the HFS+ volume is laid out by bench/hfsplus_bench_image.py over the
            fixtures' formatter records; the partition map by the fixtures' containers.py.
  headless  a bare HFS+ volume whose two volume headers are zeroed; its files are text of
            16 KiB and more (nothing a carver recognises), a few small ones beside them.
  intact    the same volume with its headers, each file's data starting with "@@file N@@" so
            that a test can find where each file starts and put other bytes there.
  links     an Apple-partitioned disk holding two HFS+ volumes ("Catalog" and "Second", made by
            make-hfsplus-catalog.py) whose hard links and iNode files carry the same numbers
            and whose linked files hold different bytes.

Usage: make-hfs-apm.py FIXTURES_DIR KIND OUT.img OUT.key.json"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
fixtures, kind, out, key_out = sys.argv[1:5]
os.environ["TESSARIL_FIXTURES"] = fixtures
sys.path.insert(0, os.path.join(fixtures, "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "bench"))
import containers  # noqa: E402
import hfsplus_bench_image as hpb  # noqa: E402

SECTOR = 512
WORDS = ["harbour", "lantern", "meadow", "quartz", "saddle", "thistle", "vessel", "willow", "amber", "copper"]


def text(n, seed):
    """n bytes of plain words: no signature a carver would take for the start of a file."""
    out, i = [], seed
    while sum(len(w) + 1 for w in out) < n:
        i = (i * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(WORDS[(i >> 16) % len(WORDS)] + ("\n" if (i >> 8) % 9 == 0 else ""))
    return " ".join(out).encode()[:n]


def entry(path, data=None):
    if data is None:
        return {"path": path, "type": "dir", "deleted": False}
    return {"path": path, "type": "file", "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "deleted": False}


def hfsplus_entries(items):
    """items: (id, parent, name, data or None) -> write_volume entries and key entries."""
    paths = {2: ""}
    entries, keys = [], []
    for cnid, parent, name, data in items:
        paths[cnid] = paths[parent] + "/" + name
        entries.append({"id": cnid, "parent": parent, "name": name, "dir": data is None, "data": data or b""})
        keys.append(entry(paths[cnid], data))
    return entries, keys


def run(*args, cwd=None):
    subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.DEVNULL)


def make_hfs(path, size, label, work):
    """A classic HFS volume of a few folders and files: its key entries and {path: id}."""
    files = [
        ("/Work", None), ("/Work/budget.txt", text(5000, 1)), ("/Work/minutes.txt", text(21000, 2)),
        ("/Work/plan.txt", text(700, 3)), ("/Letters", None), ("/Letters/to aunt.txt", text(9000, 4)),
        ("/readme.txt", text(1500, 5)),
    ]
    with open(path, "wb") as f:
        f.truncate(size)
    env = dict(os.environ, HOME=work)
    subprocess.run(["hformat", "-l", label, path], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["hmount", path], check=True, env=env, stdout=subprocess.DEVNULL)
    try:
        for p, data in files:
            mac = p.replace("/", ":")
            if data is None:
                subprocess.run(["hmkdir", mac], check=True, env=env)
                continue
            local = os.path.join(work, "f")
            with open(local, "wb") as f:
                f.write(data)
            subprocess.run(["hcopy", "-r", local, mac], check=True, env=env)
        ids = {}
        for folder in ["", "Work", "Letters"]:
            listing = subprocess.run(["hls", "-i", ":" + folder], check=True, env=env, capture_output=True,
                                     text=True).stdout.split()
            # "-i" lists "id name" pairs; the names here hold no spaces but "to aunt.txt".
            toks, i = listing, 0
            while i < len(toks):
                cnid, name, i = int(toks[i]), toks[i + 1], i + 2
                while i < len(toks) and not toks[i].isdigit():
                    name, i = name + " " + toks[i], i + 1
                ids[("/" + folder if folder else "") + "/" + name] = cnid
    finally:
        subprocess.run(["humount"], env=env, stdout=subprocess.DEVNULL)
    return [entry(p, d) for p, d in files], ids


work = tempfile.mkdtemp()
try:
    if kind == "apm":
        hf = os.path.join(work, "hfs.img")
        hp = os.path.join(work, "hfsplus.img")
        hfs_keys, ids = make_hfs(hf, 4 << 20, "Old Stuff", work)
        # The HFS+ volume takes the HFS volume's ids for other items: its "Documents" folder is
        # the "Work" folder's number and holds files of the numbers of the files in "Work".
        w = ids["/Work"]
        items = [
            (w, 2, "Documents", None),
            (ids["/Work/budget.txt"], w, "report.txt", text(30000, 11)),
            (ids["/Work/minutes.txt"], w, "summary.txt", text(2500, 12)),
            (ids["/Work/plan.txt"], w, "draft.txt", text(17000, 13)),
            (ids["/Letters"], 2, "Music", None),
            (ids["/Letters/to aunt.txt"], ids["/Letters"], "list.txt", text(4000, 14)),
            (ids["/readme.txt"], 2, "about.txt", text(20000, 15)),
            (40, 2, "notes.txt", text(600, 16)),
        ]
        entries, hp_keys = hfsplus_entries(items)
        hp_size = 8 << 20
        hpb.write_volume(hp, "Macintosh HD", entries, hp_size)
        start_hp, n_hp = 64, hp_size // SECTOR
        start_hf, n_hf = start_hp + n_hp, (4 << 20) // SECTOR
        total = start_hf + n_hf + 2048
        if os.path.exists(out):
            os.remove(out)
        parts = containers.apm_write(out, total, [("Macintosh HD", "Apple_HFS", start_hp, n_hp, hp),
                                                  ("Old Stuff", "Apple_HFS", start_hf, n_hf, hf)])
        volumes = [
            {"offset": start_hp * SECTOR, "size": hp_size, "filesystem": "hfsplus", "label": "Macintosh HD",
             "entries": hp_keys},
            {"offset": start_hf * SECTOR, "size": n_hf * SECTOR, "filesystem": "hfs", "label": "Old Stuff",
             "entries": hfs_keys},
        ]
        table = {"scheme": "apm", "sector_size": SECTOR, "partitions": parts}
    elif kind == "links":
        volumes, partitions, start = [], [], 64
        for sub in ("links", "links-b"):
            image, key = os.path.join(work, sub + ".img"), os.path.join(work, sub + ".json")
            subprocess.run([sys.executable, os.path.join(HERE, "make-hfsplus-catalog.py"), fixtures, sub, image, key],
                           check=True, stdout=subprocess.DEVNULL)
            with open(key) as f:
                volume = json.load(f)["volumes"][0]
            sectors = os.path.getsize(image) // SECTOR
            partitions.append((volume["label"], "Apple_HFS", start, sectors, image))
            volumes.append({"offset": start * SECTOR, "size": sectors * SECTOR, "filesystem": "hfsplus",
                            "label": volume["label"], "entries": volume["entries"]})
            start += sectors
        if os.path.exists(out):
            os.remove(out)
        parts = containers.apm_write(out, start + 2048, partitions)
        table = {"scheme": "apm", "sector_size": SECTOR, "partitions": parts}
    elif kind in ("headless", "intact"):
        items, cnid = [], 16
        for f in range(4):
            items.append((cnid, 2, "Folder %d" % f, None))
            folder, cnid = cnid, cnid + 1
            for n in range(8):
                size = 16384 + (f * 8 + n) * 1531 if n % 3 else 300 + n * 97
                data = text(size, f * 100 + n)
                if kind == "intact":
                    data = ("@@file %d@@" % cnid).encode() + data
                items.append((cnid, folder, "file %d.txt" % n, data))
                cnid += 1
        entries, keys = hfsplus_entries(items)
        label = "Headless" if kind == "headless" else "Intact"
        hpb.write_volume(out, label, entries)
        if kind == "headless":
            with open(out, "r+b") as f:
                f.seek(0, 2)
                end = f.tell()
                for at in (1024, end - 1024):
                    f.seek(at)
                    f.write(bytes(512))
        volumes = [{"offset": 0, "size": os.path.getsize(out), "filesystem": "hfsplus", "label": label,
                    "entries": keys}]
        table = None
    else:
        sys.exit("unknown kind " + kind)
finally:
    shutil.rmtree(work)

with open(key_out, "w") as f:
    json.dump({"fixture": "hfs-" + kind, "partition_table": table, "volumes": volumes}, f, indent=1)
