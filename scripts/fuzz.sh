#!/usr/bin/env bash
# Builds the libFuzzer harnesses (in the checked build, see ci-build.sh) and runs each for
# the given number of seconds (default 300), or only the named ones:
#   fuzz.sh [SECONDS [NAME...]]        e.g. fuzz.sh 600 frtree_tree_map ntfs
# A NAME is a harness's file name in tests/fuzz/ without "_fuzz.cpp". SECONDS that is not a
# whole number above 0 (libFuzzer takes 0 as no limit at all), or a NAME that matches no
# harness, stops the script before it builds, with exit status 2 (and the list of names).
# Inputs are capped at 1 MiB; a crash, a sanitizer report, a leak, an allocation above 2 GiB
# or an input that runs past FUZZ_TIMEOUT seconds (default 30) fails the run, which then
# names the input it kept under build/ci/fuzz/artifacts/ and the command that replays it.
# FUZZ_NO_BUILD=1 skips the build (for several runs side by side over one build).
set -euo pipefail
seconds=${1:-300}
shift || true
only=("$@")
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [[ ! $seconds =~ ^[0-9]+$ ]] || ((10#$seconds == 0)); then
  echo "fuzz.sh: SECONDS must be a whole number of seconds above 0, not \"$seconds\"" >&2
  echo "usage: fuzz.sh [SECONDS [NAME...]]" >&2
  exit 2
fi
# Every harness by name; a name that matches none would otherwise fuzz nothing and pass.
known=$(for s in tests/fuzz/*_fuzz.cpp; do basename "$s" _fuzz.cpp; done)
for name in "${only[@]}"; do
  if ! grep -qxF -- "$name" <<<"$known"; then
    echo "fuzz.sh: $name matches no harness; one of:" >&2
    sed 's/^/  /' <<<"$known" >&2
    exit 2
  fi
done

[[ -n ${FUZZ_NO_BUILD:-} ]] || bash scripts/ci-build.sh fuzzers

# ASan's defaults are tuned for programs that run once: a 256 MiB quarantine that the
# harnesses cycle through many times a second (each cycle faulting fresh pages in) and a fill
# of every new block, which without MemorySanitizer finds nothing that the harnesses' own
# checks miss. A 64 MiB quarantine still holds the blocks of several inputs. Nor does the
# allocator hand freed pages back every few seconds: the next inputs fault the same pages in
# again at once, and each hand-back flushes the address space's TLB entries on every CPU.
export ASAN_OPTIONS="${ASAN_OPTIONS:-max_malloc_fill_size=0:quarantine_size_mb=64:allocator_release_to_os_interval_ms=-1}"

shopt -s nullglob
out=build/ci/fuzz
# What a run finds (crash-*, leak-*, timeout-*, oom-* inputs) is kept here, named after its
# harness, rather than in whatever folder the run started in.
artifacts="$out/artifacts"
mkdir -p "$artifacts"
ran=()
for harness in build/ci/tests/*_fuzz; do
  name=$(basename "$harness" _fuzz)
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  work="$out/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  echo "fuzz $name for ${seconds}s"
  : > "$out/$name.log"
  started=$(date +%s)
  # libFuzzer ends a timed run without unwinding, so temporary folders a harness makes
  # are only removed here.
  scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
  # -print_funcs=0: naming each newly reached function starts a symbolizer that loads the
  # whole harness's line tables while the run waits; a report still names its frames.
  # The harnesses keep the engine's own log quiet (TESSARIL_FUZZ_LOG=1 lets it through); what
  # libFuzzer prints goes to the harness's log file.
  # -entropic_feature_frequency_threshold=16, for the harnesses that scan a volume and recover
  # it: libFuzzer keeps a list of the features it has seen rarely and looks each feature of
  # every run up in it; the list is cut back to its hundred rarest only once the most common
  # of them was seen more often than this (255 by default). Those harnesses run a few dozen
  # inputs a second and never get there in a run of minutes, so the list grows with every new
  # feature and the look-ups took a sixth of the run. A harness that finds new inputs faster
  # (the FAT tree map's) loses by it instead: each cut weighs the whole corpus again, and it
  # ran a third fewer inputs.
  # -reload=0: libFuzzer would list the corpus folder every second and read and hash what it
  # has not seen, for other processes fuzzing the same folder; one process works on each here,
  # and with inputs of hundreds of KiB that took a twentieth of a file system's run.
  rare=()
  if grep -qE '"tests/fuzz/(fs_scan_fuzz|fuzz_recovery)\.h"' "tests/fuzz/${name}_fuzz.cpp"; then
    rare=(-entropic_feature_frequency_threshold=16)
  fi
  if ! TMPDIR="$scratch" "$harness" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
             -malloc_limit_mb=2048 -timeout="${FUZZ_TIMEOUT:-30}" -print_final_stats=0 -print_funcs=0 \
             -reload=0 "${rare[@]}" \
             -artifact_prefix="$artifacts/$name-" "$work" "${seeds[@]}" >> "$out/$name.log" 2>&1; then
    rm -rf "$scratch"
    tail -50 "$out/$name.log"
    mapfile -t found < <(find "$artifacts" -maxdepth 1 -name "$name-*" -newermt "@$started")
    if ((${#found[@]})); then
      echo "fuzz $name: found ${found[*]}"
      for f in "${found[@]}"; do
        echo "  replay: $harness -timeout=600 -rss_limit_mb=2048 -malloc_limit_mb=2048 $f"
      done
    fi
    exit 1
  fi
  rm -rf "$scratch"
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$out/$name.log" | tr '\n' ' ' || true
  echo
  ran+=("$name")
done
# A named harness whose program is missing (FUZZ_NO_BUILD over an older build) was not fuzzed.
for name in "${only[@]}"; do
  if [[ " ${ran[*]} " != *" $name "* ]]; then
    echo "fuzz.sh: $name was not fuzzed: build/ci/tests/${name}_fuzz is missing" >&2
    exit 1
  fi
done
