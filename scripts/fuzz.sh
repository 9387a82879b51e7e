#!/usr/bin/env bash
# Builds the libFuzzer harnesses (in the checked build, see ci-build.sh) and runs each for
# the given number of seconds (default 300). Inputs are capped at 1 MiB; a crash, a
# sanitizer report, a leak or an allocation above 2 GiB fails the run.
set -euo pipefail
seconds=${1:-300}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/ci-build.sh fuzzers

# ASan's defaults are tuned for programs that run once: a 256 MiB quarantine that the
# harnesses cycle through many times a second (each cycle faulting fresh pages in) and a fill
# of every new block, which without MemorySanitizer finds nothing that the harnesses' own
# checks miss. A 64 MiB quarantine still holds the blocks of several inputs. Nor does the
# allocator hand freed pages back every few seconds: the next inputs fault the same pages in
# again at once, and each hand-back flushes the address space's TLB entries on every CPU.
export ASAN_OPTIONS="${ASAN_OPTIONS:-max_malloc_fill_size=0:quarantine_size_mb=64:allocator_release_to_os_interval_ms=-1}"

shopt -s nullglob
out=build/ci/fuzz
for harness in build/ci/tests/*_fuzz; do
  name=$(basename "$harness" _fuzz)
  work="$out/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  echo "fuzz $name for ${seconds}s"
  # libFuzzer ends a timed run without unwinding, so temporary folders a harness makes
  # are only removed here.
  scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
  # -print_funcs=0: naming each newly reached function starts a symbolizer that loads the
  # whole harness's line tables while the run waits; a report still names its frames.
  TMPDIR="$scratch" "$harness" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
             -malloc_limit_mb=2048 -timeout=30 -print_final_stats=0 -print_funcs=0 "$work" "${seeds[@]}" \
             2> "$out/$name.log" || { rm -rf "$scratch"; tail -50 "$out/$name.log"; exit 1; }
  rm -rf "$scratch"
  tail -1 "$out/$name.log"
done
