#!/usr/bin/env bash
# scripts/fuzz.sh refuses what it cannot run before it builds anything: SECONDS that is not a
# whole number above 0 and a harness name that matches none (taken literally, never as a
# pattern), with exit status 2 and the list
# of names; a named harness whose program is missing fails the run. The script runs from a
# copy in a scratch tree of two made-up harnesses, so that a refusal that does not happen can
# neither build nor fuzz the real ones.
#   fuzz_script_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/tests/fuzz" "$tree/build/ci/tests"
cp "$source_dir/scripts/fuzz.sh" "$tree/scripts/"
touch "$tree/tests/fuzz/alpha_fuzz.cpp" "$tree/tests/fuzz/beta_fuzz.cpp"
# alpha's program answers as a finished libFuzzer run does; beta has none.
printf '#!/bin/sh\necho "Done 1 runs in 0 second(s)"\n' > "$tree/build/ci/tests/alpha_fuzz"
chmod +x "$tree/build/ci/tests/alpha_fuzz"

failures=0
# ARGUMENTS | exit status | a line standard error must hold ("" for none)
while IFS='|' read -r args want line; do
  read -ra argv <<<"$args"
  err=$(FUZZ_NO_BUILD=1 timeout 60 bash "$tree/scripts/fuzz.sh" "${argv[@]}" 2>&1 >/dev/null)
  rc=$?
  if [[ $rc != "$want" ]]; then
    echo "fuzz.sh $args: exit status $rc, expected $want; it said: $err"
    failures=$((failures + 1))
  elif [[ -n $line ]] && ! grep -qxF -- "$line" <<<"$err"; then
    echo "fuzz.sh $args: no line \"$line\" in: $err"
    failures=$((failures + 1))
  fi
  # Every refusal of a name lists both harnesses.
  if [[ $line == *"matches no harness"* ]] && ! { grep -qx '  alpha' <<<"$err" && grep -qx '  beta' <<<"$err"; }; then
    echo "fuzz.sh $args: the list of names is missing: $err"
    failures=$((failures + 1))
  fi
done <<'CASES'
10 nosuch|2|fuzz.sh: nosuch matches no harness; one of:
10 alpha_fuzz|2|fuzz.sh: alpha_fuzz matches no harness; one of:
10 alpha nosuch|2|fuzz.sh: nosuch matches no harness; one of:
10 alph.|2|fuzz.sh: alph. matches no harness; one of:
10 .*|2|fuzz.sh: .* matches no harness; one of:
abc alpha|2|fuzz.sh: SECONDS must be a whole number of seconds above 0, not "abc"
1.5|2|fuzz.sh: SECONDS must be a whole number of seconds above 0, not "1.5"
-5 alpha|2|fuzz.sh: SECONDS must be a whole number of seconds above 0, not "-5"
0 alpha|2|fuzz.sh: SECONDS must be a whole number of seconds above 0, not "0"
10 beta|1|fuzz.sh: beta was not fuzzed: build/ci/tests/beta_fuzz is missing
10 alpha|0|
CASES
# Nothing was built in the scratch tree, nor fuzzed but alpha.
if [[ -d "$tree/build/ci/CMakeFiles" ]]; then
  echo "fuzz.sh started a build"
  failures=$((failures + 1))
fi
exit $((failures > 0))
