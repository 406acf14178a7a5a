#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example: a C++ host of the client engine that
# starts the bundled test server as its child, runs one command and prints the output, then syncs
# a small tree from it and lists what arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$(nproc)" --target z7demo
# The test server is found from the repository root.
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
./build/examples/z7demo "$@"
