"""Configuration decorators: fill what the caller left out, pass the class through."""

import pytest

from zolm.config import (
    get_config,
    set_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
    using_config,
)

RESULT = object()


def make_builder(decorator):
    """A class whose class method records what reached the plain function."""

    class Builder:
        def build(cls, features, label=None, seed=2, *extra, name=None, **options):
            cls.received = dict(
                cls=cls, features=features, label=label, seed=seed, extra=extra, name=name, options=options
            )
            return RESULT

        build = classmethod(decorator(build))

    return Builder


DECORATORS = {
    "whole": (use_config_for_missing_args, lambda values: values),
    "section": (use_config_section_for_missing_args(section_name="dataset"), lambda values: {"dataset": values}),
}


@pytest.mark.parametrize("kind", DECORATORS)
@pytest.mark.parametrize(
    "configured, args, kwargs, expected",
    [
        # nothing configured: the function's own defaults apply
        ({}, ("F",), {}, dict(features="F", label=None, seed=2, extra=(), name=None, options={})),
        # left-out parameters come from the configuration, keyword-only ones too
        (
            {"label": "y", "seed": 7, "name": "n"},
            ("F",),
            {},
            dict(features="F", label="y", seed=7, extra=(), name="n", options={}),
        ),
        # given arguments win, by position and by keyword
        (
            {"features": "CF", "label": "y", "seed": 7, "name": "n"},
            ("F", "given"),
            {"name": "mine"},
            dict(features="F", label="given", seed=7, extra=(), name="mine", options={}),
        ),
        # a configured value may supply a required parameter
        ({"features": "CF"}, (), {"seed": 3}, dict(features="CF", label=None, seed=3, extra=(), name=None, options={})),
        # *args, **kwargs and keys naming no parameter are never filled
        (
            {"extra": (1,), "options": {"a": 1}, "unknown": 5},
            ("F", "l", 1, 9),
            {"flag": True},
            dict(features="F", label="l", seed=1, extra=(9,), name=None, options={"flag": True}),
        ),
    ],
    ids=["defaults", "filled", "given-wins", "required-filled", "var-params-untouched"],
)
def test_missing_arguments_are_filled_and_the_class_passed_through(kind, configured, args, kwargs, expected):
    decorator, place = DECORATORS[kind]
    Builder = make_builder(decorator)
    set_config(place(configured))

    assert Builder.build(*args, **kwargs) is RESULT
    assert Builder.received.pop("cls") is Builder
    assert Builder.received == expected


def test_section_decorator_reads_only_its_section_at_call_time():
    Builder = make_builder(use_config_section_for_missing_args(section_name="dataset"))
    set_config({"label": "top-level", "other": {"label": "other-section"}})
    Builder.build("F")
    assert Builder.received["label"] is None

    with using_config({"dataset": {"label": "inside"}}):
        Builder.build("F")
        assert Builder.received["label"] == "inside"
    Builder.build("F")
    assert Builder.received["label"] is None
    assert dict(get_config()) == {"label": "top-level", "other": {"label": "other-section"}}

    set_config({"dataset": "not a mapping"})
    with pytest.raises(TypeError, match="'dataset'"):
        Builder.build("F")


def test_wrapper_keeps_the_function_metadata_and_its_errors():
    def build(cls, features, label=None):
        """Build it."""
        raise ValueError("from the function")

    wrapped = use_config_for_missing_args(build)
    assert wrapped.__wrapped__ is build
    assert (wrapped.__name__, wrapped.__doc__) == ("build", "Build it.")

    with pytest.raises(ValueError, match="from the function"):
        wrapped(object, "F")
    # A call the signature refuses fails with the function's own message.
    with pytest.raises(TypeError, match="build"):
        wrapped(object, "F", "l", "too many")


def test_configuration_is_a_read_only_copy():
    source = {"label": "y"}
    set_config(source)
    source["label"] = "changed"

    assert get_config()["label"] == "y"
    with pytest.raises(TypeError):
        get_config()["label"] = "z"
    with pytest.raises(TypeError):
        set_config(["not", "a", "mapping"])
