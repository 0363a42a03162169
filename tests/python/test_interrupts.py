"""Ctrl-C during a long fit.

SIGINT sent one second into a fit that would run for tens of seconds must end
it with KeyboardInterrupt within a fraction of a second, for the module's
``inference`` (which holds the interpreter lock) and for every estimator
(which fit without it, one-vs-rest in several threads included). The
interrupted object keeps the results of its previous fit, a new fit on it
works, and nothing stays allocated.

The fits run in a child process (``_sigint_child.py``), so that the signal
never reaches the test runner. The fits are the large ones of the report that
asked for this (kernels of Friedman's problem on thousands of samples). The
latency counts in wall time or, on a machine too busy to run the child at once,
in the child's processor time.
"""

from __future__ import annotations

import json
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from _sigint_child import thread_seconds

CHILD = Path(__file__).with_name("_sigint_child.py")

# The target is 0.2 s; on a shared two-core machine under a load of 6 the
# measured latencies were 8 to 51 ms. The bound leaves room for a busier
# machine and still fails an implementation that waits for the fit to end.
LATENCY_BOUND = 0.75
# On a machine busier still the child may not run at all for a while after the
# signal, so the latency is also judged by the processor time the child spent
# between the signal and the interruption: the longest time any one of its
# threads computed, which is what the interruption would take with processors
# free. A fit that ignores the signal keeps computing; one that honours it stops
# within the same bound of its own work, however long it waits for a processor.
CPU_LATENCY_BOUND = LATENCY_BOUND
# Four interrupted fits in one process: the last must not hold on to much more
# memory than the second (the first also sets up the allocator's arenas of the
# worker threads). A round copies 50 to 130 MB of basis (three 18 MB bases for
# one-vs-rest), so a leaked copy adds at least 100 MB over the two rounds; the
# allocator's own fluctuation reached 35 MB on a machine short of memory.
ROUNDS = 4
RSS_GROWTH_BOUND = 48 * 2**20
# Setting up a case (kernel of thousands of samples) and reacting to the signal.
STEP_TIMEOUT = 120.0


class ChildTimeout(Exception):
    pass


def _reader(stream, lines: queue.Queue) -> None:
    for line in stream:
        lines.put(line)
    lines.put("")


def _next_line(lines: queue.Queue) -> str:
    try:
        return lines.get(timeout=STEP_TIMEOUT)
    except queue.Empty:
        raise ChildTimeout(f"no output from the child within {STEP_TIMEOUT} s") from None


def _thread_seconds(pid: int) -> dict[str, float]:
    """Processor time of each thread of a process so far (user and system)."""
    return thread_seconds(f"/proc/{pid}/task")


def _interrupt_rounds(case: str) -> list[dict]:
    """Run the child of ``case`` and interrupt each of its long fits one second in."""
    child = subprocess.Popen(
        [sys.executable, str(CHILD), case, str(ROUNDS)], stdout=subprocess.PIPE, text=True
    )
    lines: queue.Queue = queue.Queue()
    reader = threading.Thread(target=_reader, args=(child.stdout, lines), daemon=True)
    reader.start()
    reports = []
    try:
        for _ in range(ROUNDS):
            line = _next_line(lines)
            assert line.startswith("ready"), f"child said {line!r}"
            ready = float(line.split()[1])
            time.sleep(max(0.0, ready + 1.0 - time.monotonic()))
            before = _thread_seconds(child.pid)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            report = json.loads(_next_line(lines))
            report["latency"] = report["caught"] - sent
            report["cpu_latency"] = max(
                seconds - before.get(tid, 0.0) for tid, seconds in report["threads"].items()
            )
            reports.append(report)
            if not report["interrupted"]:
                break
        assert child.wait(timeout=STEP_TIMEOUT) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        reader.join()
        child.stdout.close()
    return reports


def _slow(report: dict) -> bool:
    return report["latency"] >= LATENCY_BOUND and report["cpu_latency"] >= CPU_LATENCY_BOUND


