"""The Python module's benchmarks, run by scripts/bench.sh after the Google Benchmark programs.

records: `run` of a tagged command returning 100,000 records of 12 variables, served by the test
server's replay mode (`tagged-records`, frames built before timing, in a process of its own), against
`json.loads` of the same records as JSON text in the same interpreter; both per record, ratio =
json.loads time / run time (wall clock; the client process's CPU time is shown beside it), the median
of the rounds' ratios with the lowest and highest beside it. Once with the default allocator and once
with a warm one (PYTHONMALLOC=malloc and glibc's trim, mmap and top-pad thresholds raised), each in a
fresh interpreter. The output of every timed `run` must equal the parsed JSON.

latency: 10,000 `run` calls of a command answered at once with "release" by client_bench's own peer
(`client_bench --serve`, C++, a process of its own), p50 and p99, beside client_bench's ping-pong
reference run in the same invocation (ratio = reference / ours, at p50 and at p99). Every run must
return an empty list and the peer must have answered every command.

    python3 bench/python_bench.py [--build build] [--records 100000] [--commands 10000] [--rounds 5]

Prints one line per measure (Google Benchmark-like counters) and exits non-zero when a check fails.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# glibc keeps freed memory and grows the heap in large steps: no page is returned to the system and
# touched again for the first time between rounds. The mmap threshold cannot go above 32 MiB on 64-bit
# glibc (a larger value is ignored), so that is what it gets.
WARM_ENV = {
    "PYTHONMALLOC": "malloc",
    "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
    "MALLOC_TOP_PAD_": str(1 << 30),
    "MALLOC_MMAP_THRESHOLD_": str(32 << 20),
}


def module_dir(build):
    here = os.path.join(build, "python", "py%d.%d" % sys.version_info[:2])
    return here if os.path.isdir(here) else os.path.join(build, "python")


def child_env(build, extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([module_dir(build), os.path.join(ROOT, "python"), ROOT])
    env.pop("Z7PORT", None)
    env["Z7CHARSET"] = "none"
    if extra:
        env.update(extra)
    return env


def percentile(values, p):
    ordered = sorted(values)
    i = int(p * (len(ordered) - 1) + 0.5)
    return float(ordered[min(i, len(ordered) - 1)])


def start_listener(argv, env=None):
    """Starts a server process that prints its port first; returns (process, "127.0.0.1:port")."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, cwd=ROOT,
                            text=True)
    line = proc.stdout.readline().strip()
    if not line.isdigit():
        proc.kill()
        raise RuntimeError("%s printed %r instead of its port" % (argv[0], line))
    return proc, "127.0.0.1:" + line


def new_adapter(address):
    import Z7

    z7 = Z7.Z7()
    z7.port = address
    z7.exception_level = 1
    z7.connect()
    return z7


# --- Child: records -------------------------------------------------------------------------------------

def start_replay(scenario="tagged-records"):
    """The test server's replay mode in a process of its own, and a tagged adapter connected to it."""
    server, address = start_listener(
        [sys.executable, "-m", "testserver", "--scenario", scenario, "--max-seconds", "0"],
        env=dict(os.environ, PYTHONMALLOC="pymalloc"))
    try:
        z7 = new_adapter(address)
    except BaseException:
        server.kill()
        raise
    z7.tagged = 1
    return server, z7


def time_against_json(z7, argv, count, text, expected, rounds, what, json_expected=None, check=None):
    """rounds of `z7.run(*argv)`, each returning count records that must equal expected (and pass
    check(output) when given), each followed by json.loads(text), which must equal json_expected
    (default expected). An untimed first run warms both sides (the server builds its frames on the first
    command). Returns per-record nanoseconds: (ours, ours_cpu, reference), one entry per round."""
    if json_expected is None:
        json_expected = expected

    def same(out):
        return out == expected and (check is None or check(out))

    if not same(z7.run(*argv)) or json.loads(text) != json_expected:
        raise SystemExit("%s: the first run's output differs from the records sent" % what)
    ours, ours_cpu, reference = [], [], []
    for _ in range(rounds):
        c0 = time.process_time_ns()
        t0 = time.perf_counter_ns()
        out = z7.run(*argv)
        t1 = time.perf_counter_ns()
        ours_cpu.append((time.process_time_ns() - c0) / count)
        if not same(out):
            raise SystemExit("%s: a timed run's output differs from the records sent" % what)
        del out
        t2 = time.perf_counter_ns()
        parsed = json.loads(text)
        t3 = time.perf_counter_ns()
        if parsed != json_expected:
            raise SystemExit("%s: json.loads gave other records" % what)
        del parsed
        ours.append((t1 - t0) / count)
        reference.append((t3 - t2) / count)
    return ours, ours_cpu, reference


