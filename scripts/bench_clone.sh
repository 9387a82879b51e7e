#!/usr/bin/env bash
# Cloning against the peer tools, in one run with alternating rounds:
#  1. a healthy 1 GiB loop device copied onto another loop device by the engine's clone
#     routine (clone_tool), by `dd bs=1M` and by GNU ddrescue; each copy is flushed to the
#     device inside its timing, and both devices' caches are dropped before every round;
#  2. a file served through FUSE (faulty_fuse) whose reads fail with EIO or stall in given
#     ranges, rescued by the clone routine (each strategy) and by ddrescue in its default
#     mode: sectors rescued (compared with the original image) and time.
# Prints min/median/max seconds and MB/s per tool. Needs root (loop devices, FUSE mounts);
# skips otherwise. Usage: bench_clone.sh CLONE_TOOL FAULTY_FUSE [ROUNDS [FAILING_ROUNDS]]
# (FAILING_ROUNDS 0: the healthy part only)
set -euo pipefail
tool=$(realpath "$1")
fuse=$(realpath "$2")
rounds=${3:-5}
frounds=${4:-3}
if [[ $(id -u) != 0 ]] || ! command -v ddrescue >/dev/null || [[ ! -e /dev/fuse ]]; then
  echo "clone bench: needs root, ddrescue and /dev/fuse; skipped"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/clone_bench.XXXXXX")
src="" dst="" mnt="$work/fuse"
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -n "$src" ]] && losetup -d "$src" 2>/dev/null || true
  [[ -n "$dst" ]] && losetup -d "$dst" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

now() { date +%s.%N; }
# min median max of the numbers on stdin
stats() { sort -g | awk '{a[NR]=$1} END {printf "min %.3f  median %.3f  max %.3f", a[1], a[int((NR+1)/2)], a[NR]}'; }

# ---- 1. healthy loop device ----
size=$((1024 * 1024 * 1024))
head -c "$size" /dev/urandom > "$work/source.img"
truncate -s "$size" "$work/target.img"
src=$(losetup -f --show --direct-io=on "$work/source.img")
dst=$(losetup -f --show --direct-io=on "$work/target.img")
declare -A times
tools=(tessaril dd ddrescue)
for ((r = 1; r <= rounds; r++)); do
  # Rotated each round, so that no tool always follows the same one.
  for ((i = 0; i < 3; i++)); do
    t=${tools[$(((r + i) % 3))]}
    blockdev --flushbufs "$src" "$dst"
    rm -f "$work/map"
    start=$(now)
    case $t in
      tessaril) "$tool" straight "$src" "$dst" "$work/clone.log" >/dev/null ;;
      dd) dd if="$src" of="$dst" bs=1M conv=fsync status=none ;;
      ddrescue) ddrescue -f -q "$src" "$dst" "$work/map" && sync "$dst" ;;
    esac
    end=$(now)
    times[$t]+="$(echo "$end - $start" | bc) "
  done
done
cmp -s "$src" "$dst" || echo "clone bench: the last copy differs from its source!"
echo "Healthy 1 GiB loop device onto a loop device, $rounds rotating rounds (seconds, flush included):"
for t in tessaril dd ddrescue; do
  s=$(tr ' ' '\n' <<<"${times[$t]}" | grep . | stats)
  med=$(tr ' ' '\n' <<<"${times[$t]}" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf "  %-9s %s  (%.0f MB/s at the median)\n" "$t" "$s" "$(echo "$size / $med / 1000000" | bc -l)"
done
losetup -d "$src"; src=""
losetup -d "$dst"; dst=""
rm -f "$work/source.img" "$work/target.img"

# ---- 2. a failing file served through FUSE ----
# FAILING_ROUNDS 0 times the healthy copy alone.
if ((frounds < 1)); then exit 0; fi
fsize=$((256 * 1024 * 1024))
head -c "$fsize" /dev/urandom > "$work/damaged.img"
args=()
# Bad ranges of many sizes: single sectors, 4 KiB, 64 KiB, 1 MiB, one of 4 MiB.
for i in $(seq 0 39); do
  at=$(( (i * 6151 + 17) * 1024 % (fsize - 8 * 1024 * 1024) / 512 * 512 ))
  case $((i % 5)) in
    0) len=512 ;; 1) len=4096 ;; 2) len=65536 ;; 3) len=1048576 ;; 4) len=1536 ;;
  esac
  args+=(--bad "$at:$((at + len))")
done
args+=(--bad "$((200 * 1024 * 1024)):$((204 * 1024 * 1024))")
# Stalls of 300 ms per read in eight 256 KiB areas.
for i in $(seq 0 7); do
  at=$(( (i * 29 + 3) * 1024 * 1024 ))
  args+=(--slow "$at:$((at + 262144)):300")
done
mkdir -p "$mnt"
"$fuse" "$work/damaged.img" "$mnt" "${args[@]}" &
for _ in $(seq 100); do [[ -e "$mnt/disk.img" ]] && break; sleep 0.05; done

# Sectors of the copy equal to the original's.
rescued() {
  python3 - "$work/damaged.img" "$1" <<'EOF'
import sys
a, b = open(sys.argv[1], 'rb'), open(sys.argv[2], 'rb')
n = 0
while True:
    x, y = a.read(1 << 20), b.read(1 << 20)
    if not x:
        break
    for i in range(0, len(x), 512):
        if x[i:i + 512] == y[i:i + 512]:
            n += 1
print(n)
EOF
}
echo "Failing 256 MiB file through FUSE ($(( ${#args[@]} / 2 )) fault ranges), $fsize bytes = $((fsize / 512)) sectors:"
declare -A ftimes fres
for ((r = 1; r <= frounds; r++)); do
  for t in ddrescue straight bisect segment; do
    rm -f "$work/out.img" "$work/map"
    start=$(now)
    if [[ $t == ddrescue ]]; then
      ddrescue -q "$mnt/disk.img" "$work/out.img" "$work/map" || true
      sync "$work/out.img"
    else
      "$tool" "$t" "$mnt/disk.img" "$work/out.img" "$work/clone.log" >/dev/null || true
    fi
    end=$(now)
    ftimes[$t]+="$(echo "$end - $start" | bc) "
    fres[$t]=$(rescued "$work/out.img")
  done
done
for t in ddrescue straight bisect segment; do
  printf "  %-9s rescued %d sectors; seconds %s\n" "$t" "${fres[$t]}" "$(tr ' ' '\n' <<<"${ftimes[$t]}" | grep . | stats)"
done
