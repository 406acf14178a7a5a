#!/usr/bin/env bash
# Builds and runs every benchmark; each reports its own ratio against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$(nproc)"
for b in build/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
