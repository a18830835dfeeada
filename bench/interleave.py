#!/usr/bin/python3
"""Runs two builds' benchmark programs in turn (a, b, a, b, ...) and prints, for each benchmark
and counter they share, the median of each side and b / a, with the CPU model and the load
average of each side's runs. Measured in turns, both see the same machine.

  bench/interleave.py --rounds 3 --filter 'DerivationInLanes' OLD/bench_crypto NEW/bench_crypto
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def run(program, bench_filter):
    """One run: {benchmark name: {counter: value}} and the load average when it started."""
    load = os.getloadavg()[0]
    out = subprocess.run([program, "--benchmark_filter=" + bench_filter, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for bench in json.loads(out)["benchmarks"]:
        values = {k: v for k, v in bench.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
        figures[bench["name"]] = values
    return figures, load


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--filter", default=".")
    parser.add_argument("--counters", default="", help="comma-separated counters to show (default: all shared)")
    parser.add_argument("a")
    parser.add_argument("b")
    args = parser.parse_args()

    runs = {"a": [], "b": []}
    loads = {"a": [], "b": []}
    for _ in range(args.rounds):
        for side in ("a", "b"):
            figures, load = run(getattr(args, side), args.filter)
            runs[side].append(figures)
            loads[side].append(load)

    wanted = [c for c in args.counters.split(",") if c]
    print(f"cpu_model: {cpu_model()}")
    print(f"a: {args.a}\nb: {args.b}")
    shown = {side: ", ".join(f"{x:.2f}" for x in loads[side]) for side in loads}
    print(f"rounds: {args.rounds}; load average at each run, a: {shown['a']}; b: {shown['b']}")
    skip = {"iterations", "repetitions", "repetition_index", "threads", "family_index", "per_family_instance_index"}
    for name in runs["a"][0]:
        if not all(name in r for r in runs["a"] + runs["b"]):
            continue
        shared = [c for c in runs["a"][0][name] if c not in skip and all(c in r[name] for r in runs["a"] + runs["b"])]
        if wanted:
            shared = [c for c in shared if c in wanted]
        print(name)
        for counter in shared:
            a = statistics.median(r[name][counter] for r in runs["a"])
            b = statistics.median(r[name][counter] for r in runs["b"])
            ratio = f"{b / a:.3f}" if a else "-"
            print(f"  {counter:>16}  a {a:12.4f}  b {b:12.4f}  b/a {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
