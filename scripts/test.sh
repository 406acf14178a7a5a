#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   scripts/test.sh             the normal build (g++), warnings as errors, then the libraries and the
#                               module once more as `pip install` builds them (Release), warnings as
#                               errors
#   scripts/test.sh --sanitize  clang with AddressSanitizer and UndefinedBehaviorSanitizer, the same C++
#                               tests, then every libFuzzer target for a short bounded time
#   scripts/test.sh --tsan      clang with ThreadSanitizer, the C++ tests of the threaded parts: the
#                               interrupt dispatcher, the error log, settings and ticket writers,
#                               debug output, tunables, the registry, every transport and the
#                               threaded content-matching search, the parallel transfer, the
#                               workers that finish received files and the threaded chunk map
#   --build-only / --run-only   only build that tree, or only run the tests of a tree built before
#                               (.ci/run builds the next tree while the tests of one run)
#   --under-load                run the tree's tests with three busy loops per core beside them, as
#                               on a busy CI machine; the loops end when the script does
# Builds use CMAKE_BUILD_PARALLEL_LEVEL jobs and CTest runs CTEST_PARALLEL_LEVEL tests at once when
# they are set, and one per core otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sanitize=0
tsan=0
do_build=1
do_run=1
under_load=0
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    --build-only) do_run=0 ;;
    --run-only) do_build=0 ;;
    --under-load) under_load=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize | --tsan] [--build-only | --run-only] [--under-load]" >&2
       exit 2 ;;
  esac
done

if [ $do_build -eq 1 ]; then bash scripts/install-deps.sh; fi
# CMake's and CTest's own variables, so one setting serves this script and a build by hand alike.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export Z7_PYTHON=/usr/bin/python3

# The sanitizer builds describe code by line only: enough for their reports' stack traces, and much
# less to compile and link than full debugging information.
sanitizer_debug="-gline-tables-only"
# Their test sources are compiled unoptimised: under the sanitizers' instrumentation optimising the
# large test functions costs more than half of those trees' build, while the time the tests run goes
# to the libraries, which keep -O1.
sanitizer_tests="-DZ7_TEST_COMPILE_OPTIONS=-O0;-g1"

# --under-load: three busy loops per core for the rest of the script, so the tests meet a machine
# whose processors are all taken. Each loop also ends by itself once this script is gone, even when
# it was killed too hard for its trap to run.
busy=()
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
    busy=()
  fi
}
start_load() {
  [ $under_load -eq 1 ] || return 0
  trap stop_load EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local n=$((3 * $(nproc)))
  for _ in $(seq "$n"); do
    # Runs while its parent is this script; a script that died hands it to another at once, even
    # before anyone collects its status.
    sh -c 'while read -r _ _ _ p _ </proc/$$/stat && [ "$p" = "$1" ]; do :; done' z7-busy-loop "$$" &
    busy+=($!)
  done
  echo "under load: $n busy loops beside the tests"
}

# The ten longest tests of the last CTest run in a build tree, from CTest's own record of times.
slowest() {
  local record=$1/Testing/Temporary/CTestCostData.txt
  [ -f "$record" ] || return 0
  echo "slowest tests (seconds):"
  awk 'NF == 3 { printf "%9.1f  %s\n", $3, $1 }' "$record" | sort -rn | head -10
}

