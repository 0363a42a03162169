"""Following a fit from Python: progress lines, the user's callback, the summary.

The compiled core reports the figures of its iterations to ``FitProgress``
(through the ``progress`` argument of ``_fit``). With ``verbose`` the figures
become lines on the ``"vandrel"`` logger, which are also printed to
``sys.stdout`` (so that a notebook shows them) unless logging is configured to
show them already.
"""

from __future__ import annotations

import logging
import math
import sys
import time
from typing import Any, Callable, Optional

import numpy as np

LOGGER = logging.getLogger("vandrel")

#: With verbose=1, a progress line at most this often (seconds).
PROGRESS_SECONDS = 2.0

# The core's action codes, by name.
ACTION_NAMES = (
    "no_action",
    "reestimate",
    "add",
    "delete",
    "terminate",
    "noise_update",
    "alignment_deferred",
    "polish",
)
# Actions that concern one candidate basis function.
_CANDIDATE_ACTIONS = {"reestimate", "add", "delete", "alignment_deferred"}

Callback = Callable[[dict[str, Any]], Optional[bool]]


def progress_for(
    est: Any, options: dict[str, Any], *, n_columns: int, use_bias: bool, **more: Any
) -> FitProgress:
    """The ``FitProgress`` of a fit of ``est`` with the core ``options`` (its
    ``verbose`` and ``callback`` checked by its parameter constraints);
    ``more`` holds the remaining arguments of ``FitProgress``. The estimator's ``_progress_names`` say what
    a candidate column is and what the kept ones are called."""
    owner = type(est).__name__
    item, relevant_name = getattr(est, "_progress_names", ("sample", "relevance vectors"))
    return FitProgress(
        owner,
        verbose=int(est.verbose),
        callback=est.callback,
        max_iter=options["iterations"],
        n_columns=n_columns,
        use_bias=use_bias,
        noise="noise_std" in options,
        item=item,
        relevant_name=relevant_name,
        **more,
    )


def logging_shows(logger: logging.Logger, level: int) -> bool:
    """Whether a record of ``level`` on ``logger`` reaches a handler that outputs it."""
    if not logger.isEnabledFor(level):
        return False
    current: Optional[logging.Logger] = logger
    while current is not None:
        for handler in current.handlers:
            if not isinstance(handler, logging.NullHandler) and level >= handler.level:
                return True
        if not current.propagate:
            break
        current = current.parent
    return False


def emit(message: str) -> None:
    """One progress line: a log record, printed as well unless logging shows it."""
    LOGGER.info(message)
    if not logging_shows(LOGGER, logging.INFO):
        print(message, file=sys.stdout, flush=True)


