#!/usr/bin/env bash
# Installs what is missing, builds Tessaril, installs its desktop launcher (which starts it as
# root through pkexec) and starts it. Run as root: Tessaril reads drives directly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
  echo "Run this as root (for example: sudo bash scripts/run-app.sh): Tessaril reads drives" >&2
  echo "directly and installs its desktop launcher." >&2
  exit 1
fi
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=ON
cmake --build build/release -j "$(nproc)" --target tessaril

# The desktop launcher and the polkit action behind it.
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
exec build/release/qt/tessaril "$@"
