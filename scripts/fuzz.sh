#!/usr/bin/env bash
# Runs every built libFuzzer target for a bounded time: scripts/fuzz.sh BUILD_DIR SECONDS.
# Targets run side by side, one per core. A target's seeds live in <folder>/testdata/fuzz/<name>/ when
# it has any; a finding is written to BUILD_DIR/fuzz-findings and fails the run.
set -euo pipefail
build=$1
seconds=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
findings=$build/fuzz-findings
mkdir -p "$findings"
# The targets that make files (a workspace per input) make them in memory when it can be had: on a
# shared disk, removing a small tree after every input can cost more than the input itself.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

run_one() {
  local f=$1 name corpus seeds
  name=$(basename "$f")
  name=${name#fuzz_}
  corpus=$build/fuzz-corpus/$name
  mkdir -p "$corpus"
  seeds=$(find "$root" -path "*/testdata/fuzz/$name" -type d -not -path "$root/build*" | head -1)
  if "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$name-" "$corpus" ${seeds:+"$seeds"} >"$findings/$name.log" 2>&1; then
    # libFuzzer's own count of inputs run per second, to show which targets explore too slowly.
    rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$findings/$name.log" | tail -1)
    echo "fuzz $name: clean for ${seconds}s, ${rate:-?} inputs/s"
  else
    echo "fuzz $name: FAILED (see $findings/$name.log)"
    tail -40 "$findings/$name.log"
    return 1
  fi
}
export -f run_one
export build seconds root findings

targets=$(find "$build" -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort)
count=$(echo "$targets" | grep -c . || true)
failed=0
echo "$targets" | grep . | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} || failed=1
if [ $failed -ne 0 ]; then
  echo "fuzz: some targets failed out of $count"
  exit 1
fi
echo "fuzz: $count targets clean"
