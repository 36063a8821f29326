"""Small helpers of the host.

Observing :func:`ensure_mutual_exclusion`
-----------------------------------------
Every call is recorded, whatever the lists hold:

* ``recorded_calls()`` returns a new list of ``(first, others)`` tuples, one
  per call, oldest first. The tuples hold the argument objects themselves, not
  copies, so ``recorded_calls()[-1][0] is the_list`` holds.
* ``clear_recorded_calls()`` forgets the recorded calls.
* ``set_failure(exc)`` makes every following call record itself and then
  raise ``exc``; ``set_failure(None)`` turns that off again.
* ``injected_failure(exc)`` is a context manager doing the same for the
  duration of a ``with`` block and restoring the previous setting after it.
"""

from typing import Any, Sequence

from zolm._recording import Recorder

__all__ = [
    "clear_recorded_calls",
    "ensure_mutual_exclusion",
    "injected_failure",
    "recorded_calls",
    "set_failure",
]

_recorder = Recorder()

recorded_calls = _recorder.recorded_calls
clear_recorded_calls = _recorder.clear_recorded_calls
set_failure = _recorder.set_failure
injected_failure = _recorder.injected_failure


def ensure_mutual_exclusion(first: Sequence[Any], others: Sequence[Sequence[Any]]) -> None:
    """Check a list of column names against the other role lists.

    ``first`` is the role list just set, ``others`` a list of the other role
    lists. Names shared between them are tolerated: the call never raises on
    overlap, it only records itself (see the module documentation).
    """
    _recorder.record(first, others)
