#!/usr/bin/env python3
"""Write an NTFS volume holding many files, for the listing benchmark through the engine.

The volume is made by the real tools: mkntfs formats the image and ntfs-3g mounts it (FUSE),
so the records, indexes and runs are those a volume in use has. The files lie in deep and wide
folders: 100 folders of 10 folders of 100 files (100,000 files by default), and beside them a
chain 40 folders deep with a few files at every level. Every tenth file is 6,000 bytes (its
data outside the record); the others are small enough to stay resident.

Usage: ntfs_bench_image.py IMAGE [FILES] [SIZE_MB]   (default 100000 files, 2048 MiB)
Needs root (mount), mkntfs and ntfs-3g, and a usable /dev/fuse; exits 2 when any is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def populate(root, files):
    wide = files - 40 * 5
    per_leaf = 100
    leaves = max(1, wide // per_leaf)
    small = b"x" * 200
    big = bytes(range(256)) * 23 + b"y" * 112  # 6,000 bytes
    n = 0
    for leaf in range(leaves):
        folder = os.path.join(root, "top%03d" % (leaf // 10), "sub%02d" % (leaf % 10))
        os.makedirs(folder, exist_ok=True)
        for i in range(per_leaf):
            with open(os.path.join(folder, "file%05d.dat" % n), "wb") as out:
                out.write(big if n % 10 == 0 else small)
            n += 1
    deep = root
    for level in range(40):
        deep = os.path.join(deep, "level%02d" % level)
        os.makedirs(deep, exist_ok=True)
        for i in range(5):
            with open(os.path.join(deep, "deep%02d_%d.txt" % (level, i)), "wb") as out:
                out.write(small)
            n += 1
    return n


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    image = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    size_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    for tool in ("mkntfs", "ntfs-3g"):
        if not shutil.which(tool):
            print("%s is missing" % tool, file=sys.stderr)
            sys.exit(2)
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("mounting needs root and a usable /dev/fuse", file=sys.stderr)
        sys.exit(2)
    with open(image, "wb") as out:
        out.truncate(size_mb << 20)
    subprocess.run(["mkntfs", "-F", "-f", "-q", "-L", "bench", image], check=True,
                   stderr=subprocess.DEVNULL)
    mount = tempfile.mkdtemp(prefix="ntfs-bench-")
    subprocess.run(["ntfs-3g", image, mount], check=True)
    try:
        n = populate(mount, files)
    finally:
        subprocess.run(["umount", mount], check=True)
        os.rmdir(mount)
    print("%s: %d files" % (image, n))


if __name__ == "__main__":
    main()
