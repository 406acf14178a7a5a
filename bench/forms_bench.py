"""Client forms turned into Z7.Spec objects by `run`, run by scripts/bench.sh after python_bench.py.

`run` of a tagged command returning 100,000 client-form records ("specdef" and "data", the form text),
served by the test server's replay mode (`tagged-records`, `user-forms`, frames built before timing, in a
process of its own): each record's form parsed and turned into a `Z7.Spec`. The reference is `json.loads`
of the same records as one JSON text in the same interpreter; both per record, ratio = json.loads time /
run time (wall clock; the client's CPU time beside it). Once with the default allocator and once with
the warm one, each in a fresh interpreter, as python_bench.py measures plain records (its machinery).
Every timed run's output must equal the forms' fields (`modulesupport.client_forms`) before a ratio is
reported. The ratio is the median round's, beside the extremes and the load average before and after.
`fields_json_ns_per_record` and `ratio_fields` (json.loads of the forms' fields as JSON, the objects our
run gives, median of as many rounds) are for scale only.

    python3 bench/forms_bench.py [--build build] [--records 100000] [--rounds 5]

Prints one line per measure (Google Benchmark-like counters) and exits non-zero when a check fails.
"""

import argparse
import json
import os
import statistics
import sys
import time

import python_bench


def child_forms(args):
    import Z7
    from testserver.modulesupport import client_form_records, client_forms

    forms = client_forms(args.records)
    records = client_form_records(args.records)
    text = json.dumps(records)
    fields_text = json.dumps(forms)
    load_before = os.getloadavg()[0]
    server, z7 = python_bench.start_replay()
    try:
        ours, ours_cpu, reference = python_bench.time_against_json(
            z7, ("forms", str(args.records)), args.records, text, forms, args.rounds, "forms",
            json_expected=records, check=lambda out: all(type(spec) is Z7.Spec for spec in out))
        z7.disconnect()
    finally:
        server.terminate()
        server.wait(10)
    # For scale: json.loads of the forms' fields, the objects our run gives, in rounds of its own.
    fields_ns = []
    for _ in range(args.rounds):
        t0 = time.perf_counter_ns()
        parsed = json.loads(fields_text)
        fields_ns.append((time.perf_counter_ns() - t0) / args.records)
        if parsed != forms:
            raise SystemExit("forms: json.loads of the fields gave other forms")
        del parsed
    ratios = sorted(r / o for o, r in zip(ours, reference))
    print(json.dumps({"ours_ns_per_record": statistics.median(ours),
                      "ours_cpu_ns_per_record": statistics.median(ours_cpu),
                      "reference_ns_per_record": statistics.median(reference),
                      "fields_json_ns_per_record": statistics.median(fields_ns),
                      "ratio_fields": statistics.median(fields_ns) / statistics.median(ours),
                      "ratio": statistics.median(ratios), "ratio_min": ratios[0], "ratio_max": ratios[-1],
                      "load1_before": load_before, "load1_after": os.getloadavg()[0]}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(python_bench.ROOT, "build"))
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", choices=["forms"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.child == "forms":
        return child_forms(args)

    print("forms_bench: Python %d.%d.%d, module from %s"
          % (sys.version_info[:3] + (python_bench.module_dir(args.build),)))
    options = ("records", "rounds")
    python_bench.show("forms/default_allocator",
                      python_bench.run_child(args, "forms", script=__file__, options=options))
    python_bench.show("forms/warm_allocator",
                      python_bench.run_child(args, "forms", python_bench.WARM_ENV, script=__file__,
                                             options=options))


if __name__ == "__main__":
    sys.exit(main())
