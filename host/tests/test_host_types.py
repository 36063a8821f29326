"""Dataset generics, enumerations, records and the model base as backends use them."""

import abc
import dataclasses
import functools
import inspect
import types

import pytest

from zolm.biasparams import BiasParams
from zolm.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zolm.datasets import (
    AbstractDataset,
    BiasDataset,
    DataBackend,
    DatasetSegment,
    PredictionCache,
    SimpleDataset,
)
from zolm.model import BaseModel

GENERICS = [AbstractDataset, SimpleDataset, BiasDataset, PredictionCache]


class Frame:
    pass


class Mixin:
    def __init__(self, value=0):
        self.value = value

    def get_segment_data(self):
        return "mixin"


@pytest.mark.parametrize("generic", GENERICS, ids=lambda c: c.__name__)
def test_subscription_is_a_base_through_new_class(generic):
    alias = generic[Frame, Frame]
    cls = types.new_class(
        "Derived", (Mixin, alias), {}, lambda ns: ns.update({"__module__": __name__})
    )

    assert cls.__orig_bases__ == (Mixin, alias)
    assert cls.__mro__[1:3] == (Mixin, generic)
    assert type(cls) is type
    assert not inspect.isabstract(cls)

    # Equal state, distinct objects: identity hashing, usable as memo keys.
    a, b = cls(1), cls(1)
    assert a != b and len({a, b}) == 2
    assert hash(a) == object.__hash__(a)
    memo = functools.lru_cache(maxsize=128)(lambda obj, x: (obj.value, x))
    assert memo(a, 2) == memo(b, 2) == (1, 2)
    assert memo.cache_info().currsize == 2

    # The mixin's members are not shadowed, and the host base has no members of its own.
    assert a.get_segment_data() == "mixin"
    assert [n for n in vars(generic) if not n.startswith("_")] == []
    assert generic() is not None


def test_dataset_hierarchy():
    assert issubclass(SimpleDataset, AbstractDataset)
    assert issubclass(BiasDataset, AbstractDataset)
    assert not issubclass(BiasDataset, SimpleDataset)
    assert not issubclass(PredictionCache, AbstractDataset)


@pytest.mark.parametrize(
    "enum_cls, names",
    [
        (DatasetSegment, ["ALL", "TRAINING", "VALIDATION", "TESTING"]),
        (DataBackend, ["SPARK"]),
        (FeatureType, ["Categorical", "Continuous", "ID", "Date"]),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_enum_members_equal_only_themselves(enum_cls, names):
    members = [enum_cls[name] for name in names]
    for member in enum_cls:
        for other in enum_cls:
            assert (member == other) is (member is other)
        assert member != member.value
        assert member != member.name
        assert member not in (None, 0, "", True)
    assert len(set(members)) == len(names)


def test_base_model_subclass_is_made_by_abcmeta_and_instantiable():
    model_cls = types.new_class(
        "Model",
        (BaseModel,),
        {},
        lambda ns: ns.update({"__module__": __name__, "predict": lambda self, df: df}),
    )

    assert type(BaseModel) is abc.ABCMeta
    assert type(model_cls) is abc.ABCMeta
    assert model_cls.__abstractmethods__ == frozenset()
    assert model_cls().predict("df") == "df"


FEATURE_FIELDS = dict(
    feature="age",
    condition=None,
    type=FeatureType.Continuous,
    minimum=1,
    maximum=9,
    distinct_values=5,
    missing_values=1,
    missing_values_percentage=0.1,
)


def test_feature_profile_takes_exactly_its_eight_keywords():
    profile = FeatureDataProfile(**FEATURE_FIELDS)
    assert dataclasses.asdict(profile) == FEATURE_FIELDS
    assert profile.type is FeatureType.Continuous

    for missing in FEATURE_FIELDS:
        partial = {k: v for k, v in FEATURE_FIELDS.items() if k != missing}
        with pytest.raises(TypeError):
            FeatureDataProfile(**partial)
    with pytest.raises(TypeError):
        FeatureDataProfile(**FEATURE_FIELDS, extra=1)
    with pytest.raises(TypeError):
        FeatureDataProfile(*FEATURE_FIELDS.values())


def test_data_profile_keeps_feature_profiles_in_the_order_added():
    profile = DataProfile(name="ds", hash="00ff")
    added = [
        FeatureDataProfile(**{**FEATURE_FIELDS, "feature": name}) for name in ["z", "a", "m", "a"]
    ]
    for feature_profile in added:
        assert profile.add_feature_profile(feature_profile) is None

    assert (profile.name, profile.hash) == ("ds", "00ff")
    assert all(got is want for got, want in zip(profile.feature_profiles, added, strict=True))
    assert DataProfile(name="other", hash="0").feature_profiles == []


def test_bias_params_exposes_its_keywords():
    params = BiasParams(
        protected="sex",
        privileged=["m"],
        unprivileged="f",
        positive_outcome_label=1,
        negative_outcome_label=0,
    )
    assert (
        params.protected,
        params.privileged,
        params.unprivileged,
        params.positive_outcome_label,
        params.negative_outcome_label,
    ) == ("sex", ["m"], "f", 1, 0)
    with pytest.raises(TypeError):
        BiasParams("sex", ["m"], "f", 1, 0)