if [ $tsan -eq 1 ]; then
  build=build-tsan
  # The test files that hold the suites the groups below run (a CMake list of regular expressions).
  tsan_sources="support/(interrupts|messagelog|envsettings|envsettings_store|ticketfile|tunables|debug)_test\.cc"
  tsan_sources+=";platform/(eventlog|registry)_test\.cc;net/.*"
  tsan_sources+=";client/services/(matching|receivefiles|files_pool|files_helddirs|chunkhasher|chunks|sendfile|sendfile_failures|statahead|reconcile)_test\.cc"
  tsan_sources+=";files/chunk/chunkmap_test\.cc"
  if [ $do_build -eq 1 ]; then
    # Only the files of the suites the groups below run are compiled.
    CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZ7_TSAN=ON \
          -DZ7_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="$sanitizer_debug" \
          "$sanitizer_tests" -DZ7_TEST_SOURCES="$tsan_sources" -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
    cmake --build $build -j "$jobs" --target support_test platform_test net_test client_test files_test
  fi
  if [ $do_run -eq 0 ]; then exit 0; fi
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0
  start_load
  # The four groups run side by side (each is mostly one long test process), every group's output
  # shown once it has ended.
  group() {
    local name=$1 filter=$2 regex=$3
    GTEST_FILTER="$filter" ctest --test-dir $build --output-on-failure --timeout 600 -j "$test_jobs" \
      -R "$regex" >"$build/tsan-$name.log" 2>&1
  }
  names=() pids=()
  # The suites whose code runs on more than one thread; every test of the network binary, the
  # transports' home. The tests that take an interrupt in a forked child of a threaded process (the
  # fork tests and the interrupt death tests) are left to the other builds: ThreadSanitizer does not
  # follow threads across fork, and their children can stall there.
  group support 'InterruptDispatcher*:EchoOff*:MessageLog*:EnvSettings*:TicketFile*:Tunable*:Debug*:PipeEndPoint*:EventLog*:Registry*-InterruptDispatcher*.ForkedChildHandlesItsOwnInterrupt:EchoOff*.InterruptRestoresEchoAndEndsTheLine:InterruptDispatcherDeathTest.*' \
    '^(support_test|platform_test)(_shard[0-9]+)?$' &
  names+=(support) pids+=($!)
  group net '*' '^net_test$' &
  names+=(net) pids+=($!)
  # The threaded content-matching search; the parallel transfer's tasks, each on a thread of its own
  # with its own connection; received files finished on worker threads: the queue alone, and streams
  # of files with failures, replacements and cuts against the test server, created by the workers
  # or, when that does not take, in their turn; files built from chunks, hashed in order on a
  # thread of their own and written out behind; files sent from what the workers read ahead; the
  # statuses of a run of reconcile requests taken ahead.
  group client 'StatAheadTest.*:InspectTest.ReconcileEditAnswersARun*:InspectTest.ThreadedSearch*:InspectTest.AThreadedSearch*:InspectTest.BestMatchScores:InspectTest.AWorkspaceFileIsReadOncePerCommand:ParallelTest.*:FileWorkersTest.*:FileServicesTest.*Stream*:FileServicesTest.APutOffCreate*:FileServicesTest.ADirectoryMovedAway*:ChunkOrderHasherTest.*:WriteBehindTest.*:DeltaReceiveTest.*:TransferTest.SendsReadAhead*:SendFailureTest.AFailureOfASendReadAhead*:SendFailureTest.SendsReadAheadSurvive*' \
    '^client_test(_shard[0-9]+)?$' &
  names+=(client) pids+=($!)
  # The chunk map of a large file made on several threads.
  group files 'ChunkMapParallelTest.*' '^files_test(_shard[0-9]+)?$' &
  names+=(files) pids+=($!)
  failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then failed=1; fi
    echo "== ThreadSanitizer: ${names[$i]}"
    cat "$build/tsan-${names[$i]}.log"
  done
  stop_load
  if [ $failed -ne 0 ]; then
    echo "ThreadSanitizer: a group failed" >&2
    exit 1
  fi
elif [ $sanitize -eq 0 ]; then
  build=build
  if [ $do_build -eq 1 ]; then
    # The configuration scripts/demo.sh uses too, so the two share one build.
    bash scripts/configure.sh $build
    cmake --build $build -j "$jobs"
  fi
  if [ $do_run -eq 1 ]; then
    # --- Release build without warnings: the flags `pip install` configures (setup.py), with
    # warnings as errors. -O3 finds warnings the RelWithDebInfo build does not; only the libraries
    # and the module are built, once, and nothing runs. It builds beside the tests, at the lowest
    # priority, its output shown after theirs.
    release_check() {
      cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZ7_WERROR=ON -DZ7_BENCH=OFF \
            -DPython3_EXECUTABLE=/usr/bin/python3 -DZ7_PYTHON_EXTRA= >/dev/null
      nice -n 19 cmake --build build-release -j "$jobs" --target Z7API z7script
    }
    mkdir -p build-release
    release_check >build-release/check.log 2>&1 &
    release_pid=$!
    start_load
    tests_rc=0
    ctest --test-dir $build --output-on-failure -j "$test_jobs" || tests_rc=$?
    stop_load
    slowest $build
    release_rc=0
    wait $release_pid || release_rc=$?
    echo "== Release build (pip's flags, -Werror): libraries and module"
    cat build-release/check.log
    if [ $tests_rc -ne 0 ] || [ $release_rc -ne 0 ]; then exit 1; fi
  fi
else
  build=build-sanitize
  # The Python tests run in the normal build only (a sanitized module cannot load into the system's
  # interpreter), so the module is not built here; the fuzz targets of its adapter are.
  if [ $do_build -eq 1 ]; then
    CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZ7_SANITIZE=ON \
          -DZ7_FUZZ=ON -DZ7_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="$sanitizer_debug" \
          "$sanitizer_tests" \
          -DPython3_EXECUTABLE=/usr/bin/python3 -DZ7_PYTHON_EXTRA= >/dev/null
    cmake --build $build -j "$jobs"
  fi
  if [ $do_run -eq 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    start_load
    # The C++ tests; the Python suites and the checks that read only sources ran in the normal build.
    tests_rc=0
    ctest --test-dir $build --output-on-failure -j "$test_jobs" -E 'pytest|include_layers|setup_scripts' ||
      tests_rc=$?
    stop_load
    if [ $tests_rc -ne 0 ]; then exit $tests_rc; fi
    slowest $build
    bash scripts/fuzz.sh "$build" "${Z7_FUZZ_SECONDS:-10}"
  fi
fi
