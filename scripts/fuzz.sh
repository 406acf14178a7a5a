#!/usr/bin/env bash
# Runs every built libFuzzer target for a bounded time: scripts/fuzz.sh BUILD_DIR SECONDS.
# A target's seeds live in <folder>/testdata/fuzz/<name>/ when it has any; what a run finds is written
# to BUILD_DIR/fuzz-findings and fails the run.
set -euo pipefail
build=$1
seconds=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
findings=$build/fuzz-findings
mkdir -p "$findings"
failed=0
count=0
for f in $(find "$build" -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$f")
  name=${name#fuzz_}
  corpus=$build/fuzz-corpus/$name
  mkdir -p "$corpus"
  seeds=$(find "$root" -path "*/testdata/fuzz/$name" -type d -not -path "$root/build*" | head -1)
  count=$((count + 1))
  if ! "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$findings/$name-" "$corpus" ${seeds:+"$seeds"} >"$findings/$name.log" 2>&1; then
    echo "fuzz $name: FAILED (see $findings/$name.log)"
    tail -40 "$findings/$name.log"
    failed=$((failed + 1))
  else
    echo "fuzz $name: clean for ${seconds}s"
  fi
done
echo "fuzz: $((count - failed)) passed, $failed failed"
[ $failed -eq 0 ]
