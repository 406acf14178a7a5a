#!/usr/bin/env bash
# Installs what is missing, builds the C++ demo, the C++ host with Lua extensions and the Python
# module, and runs both demos. The first is a host of the client engine that starts the bundled test
# server as its child, runs one command and prints the output, then syncs a small tree from it,
# lists what arrived and removes it again. The second (examples/extensions/) starts the test server,
# runs the host with the two example scripts in place and prints what their hooks did. It shares its
# build tree and configuration with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh build
# The Python module too, so the README's Python example runs from the build tree after this script;
# z7exthost brings the extension layer's library (z7script). CMAKE_BUILD_PARALLEL_LEVEL, when set,
# is the number of jobs; one per core otherwise.
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target z7demo z7exthost Z7API
# The test server is found from the repository root.
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
./build/examples/z7demo "$@"

echo
echo "== The C++ host with Lua extensions (examples/extensions/)"
# The test server on a free port, for this run only; its first line is the port.
exec 3< <(exec python3 -m testserver --scenario demo --max-seconds 120)
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
if ! read -r port <&3; then
  echo "demo.sh: the test server did not start" >&2
  exit 1
fi
echo "Z7EXTENSIONS=example: example-refuse.53.lua refuses \"obliterate\" in its preCommand hook;"
echo "example-report.53.lua reports each command in JSON in its postCommand hook."
# The scripts are found from the client's working directory by their file-name prefix.
(cd examples/extensions && Z7EXTENSIONS=example ../../build/examples/z7exthost "127.0.0.1:$port")
