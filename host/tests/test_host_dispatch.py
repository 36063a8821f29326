"""Registries of histogram handlers and calculations: dispatch by isinstance."""

import pytest

import zolm
from zolm.calculation_handlers import (
    calculate,
    get_calculation,
    proxy_calculation_for_type,
    registered_calculations,
)


class Frame:
    pass


class SubFrame(Frame):
    pass


class Other:
    pass


def test_decorator_returns_the_function_itself_and_records_the_registration():
    def impl(data):
        return "impl"

    bound = proxy_calculation_for_type("host-test-identity", Frame)(impl)

    assert bound is impl
    assert registered_calculations()[-1] == ("host-test-identity", Frame, impl)


def test_calculation_dispatches_on_the_type_of_the_data_most_recent_first():
    class Base:
        pass

    class Derived(Base):
        pass

    @proxy_calculation_for_type("host-test-dispatch", Base)
    def for_base(data, *args, **kwargs):
        return ("base", data, args, kwargs)

    @proxy_calculation_for_type("host-test-dispatch", Derived)
    def for_derived(data, *args, **kwargs):
        return ("derived", data, args, kwargs)

    base, derived = Base(), Derived()
    assert calculate("host-test-dispatch", base, 1, k=2) == ("base", base, (1,), {"k": 2})
    assert calculate("host-test-dispatch", derived) == ("derived", derived, (), {})

    # A later registration for the base type now also answers for the subclass.
    @proxy_calculation_for_type("host-test-dispatch", Base)
    def newer_for_base(data):
        return "newer"

    assert get_calculation("host-test-dispatch", derived) is newer_for_base


@pytest.mark.parametrize(
    "args, kwargs, dispatch_on",
    [
        ((Other(), SubFrame()), {}, 1),
        ((Other(), SubFrame()), {}, -1),
        ((), {"model": Other(), "data": SubFrame()}, "data"),
    ],
    ids=["second-positional", "last-positional", "keyword"],
)
def test_dispatch_argument_can_be_chosen(args, kwargs, dispatch_on):
    @proxy_calculation_for_type("host-test-dispatch-on", Frame)
    def impl(*a, **kw):
        return a, kw

    assert calculate("host-test-dispatch-on", *args, dispatch_on=dispatch_on, **kwargs) == (args, kwargs)


@pytest.mark.parametrize(
    "name, args, dispatch_on, error, match",
    [
        ("host-test-never-registered", (Frame(),), 0, LookupError, "no implementation"),
        ("host-test-wrong-type", (Other(),), 0, LookupError, "Other"),
        ("host-test-wrong-type", (Frame(),), 1, TypeError, "positional argument 1"),
        ("host-test-wrong-type", (Frame(),), "data", TypeError, "'data'"),
    ],
)
def test_unresolvable_calculations_fail_clearly(name, args, dispatch_on, error, match):
    proxy_calculation_for_type("host-test-wrong-type", Frame)(lambda data: data)

    with pytest.raises(error, match=match):
        calculate(name, *args, dispatch_on=dispatch_on)


def test_histogram_handler_dispatches_most_recent_first_and_fails_clearly():
    class Base:
        pass

    class Derived(Base):
        pass

    def for_base(expected, new, **options):
        return [], []

    def for_derived(expected, new, **options):
        return [], []

    zolm.register_histogram_handler(Base, for_base)
    zolm.register_histogram_handler(Derived, for_derived)

    assert zolm.get_histogram_handler(Base()) is for_base
    assert zolm.get_histogram_handler(Derived()) is for_derived
    assert zolm.registered_histogram_handlers()[-2:] == [(Base, for_base), (Derived, for_derived)]

    class Unrelated:
        pass

    with pytest.raises(LookupError, match="Unrelated"):
        zolm.get_histogram_handler(Unrelated())


@pytest.mark.parametrize(
    "register",
    [
        lambda: zolm.register_histogram_handler("not a type", lambda *a: a),
        lambda: zolm.register_histogram_handler(Frame, "not callable"),
        lambda: proxy_calculation_for_type("x", "not a type"),
        lambda: proxy_calculation_for_type(3, Frame),
        lambda: proxy_calculation_for_type("x", Frame)("not callable"),
    ],
)
def test_bad_registrations_are_refused(register):
    with pytest.raises(TypeError):
        register()
