#!/usr/bin/env python3
"""Times two commands as whole processes, interleaved (A then B, N times), so
that load from other work on the machine falls on both alike.

Usage: pairs.py RUNS WARMUP NAME_A NAME_B -- CMD_A... ::: CMD_B...
Prints each command's median wall time and the median of the per-pair
ratios A/B with its quartiles and range, and the cores this process may
run on (under taskset, those it was given, not the machine's). Standard output of both goes to
/dev/null; a failing run stops the benchmark."""
import os
import statistics
import sys
import time


def run(argv, devnull):
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1)]
    t0 = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)}: exit status {os.waitstatus_to_exitcode(status)}")
    return elapsed / 1e6


def main():
    runs, warmup, name_a, name_b = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rest = sys.argv[sys.argv.index("--") + 1:]
    split = rest.index(":::")
    cmd_a, cmd_b = rest[:split], rest[split + 1:]
    devnull = os.open(os.devnull, os.O_WRONLY)
    for _ in range(warmup):
        run(cmd_a, devnull)
        run(cmd_b, devnull)
    a, b = [], []
    for _ in range(runs):
        a.append(run(cmd_a, devnull))
        b.append(run(cmd_b, devnull))
    ratios = sorted(x / y for x, y in zip(a, b))
    q1, q2, q3 = statistics.quantiles(ratios, n=4)
    print(f"{name_a:<28} median {statistics.median(a):7.3f} ms")
    print(f"{name_b:<28} median {statistics.median(b):7.3f} ms")
    print(f"ratio {name_a}/{name_b}: median {statistics.median(ratios):.3f}, "
          f"quartiles {q1:.3f}-{q3:.3f}, range {ratios[0]:.3f}-{ratios[-1]:.3f} ({runs} pairs, {len(os.sched_getaffinity(0))} cores usable)")


main()
