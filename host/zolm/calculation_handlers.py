"""Named calculations with one implementation per data type.

A data backend binds its implementation of a calculation with the decorator
that :func:`proxy_calculation_for_type` returns::

    @proxy_calculation_for_type("accuracy", MyFrame)
    def my_accuracy(pred, label, data): ...

The decorator registers the function and returns it unchanged, so the module
attribute is the function itself (and pickles by reference as before).

Callers run a calculation with :func:`calculate`, which picks the
implementation by ``isinstance`` on one argument, the *dispatch argument*:
by default the first positional argument; ``dispatch_on`` selects another
position (an ``int``) or a keyword argument (a ``str``)::

    calculate("ks_2samp", expected, new)                   # dispatch on expected
    calculate("predictions", model, frame, dispatch_on=1)  # dispatch on frame
    calculate("accuracy", dispatch_on="data", data=frame, pred="p", label="y")

:func:`get_calculation` only resolves, and :func:`registered_calculations`
lists the registrations in the order they were made.
"""

from typing import Any, Callable, TypeVar

__all__ = [
    "calculate",
    "get_calculation",
    "proxy_calculation_for_type",
    "registered_calculations",
]

F = TypeVar("F", bound=Callable[..., Any])

# name -> [(data type, implementation)] in registration order.
_implementations: dict[str, list[tuple[type, Callable[..., Any]]]] = {}
# Every registration, in order: (name, data type, implementation).
_registrations: list[tuple[str, type, Callable[..., Any]]] = []


def proxy_calculation_for_type(name: str, data_type: type) -> Callable[[F], F]:
    """Return a decorator binding a function to calculation ``name`` for ``data_type``."""
    if not isinstance(name, str):
        raise TypeError(f"calculation name must be a string, not {name!r}")
    if not isinstance(data_type, type):
        raise TypeError(f"data_type must be a class, not {data_type!r}")

    def register(func: F) -> F:
        if not callable(func):
            raise TypeError(f"calculation {name!r} must be implemented by a callable, not {func!r}")
        _implementations.setdefault(name, []).append((data_type, func))
        _registrations.append((name, data_type, func))
        return func

    return register


def get_calculation(name: str, data: Any) -> Callable[..., Any]:
    """Return the implementation of ``name`` for the type of ``data``.

    The most recent registration whose data type ``data`` is an instance of
    wins. Raises :class:`LookupError` when there is none.
    """
    candidates = _implementations.get(name)
    if not candidates:
        raise LookupError(f"no implementation registered for calculation {name!r}")
    for data_type, func in reversed(candidates):
        if isinstance(data, data_type):
            return func
    known = ", ".join(t.__qualname__ for t, _ in candidates)
    raise LookupError(
        f"calculation {name!r} has no implementation for data of type "
        f"{type(data).__module__}.{type(data).__qualname__} (registered types: {known})"
    )


def calculate(name: str, /, *args: Any, dispatch_on: int | str = 0, **kwargs: Any) -> Any:
    """Run calculation ``name`` with the given arguments and return its result.

    The implementation is chosen by the type of the dispatch argument:
    ``args[dispatch_on]`` for an integer, ``kwargs[dispatch_on]`` for a
    string. All arguments are passed on unchanged, in the same form.
    """
    if isinstance(dispatch_on, str):
        if dispatch_on not in kwargs:
            raise TypeError(f"calculate({name!r}) dispatches on keyword {dispatch_on!r}, which was not given")
        data = kwargs[dispatch_on]
    else:
        if not -len(args) <= dispatch_on < len(args):
            raise TypeError(
                f"calculate({name!r}) dispatches on positional argument {dispatch_on}, "
                f"but {len(args)} were given"
            )
        data = args[dispatch_on]
    return get_calculation(name, data)(*args, **kwargs)


def registered_calculations() -> list[tuple[str, type, Callable[..., Any]]]:
    """Return every (name, data type, implementation) registration, oldest first."""
    return list(_registrations)
