#!/usr/bin/env bash
# The engine as the application runs it (bench/headless_scan_bench, the headless scan driver)
# against the peer tools, whole process against whole process, in alternating rounds from the
# page cache:
#   deep   the deep scan with recovery of a 1 GiB carving image (bench/carving/mkcarve.py
#          --files 1500 --size-mb 1024 --seed 11) against PhotoRec with every file type on;
#   ntfs   the quick scan with full listing of a 100,000-file NTFS volume (mkntfs + ntfs-3g,
#          bench/ntfs_bench_image.py) against `fls -r -p`;
#   ntfs60k the same for a 60,500-file NTFS volume, where the listing's own cost (reading
#          the MFT once, the folders' indexes, writing the catalog) is most of the run;
#   hfs    the same for a 50,000-file HFS+ volume (bench/hfsplus_bench_image.py).
# Each round runs both sides, the order swapped every round; printed per run are wall time and
# peak memory, then the min/median/max of the time ratio (ours / peer) and of peak memory.
# With EARLIER_DRIVER set to an earlier build's driver, the listings run it as a third side in
# the same rounds (the order reversed every round), with the ratio ours / earlier, for a
# before and after on a busy machine.
#
# Usage: bench_engine.sh PATH_TO_headless_scan_bench [deep] [ntfs] [ntfs60k] [hfs]
# (default: all four). ROUNDS (default 5) sets the rounds. The images are built in a scratch
# folder under $TMPDIR (/tmp when it is not set) that is removed at the end; with
# TESSARIL_BENCH_DIR set they are built there once and kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=$(realpath "$1")
shift
parts=("$@")
((${#parts[@]})) || parts=(deep ntfs ntfs60k hfs)
rounds=${ROUNDS:-5}
earlier=${EARLIER_DRIVER:+$(realpath "$EARLIER_DRIVER")}
carving=$top/bench/carving

need=()
for p in imagemagick ffmpeg testdisk time sleuthkit ntfs-3g; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
if ((${#need[@]})); then
  sudo=(); [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

if [[ -n "${TESSARIL_BENCH_DIR:-}" ]]; then
  work=$TESSARIL_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-engine-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# run LABEL ROUND -- COMMAND...: runs the command with its output in $work/LABEL.out and
# appends "round wall peak_kib" to $work/LABEL.times.
run() {
  local label=$1 round=$2
  shift 3
  /usr/bin/time -f "%e %M" -o "$work/$label.time" "$@" >"$work/$label.out" 2>"$work/$label.err" || true
  local wall peak
  read -r wall peak <"$work/$label.time"
  echo "$round $wall $peak" >>"$work/$label.times"
  printf '  round %d %-8s %8.3f s  peak %7.1f MiB\n' "$round" "$label" "$wall" "$(awk -v p="$peak" 'BEGIN{print p/1024}')"
}

# summary OURS PEER SIZE_BYTES [EARLIER]: min/median/max of ours/peer time and of peak memory,
# and with an earlier build's runs of ours/earlier time and the earlier build's figures.
summary() {
  python3 - "$work/$1.times" "$work/$2.times" "$3" "$1" "$2" ${4:+"$work/$4.times" "$4"} <<'EOF'
import statistics, sys
def load(p):
    return [tuple(float(x) for x in line.split()[1:]) for line in open(p)]
ours, peer, size, a, b = load(sys.argv[1]), load(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
def mmm(xs, fmt):
    return "min " + fmt % min(xs) + "  median " + fmt % statistics.median(xs) + "  max " + fmt % max(xs)
ratio = [o[0] / p[0] for o, p in zip(ours, peer)]
print("  time %s / %s:   %s" % (a, b, mmm(ratio, "%.2f")))
if len(sys.argv) > 7:
    before, c = load(sys.argv[6]), sys.argv[7]
    print("  time %s / %s: %s" % (a, c, mmm([o[0] / e[0] for o, e in zip(ours, before)], "%.2f")))
    print("  %-8s wall s:        %s" % (c, mmm([e[0] for e in before], "%.3f")))
    print("  peak MiB %s: %s" % (c, mmm([e[1] / 1024 for e in before], "%.1f")))
print("  %-8s wall s:        %s" % (a, mmm([o[0] for o in ours], "%.3f")))
print("  %-8s wall s:        %s" % (b, mmm([p[0] for p in peer], "%.3f")))
if size > 0:
    print("  %-8s MB/s:          %s" % (a, mmm([size / 1e6 / o[0] for o in ours], "%.0f")))
    print("  %-8s MB/s:          %s" % (b, mmm([size / 1e6 / p[0] for p in peer], "%.0f")))
print("  peak MiB %s: %s;  %s: %s" % (a, mmm([o[1] / 1024 for o in ours], "%.1f"), b,
                                      mmm([p[1] / 1024 for p in peer], "%.1f")))
print("  peak memory %s / %s: %s" % (a, b, mmm([o[1] / p[1] for o, p in zip(ours, peer)], "%.2f")))
EOF
}

# alternate NAME IMAGE OURS_CMD... -- PEER_CMD... [-- EARLIER_CMD...]: ROUNDS rounds, the order
# reversed each round.
alternate() {
  local name=$1 image=$2
  shift 2
  local ours=() peer=() before=() side=ours
  for arg in "$@"; do
    if [[ $arg == -- ]]; then
      [[ $side == ours ]] && side=peer || side=before
      continue
    fi
    case $side in
    ours) ours+=("$arg") ;;
    peer) peer+=("$arg") ;;
    *) before+=("$arg") ;;
    esac
  done
  rm -f "$work/$name-ours.times" "$work/$name-peer.times" "$work/$name-earlier.times"
  for ((r = 1; r <= rounds; r++)); do
    local order=(ours peer)
    ((${#before[@]})) && order+=(earlier)
    if ((r % 2 == 0)); then
      local reversed=()
      for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
      order=("${reversed[@]}")
    fi
    for who in "${order[@]}"; do
      rm -rf "$work/out" && mkdir -p "$work/out"
      cat "$image" >/dev/null
      case $who in
      ours) run "$name-ours" "$r" -- "${ours[@]}" ;;
      earlier) run "$name-earlier" "$r" -- "${before[@]}" ;;
      *) (cd "$work/out" && run "$name-peer" "$r" -- "${peer[@]}") ;;
      esac
    done
  done
  rm -rf "$work/out"
}

for part in "${parts[@]}"; do
  case $part in
  deep)
    img=$work/carve-1g.img
    [[ -f $img && -f $img.key.json ]] ||
      python3 "$carving/mkcarve.py" "$img" --files 1500 --size-mb 1024 --seed 11 >/dev/null
    echo "== engine deep scan with recovery of $(basename "$img") against photorec (everything enabled)"
    # PhotoRec writes photorec.log into its working folder ($work/out).
    # --every-type: every file type on and small files kept, as the peer runs.
    alternate deep "$img" "$driver" --scan deep --every-type --recover "$work/out/ours" "$img" -- \
      photorec /log /d "$work/out/recup" /cmd "$img" partition_none,fileopt,everything,enable,search
    grep -h "scan of\|recovery:" "$work/deep-ours.out" || true
    summary deep-ours deep-peer "$(stat -L -c %s "$img")"
    ;;
  ntfs | ntfs60k | hfs)
    if [[ $part == ntfs* ]]; then
      files=100000 img=$work/ntfs-100k.img
      [[ $part == ntfs60k ]] && files=60500 img=$work/ntfs-60500.img
      # Mounting needs root and FUSE: without them this part is skipped.
      if [[ ! -f $img ]] && ! python3 "$top/bench/ntfs_bench_image.py" "$img" "$files" >/dev/null; then
        rm -f "$img"
        echo "== $part skipped: the volume could not be built (mkntfs, ntfs-3g, root and /dev/fuse)"
        continue
      fi
    else
      img=$work/hfsplus-50k.img
      [[ -f $img ]] || python3 "$top/bench/hfsplus_bench_image.py" "$img" 50000 >/dev/null
    fi
    echo "== engine quick scan with full listing of $(basename "$img") against fls -r -p${earlier:+ and the earlier driver}"
    scan=("$driver" --scan quick --list "$img" -- fls -r -p "$img")
    [[ -n $earlier ]] && scan+=(-- "$earlier" --scan quick --list "$img")
    alternate "$part" "$img" "${scan[@]}"
    grep -h "scan of" "$work/$part-ours.out" || true
    echo "  fls lines: $(wc -l <"$work/$part-peer.out")"
    summary "$part-ours" "$part-peer" 0 ${earlier:+"$part-earlier"}
    ;;
  *)
    echo "unknown part: $part (deep, ntfs, ntfs60k, hfs)" >&2
    exit 1
    ;;
  esac
done
