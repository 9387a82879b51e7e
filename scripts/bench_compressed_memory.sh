#!/usr/bin/env bash
# Peak memory, wall time and disk use of the quick scan and recovery (bench/headless_scan_bench,
# the headless scan driver) of HFS+ volumes of transparently compressed files, onto ext4 (a
# loop-mounted mkfs.ext4 image). Volumes of bench/hfsplus_compressed_image.py:
#   bigfork  one sound file whose zlib resource fork is 256 MiB of 64 KiB chunks (one in sixteen
#            zeros): decoded a chunk at a time, so memory follows a chunk, not the file; its
#            chunks of zeros are holes in the copy;
#   shared   16 files whose resource forks all claim one extent of about 33 KB, each decoding to
#            272 MiB of zeros, on a 48 MiB volume: the first keeps the blocks (all holes), the
#            others' forks are damage (reported, not decoded).
# Printed per volume: the driver's scan and recovery lines, wall time and peak memory
# (/usr/bin/time), the output's disk use (du) and per file of the key whether it came back as
# the key says (whole with its content, or reported).
# Needs root (loop devices, mounts); skips otherwise.
#
# Usage: bench_compressed_memory.sh PATH_TO_headless_scan_bench [bigfork] [shared]   (default both)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=$(realpath "$1")
shift
parts=("$@")
((${#parts[@]})) || parts=(bigfork shared)
if [[ $(id -u) -ne 0 ]] || ! command -v mkfs.ext4 >/dev/null || [[ ! -x /usr/bin/time ]]; then
  echo "compressed files memory bench: needs root, mkfs.ext4 and /usr/bin/time; skipped"
  exit 0
fi

# shellcheck source=scripts/bench_ext4_scratch.sh
source "$top/scripts/bench_ext4_scratch.sh"
ext4_scratch_begin compressed

for part in "${parts[@]}"; do
  case $part in
  bigfork) args=(bigfork 256) ;;
  shared) args=(shared 16) ;;
  *)
    echo "unknown part: $part (bigfork, shared)" >&2
    exit 1
    ;;
  esac
  img=$work/$part.img
  python3 "$top/bench/hfsplus_compressed_image.py" "$img" "${args[@]}" >/dev/null
  ext4_scratch_mount
  echo "== quick scan and recovery onto ext4 of $part ${args[1]} ($(($(stat -c %s "$img") >> 20)) MiB volume)"
  /usr/bin/time -f "%e %M" -o "$work/time" "$driver" --scan quick --recover "$mnt/out" "$img" \
    >"$work/out" 2>"$work/err" && status=0 || status=$?
  grep -v "not recovered whole" "$work/out" | sed 's/^/  /'
  echo "  driver exit $status, $(grep -c "not recovered whole" "$work/out" || true) files not recovered whole"
  read -r wall peak < <(tail -n 1 "$work/time")
  disk=$(du -sk "$mnt/out" | cut -f1)
  printf '  wall %.3f s, peak %.1f MiB, output on disk %.1f MiB\n' "$wall" "$(awk -v p="$peak" 'BEGIN{print p/1024}')" \
    "$(awk -v d="$disk" 'BEGIN{print d/1024}')"
  # What the volume is to cost at most.
  if [[ $part == bigfork ]]; then
    awk -v p="$peak" 'BEGIN{printf "  peak memory %s 160 MiB\n", p / 1024 < 160 ? "under" : "OVER"}'
  else
    awk -v w="$wall" -v d="$disk" 'BEGIN{printf "  wall %s 60 s, disk %s 256 MiB\n", w < 60 ? "under" : "OVER", d / 1024 < 256 ? "under" : "OVER"}'
  fi
  python3 - "$img.key.json" "$mnt/out" "$work/out" <<'PY'
import hashlib, json, os, sys
key, out, log = json.load(open(sys.argv[1])), sys.argv[2], open(sys.argv[3]).read()
found = {f: os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs}
good = 0
for f in key["files"]:
    name = f["path"].rsplit("/", 1)[1]
    path = found.get(name)
    if f["whole"]:
        h = hashlib.sha256()
        if path:
            with open(path, "rb") as fh:
                for piece in iter(lambda: fh.read(1 << 20), b""):
                    h.update(piece)
        ok = path is not None and h.hexdigest() == f["sha256"] and os.path.getsize(path) == f["size"]
    else:
        ok = ("%s without %s" % (name, f["left_out"])) in log
    good += ok
    if not ok:
        print("  not as the key says: %s" % name)
print("  %d of %d files as the key says" % (good, len(key["files"])))
PY
  ext4_scratch_unmount
  rm -f "$img"
done