class FitProgress:
    """What one fit of the core reports while it runs and when it ends.

    Parameters
    ----------
    owner : str
        Name of the estimator, the start of every line.
    verbose : int
        0 silent; 1 a start line, a line every ``PROGRESS_SECONDS`` and a
        summary; 2 a line for every iteration.
    callback : callable or None
        Called with the figures of every iteration; returning ``False`` ends
        the fit with the model so far.
    max_iter : int
        The iteration cap.
    n_columns : int
        Number of candidate columns without the intercept; index
        ``n_columns`` is the intercept.
    use_bias : bool
        Whether the intercept column is in the model.
    noise : bool
        Whether the model has a noise level (the regressors).
    item : str
        What a candidate column is, for the lines ("sample", "feature").
    relevant_name : str
        What the relevant columns are called ("relevance vectors").
    label : optional
        For one-vs-rest, the class of this model; ``has_label`` says that
        there is one.
    evidence : callable, optional
        Maps the core's log evidence to the one the estimator reports (the
        regressors fit standardised targets).
    noise_unit : float, default=1.0
        The unit of the reported noise level in the core's units.
    columns : ndarray or None, default=None
        The index the user knows for each candidate column, when the columns
        are a subset of the samples (those of positive weight); None when
        column j is sample j.
    """

    def __init__(
        self,
        owner: str,
        *,
        verbose: int,
        callback: Optional[Callback],
        max_iter: int,
        n_columns: int,
        use_bias: bool,
        noise: bool,
        item: str,
        relevant_name: str,
        label: Any = None,
        has_label: bool = False,
        one_vs_rest: bool = False,
        evidence: Callable[[float], float] = float,
        noise_unit: float = 1.0,
        columns: Optional[np.ndarray] = None,
    ) -> None:
        self.owner = owner
        self.verbose = verbose
        self.callback = callback
        self.max_iter = max_iter
        self.n_columns = n_columns
        self.use_bias = use_bias
        self.noise = noise
        self.item = item
        self.relevant_name = relevant_name
        self.label = label
        self.has_label = has_label
        self.evidence = evidence
        self.noise_unit = noise_unit
        self.columns = columns
        # A NumPy scalar label is shown as the Python value it holds.
        shown = label.item() if hasattr(label, "item") else label
        self.prefix = f"{owner} [class {shown!r} vs rest]" if one_vs_rest else owner
        self._last_line = time.monotonic()

    @property
    def interval(self) -> Optional[float]:
        """How often the core should report (seconds); None for never."""
        if self.callback is not None or self.verbose >= 2:
            return 0.0
        if self.verbose == 1:
            return PROGRESS_SECONDS
        return None

    def start(self, n_samples: int) -> None:
        if self.verbose >= 1:
            candidates = self.n_columns + int(self.use_bias)
            emit(
                f"{self.prefix}: fitting {candidates} candidate basis functions to "
                f"{n_samples} samples, max_iter={self.max_iter}"
            )

    def __call__(self, report: dict[str, Any]) -> Optional[bool]:
        """The core's report of one iteration."""
        figures = self.figures(report)
        if self.verbose >= 2 or (self.verbose == 1 and self._line_due()):
            emit(
                f"{self.prefix}: iteration {figures['iteration']}/{self.max_iter}: "
                + self._state(figures)
            )
        if self.callback is not None:
            return self.callback(figures)
        return None

    def _line_due(self) -> bool:
        # Without a callback the core reports only every PROGRESS_SECONDS.
        if self.callback is None:
            return True
        now = time.monotonic()
        if now - self._last_line < PROGRESS_SECONDS:
            return False
        self._last_line = now
        return True

    def figures(self, report: dict[str, Any]) -> dict[str, Any]:
        """The user's view of one iteration: counts without the intercept, words for codes."""
        action = ACTION_NAMES[report["action"]]
        index = report["index"]
        if action not in _CANDIDATE_ACTIONS or index >= self.n_columns:
            index = None
        elif self.columns is not None:
            index = int(self.columns[index])
        figures = {
            "iteration": report["iteration"] + 1,
            "max_iter": report["iterations"],
            "n_relevant": report["n_relevant"] - int(self.use_bias),
            "log_marginal_likelihood": self.evidence(report["log_marginal_likelihood"]),
            "noise_std": self.noise_unit * _noise_std(report["beta"]) if self.noise else None,
            "action": action,
            "index": index,
            "delta_log_marginal_likelihood": report["delta_log_marginal"],
            "n_added": report["n_added"],
            "n_deleted": report["n_deleted"],
            "n_reestimated": report["n_reestimated"],
        }
        if self.has_label:
            figures["class"] = self.label
        return figures

    def _state(self, figures: dict[str, Any]) -> str:
        parts = [
            f"{figures['n_relevant']} {self.relevant_name}",
            f"log evidence {figures['log_marginal_likelihood']:.6g}",
        ]
        if self.noise:
            parts.append(f"noise std {figures['noise_std']:.4g}")
        if "action" in figures:
            parts.append(f"last action: {self._action_words(figures)}")
        return ", ".join(parts)

    def _action_words(self, figures: dict[str, Any]) -> str:
        target = f"{self.item} {figures['index']}"
        return {
            "no_action": "none",
            "reestimate": f"re-estimated the prior precision of {target}",
            "add": f"added {target}",
            "delete": f"deleted {target}",
            "terminate": "none improves the evidence",
            "noise_update": "re-estimated the noise level",
            "alignment_deferred": f"deferred adding {target}, aligned with a relevant one",
        }[figures["action"]]

    def finish(self, result: dict[str, Any]) -> None:
        """The summary line of a fit that completed."""
        if self.verbose < 1:
            return
        n_iter = result["n_iter"]
        if result["stopped"]:
            outcome = f"stopped by the callback after {n_iter} iterations"
        elif result["status"] == 0:
            outcome = f"converged after {n_iter} iterations"
        elif n_iter >= self.max_iter:
            outcome = f"reached max_iter={self.max_iter} before converging"
        else:
            outcome = f"ended without a relevant basis function after {n_iter} iterations"
        trace = result["log_marginal_likelihood_trace"]
        figures = {
            "n_relevant": len(result["relevant_idx"]) - int(self.use_bias),
            "log_marginal_likelihood": self.evidence(trace[-1]) if len(trace) else math.nan,
            "noise_std": self.noise_unit * _noise_std(result["beta"]),
        }
        emit(
            f"{self.prefix}: {outcome}: {self._state(figures)}; {result['n_added']} added, "
            f"{result['n_deleted']} deleted, {result['n_reestimated']} re-estimated"
        )


