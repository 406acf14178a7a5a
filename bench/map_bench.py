"""Z7Map.translate called from Python against the engine's own translation of the same paths.

map_bench (C++, bench/map_bench.cc, a process of its own) builds a 1,000-line view and 1,000,000 paths,
writes them with every path's translation, and times ViewMap::Translate of all the paths (fastest of
--rounds). This driver inserts the same view lines into a Z7API.Z7Map, checks that it translates every
path to the same output (None where the engine maps nothing), then times a Python loop calling
translate on every path (fastest of --rounds). ratio = reference time per path / ours. A dict lookup of
the same paths is shown beside it for scale only: it does less work than a translation.

    python3 bench/map_bench.py [--build build] [--paths 1000000] [--lines 1000] [--rounds 5]

Prints one line (Google Benchmark-like counters) and exits non-zero when the outputs differ.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def module_dir(build):
    here = os.path.join(build, "python", "py%d.%d" % sys.version_info[:2])
    return here if os.path.isdir(here) else os.path.join(build, "python")


def read_lines(name):
    with open(name, encoding="utf-8", newline="\n") as f:
        return f.read().split("\n")[:-1]


def fastest(rounds, work):
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        work()
        ns = time.perf_counter_ns() - t0
        best = ns if best is None else min(best, ns)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--paths", type=int, default=1000000)
    parser.add_argument("--lines", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sys.path[:0] = [module_dir(args.build), os.path.join(ROOT, "python")]
    import Z7API

    with tempfile.TemporaryDirectory(prefix="map_bench.") as tmp:
        out = subprocess.run([os.path.join(args.build, "bench", "map_bench"), "--reference=" + tmp,
                              "--paths=%d" % args.paths, "--lines=%d" % args.lines,
                              "--rounds=%d" % args.rounds],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        reference = json.loads(out)
        view = read_lines(os.path.join(tmp, "view.txt"))
        paths = read_lines(os.path.join(tmp, "paths.txt"))
        expected = [line or None for line in read_lines(os.path.join(tmp, "out.txt"))]

    m = Z7API.Z7Map()
    for line in view:
        m.insert(line)
    if m.count() != len(view) or len(view) != reference["lines"] or len(paths) != reference["paths"]:
        raise SystemExit("map_bench: the view or the paths were not read whole")
    translate = m.translate
    ours_out = [translate(p) for p in paths]
    if ours_out != expected:
        bad = next(i for i, (a, b) in enumerate(zip(ours_out, expected)) if a != b)
        raise SystemExit("map_bench: %s translates to %r in Python, %r in the engine" %
                         (paths[bad], ours_out[bad], expected[bad]))
    mapped = sum(o is not None for o in ours_out)
    if mapped != reference["mapped"]:
        raise SystemExit("map_bench: %d paths mapped in Python, %d in the engine" %
                         (mapped, reference["mapped"]))

    def ours():
        for p in paths:
            translate(p)

    lookup = dict(zip(paths, ours_out)).get

    def by_dict():
        for p in paths:
            lookup(p)

    ours_ns = fastest(args.rounds, ours) / len(paths)
    dict_ns = fastest(args.rounds, by_dict) / len(paths)
    ref_ns = reference["reference_ns_per_path"]
    print("map_bench: Python %d.%d.%d, module from %s, load %s" %
          (sys.version_info[:3] + (os.path.dirname(Z7API.__file__), " ".join(
              "%.2f" % x for x in os.getloadavg()))))
    counters = {"lines": len(view), "paths": len(paths), "mapped": mapped, "ours_ns_per_path": ours_ns,
                "reference_ns_per_path": ref_ns, "ratio": ref_ns / ours_ns,
                "dict_get_ns_per_path": dict_ns}
    print("%-34s %s" % ("Z7Map.translate", "  ".join("%s=%.4g" % kv for kv in counters.items())),
          flush=True)


if __name__ == "__main__":
    main()
