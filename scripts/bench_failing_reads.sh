#!/usr/bin/env bash
# What unreadable areas cost a failing drive, served through FUSE (faulty_fuse), in the parts
# below, each under its own "---- N." heading in this script (part 2 runs last):
#
#  1. One bad 4 KiB block: a FAT32 volume of 150 files (512-byte clusters) with 4 KiB
#     unreadable in its largest file's data, quick and deep scanned and recovered through the
#     headless scan driver, as the application does. Printed per scan: the requests the drive
#     failed, all requests, the files recovered byte for byte against the intact volume, and
#     the driver's exit status.
#  2. A wide bad area: an NTFS volume of 2,700 files (mkntfs, ntfs-3g) with 2 MiB unreadable
#     over a 3 MiB file's data and the first index blocks after it, every failed read taking
#     FAILED_DELAY_MS (default 20) as a failing drive's retries do. Beside each other on the
#     same served file: the driver's quick scan + recovery, its deep scan + recovery, its
#     clone (--clone, the engine's clone command), and GNU ddrescue (-n, which skips what
#     fails, and a full run, which scrapes it sector by sector). Printed per run: failed
#     requests and seconds, min/median/max over the rounds.
#  3. Eight wide MiB: a FAT32 volume of 64 MiB holding 14 files, with 8 MiB unreadable in
#     its free space only (the volume's last 8 MiB), or over the files' last 3 MiB and 5 MiB
#     of free space after them, every failed read taking FAILED_DELAY_MS. Beside each other:
#     the driver's quick scan + recovery, ddrescue -n and a full ddrescue run. Printed per
#     run: failed requests and seconds, min/median/max over the rounds, and the files the
#     quick scan + recovery brought back whole.
#
#  4. Cancel and End Early: a 64 MiB FAT32 volume holding one 8 MB JPEG of which 2,048 sectors
#     (1 MiB) cannot be read, every failed read taking FAILED_DELAY_MS. Once the drive has
#     failed 20 reads, the driver is asked to stop as a window's button would (SIGINT for
#     Cancel, SIGUSR1 for End Early): a quick scan + recovery cancelled, a deep scan cancelled
#     and a deep scan ended early (which goes on through its later phases on what it found).
#     Printed per run: the seconds from the request to the driver's exit and the failed
#     requests after it, min/median/max over the rounds, and how many ended-early runs said so.
#     This build only (an earlier driver that does not take the signals would die at once).
#  5. A drive that goes away: a FAT32 volume of 40 files (40 to 313 KiB) that stops answering
#     half way through the driver's quick scan + recovery (after the reads its scan makes and
#     half those its recovery makes, counted on the intact volume), every later read failing
#     with ENXIO (a device gone) or EIO (a drive gone from the bus), FAILED_DELAY_MS a failure.
#     Printed per errno: the failed requests after the drive went, the seconds of the run and
#     the driver's exit status, min/median/max over the rounds. This build only.
#
# The runs alternate within each round. With a second driver (an earlier build), its runs go
# beside this build's, for a before and after. Needs root and /dev/fuse; mkfs.fat and mtools
# (parts 1, 3, 4 and 5), ddrescue (parts 2 and 3), mkntfs and ntfs-3g (part 2): a part skips
# otherwise, saying so. KEEP_DRIVER_OUTPUT=PREFIX keeps the last round's driver output of
# part 1 as PREFIX.quick and PREFIX.deep.
#
#   bench_failing_reads.sh HEADLESS_SCAN_BENCH FAULTY_FUSE [EARLIER_HEADLESS_SCAN_BENCH] [ROUNDS]
set -euo pipefail
# A sanitizer build's driver reports the engine threads' memory at exit as leaks: not this count.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
driver=$(realpath "$1")
fuse=$(realpath "$2")
earlier=${3:+$(realpath "$3")}
rounds=${4:-3}
delay=${FAILED_DELAY_MS:-20}
if [[ $(id -u) != 0 ]] || [[ ! -e /dev/fuse ]]; then
  echo "failing-reads bench: needs root and /dev/fuse; skipped"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/failing_reads.XXXXXX")