@pytest.mark.parametrize(
    "case",
    [
        "raw-gaussian",
        "raw-bernoulli",
        "RVR",
        "ARDRegressor",
        "ARDRegressor-gram",
        "RVC",
        "RVC-one-vs-rest-threads",
    ],
)
def test_sigint_one_second_into_a_long_fit_interrupts_it(case):
    # A busy machine can still hold up the child beyond both bounds for a
    # moment: one more run of the case before the test fails.
    for attempt in (1, 2):
        try:
            reports = _interrupt_rounds(case)
        except ChildTimeout as exc:
            if attempt == 2:
                pytest.fail(str(exc))
            print(case, f"attempt {attempt}: {exc}; once more")
            continue
        print(
            case,
            f"attempt {attempt}: latencies (s):",
            [round(r["latency"], 3) for r in reports],
            "processor time of the child's busiest thread (s):",
            [round(r["cpu_latency"], 3) for r in reports],
        )
        if attempt == 2 or not any(_slow(r) or not r["interrupted"] for r in reports):
            break
    for report in reports:
        assert report["interrupted"], "the fit ended before the signal or ignored it"
        assert not _slow(report), report
        assert report["state_kept"], "the interrupted fit changed the object"
        assert report["usable"], "a fit after the interrupted one went wrong"
    growth = reports[-1]["rss"] - reports[1]["rss"]
    assert growth < RSS_GROWTH_BOUND, (
        f"{growth / 2**20:.0f} MB more after two more interrupted fits"
    )


def _start(case: str, rounds: int) -> tuple[subprocess.Popen, queue.Queue, threading.Thread]:
    child = subprocess.Popen(
        [sys.executable, str(CHILD), case, str(rounds)], stdout=subprocess.PIPE, text=True
    )
    lines: queue.Queue = queue.Queue()
    reader = threading.Thread(target=_reader, args=(child.stdout, lines), daemon=True)
    reader.start()
    return child, lines, reader


def _ready(lines: queue.Queue) -> float:
    line = _next_line(lines)
    assert line.startswith("ready"), f"child said {line!r}"
    return float(line.split()[1])


# The target is 0.2 s beyond what the machine's load alone costs, which a
# control child measures at the same moment: Python bytecode that reacts to
# the signal as soon as its process runs. Both children compete for the
# same cores, so the allowance over the control leaves room for their
# scheduling apart.
PASS_ROUNDS = 2
ALLOWANCE_OVER_CONTROL = 0.5


@pytest.mark.parametrize("case", ["RVR-statistics-pass", "ARDRegressor-dask-pass"])
def test_sigint_during_the_statistics_pass_interrupts_it(case):
    children = [_start(case, PASS_ROUNDS), _start("control", PASS_ROUNDS)]
    reports: list[list[dict]] = [[], []]
    try:
        for _ in range(PASS_ROUNDS):
            ready = max(_ready(lines) for _, lines, _ in children)
            time.sleep(max(0.0, ready + 1.0 - time.monotonic()))
            sent = []
            for child, _, _ in children:
                sent.append(time.monotonic())
                child.send_signal(signal.SIGINT)
            for k, (_, lines, _) in enumerate(children):
                report = json.loads(_next_line(lines))
                report["latency"] = report["caught"] - sent[k]
                reports[k].append(report)
        for child, _, _ in children:
            assert child.wait(timeout=STEP_TIMEOUT) == 0
    finally:
        for child, _, reader in children:
            if child.poll() is None:
                child.kill()
                child.wait()
            reader.join()
            child.stdout.close()
    latencies = [[round(r["latency"], 3) for r in rs] for rs in reports]
    print(case, "latencies against the control's (s):", latencies)
    for report, control in zip(*reports):
        assert report["interrupted"], "the pass ended before the signal or ignored it"
        assert report["latency"] < control["latency"] + ALLOWANCE_OVER_CONTROL
        assert report["state_kept"], "the interrupted fit changed the object"
        assert report["usable"], "a fit after the interrupted one went wrong"
