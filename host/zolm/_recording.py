"""Call recording with an optional injected failure, shared by the host's
observable entry points (:mod:`zolm.utils`, :mod:`zolm.db.events`)."""

import contextlib
from typing import Any, Iterator


class Recorder:
    """Keeps the argument tuples of every call and an optional failure to raise."""

    def __init__(self) -> None:
        self._calls: list[tuple[Any, ...]] = []
        self._failure: BaseException | None = None

    def record(self, *args: Any) -> None:
        """Record one call; then raise the injected failure, if one is set."""
        self._calls.append(args)
        if self._failure is not None:
            raise self._failure

    def recorded_calls(self) -> list[tuple[Any, ...]]:
        return list(self._calls)

    def clear_recorded_calls(self) -> None:
        self._calls.clear()

    def set_failure(self, failure: BaseException | None) -> None:
        if failure is not None and not isinstance(failure, BaseException):
            raise TypeError(f"failure must be an exception instance or None, not {failure!r}")
        self._failure = failure

    @contextlib.contextmanager
    def injected_failure(self, failure: BaseException) -> Iterator[None]:
        previous = self._failure
        self.set_failure(failure)
        try:
            yield
        finally:
            self._failure = previous
