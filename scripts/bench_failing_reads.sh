#!/usr/bin/env bash
# What one bad 4 KiB block costs a failing drive: a FAT32 volume of 150 files (512-byte
# clusters) is served through FUSE (faulty_fuse) with 4 KiB unreadable in its largest file's
# data, then scanned and recovered through the headless scan driver, as the application does,
# once with a quick scan and once with a deep scan. Printed per run: the requests the drive
# failed (each one a read a real failing drive may spend seconds to minutes on), all requests,
# the files recovered byte for byte against the intact volume, and the driver's exit status.
# With a second driver (an earlier build), both are run, alternating, for a before and after.
# Needs root, /dev/fuse, mkfs.fat and mtools; skips otherwise. KEEP_DRIVER_OUTPUT=PREFIX keeps
# the last round's driver output as PREFIX.quick and PREFIX.deep.
#
#   bench_failing_reads.sh HEADLESS_SCAN_BENCH FAULTY_FUSE [EARLIER_HEADLESS_SCAN_BENCH] [ROUNDS]
set -euo pipefail
# A sanitizer build's driver reports the engine threads' memory at exit as leaks: not this count.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
driver=$(realpath "$1")
fuse=$(realpath "$2")
earlier=${3:+$(realpath "$3")}
rounds=${4:-3}
if [[ $(id -u) != 0 ]] || [[ ! -e /dev/fuse ]] || ! command -v mkfs.fat >/dev/null || ! command -v mcopy >/dev/null; then
  echo "failing-reads bench: needs root, /dev/fuse, mkfs.fat and mtools; skipped"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/failing_reads.XXXXXX")
mnt="$work/fuse"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$mnt" "$work/files/docs/sub"

# ---- the volume: 150 files, one of 300 KiB whose data holds the bad block ----
python3 - "$work/files" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
for i in range(100):
    with open(os.path.join(root, "docs" if i % 2 else "", f"file{i:03}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randrange(100, 20000)))
for i in range(49):
    with open(os.path.join(root, "docs", "sub", f"item{i:03}.txt"), "wb") as f:
        f.write(rng.randbytes(rng.randrange(100, 6000)))
with open(os.path.join(root, "largest.bin"), "wb") as f:
    f.write(rng.randbytes(300 * 1024))
EOF
image="$work/fat32.img"
export MTOOLS_SKIP_CHECK=1
mkfs.fat -C -F 32 -s 1 -n FAILING "$image" 65536 >/dev/null
mcopy -s -i "$image" "$work/files/"* ::/
# The largest file's 4 KiB at offset 229,376, wherever the volume put them.
bad=$(python3 - "$image" "$work/files/largest.bin" <<'EOF'
import sys
image = open(sys.argv[1], "rb").read()
data = open(sys.argv[2], "rb").read()
at = image.find(data[229376:229376 + 4096])
print(f"{at}:{at + 4096}" if at >= 0 else "")
EOF
)
[[ -n "$bad" ]] || { echo "failing-reads bench: the bad block was not found"; exit 1; }
before=$(sha256sum < "$image")

# One run: DRIVER SCAN -> "failed total files status"
run() {
  local drv=$1 scan=$2
  rm -rf "$work/out" "$work/failed.log" "$work/reads.log"
  mkdir -p "$work/out"
  "$fuse" "$image" "$mnt" --bad "$bad" --log "$work/reads.log" --failed-log "$work/failed.log" &
  local pid=$!
  for _ in $(seq 100); do [[ -e "$mnt/disk.img" ]] && break; sleep 0.05; done
  local rc=0
  "$drv" --scan "$scan" --recover "$work/out" "$mnt/disk.img" >"$work/driver.out" 2>&1 || rc=$?
  [[ -n "${KEEP_DRIVER_OUTPUT:-}" ]] && cp "$work/driver.out" "$KEEP_DRIVER_OUTPUT.$scan"
  fusermount3 -u "$mnt"
  wait "$pid" || true
  local failed total good
  failed=$(wc -l < "$work/failed.log")
  total=$((failed + $(wc -l < "$work/reads.log")))
  # Files recovered byte for byte, by content (a deep scan names files its own way).
  good=$(python3 - "$work/files" "$work/out" <<'EOF'
import hashlib, os, sys
def digests(root):
    out = set()
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                out.add(hashlib.sha256(f.read()).hexdigest())
    return out
print(len(digests(sys.argv[1]) & digests(sys.argv[2])))
EOF
)
  echo "$failed $total $good $rc"
}

drivers=(now)
[[ -n "$earlier" ]] && drivers=(earlier now)
declare -A results
for ((r = 1; r <= rounds; r++)); do
  for scan in quick deep; do
    for ((i = 0; i < ${#drivers[@]}; i++)); do
      d=${drivers[$(((r + i) % ${#drivers[@]}))]}
      exe=$driver
      [[ $d == earlier ]] && exe=$earlier
      results[$d.$scan]+="$(run "$exe" "$scan")"$'\n'
    done
  done
done
[[ "$(sha256sum < "$image")" == "$before" ]] || { echo "failing-reads bench: the source changed"; exit 1; }

echo "one bad 4 KiB block at bytes $bad of a 150-file FAT32 volume; $rounds rounds"
stats() { sort -g | awk '{a[NR]=$1} END {printf "min %d median %d max %d", a[1], a[int((NR+1)/2)], a[NR]}'; }
for d in "${drivers[@]}"; do
  for scan in quick deep; do
    lines=${results[$d.$scan]}
    printf '%-8s %-5s scan + recovery: failed requests %s; all requests %s; files back whole %s of 150; exit %s\n' \
      "$d" "$scan" \
      "$(awk 'NF{print $1}' <<<"$lines" | stats)" "$(awk 'NF{print $2}' <<<"$lines" | stats)" \
      "$(awk 'NF{print $3}' <<<"$lines" | stats)" "$(awk 'NF{print $4}' <<<"$lines" | sort -u | tr '\n' ' ')"
  done
done
