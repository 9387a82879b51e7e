#!/usr/bin/env bash
# Deep scan against the peer carver (PhotoRec, Debian testdisk, every file type enabled) on one
# generated carving image of 1 GiB, both read from the page cache, both scored against the
# image's key with bench/carving/carve_eval.py. The image generator's tools and the peer are
# benchmark-only and installed here when missing.
# Usage: bench_deep_scan.sh PATH_TO_deep_scan_bench   (scripts/bench.sh passes it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bench=$(realpath "$1")
need=()
for p in imagemagick ffmpeg testdisk time; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
if ((${#need[@]})); then
  sudo=(); [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
carving=$top/bench/carving
work=${TESSARIL_BENCH_DIR:-${TMPDIR:-/tmp}/tessaril-deep-scan-bench}
mkdir -p "$work"
# CARVE_TYPES=all CARVE_SEED=13 scores every kind the image maker knows instead of its default set.
types=${CARVE_TYPES:-default}
seed=${CARVE_SEED:-7}
img=$work/carve-1g-$types-$seed.img
[[ $types == default && $seed == 7 ]] && img=$work/carve-1g.img
typeargs=(); [[ $types != default ]] && typeargs=(--types "$types")
[[ -f $img && -f $img.key.json ]] || python3 "$carving/mkcarve.py" "$img" --files 1500 --size-mb 1024 --seed "$seed" "${typeargs[@]}"
rm -rf "$work/ours" "$work/peer" "$work/photorec.log" && mkdir -p "$work/peer"
size=$(stat -L -c %s "$img")

cat "$img" >/dev/null
"$bench" "$img" "$work/ours" || true

cat "$img" >/dev/null
# PhotoRec writes photorec.log into its working folder: run it from the work folder, so that
# only the files it recovered lie in the scored folder.
(cd "$work" && /usr/bin/time -f "%e %M" -o "$work/peer.time" \
  photorec /log /d "$work/peer/recup" /cmd "$img" partition_none,fileopt,everything,enable,search \
  >/dev/null 2>&1) || true
read -r wall peak <"$work/peer.time"
awk -v w="$wall" -v s="$size" -v p="$peak" \
  'BEGIN {printf "photorec            %8.3f s %8.0f MB/s, peak %d KiB\n", w, s / 1e6 / w, p}'

echo "-- recall, ours"
python3 "$carving/carve_eval.py" "$img.key.json" "$work/ours/recovered" --by-type
echo "-- recall, photorec"
python3 "$carving/carve_eval.py" "$img.key.json" "$work/peer" --by-type
