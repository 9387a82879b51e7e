#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tessaril needs.
# Idempotent: the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # the symbolizer that names the frames of sanitizer reports (the clang 14 run-time looks for
  # /usr/bin/llvm-symbolizer-14); a recommendation of clang's that --no-install-recommends skips
  llvm-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev unzip dbus-daemon locales
  # desktop notifications sent as the desktop user (gdbus), also by the tests
  libglib2.0-bin
  # the peer tool of the file-system listing benchmark (fls)
  sleuthkit
  # libraries of the foundation
  zlib1g-dev libutf8proc-dev libutfcpp-dev libminizip-dev qtbase5-dev qttools5-dev-tools
  # engine runtime
  libsqlite3-dev sqlite3 libsimpleini-dev nlohmann-json3-dev
  # the interpreter of the hex viewer's binary templates
  liblua5.4-dev
  # drives: partition tables, file systems, loop devices, block-device identification
  fdisk dosfstools exfatprogs ntfs-3g util-linux libblkid-dev fusefat
  # exFAT served through FUSE (mount.exfat-fuse): the destination of the recovery tests onto a
  # folder that folds case and gives one folder another inode number under each spelling
  exfat-fuse
  # the GPT tool whose printed identifiers the hex viewer's GPT templates are checked against
  gdisk
  # disk images: compressed chunks, property lists; image tools for the tests
  libbz2-dev libtinyxml2-dev libboost-dev qemu-utils mtools
  # the XML deep-scan module's parser; a bitmap and an icon the deep-scan tests make
  libexpat1-dev imagemagick icnsutils
  # an empty APFS container made in the tests (mkapfs); the checker (apfsck) and an
  # independent reader (fsapfsinfo) of the containers our own test writer makes
  apfsprogs libfsapfs-utils
  # the application: starting it as root from the desktop; a display server for its start
  # test and the X client tools (xwininfo) that look at its window there
  pkexec xvfb x11-utils
  # classic HFS volumes built by the tests (hformat, hcopy, hdel)
  hfsutils
  # HFS+ volumes the tests build with the fixtures' Python formatter
  python3
  # samples the deep-scan tests make (movies, audio, images, Photoshop files, archives, real
  # files of the generic types) and an independent reader of compound documents
  ffmpeg imagemagick gzip bzip2 file
  # cloning: the test helper that serves a file whose reads fail or stall (FUSE) and the peer
  # tool of the clone benchmark
  libfuse3-dev fuse3 gddrescue
  # the previewer's audio and video: Qt Multimedia over GStreamer
  qtmultimedia5-dev libqt5multimedia5-plugins gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-libav
  # the online services' HTTP client (TLS through OpenSSL); certificates for the tests' server
  libcurl4-openssl-dev openssl ca-certificates
  # hashes and the cipher of the online services (machine identity, request envelope)
  libcrypto++-dev
  # the offline start test: a loopback-only network namespace and a trace of every connect()
  iproute2 strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locales the number-formatting tests switch to, generated only when missing. They go
# into /etc/locale.gen so that a later locale-gen (the locales package runs one when it is
# upgraded) keeps them.
locales=("de_DE.UTF-8 UTF-8" "fr_FR.UTF-8 UTF-8" "fr_FR ISO-8859-1")
installed=$(locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | tr -d '_.-')
wanted=()
for entry in "${locales[@]}"; do
  name=${entry%% *}
  charmap=${entry#* }
  # locale -a lists de_DE.UTF-8 as de_DE.utf8 and fr_FR ISO-8859-1 as fr_FR.iso88591.
  key=$(echo "${name%%.*}${charmap}" | tr '[:upper:]' '[:lower:]' | tr -d '_.-')
  grep -qx "$key" <<<"$installed" || wanted+=("$entry")
done
if ((${#wanted[@]})); then
  echo "Generating locales: ${wanted[*]}"
  touch /etc/locale.gen
  for entry in "${wanted[@]}"; do
    grep -qx "$entry" /etc/locale.gen ||
      sed -i "s/^# *${entry}\$/${entry}/" /etc/locale.gen
    grep -qx "$entry" /etc/locale.gen || echo "$entry" >>/etc/locale.gen
  done
  locale-gen
fi
