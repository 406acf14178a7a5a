#!/usr/bin/env bash
# Builds and runs every benchmark; each reports its "ratio", the reference's time over ours for the same
# work measured in the same run (bench/README.md). Arguments go to every program: Google Benchmark's flags
# (not to the Python driver at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The tree and configuration scripts/demo.sh and scripts/test.sh use, so nothing is built twice.
bash scripts/configure.sh build
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of jobs; one per core otherwise.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --build build -j "$jobs"
cmake --build build -j "$jobs" --target benchmarks
for b in build/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
# The Python module's driver: its own measures and references, in fresh interpreters (bench/README.md).
echo "== python_bench"
/usr/bin/python3 bench/python_bench.py --build build
echo "== forms_bench.py"
/usr/bin/python3 bench/forms_bench.py --build build
echo "== map_bench.py"
/usr/bin/python3 bench/map_bench.py --build build
