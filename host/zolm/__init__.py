"""Host library for dataset-based model tests.

Data backends plug into the host in two ways:

* a histogram handler per data type, registered with
  :func:`register_histogram_handler` and found again with
  :func:`get_histogram_handler`; the drift measures in :mod:`zolm.drift`
  call it;
* implementations of named calculations per data type, registered with
  :func:`zolm.calculation_handlers.proxy_calculation_for_type`.

Importing this package loads nothing beyond the standard library.
"""

from typing import Any, Callable

__all__ = [
    "get_histogram_handler",
    "register_histogram_handler",
    "registered_histogram_handlers",
]

# (data type, handler) pairs in registration order; lookups walk it backwards
# so that a later registration overrides an earlier one.
_histogram_handlers: list[tuple[type, Callable[..., Any]]] = []


def register_histogram_handler(data_type: type, handler: Callable[..., Any]) -> None:
    """Register ``handler`` as the histogram handler for data of ``data_type``.

    The handler is called as ``handler(expected, new, number_of_bins=...,
    bucket_type=..., is_categorical=..., breakpoints=...)`` and returns two
    lists of bin proportions, (expected, new), aligned bin by bin.
    """
    if not isinstance(data_type, type):
        raise TypeError(f"data_type must be a class, not {data_type!r}")
    if not callable(handler):
        raise TypeError(f"histogram handler must be callable, not {handler!r}")
    _histogram_handlers.append((data_type, handler))


def get_histogram_handler(data: Any) -> Callable[..., Any]:
    """Return the handler registered for the type of ``data``.

    Registrations are searched from the most recent one; the first whose data
    type ``data`` is an instance of wins. Raises :class:`LookupError` when no
    registered type fits.
    """
    for data_type, handler in reversed(_histogram_handlers):
        if isinstance(data, data_type):
            return handler
    known = ", ".join(t.__qualname__ for t, _ in _histogram_handlers) or "none"
    raise LookupError(
        f"no histogram handler registered for data of type "
        f"{type(data).__module__}.{type(data).__qualname__} (registered types: {known})"
    )


def registered_histogram_handlers() -> list[tuple[type, Callable[..., Any]]]:
    """Return the (data type, handler) registrations, oldest first."""
    return list(_histogram_handlers)
