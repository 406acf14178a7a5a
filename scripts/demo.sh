#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example: a C++ host of the client engine that
# starts the bundled test server as its child, runs one command and prints the output, then syncs
# a small tree from it, lists what arrived and removes it again. It shares its build tree and
# configuration with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh build
cmake --build build -j "$(nproc)" --target z7demo
# The test server is found from the repository root.
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
./build/examples/z7demo "$@"
