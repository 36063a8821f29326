"""Events that the host is told about.

Observing :func:`handle_event`
------------------------------
Every accepted event is recorded:

* ``recorded_calls()`` returns a new list of ``(event, payload)`` tuples, one
  per call, oldest first; the payload is the object passed, not a copy.
* ``clear_recorded_calls()`` forgets the recorded events.
* ``set_failure(exc)`` makes every following call record itself and then
  raise ``exc``; ``set_failure(None)`` turns that off again.
* ``injected_failure(exc)`` is a context manager doing the same for the
  duration of a ``with`` block and restoring the previous setting after it.

An ``event`` that is not an :class:`Events` member is refused with
:class:`TypeError` and not recorded.
"""

import enum
from typing import Any

from zolm._recording import Recorder

__all__ = [
    "Events",
    "clear_recorded_calls",
    "handle_event",
    "injected_failure",
    "recorded_calls",
    "set_failure",
]


class Events(enum.Enum):
    """Kinds of events."""

    DATASET_CREATED = "dataset_created"


_recorder = Recorder()

recorded_calls = _recorder.recorded_calls
clear_recorded_calls = _recorder.clear_recorded_calls
set_failure = _recorder.set_failure
injected_failure = _recorder.injected_failure


def handle_event(event: Events, payload: Any) -> None:
    """Take note of ``event`` about ``payload``."""
    if not isinstance(event, Events):
        raise TypeError(f"event must be a member of Events, not {event!r}")
    _recorder.record(event, payload)
