#!/usr/bin/env bash
# Configures the normal build tree, the one way scripts/demo.sh and scripts/test.sh share: g++,
# RelWithDebInfo, warnings as errors, Debian's python3. One configuration means whichever script runs
# second reuses what the first built instead of compiling everything again with other flags.
#   scripts/configure.sh [BUILD_DIR]     (default: build, below the repository root)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B "${1:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZ7_WERROR=ON \
      -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
