"""Configuration of the host and decorators that take missing arguments from it.

The configuration is one mapping, empty until set. Its top-level keys serve
:func:`use_config_for_missing_args`; a key whose value is itself a mapping is
a *section*, read by :func:`use_config_section_for_missing_args`::

    set_config({"random_seed": 7, "dataset": {"label": "y"}})

    with using_config({"dataset": {"label": "target"}}):
        ...  # the previous configuration comes back afterwards

Both decorators read the configuration when the decorated function is
called, not when it is decorated. A parameter the caller left out (neither
by position nor by keyword) is passed by keyword with the configured value
of the same name; everything the caller gave is passed on unchanged and
always wins. ``*args`` and ``**kwargs`` parameters, positional-only ones and
keys that name no parameter are never filled.
"""

import contextlib
import functools
import inspect
import types
from collections.abc import Mapping
from typing import Any, Callable, Iterator, TypeVar

__all__ = [
    "get_config",
    "set_config",
    "use_config_for_missing_args",
    "use_config_section_for_missing_args",
    "using_config",
]

F = TypeVar("F", bound=Callable[..., Any])

_config: dict[str, Any] = {}

_FILLABLE = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)


def get_config() -> Mapping[str, Any]:
    """Return a read-only view of the current configuration."""
    return types.MappingProxyType(_config)


def set_config(mapping: Mapping[str, Any] | None) -> None:
    """Replace the configuration by (a shallow copy of) ``mapping``; ``None`` empties it."""
    global _config
    if mapping is None:
        mapping = {}
    if not isinstance(mapping, Mapping):
        raise TypeError(f"configuration must be a mapping, not {type(mapping).__name__}")
    _config = dict(mapping)


@contextlib.contextmanager
def using_config(mapping: Mapping[str, Any] | None) -> Iterator[None]:
    """Use ``mapping`` as the configuration inside a ``with`` block."""
    global _config
    previous = _config
    set_config(mapping)
    try:
        yield
    finally:
        _config = previous


def _section(section_name: str) -> Mapping[str, Any]:
    section = _config.get(section_name, {})
    if not isinstance(section, Mapping):
        raise TypeError(
            f"configuration section {section_name!r} must be a mapping, not {type(section).__name__}"
        )
    return section


def _fill_missing_from(func: F, source: Callable[[], Mapping[str, Any]]) -> F:
    signature = inspect.signature(func)
    fillable = [name for name, p in signature.parameters.items() if p.kind in _FILLABLE]

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        try:
            given = signature.bind_partial(*args, **kwargs).arguments
        except TypeError:
            # A call the function itself refuses: let it say why.
            return func(*args, **kwargs)
        values = source()
        for name in fillable:
            if name not in given and name in values:
                kwargs[name] = values[name]
        return func(*args, **kwargs)

    return wrapper  # type: ignore[return-value]


def use_config_for_missing_args(func: F) -> F:
    """Fill the arguments left out of a call from the top level of the configuration."""
    return _fill_missing_from(func, lambda: _config)


def use_config_section_for_missing_args(section_name: str) -> Callable[[F], F]:
    """Return a decorator filling the arguments left out of a call from the
    configuration section ``section_name`` (nothing when the section is absent)."""
    if not isinstance(section_name, str):
        raise TypeError(f"section_name must be a string, not {section_name!r}")

    def decorator(func: F) -> F:
        return _fill_missing_from(func, lambda: _section(section_name))

    return decorator
