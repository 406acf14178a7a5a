#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$(nproc)" --target z7demo
./build/examples/z7demo "${@:-net.maxwait=20,rpc.himark=3000}"