mnt="$work/fuse"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  umount "$work/ntfs-mnt" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$mnt"

now() { date +%s.%N; }
stats() { sort -g | awk '{a[NR]=$1} END {printf "min %d median %d max %d", a[1], a[int((NR+1)/2)], a[NR]}'; }
fstats() { sort -g | awk '{a[NR]=$1} END {printf "min %.1f median %.1f max %.1f", a[1], a[int((NR+1)/2)], a[NR]}'; }

# Serves IMAGE with the bad range BAD (and further faulty_fuse arguments); unserve ends it.
fuse_pid=""
serve() {
  local image=$1 bad=$2
  shift 2
  rm -f "$work/failed.log" "$work/reads.log"
  "$fuse" "$image" "$mnt" --bad "$bad" --log "$work/reads.log" --failed-log "$work/failed.log" "$@" 2>/dev/null &
  fuse_pid=$!
  for _ in $(seq 100); do [[ -e "$mnt/disk.img" ]] && break; sleep 0.05; done
}
unserve() {
  fusermount3 -u "$mnt"
  wait "$fuse_pid" || true
}

# Files recovered byte for byte from the first folder into the second, by content (a deep
# scan names files its own way).
recovered_whole() {
  python3 - "$1" "$2" <<'EOF'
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
}

drivers=(now)
[[ -n "$earlier" ]] && drivers=(earlier now)
exe_of() { [[ $1 == earlier ]] && echo "$earlier" || echo "$driver"; }

# One timed run of WHAT (DRIVER.quick, DRIVER.deep, DRIVER.clone, ddrescue-n or ddrescue) over
# IMAGE served with the bad range BAD, into a fresh $work/out -> "failed seconds".
timed_run() {
  local image=$1 bad=$2 what=$3
  rm -rf "$work/out" "$work/ddr.img" "$work/ddr.map"
  mkdir -p "$work/out"
  serve "$image" "$bad" --failed-delay "$delay"
  local start end
  start=$(now)
  case $what in
    *.quick) "$(exe_of "${what%.*}")" --scan quick --recover "$work/out" "$mnt/disk.img" >/dev/null 2>&1 || true ;;
    *.deep) "$(exe_of "${what%.*}")" --scan deep --recover "$work/out" "$mnt/disk.img" >/dev/null 2>&1 || true ;;
    *.clone) "$(exe_of "${what%.*}")" --clone "$work/out/clone.img" "$mnt/disk.img" >/dev/null 2>&1 || true ;;
    ddrescue-n) ddrescue -q -n "$mnt/disk.img" "$work/ddr.img" "$work/ddr.map" || true ;;
    ddrescue) ddrescue -q "$mnt/disk.img" "$work/ddr.img" "$work/ddr.map" || true ;;
  esac
  end=$(now)
  unserve
  echo "$(wc -l < "$work/failed.log") $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
}

