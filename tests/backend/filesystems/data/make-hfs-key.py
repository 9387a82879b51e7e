#!/usr/bin/env python3
"""Writes the answer key of a classic HFS volume, read with hfsutils (hmount, hls, hcopy -m),
a reader independent of this program's: every folder and file with its data size and sha256,
its resource fork's size and sha256, and its type and creator where they are printable.
Names are converted from MacRoman.

Usage: make-hfs-key.py VOLUME OUT.key.json
(for real/mfsreader-apm-combined.dsk.gz: its HFS partition, 1600 sectors from sector 5)"""
import hashlib, json, os, re, struct, subprocess, sys, tempfile

volume, out = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp()
env = dict(os.environ, HOME=work)  # hfsutils keeps its current volume in $HOME/.hcwd


def run(*args):
    return subprocess.run(args, env=env, check=True, stdout=subprocess.PIPE).stdout


run("hmount", volume)
label = None
entries = []


def walk(hfs_path, key_path):
    # -a: invisible files too; -l: "f  TYPE/CREA  rsrc  data  date  name" (a folder: "d  N
    # items  date  name"); -b: the name's special characters escaped (\ooo, "\ ").
    for line in run("hls", "-a", "-l", "-b", hfs_path).decode("latin-1").splitlines():
        m = re.match(r"^([fd]).*? (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d +[\d:]+ (.*)$", line)
        if not m:
            raise SystemExit("unparsed: " + line)
        raw = re.sub(r"\\(\d{3}|.)", lambda o: chr(int(o.group(1), 8)) if len(o.group(1)) == 3 else o.group(1),
                     m.group(2)).encode("latin-1")
        # A "/" in a name is shown as ":", the way Mac OS X shows it (":" is the HFS separator).
        name = raw.decode("mac_roman").replace("/", ":")
        path = key_path + "/" + name
        hname = hfs_path + raw.decode("latin-1")
        if m.group(1) == "d":
            entries.append({"path": path, "type": "dir", "size": 0, "deleted": False})
            walk(hname + ":", path)
            continue
        binary = os.path.join(work, "file.bin")
        subprocess.run(["hcopy", "-m", hname.encode("latin-1"), binary], env=env, check=True)
        mb = open(binary, "rb").read()
        data_len, rsrc_len = struct.unpack(">II", mb[83:91])
        data = mb[128:128 + data_len]
        rsrc_at = 128 + (data_len + 127) // 128 * 128
        rsrc = mb[rsrc_at:rsrc_at + rsrc_len]
        e = {"path": path, "type": "file", "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
             "deleted": False}
        ftype, creator = mb[65:69], mb[69:73]
        if all(0x20 <= b < 0x7F for b in ftype + creator):
            e.update({"resource_fork": {"size": len(rsrc), "sha256": hashlib.sha256(rsrc).hexdigest()},
                      "mac_type": ftype.decode(), "mac_creator": creator.decode()})
        entries.append(e)


info = run("hvol").decode("latin-1")
label = re.search(r'Volume name is "(.*)"', info).group(1)
walk(":", "")
run("humount")
json.dump({"volumes": [{"filesystem": "hfs", "label": label, "entries": entries}]}, open(out, "w"), indent=1)
