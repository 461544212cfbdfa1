#!/usr/bin/env bash
# Set up, build, and run the command-line host on a sample pair it generates.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${CORVANE_BUILD:-$here/build/release}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/tools/corvane-merge" ]; then
  exec "$build/tools/corvane-merge" --sample "${1:-$here/build/sample}"
fi
echo "corvane built in $build (no command-line host yet)"
