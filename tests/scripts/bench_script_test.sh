#!/usr/bin/env bash
# scripts/bench.sh refuses a BENCH_ONLY that names no benchmark, taken literally (never as a
# pattern), before it installs or builds anything: exit status 2 and the list of names. The
# script runs from a copy in a scratch tree of one made-up benchmark, so that a refusal that
# does not happen can neither install, build nor run anything real.
#   bench_script_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/bench"
cp "$source_dir/scripts/bench.sh" "$tree/scripts/"
touch "$tree/bench/alpha_bench.cpp"

failures=0
for only in nosuch 'alph.' 'alpha_bench.*' '.*' 'bench_clon.'; do
  err=$(BENCH_ONLY=$only timeout 60 bash "$tree/scripts/bench.sh" 2>&1 >/dev/null)
  rc=$?
  if [[ $rc != 2 ]] || ! grep -qxF -- "BENCH_ONLY=$only matches no benchmark; one of:" <<<"$err" ||
    ! grep -qx '  alpha_bench' <<<"$err" || ! grep -qx '  bench_clone' <<<"$err"; then
    echo "BENCH_ONLY=$only: exit status $rc, expected 2 with the list of names; it said: $err"
    failures=$((failures + 1))
  fi
done
# Nothing was built in the scratch tree.
if [[ -d "$tree/build" ]]; then
  echo "bench.sh started a build"
  failures=$((failures + 1))
fi
exit $((failures > 0))
