#!/usr/bin/env bash
# Installs what is missing, builds everything once (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, see ci-build.sh), gives each fuzz harness a short run, then
# runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/ci-build.sh

# Parsers of outside data: each harness runs briefly in CI; scripts/fuzz.sh runs them longer.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# Last, so that CTest's summary closes the output.
ctest --test-dir build/ci -j "$(nproc)" --output-on-failure --timeout 600
