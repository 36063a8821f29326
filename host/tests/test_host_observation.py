"""Recording and failure injection of ensure_mutual_exclusion and handle_event."""

import pytest

import zolm.db.events as events
import zolm.utils as utils
from zolm.db.events import Events, handle_event
from zolm.utils import ensure_mutual_exclusion


class Payload:
    def __eq__(self, other):  # equal to everything: only identity tells them apart
        return True

    __hash__ = object.__hash__


def mutual_exclusion_args():
    first = ["a", "b"]
    return (first, [["b", "c"], first[:], []])


OBSERVED = {
    "ensure_mutual_exclusion": (utils, ensure_mutual_exclusion, mutual_exclusion_args),
    "handle_event": (events, handle_event, lambda: (Events.DATASET_CREATED, Payload())),
}


@pytest.mark.parametrize("name", OBSERVED)
def test_calls_are_recorded_with_the_argument_objects_themselves(name):
    module, func, make_args = OBSERVED[name]
    first_call, second_call = make_args(), make_args()

    assert func(*first_call) is None  # overlapping lists do not raise
    assert func(*second_call) is None

    recorded = module.recorded_calls()
    assert len(recorded) == 2
    for got, sent in zip(recorded, [first_call, second_call]):
        assert len(got) == len(sent) == 2
        assert all(g is s for g, s in zip(got, sent))

    recorded.clear()  # a copy: the record itself is untouched
    assert len(module.recorded_calls()) == 2
    module.clear_recorded_calls()
    assert module.recorded_calls() == []


@pytest.mark.parametrize("name", OBSERVED)
def test_injected_failure_is_raised_after_recording(name):
    module, func, make_args = OBSERVED[name]
    boom = RuntimeError("injected")

    with module.injected_failure(boom):
        with pytest.raises(RuntimeError) as raised:
            func(*make_args())
        assert raised.value is boom
    assert func(*make_args()) is None

    module.set_failure(KeyError("set"))
    with pytest.raises(KeyError):
        func(*make_args())
    module.set_failure(None)
    func(*make_args())

    assert len(module.recorded_calls()) == 4
    with pytest.raises(TypeError):
        module.set_failure("not an exception")


def test_nested_injected_failures_restore_the_outer_one():
    outer, inner = ValueError("outer"), ValueError("inner")
    with utils.injected_failure(outer):
        with utils.injected_failure(inner):
            with pytest.raises(ValueError, match="inner"):
                ensure_mutual_exclusion([], [])
        with pytest.raises(ValueError, match="outer"):
            ensure_mutual_exclusion([], [])
    ensure_mutual_exclusion([], [])


@pytest.mark.parametrize("event", ["DATASET_CREATED", None, Events.DATASET_CREATED.value])
def test_handle_event_refuses_anything_but_an_event_member(event):
    with pytest.raises(TypeError, match="Events"):
        handle_event(event, Payload())
    assert events.recorded_calls() == []
