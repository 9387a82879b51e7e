#!/usr/bin/env bash
# What it costs to put every recovered file in place only once it is whole (written under a
# temporary name beside its own, its bytes put on the disk, then renamed): the headless scan
# driver's recovery onto ext4 (a fresh loop-mounted mkfs.ext4 image each round) of
#   small   the 60,500 small files of an NTFS volume (bench/ntfs_bench_image.py; quick scan;
#           SMALL_IMAGE names one made already, which is kept);
#   carved  the files a deep scan carves from a carving image (bench/carving/mkcarve.py,
#           CARVED_MB MiB, default 1024, with CARVED_FILES files, default 1500; CARVED_IMAGE
#           names one made already, which is kept).
# Each round runs the driver given and, when a second one is given (an earlier build, say one
# that writes files straight under their names), that one too, alternating. Printed per part
# and driver: min/median/max over ROUNDS rounds (default 3) of the recovery's own time (its
# "recovery:" line) and of that time plus flushing what it left unwritten to the disk (sync of
# the file system afterwards: work a recovery that does not flush leaves to the system), and
# the ratio of the medians (given driver / earlier one).
# Needs root (loop devices, mounts), mkfs.ext4, and for the parts their image tools; skips
# otherwise.
#
# Usage: bench_recovery_whole.sh PATH_TO_headless_scan_bench [PATH_TO_EARLIER_headless_scan_bench]
#        [PARTS="small carved"] [ROUNDS=3]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
drivers=("$(realpath "$1")")
[[ $# -ge 2 ]] && drivers+=("$(realpath "$2")")
read -r -a parts <<<"${PARTS:-small carved}"
rounds=${ROUNDS:-3}
if [[ $(id -u) -ne 0 ]] || ! command -v mkfs.ext4 >/dev/null; then
  echo "whole-file recovery bench: needs root and mkfs.ext4; skipped"
  exit 0
fi

# shellcheck source=scripts/bench_ext4_scratch.sh
source "$top/scripts/bench_ext4_scratch.sh"
ext4_scratch_begin whole

# min/median/max of the numbers on stdin, one a line.
summary() { sort -g | awk '{v[NR]=$1} END {printf "%.3f/%.3f/%.3f", v[1], v[int((NR+1)/2)], v[NR]}'; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for part in "${parts[@]}"; do
  case $part in
  small)
    img=${SMALL_IMAGE:-$work/ntfs-60500.img} scan=quick
    if [[ -z ${SMALL_IMAGE:-} ]] && ! python3 "$top/bench/ntfs_bench_image.py" "$img" 60500 >/dev/null; then
      echo "== small: the NTFS volume could not be made (mkntfs, ntfs-3g, /dev/fuse); skipped"
      continue
    fi
    ;;
  carved)
    img=${CARVED_IMAGE:-$work/carve.img} scan=deep
    if [[ -z ${CARVED_IMAGE:-} ]] && ! python3 "$top/bench/carving/mkcarve.py" "$img" --files "${CARVED_FILES:-1500}" \
      --size-mb "${CARVED_MB:-1024}" --seed 7 >/dev/null 2>&1; then
      echo "== carved: the carving image could not be made (imagemagick, ffmpeg); skipped"
      continue
    fi
    ;;
  *)
    echo "unknown part: $part (small, carved)" >&2
    exit 1
    ;;
  esac
  declare -A times=() flushed=()
  for ((round = 1; round <= rounds; ++round)); do
    for d in "${!drivers[@]}"; do
      ext4_scratch_mount
      "${drivers[$d]}" --scan "$scan" --recover "$mnt/out" "$img" >"$work/out" 2>"$work/err" || true
      line=$(grep -m1 '^recovery: status' "$work/out" || true)
      [[ -n $line ]] || { echo "  driver $d printed no recovery line:"; tail -3 "$work/err"; exit 1; }
      secs=$(sed -E 's/.*status -?[0-9]+, ([0-9.]+) s.*/\1/' <<<"$line")
      start=$(date +%s.%N)
      sync -f "$mnt"
      flush=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN{print b-a}')
      times[$d]+="$secs "
      flushed[$d]+="$(awk -v s="$secs" -v f="$flush" 'BEGIN{print s+f}') "
      [[ $round -eq 1 ]] && echo "  driver $d: $line"
      ext4_scratch_unmount
    done
  done
  echo "== $part onto ext4, $rounds rounds, seconds min/median/max"
  for d in "${!drivers[@]}"; do
    printf '  driver %d (%s): recovery %s, with the flush %s\n' "$d" "${drivers[$d]}" \
      "$(tr ' ' '\n' <<<"${times[$d]}" | grep . | summary)" "$(tr ' ' '\n' <<<"${flushed[$d]}" | grep . | summary)"
  done
  if ((${#drivers[@]} == 2)); then
    a=$(tr ' ' '\n' <<<"${times[0]}" | grep . | median) b=$(tr ' ' '\n' <<<"${times[1]}" | grep . | median)
    fa=$(tr ' ' '\n' <<<"${flushed[0]}" | grep . | median) fb=$(tr ' ' '\n' <<<"${flushed[1]}" | grep . | median)
    awk -v a="$a" -v b="$b" -v fa="$fa" -v fb="$fb" \
      'BEGIN{printf "  ratio of medians (driver 0 / driver 1): recovery %.2f, with the flush %.2f\n", a/b, fa/fb}'
  fi
  unset times flushed
  if [[ $img == "$work"/* ]]; then rm -f "$img" "$img.key.json"; fi
done
