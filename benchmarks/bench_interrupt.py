#!/usr/bin/env python
"""How fast Ctrl-C ends a long fit, and how much two fitting threads overlap.

Latency: each case of ``tests/python/_sigint_child.py`` (the module's
``inference`` and every estimator on thousands of samples) runs in a child
process that is sent SIGINT at a random moment 1 to 3 s into each of its long
fits; the latency is the time from the signal to the KeyboardInterrupt caught
in the child (one monotonic clock for both processes).

Overlap: two RVR fits one after the other, then the same two in two threads;
the ratio of the wall times is 0.5 with two free processors and 1.0 when the
fits hold the interpreter lock. The processor share (CPU time over wall time
of this process) says how much of the machine the fits got; on a busy machine
the ratio cannot fall below what the share allows.

This is a benchmark: it prints figures and asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from problems import friedman1_5

CHILD = Path(__file__).resolve().parent.parent / "tests" / "python" / "_sigint_child.py"
CASES = ["raw-gaussian", "raw-bernoulli", "RVR", "ARDRegressor", "RVC", "RVC-one-vs-rest-threads"]


def latencies(case: str, repeats: int, rng: random.Random) -> list[float]:
    child = subprocess.Popen(
        [sys.executable, str(CHILD), case, str(repeats)], stdout=subprocess.PIPE, text=True
    )
    out = []
    try:
        for _ in range(repeats):
            ready = float(child.stdout.readline().split()[1])
            time.sleep(max(0.0, ready + rng.uniform(1.0, 3.0) - time.monotonic()))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            if not report["interrupted"]:
                raise RuntimeError(f"{case}: the fit ended before the signal")
            out.append(report["caught"] - sent)
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    return out


def friedman(n: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Friedman #1: ten uniform inputs, five used, unit Gaussian noise."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    return x, friedman1_5(x) + rng.standard_normal(n)


def overlap(n: int, max_iter: int, repeats: int) -> None:
    from sklearn.exceptions import ConvergenceWarning

    from vandrel import RVR

    problems = [friedman(n, seed) for seed in (1, 2)]

    def fit(k: int) -> None:
        RVR(max_iter=max_iter).fit(*problems[k])

    # One filter for the whole comparison: catch_warnings inside the threads
    # would save and restore the process-wide filters out of order.
    warnings.filterwarnings("ignore", category=ConvergenceWarning)

    print(f"\nTwo RVR fits (Friedman #1, N = {n}, {max_iter} iterations each)")
    print(f"{'serial s':>9} {'share':>6} {'threads s':>10} {'share':>6} {'ratio':>6}")
    ratios = []
    for _ in range(repeats):
        start, cpu = time.perf_counter(), time.process_time()
        fit(0)
        fit(1)
        serial = time.perf_counter() - start
        serial_share = (time.process_time() - cpu) / serial
        start, cpu = time.perf_counter(), time.process_time()
        threads = [threading.Thread(target=fit, args=(k,)) for k in (0, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        parallel = time.perf_counter() - start
        parallel_share = (time.process_time() - cpu) / parallel
        ratios.append(parallel / serial)
        print(
            f"{serial:9.2f} {serial_share:6.2f} {parallel:10.2f} {parallel_share:6.2f} "
            f"{parallel / serial:6.2f}"
        )
    print(f"ratio: best {min(ratios):.2f}, median {statistics.median(ratios):.2f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="interrupted fits per case")
    parser.add_argument("--cases", nargs="*", default=CASES, choices=CASES)
    parser.add_argument("--overlap-n", type=int, default=1500)
    parser.add_argument("--overlap-iter", type=int, default=300)
    parser.add_argument("--overlap-repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    rng = random.Random(args.seed)
    print("\nLatency from SIGINT to KeyboardInterrupt (ms)")
    print(f"{'case':<26} {'min':>6} {'median':>7} {'max':>6}   all")
    everything = []
    for case in args.cases:
        found = latencies(case, args.repeats, rng)
        everything += found
        ms = sorted(1e3 * t for t in found)
        print(
            f"{case:<26} {ms[0]:6.0f} {statistics.median(ms):7.0f} {ms[-1]:6.0f}   "
            + " ".join(f"{t:.0f}" for t in ms)
        )
    if everything:
        ms = sorted(1e3 * t for t in everything)
        p90 = ms[min(len(ms) - 1, int(0.9 * len(ms)))]
        print(
            f"{'all':<26} {ms[0]:6.0f} {statistics.median(ms):7.0f} {ms[-1]:6.0f}   "
            f"(90th percentile {p90:.0f}, {len(ms)} interrupts)"
        )
    overlap(args.overlap_n, args.overlap_iter, args.overlap_repeats)
    print(f"\nload average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
