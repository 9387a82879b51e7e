# Sourced by the benches that recover onto a real ext4 volume: a scratch folder, removed on
# exit with whatever is still mounted in it, and a fresh 2 GiB ext4 file system on a loop
# device for each round.
#
#   ext4_scratch_begin NAME   makes $work (under $TMPDIR or /var/tmp) and sets $mnt
#   ext4_scratch_mount        a new ext4 at $mnt
#   ext4_scratch_unmount      unmounts it and drops its image
# The caller checks first that it runs as root with mkfs.ext4 at hand.

ext4_scratch_cleanup() {
  mountpoint -q "$mnt" && umount "$mnt" || true
  [[ -n "$loop" ]] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}

ext4_scratch_begin() {
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/tessaril-$1-bench.XXXXXX")
  loop="" mnt="$work/ext4"
  trap ext4_scratch_cleanup EXIT
}

ext4_scratch_mount() {
  rm -f "$work/ext4.img"
  truncate -s 2G "$work/ext4.img"
  mkfs.ext4 -q -F -b 4096 "$work/ext4.img"
  mkdir -p "$mnt"
  loop=$(losetup -f --show "$work/ext4.img")
  mount -t ext4 "$loop" "$mnt"
}

ext4_scratch_unmount() {
  umount "$mnt"
  losetup -d "$loop"
  loop=""
  rm -f "$work/ext4.img"
}