def _noise_std(beta: float) -> float:
    return 1.0 / math.sqrt(beta) if beta > 0 else math.nan


#: The action of the callback's figures for a report of the statistics pass.
PASS_ACTION = "statistics_pass"


class PassProgress:
    """What the pass over the rows that gathers a fit's statistics reports.

    Called with the rows of every block done. With ``verbose`` >= 1, and to
    the callback, it reports at most every ``PROGRESS_SECONDS``: the blocks
    done of all blocks, the rows done and the rows per second, so that a pass
    of minutes shows its progress while a pass of a moment stays silent. The
    callback's figures of a pass have the keys of an iteration's, with
    "iteration" 0, "action" ``"statistics_pass"``, no model (counts 0, NaN
    log evidence, "noise_std" and "index" None), and in addition "blocks_done", "n_blocks", "rows_done",
    "n_rows", "rows_per_second" and "seconds"; what the callback returns for
    them is ignored (there is no model yet to end the fit with).
    """

    def __init__(
        self,
        est: Any,
        options: dict[str, Any],
        *,
        n_blocks: int,
        n_rows: int,
    ) -> None:
        owner = type(est).__name__
        self.prefix = owner
        # verbose and callback are checked by the estimator's parameter constraints.
        self.verbose = int(est.verbose)
        self.callback = est.callback
        self.max_iter = options["iterations"]
        self.noise = "noise_std" in options
        self.n_blocks = n_blocks
        self.n_rows = n_rows
        self.blocks_done = 0
        self.rows_done = 0
        self._start = self._last = time.monotonic()

    def __call__(self, rows: int) -> None:
        self.blocks_done += 1
        self.rows_done += rows
        if self.callback is None and self.verbose < 1:
            return
        now = time.monotonic()
        if now - self._last < PROGRESS_SECONDS:
            return
        self._last = now
        seconds = now - self._start
        rate = self.rows_done / seconds if seconds > 0 else math.inf
        if self.verbose >= 1:
            emit(
                f"{self.prefix}: statistics pass: {self.blocks_done}/{self.n_blocks} blocks, "
                f"{self.rows_done}/{self.n_rows} rows, {rate:.4g} rows/s"
            )
        if self.callback is not None:
            self.callback(
                {
                    "iteration": 0,
                    "max_iter": self.max_iter,
                    "n_relevant": 0,
                    "log_marginal_likelihood": math.nan,
                    "noise_std": None,
                    "action": PASS_ACTION,
                    "index": None,
                    "delta_log_marginal_likelihood": math.nan,
                    "n_added": 0,
                    "n_deleted": 0,
                    "n_reestimated": 0,
                    "blocks_done": self.blocks_done,
                    "n_blocks": self.n_blocks,
                    "rows_done": self.rows_done,
                    "n_rows": self.n_rows,
                    "rows_per_second": rate,
                    "seconds": seconds,
                }
            )
