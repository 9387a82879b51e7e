#!/usr/bin/env bash
# Installs what is missing, builds Tessaril, installs it with its child programs and data into
# a folder only root can change, installs its desktop launcher (which starts it as root through
# pkexec) and starts it. Run as root: Tessaril reads drives directly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
  echo "Run this as root (for example: sudo bash scripts/run-app.sh): Tessaril reads drives" >&2
  echo "directly and installs its desktop launcher." >&2
  exit 1
fi
# Whatever the calling shell's mask, nothing installed is writable by group or others.
umask 022
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top"
# The launcher runs the installed program as root without asking again for a while, so it
# lives outside the checkout (which may belong to a normal user) in a root-owned folder.
prefix=/opt/tessaril
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=ON \
      -DCMAKE_INSTALL_PREFIX="$prefix"
# The application target brings what it starts: the restart program and the viewers.
cmake --build build/release -j "$(nproc)" --target tessaril

# Every folder from / down to the install folder must be root's and closed to group and others
# (a folder someone else can write lets them swap what lies below it).
unsafe_level() {
  local dir=$1
  while :; do
    if [ -e "$dir" ] && { [ "$(stat -c %u "$dir")" != 0 ] || [ -n "$(find "$dir" -maxdepth 0 -perm /022)" ]; }; then
      echo "$dir"
      return 0
    fi
    [ "$dir" = / ] && return 1
    dir=$(dirname "$dir")
  done
}
if level=$(unsafe_level "$prefix"); then
  echo "Cannot install into $prefix: $level is not owned by root or can be changed by others." >&2
  exit 1
fi
cmake --install build/release >/dev/null
if [ -n "$(find "$prefix" \( ! -user root -o -perm /022 \) -print -quit)" ]; then
  echo "Cannot install into $prefix: something in it is not owned by root or can be changed by others." >&2
  exit 1
fi
echo "Installed Tessaril in $prefix (the program $prefix/tessaril)."

# The desktop launcher and the polkit action behind it, both naming the installed program.
install -D -m 644 build/release/qt/tessaril.desktop /usr/share/applications/tessaril.desktop
install -D -m 644 build/release/qt/com.norvalesys.tessaril.policy \
  /usr/share/polkit-1/actions/com.norvalesys.tessaril.policy
echo "Installed the desktop launcher \"Tessaril\" (it asks for an administrator password)."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window" >&2
  echo "cannot open. Start Tessaril from the desktop menu, or run this script in a terminal" >&2
  echo "of a graphical session (sudo -E keeps DISPLAY)." >&2
  exit 2
fi
exec "$prefix/tessaril" "$@"
