#!/usr/bin/env bash
# Set up, configure with AddressSanitizer and UBSan, build, check the installed
# package (scripts/check-install.sh), and run every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${CORVANE_TEST_BUILD:-$here/build/test}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# The installed library, its packages and the example built against them.
bash "$here/scripts/check-install.sh"
cd "$build"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --output-on-failure -j "$(nproc)" --timeout 600