def child_records(args):
    from testserver.modulesupport import tagged_records

    records = tagged_records(args.records)
    text = json.dumps(records)
    server, z7 = start_replay()
    try:
        ours, ours_cpu, reference = time_against_json(z7, ("records", str(args.records)), args.records, text,
                                                      records, args.rounds, "records")
        z7.disconnect()
    finally:
        server.terminate()
        server.wait(10)
    # Each round times both sides back to back, so a round's ratio is a fair pair; the median round
    # is reported, with the spread beside it, never the best round of either side.
    ratios = [r / o for o, r in zip(ours, reference)]
    print(json.dumps({"ours_ns_per_record": statistics.median(ours),
                      "ours_cpu_ns_per_record": statistics.median(ours_cpu),
                      "reference_ns_per_record": statistics.median(reference),
                      "ratio": statistics.median(ratios), "ratio_min": min(ratios),
                      "ratio_max": max(ratios), "rounds": len(ratios),
                      "load1": os.getloadavg()[0]}))


# --- Child: latency -------------------------------------------------------------------------------------

def child_latency(args):
    peer, address = start_listener([os.path.join(args.build, "bench", "client_bench"), "--serve"])
    z7 = new_adapter(address)
    times = []
    try:
        for _ in range(args.commands):
            t0 = time.perf_counter_ns()
            out = z7.run("ping")
            times.append(time.perf_counter_ns() - t0)
            if out != []:
                raise SystemExit("latency: a run returned %r" % (out,))
        z7.disconnect()
    finally:
        rest, _ = peer.communicate(timeout=30)
    if rest.strip() != "answered %d" % args.commands:
        raise SystemExit("latency: the peer reported %r for %d commands" % (rest.strip(), args.commands))
    print(json.dumps({"ours_p50_ns": percentile(times, 0.5), "ours_p99_ns": percentile(times, 0.99)}))


# --- Parent ---------------------------------------------------------------------------------------------

def run_child(args, mode, extra_env=None, script=__file__, options=("records", "commands", "rounds")):
    """Runs `script --child mode` with the build and the given options of args in a fresh interpreter;
    returns the JSON object its last line prints."""
    argv = [sys.executable, os.path.abspath(script), "--child", mode, "--build", args.build]
    for name in options:
        argv += ["--" + name, str(getattr(args, name))]
    out = subprocess.run(argv, env=child_env(args.build, extra_env), stdout=subprocess.PIPE, text=True,
                         cwd=ROOT)
    if out.returncode != 0:
        raise SystemExit("%s child failed (status %d)" % (mode, out.returncode))
    return json.loads(out.stdout.strip().splitlines()[-1])


def client_bench_reference(args):
    out = subprocess.run([os.path.join(args.build, "bench", "client_bench"), "--benchmark_format=json",
                          "--commands=%d" % args.commands], stdout=subprocess.PIPE, text=True, check=True)
    bench = json.loads(out.stdout)["benchmarks"][0]
    if bench.get("error_occurred"):
        raise SystemExit("client_bench failed: %s" % bench.get("error_message"))
    return bench


def show(name, counters):
    print("%-34s %s" % (name, "  ".join("%s=%.4g" % (k, v) for k, v in counters.items())), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--commands", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=["records", "latency"])
    parser.add_argument("--child", choices=["records", "latency"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.child == "records":
        return child_records(args)
    if args.child == "latency":
        return child_latency(args)

    print("python_bench: Python %d.%d.%d, module from %s" % (sys.version_info[:3] + (module_dir(args.build),)))
    if args.only in (None, "records"):
        show("records/default_allocator", run_child(args, "records"))
        show("records/warm_allocator", run_child(args, "records", WARM_ENV))
    if args.only in (None, "latency"):
        ours = run_child(args, "latency")
        ref = client_bench_reference(args)
        show("latency/run_release", {
            "ours_p50_ns": ours["ours_p50_ns"], "ours_p99_ns": ours["ours_p99_ns"],
            "reference_p50_ns": ref["reference_p50_ns"], "reference_p99_ns": ref["reference_p99_ns"],
            "engine_p50_ns": ref["ours_p50_ns"], "engine_p99_ns": ref["ours_p99_ns"],
            "ratio": ref["reference_p50_ns"] / ours["ours_p50_ns"],
            "ratio_p99": ref["reference_p99_ns"] / ours["ours_p99_ns"]})


if __name__ == "__main__":
    sys.exit(main())