# ---- 1. one bad 4 KiB block in a FAT32 volume ----
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
  mkdir -p "$work/files/docs/sub"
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
  run_fat() {
    local drv=$1 scan=$2
    rm -rf "$work/out"
    mkdir -p "$work/out"
    serve "$image" "$bad"
    local rc=0
    "$drv" --scan "$scan" --recover "$work/out" "$mnt/disk.img" >"$work/driver.out" 2>&1 || rc=$?
    [[ -n "${KEEP_DRIVER_OUTPUT:-}" ]] && cp "$work/driver.out" "$KEEP_DRIVER_OUTPUT.$scan"
    unserve
    local failed total
    failed=$(wc -l < "$work/failed.log")
    total=$((failed + $(wc -l < "$work/reads.log")))
    echo "$failed $total $(recovered_whole "$work/files" "$work/out") $rc"
  }

  declare -A results
  for ((r = 1; r <= rounds; r++)); do
    for scan in quick deep; do
      for ((i = 0; i < ${#drivers[@]}; i++)); do
        d=${drivers[$(((r + i) % ${#drivers[@]}))]}
        results[$d.$scan]+="$(run_fat "$(exe_of "$d")" "$scan")"$'\n'
      done
    done
  done
  [[ "$(sha256sum < "$image")" == "$before" ]] || { echo "failing-reads bench: the source changed"; exit 1; }

  echo "one bad 4 KiB block at bytes $bad of a 150-file FAT32 volume; $rounds rounds"
  for d in "${drivers[@]}"; do
    for scan in quick deep; do
      lines=${results[$d.$scan]}
      printf '%-8s %-5s scan + recovery: failed requests %s; all requests %s; files back whole %s of 150; exit %s\n' \
        "$d" "$scan" \
        "$(awk 'NF{print $1}' <<<"$lines" | stats)" "$(awk 'NF{print $2}' <<<"$lines" | stats)" \
        "$(awk 'NF{print $3}' <<<"$lines" | stats)" "$(awk 'NF{print $4}' <<<"$lines" | sort -u | tr '\n' ' ')"
    done
  done
  rm -f "$image"
else
  echo "failing-reads bench, one bad block: needs mkfs.fat and mtools; skipped"
fi

# ---- 3. 8 MiB unreadable in a FAT32 volume, beside ddrescue ----
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v ddrescue >/dev/null; then
  rm -rf "$work/files8"
  mkdir -p "$work/files8"
  python3 - "$work/files8" <<'EOF'
import os, random, sys
rng = random.Random(8)
for i in range(14):
    with open(os.path.join(sys.argv[1], f"file{i:02}.bin"), "wb") as f:
        f.write(rng.randbytes(200 * 1024 + i * 40 * 1024 + 77 * i))
EOF
  image="$work/fat32-8.img"
  export MTOOLS_SKIP_CHECK=1
  mkfs.fat -C -F 32 -s 1 -n FAILING "$image" 65536 >/dev/null
  mcopy -i "$image" "$work/files8/"* ::/
  # The end of the files' data, as mtools placed them one after the other.
  files_end=$(python3 - "$image" "$work/files8" <<'EOF'
import os, sys
image = open(sys.argv[1], "rb").read()
end = 0
for name in os.listdir(sys.argv[2]):
    data = open(os.path.join(sys.argv[2], name), "rb").read()
    at = image.find(data[:4096])
    end = max(end, at + len(data)) if at >= 0 else end
print(end)
EOF
  )
  mib=$((1 << 20))
  across=$(((files_end - 3 * mib) / 4096 * 4096))
  before=$(sha256sum < "$image")
  # One run: WHAT BAD -> "failed seconds whole"
  run_eight() {
    local what=$1 bad=$2
    echo "$(timed_run "$image" "$bad" "$what") $(recovered_whole "$work/files8" "$work/out")"
  }
  runs8=()
  for d in "${drivers[@]}"; do runs8+=("$d.quick"); done
  runs8+=(ddrescue-n ddrescue)
  for where in free files; do
    if [[ $where == free ]]; then bad8="$((56 * mib)):$((64 * mib))"; else bad8="$across:$((across + 8 * mib))"; fi
    declare -A eight_results=()
    for ((r = 1; r <= rounds; r++)); do
      for ((i = 0; i < ${#runs8[@]}; i++)); do
        what=${runs8[$(((r + i) % ${#runs8[@]}))]}
        eight_results[$what]+="$(run_eight "$what" "$bad8")"$'\n'
      done
    done
    if [[ $where == free ]]; then
      echo "8 MiB unreadable in the free space (bytes $bad8) of a 14-file FAT32 volume, ${delay} ms a failed read; $rounds rounds"
    else
      echo "8 MiB unreadable over the files' last 3 MiB and free space (bytes $bad8) of a 14-file FAT32 volume, ${delay} ms a failed read; $rounds rounds"
    fi
    for what in "${runs8[@]}"; do
      case $what in
        *.quick) label="${what%.*} quick scan + recovery" ;;
        ddrescue-n) label="ddrescue -n" ;;
        ddrescue) label="ddrescue (full)" ;;
      esac
      lines=${eight_results[$what]}
      whole=""
      [[ $what == *.quick ]] && whole="; files back whole $(awk 'NF{print $3}' <<<"$lines" | stats) of 14"
      printf '%-32s failed requests %s; seconds %s%s\n' "$label" \
        "$(awk 'NF{print $1}' <<<"$lines" | stats)" "$(awk 'NF{print $2}' <<<"$lines" | fstats)" "$whole"
    done
  done
  [[ "$(sha256sum < "$image")" == "$before" ]] || { echo "failing-reads bench: the source changed"; exit 1; }
  rm -f "$image"
else
  echo "failing-reads bench, 8 MiB unreadable: needs mkfs.fat, mtools and ddrescue; skipped"
fi

# ---- 4. what Cancel and End Early wait for during single-sector retries ----
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
  # An 8 MB file shaped as a JPEG (its markers around noise), which a deep scan finds by its
  # content and walks to its end.
  python3 - "$work/stopper.dat" <<'EOF'
import random, sys
head = bytes([0xFF, 0xD8, 0xFF, 0xE0, 0, 16]) + b"JFIF\0" + bytes([1, 1, 0, 0, 1, 0, 1, 0, 0])
head += bytes([0xFF, 0xDB, 0, 67, 0]) + bytes([1]) * 64
head += bytes([0xFF, 0xC0, 0, 11, 8, 0x07, 0xD0, 0x07, 0xD0, 1, 1, 0x11, 0])
head += bytes([0xFF, 0xC4, 0, 20, 0, 0, 1] + [0] * 14 + [0])
head += bytes([0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0])
noise = random.Random(9).randbytes(8000000).replace(b"\xff", b"\xff\x00")
data = (head + noise)[:8000000 - 2]
if data[-1] == 0xFF:
    data = data[:-1] + b"\x01"
open(sys.argv[1], "wb").write(data + b"\xff\xd9")
EOF
  image="$work/stopper.img"
  export MTOOLS_SKIP_CHECK=1
  mkfs.fat -C -F 32 -n STOPPER "$image" 65536 >/dev/null
  mcopy -i "$image" "$work/stopper.dat" ::/PHOTO.JPG
  # The file's third MiB.
  stop_bad=$(python3 - "$image" "$work/stopper.dat" <<'EOF'
import sys
image = open(sys.argv[1], "rb").read()
data = open(sys.argv[2], "rb").read()
at = image.find(data[:4096])
print(f"{at + (2 << 20)}:{at + (3 << 20)}" if at >= 0 and image[at:at + len(data)] == data else "")
EOF
  )
  [[ -n "$stop_bad" ]] || { echo "failing-reads bench: the file to stop in was not found"; exit 1; }
  before=$(sha256sum < "$image")
  # One run: KIND (recovery.cancel, deep.cancel, deep.end-early) -> "seconds failed-after"
  run_stop() {
    local kind=$1 scan=quick signal=INT
    [[ $kind == deep.* ]] && scan=deep
    [[ $kind == *.end-early ]] && signal=USR1
    rm -rf "$work/out"
    mkdir -p "$work/out"
    serve "$image" "$stop_bad" --failed-delay "$delay"
    local args=(--scan "$scan")
    [[ $kind == recovery.* ]] && args+=(--recover "$work/out")
    "$driver" "${args[@]}" "$mnt/disk.img" >"$work/stop.out" 2>&1 &
    local pid=$! asked sent end
    for _ in $(seq 6000); do (($(wc -l < "$work/failed.log") >= 20)) && break; sleep 0.01; done
    # Counted once the signal is sent, as the tests count after a click: the count before
    # it would take in the reads that end while this shell forks the clock and kill.
    sent=$(now)
    kill -"$signal" "$pid"
    asked=$(wc -l < "$work/failed.log")
    wait "$pid" || true
    end=$(now)
    unserve
    local said=0
    grep -q '^  ended early: ' "$work/stop.out" && said=1
    echo "$(awk -v a="$sent" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $(($(wc -l < "$work/failed.log") - asked)) $said"
  }
  stops=(recovery.cancel deep.cancel deep.end-early)
  declare -A stop_results=()
  for ((r = 1; r <= rounds; r++)); do
    for ((i = 0; i < ${#stops[@]}; i++)); do
      what=${stops[$(((r + i) % ${#stops[@]}))]}
      stop_results[$what]+="$(run_stop "$what")"$'\n'
    done
  done
  [[ "$(sha256sum < "$image")" == "$before" ]] || { echo "failing-reads bench: the source changed"; exit 1; }
  echo "Cancel and End Early inside 2,048 unreadable sectors (bytes $stop_bad) of a FAT32 volume's one 8 MB JPEG, ${delay} ms a failed read; $rounds rounds"
  for what in "${stops[@]}"; do
    case $what in
      recovery.cancel) label="quick scan + recovery, Cancel" ;;
      deep.cancel) label="deep scan, Cancel" ;;
      deep.end-early) label="deep scan, End Early" ;;
    esac
    lines=${stop_results[$what]}
    said=""
    [[ $what == *.end-early ]] && said="; said it ended early $(awk 'NF && $3 == 1' <<<"$lines" | wc -l) of $rounds"
    printf '%-32s seconds to stop %s; failed requests after the request %s%s\n' "$label" \
      "$(awk 'NF{print $1}' <<<"$lines" | sort -g | awk '{a[NR]=$1} END {printf "min %.3f median %.3f max %.3f", a[1], a[int((NR+1)/2)], a[NR]}')" \
      "$(awk 'NF{print $2}' <<<"$lines" | stats)" "$said"
  done
  rm -f "$image" "$work/stopper.dat"
else
  echo "failing-reads bench, Cancel and End Early: needs mkfs.fat and mtools; skipped"
fi

# ---- 5. a drive that goes away half way through a recovery ----
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
  rm -rf "$work/files5"
  mkdir -p "$work/files5"
  python3 - "$work/files5" <<'EOF'
import os, random, sys
rng = random.Random(5)
for i in range(40):
    with open(os.path.join(sys.argv[1], f"file{i:02}.bin"), "wb") as f:
        f.write(rng.randbytes(40960 + 7000 * i))
EOF
  image="$work/fat32-gone.img"
  export MTOOLS_SKIP_CHECK=1
  mkfs.fat -C -F 32 -n GONE "$image" 65536 >/dev/null
  mcopy -i "$image" "$work/files5/"* ::/
  before=$(sha256sum < "$image")
  # A bad range past the volume: nothing fails but for the drive going.
  never="$((1 << 40)):$(((1 << 40) + 1))"
  # The reads of the driver's run over the intact volume, with ARGS.
  count_reads() {
    rm -rf "$work/out"
    mkdir -p "$work/out"
    serve "$image" "$never"
    "$driver" --scan quick "$@" "$mnt/disk.img" >/dev/null 2>&1 || true
    unserve
    wc -l < "$work/reads.log"
  }
  scan_reads=$(count_reads)
  all_reads=$(count_reads --recover "$work/out")
  gone_after=$((scan_reads + (all_reads - scan_reads) / 2))
  # One run: ERRNO -> "failed seconds exit"
  run_gone() {
    rm -rf "$work/out"
    mkdir -p "$work/out"
    serve "$image" "$never" --gone-after "$gone_after:$1" --failed-delay "$delay"
    local start end rc=0
    start=$(now)
    "$driver" --scan quick --recover "$work/out" "$mnt/disk.img" >/dev/null 2>&1 || rc=$?
    end=$(now)
    unserve
    echo "$(wc -l < "$work/failed.log") $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $rc"
  }
  declare -A gone_results=()
  for ((r = 1; r <= rounds; r++)); do
    for how in ENXIO EIO; do gone_results[$how]+="$(run_gone "$how")"$'\n'; done
  done
  [[ "$(sha256sum < "$image")" == "$before" ]] || { echo "failing-reads bench: the source changed"; exit 1; }
  echo "a drive that goes away after $gone_after of the $all_reads reads of a 40-file FAT32 volume's quick scan + recovery, ${delay} ms a failed read; $rounds rounds"
  for how in ENXIO EIO; do
    lines=${gone_results[$how]}
    printf '%-32s failed requests after the drive went %s; seconds %s; exit %s\n' "gone with $how" \
      "$(awk 'NF{print $1}' <<<"$lines" | stats)" "$(awk 'NF{print $2}' <<<"$lines" | fstats)" \
      "$(awk 'NF{print $3}' <<<"$lines" | sort -u | tr '\n' ' ')"
  done
  rm -f "$image"
else
  echo "failing-reads bench, a drive that goes away: needs mkfs.fat and mtools; skipped"
fi

# ---- 2. a wide bad area in an NTFS volume, beside ddrescue ----
if ! command -v mkntfs >/dev/null || ! command -v ntfs-3g >/dev/null || ! command -v ddrescue >/dev/null; then
  echo "failing-reads bench, wide bad area: needs mkntfs, ntfs-3g and ddrescue; skipped"
  exit 0
fi
image="$work/ntfs.img"
truncate -s 64M "$image"
mkntfs -F -f -q -L failing "$image" >/dev/null 2>&1
mkdir -p "$work/ntfs-mnt" "$work/ntfs-files"
ntfs-3g "$image" "$work/ntfs-mnt"
# A 3 MiB file first, then 27 folders of a hundred files: every tenth of 6,000 bytes outside
# its record, the others resident. The same files go to a folder of their own, to compare.
python3 - "$work/ntfs-mnt" "$work/ntfs-files" <<'EOF'
import os, random, sys
rng = random.Random(5)
big = rng.randbytes(3 << 20)
data = b"".join(bytes([i]) * 256 for i in range(23)) + b"y" * 112
for root in sys.argv[1:]:
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(big)
    for n in range(2700):
        folder = os.path.join(root, "top%d" % (n // 1000), "sub%d" % (n // 100 % 10))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%d.dat" % n), "wb") as f:
            f.write(data if n % 10 == 0 else b"x" * 200)
EOF
umount "$work/ntfs-mnt"
# The 2 MiB that end after the sixth index block past big.bin's data.
wide=$(python3 - "$image" "$work/ntfs-files/big.bin" <<'EOF'
import sys
image = open(sys.argv[1], "rb").read()
big = open(sys.argv[2], "rb").read()
at = image.find(big[:4096])
if at < 0 or image[at:at + len(big)] != big:
    print("")
    sys.exit()
end, blocks, x = 0, 0, (at + len(big) + 4095) // 4096 * 4096
while x + 4096 <= len(image) and blocks < 6:
    if image[x:x + 4] == b"INDX":
        blocks += 1
        end = x + 4096
    x += 4096
print(f"{end - (2 << 20)}:{end}" if blocks == 6 else "")
EOF
)
[[ -n "$wide" ]] || { echo "failing-reads bench: the wide area was not placed"; exit 1; }
before=$(sha256sum < "$image")

# One run: WHAT -> "failed seconds"
run_wide() { timed_run "$image" "$wide" "$1"; }

runs=()
for d in "${drivers[@]}"; do runs+=("$d.quick" "$d.deep" "$d.clone"); done
runs+=(ddrescue-n ddrescue)
declare -A wide_results
for ((r = 1; r <= rounds; r++)); do
  for ((i = 0; i < ${#runs[@]}; i++)); do
    what=${runs[$(((r + i) % ${#runs[@]}))]}
    wide_results[$what]+="$(run_wide "$what")"$'\n'
  done
done
[[ "$(sha256sum < "$image")" == "$before" ]] || { echo "failing-reads bench: the source changed"; exit 1; }

echo "2 MiB unreadable at bytes $wide of a 2,700-file NTFS volume, ${delay} ms a failed read; $rounds rounds"
for what in "${runs[@]}"; do
  case $what in
    *.quick) label="${what%.*} quick scan + recovery" ;;
    *.deep) label="${what%.*} deep scan + recovery" ;;
    *.clone) label="${what%.*} clone" ;;
    ddrescue-n) label="ddrescue -n" ;;
    ddrescue) label="ddrescue (full)" ;;
  esac
  lines=${wide_results[$what]}
  printf '%-32s failed requests %s; seconds %s\n' "$label" \
    "$(awk 'NF{print $1}' <<<"$lines" | stats)" "$(awk 'NF{print $2}' <<<"$lines" | fstats)"
done
