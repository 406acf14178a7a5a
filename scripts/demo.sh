#!/usr/bin/env bash
# Installs what is missing, builds the C++ demo and the Python module, and runs the demo: a C++ host
# of the client engine that starts the bundled test server as its child, runs one command and prints
# the output, then syncs a small tree from it, lists what arrived and removes it again. It shares its
# build tree and configuration with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh build
# The Python module too, so the README's Python example runs from the build tree after this script.
cmake --build build -j "$(nproc)" --target z7demo Z7API
# The test server is found from the repository root.
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
./build/examples/z7demo "$@"
