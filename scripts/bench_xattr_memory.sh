#!/usr/bin/env bash
# Peak memory of the quick scan and recovery (bench/headless_scan_bench, the headless scan
# driver) of an HFS+ volume whose one file carries large fork-data extended attributes, onto
# ext4 (a loop-mounted mkfs.ext4 image), whose attributes hold about a block: the values go
# into the file's AppleDouble companion "._attributed". Two volumes (bench/hfsplus_xattr_image.py):
#   shared    20 attributes of 64 MiB that all claim the same blocks, in an 80 MiB volume: the
#             first is kept, the others are damage (reported, not copied);
#   separate  6 attributes of 64 MiB, each in blocks of its own: all kept whole.
# Printed per volume: the driver's scan and recovery lines, wall time and peak memory
# (/usr/bin/time), and per attribute whether the companion holds it whole.
# Needs root (loop devices, mounts); skips otherwise.
#
# Usage: bench_xattr_memory.sh PATH_TO_headless_scan_bench [shared] [separate]   (default both)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=$(realpath "$1")
shift
parts=("$@")
((${#parts[@]})) || parts=(shared separate)
if [[ $(id -u) -ne 0 ]] || ! command -v mkfs.ext4 >/dev/null || [[ ! -x /usr/bin/time ]]; then
  echo "xattr memory bench: needs root, mkfs.ext4 and /usr/bin/time; skipped"
  exit 0
fi

# shellcheck source=scripts/bench_ext4_scratch.sh
source "$top/scripts/bench_ext4_scratch.sh"
ext4_scratch_begin xattr

for part in "${parts[@]}"; do
  case $part in
  shared) args=(shared 20 64) ;;
  separate) args=(separate 6 64) ;;
  *)
    echo "unknown part: $part (shared, separate)" >&2
    exit 1
    ;;
  esac
  img=$work/$part.img
  python3 "$top/bench/hfsplus_xattr_image.py" "$img" "${args[@]}" >/dev/null
  ext4_scratch_mount
  echo "== quick scan and recovery onto ext4 of $part: ${args[1]} attributes of ${args[2]} MiB ($(($(stat -c %s "$img") >> 20)) MiB volume)"
  /usr/bin/time -f "%e %M" -o "$work/time" "$driver" --scan quick --recover "$mnt/out" "$img" \
    >"$work/out" 2>"$work/err" || true
  sed 's/^/  /' "$work/out"
  # A driver that exits non-zero (a file recovered only in part) gets a line before the figures.
  read -r wall peak < <(tail -n 1 "$work/time")
  printf '  wall %.3f s, peak %.1f MiB\n' "$wall" "$(awk -v p="$peak" 'BEGIN{print p/1024}')"
  python3 - "$img.key.json" "$mnt/out" <<'EOF'
import hashlib, json, os, struct, sys
key, out = json.load(open(sys.argv[1])), sys.argv[2]
found = [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f == "._attributed"]
attrs = {}
if found:
    b = open(found[0], "rb").read()
    be = lambda at, n: int.from_bytes(b[at:at + n], "big")
    if len(b) >= 120 and be(84, 4) == 0x41545452:
        at = 120
        for _ in range(be(118, 2)):
            off, length, nl = be(at, 4), be(at + 4, 4), b[at + 10]
            attrs[b[at + 11:at + 10 + nl].decode()] = hashlib.sha256(b[off:off + length]).hexdigest()
            at += (11 + nl + 3) & ~3
whole = sum(1 for a in key["xattrs"] if attrs.get(a["name"]) == a["sha256"])
wrong = [a["name"] for a in key["xattrs"] if a["name"] in attrs and attrs[a["name"]] != a["sha256"]]
print("  companion %s: %d of %d attributes whole (%d with blocks of their own)%s" % (
    "present, %d MiB" % (os.path.getsize(found[0]) >> 20) if found else "missing", whole, len(key["xattrs"]),
    sum(1 for a in key["xattrs"] if a["own_blocks"]), ", wrong: " + " ".join(wrong) if wrong else ""))
EOF
  ext4_scratch_unmount
  rm -f "$img"
done
