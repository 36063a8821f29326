"""BaseSparkDatasetMixin on real Spark: construction and its refusals, the
stored state, counts and their memos, split projections, feature-role lists
and setters, feature queries and masks, and the class surface."""
import ast
import contextlib
import datetime
import decimal
import functools
import gc
import inspect
import re
import uuid
import weakref
from typing import Dict, List, Optional, Sequence, Tuple

import pandas as pd
import pytest
from pyspark.sql import SparkSession
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import StructType

import zolm.utils
from zolm.datasets import DataBackend
from zolm.spark.datasets import base_spark_dataset as core
from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

SCHEMA = "uid int, day date, age int, city string, pred int, label int"
COLUMNS = ["uid", "day", "age", "city", "pred", "label"]


def row(uid):
    # Every value tells its row, so a projection's rows show which split
    # they came from.
    return (uid, datetime.date(2024, 1, uid), 20 + uid, f"c{uid}", 100 * uid, 10 * uid)


SPLIT_UIDS = {"training": [1, 2], "validation": [3], "testing": [4, 5]}
SPLIT_UIDS["all"] = SPLIT_UIDS["training"] + SPLIT_UIDS["validation"] + SPLIT_UIDS["testing"]


def expected_rows(split, columns):
    return sorted(tuple(row(u)[COLUMNS.index(c)] for c in columns) for u in SPLIT_UIDS[split])


def collected(df):
    return sorted(tuple(r) for r in df.collect())


@pytest.fixture(scope="module")
def frames(spark):
    def frame(split):
        return spark.createDataFrame([row(u) for u in SPLIT_UIDS[split]], SCHEMA)

    return {split: frame(split) for split in ("training", "validation", "testing")}


def roles(**overrides):
    """Keyword arguments of a dataset over SCHEMA: uid is an id, day a date,
    age continuous, city and the prediction column categorical."""
    kwargs = dict(
        feature_names=["uid", "day", "age", "city", "pred"],
        categorical_features=["city", "pred"],
        continuous_features=["age"],
        date_features=["day"],
        id_features=["uid"],
        prediction_name="pred",
    )
    kwargs.update(overrides)
    return kwargs


@pytest.fixture(scope="module")
def make(frames):
    """make(**overrides): a mixin over the three frames with the roles above."""

    def build(cls=BaseSparkDatasetMixin, **overrides):
        kwargs = dict(
            training_data=frames["training"],
            validation_data=frames["validation"],
            testing_data=frames["testing"],
        )
        kwargs.update(roles(**overrides))
        return cls(**kwargs)

    return build


@pytest.fixture(scope="module")
def ds(make):
    return make()


@pytest.fixture
def no_session(spark):
    """A block in which the calling thread has no active Spark session."""
    jvm_session = spark._jvm.org.apache.spark.sql.SparkSession

    @contextlib.contextmanager
    def block():
        jvm_session.clearActiveSession()
        try:
            assert SparkSession.getActiveSession() is None
            yield
        finally:
            jvm_session.setActiveSession(spark._jsparkSession)

    return block


# ---------------------------------------------------------------------------
# Construction: refusals in order
# ---------------------------------------------------------------------------

NO_SPLITS = dict(training_data=None, validation_data=None, testing_data=None)

# Each case breaks the rule of its row and, where it can, a rule tested
# later too, so the message shows which test comes first.
REFUSALS = [
    ("feature names missing", True, lambda f: dict(NO_SPLITS, feature_names=None), "No feature names specified."),
    ("no split", True, lambda f: dict(NO_SPLITS), "Expected training, validation or test data."),
    ("no session", True, lambda f: {}, "Unable to create spark session."),
    (
        "target not in training",
        False,
        lambda f: dict(target_name="nope", categorical_features=["zzz"]),
        "nope not in training data",
    ),
    (
        "default target not in validation",
        False,
        lambda f: dict(validation_data=f["validation"].drop("label")),
        "label not in validation data",
    ),
    (
        "target not in testing",
        False,
        lambda f: dict(testing_data=f["testing"].drop("label"), prediction_name="nope"),
        "label not in test data",
    ),
    ("prediction not in training", False, lambda f: dict(prediction_name="nope"), "nope not in training data"),
    (
        "prediction not in validation",
        False,
        lambda f: dict(validation_data=f["validation"].drop("pred")),
        "pred not in validation data",
    ),
    (
        "prediction not in testing",
        False,
        lambda f: dict(testing_data=f["testing"].drop("pred"), categorical_features=["zzz"]),
        "pred not in test data",
    ),
    (
        "categorical name unknown",
        False,
        lambda f: dict(categorical_features=["city", "pred", "zzz"], continuous_features=["age", "yyy"]),
        'Categorical feature "zzz" not present in features.',
    ),
    (
        "continuous name unknown",
        False,
        lambda f: dict(continuous_features=["age", "yyy"], date_features=["xxx"]),
        'Continuous feature" yyy" not present in features.',
    ),
    (
        "date name unknown",
        False,
        lambda f: dict(date_features=["day", "xxx"], id_features=["www"]),
        'Date feature" xxx" not present in features.',
    ),
    (
        "id name unknown",
        False,
        lambda f: dict(id_features=["uid", "www"], continuous_features=["age", "city"]),
        'ID feature" www" not present in features.',
    ),
    (
        "categorical and continuous, though also an id",
        False,
        lambda f: dict(categorical_features=["city", "pred", "age"], id_features=["uid", "age"], date_features=[]),
        "Features ['age'] are bothcategorical and continuous.",
    ),
    (
        "feature in no role list",
        False,
        lambda f: dict(categorical_features=["pred"], validation_data=f["validation"].select(*COLUMNS[::-1])),
        "Category of features {'city'} not specified.",
    ),
    (
        "prediction column not among the feature names",
        False,
        lambda f: dict(
            feature_names=["uid", "day", "age", "city"],
            categorical_features=["city"],
            validation_data=f["validation"].select(*COLUMNS[::-1]),
        ),
        "Expecting 5 feature names but you provided 4.",
    ),
    (
        "validation columns in another order",
        False,
        lambda f: dict(
            validation_data=f["validation"].select(*COLUMNS[::-1]), testing_data=f["testing"].drop("age")
        ),
        "Expecting 6 features in validationdata but you provided 6.",
    ),
    (
        "testing column missing",
        False,
        lambda f: dict(testing_data=f["testing"].drop("age")),
        "Expecting 6 features in testdata but you provided 5.",
    ),
]


@pytest.mark.parametrize(
    "without_session, overrides, message", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS]
)
def test_constructor_refusals_in_order(frames, no_session, without_session, overrides, message):
    kwargs = dict(training_data=frames["training"], validation_data=frames["validation"], testing_data=frames["testing"])
    kwargs.update(roles())
    kwargs.update(overrides(frames))
    block = no_session() if without_session else contextlib.nullcontext()
    with block, pytest.raises(ValueError) as raised:
        BaseSparkDatasetMixin(**kwargs)
    assert str(raised.value) == message


def test_errors_of_the_arguments_pass_through(spark, frames):
    with pytest.raises(AttributeError):
        BaseSparkDatasetMixin(training_data="not a frame", feature_names=[])
    # A training split without columns has no last column for the target.
    no_columns = spark.createDataFrame([], StructType([]))
    with pytest.raises(IndexError):
        BaseSparkDatasetMixin(training_data=no_columns, feature_names=[])


# ---------------------------------------------------------------------------
# Construction: missing splits, default target, stored state
# ---------------------------------------------------------------------------


def test_only_a_validation_split(frames, count_jobs):
    with count_jobs() as jobs:
        only = BaseSparkDatasetMixin(validation_data=frames["validation"], **roles())
    assert jobs.value == 0
    assert only.target_name == "label"
    for split in (only._training_data, only._testing_data):
        assert split.columns == COLUMNS
        assert split.schema == frames["validation"].schema
        assert split.sparkSession is SparkSession.getActiveSession()
    assert only._validation_data is frames["validation"]
    assert collected(only._all_data) == expected_rows("validation", COLUMNS)
    assert (only.number_of_training_samples, only.number_of_validation_samples) == (0, 1)
    assert (only.number_of_testing_samples, only.number_of_samples) == (0, 1)
    assert only.features_training.columns == ["age", "city"]
    assert only.features_training.count() == 0


def test_default_target_is_the_training_splits_last_column(frames):
    moved = [c for c in COLUMNS if c != "age"] + ["age"]
    data = dict(
        training_data=frames["training"].select(*moved),
        validation_data=frames["validation"].select(*moved),
        testing_data=frames["testing"].select(*moved),
    )
    ds = BaseSparkDatasetMixin(
        **data,
        feature_names=["uid", "day", "city", "pred", "label"],
        categorical_features=["city", "pred", "label"],
        id_features=["uid"],
        date_features=["day"],
    )
    assert ds.target_name == "age"
    assert ds.get_restricted_features() == ("age",)
    assert collected(ds.target) == expected_rows("all", ["age"])


def test_stored_state(frames):
    history = [("created", "by test", {})]
    names = ("uid", "day", "age", "city", "pred")
    ds = BaseSparkDatasetMixin(
        frames["training"],
        frames["validation"],
        frames["testing"],
        names,
        ["city", "city", "pred", "uid"],  # repeated, and also an id
        ("age",),
        ["day"],
        ["uid"],
        history,
        None,
        "pred",
        "",
        "yes",
        0,
    )
    assert ds._feature_names == list(names) and type(ds._feature_names) is list
    assert sorted(ds._categorical_features) == ["city", "pred"]
    assert ds._continuous_features == ["age"]
    assert ds._id_features == ["uid"] and ds._date_features == ["day"]
    assert ds.history is history
    assert ds.name == ""
    assert str(uuid.UUID(ds.id, version=4)) == ds.id
    assert ds._target_categorical == "yes" and ds.target_categorical == "yes"
    assert ds._prediction_categorical == 0 and ds.prediction_categorical == 0
    assert ds.overall_checksum == "" and ds.checksum == {}
    assert ds._non_id_date_features == ["age", "city"]
    assert ds.empty_pred.columns == [] and ds.empty_pred.count() == 0


def test_name_defaults_to_a_fresh_identifier(make):
    first, second = make(), make()
    assert first.name == first.id and second.name == second.id
    assert first.id != second.id
    assert make(name="mine").name == "mine"


def test_feature_names_are_counted_not_matched(spark):
    # Names that are no columns pass as long as the count fits; a repeated
    # name counts twice and is kept twice.
    df = spark.createDataFrame([(1, 2, 3)], "a int, b int, label int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["q", "q"], continuous_features=["q"])
    assert ds._feature_names == ["q", "q"]
    assert ds._non_id_date_features == ["q", "q"]
    assert ds.feature_names == ("q", "q")
    assert ds.number_of_features == 2


def test_history_defaults_to_a_new_list_per_dataset(make):
    first, second = make(), make()
    assert first.history == [] and first.history is not second.history


# ---------------------------------------------------------------------------
# Union, partitions and counts
# ---------------------------------------------------------------------------


def test_union_keeps_every_row_of_every_split(frames):
    ds = BaseSparkDatasetMixin(
        training_data=frames["training"],
        validation_data=frames["training"],
        testing_data=frames["testing"],
        **roles(),
    )
    assert ds.number_of_samples == 2 + 2 + 2
    assert collected(ds._all_data) == sorted(expected_rows("training", COLUMNS) * 2 + expected_rows("testing", COLUMNS))


def test_union_is_coalesced_to_the_validation_partitions_and_persisted(frames, count_jobs):
    with count_jobs() as jobs:
        ds = BaseSparkDatasetMixin(
            training_data=frames["training"].repartition(3),
            validation_data=frames["validation"].coalesce(1),
            testing_data=frames["testing"].repartition(3),
            **roles(),
        )
    assert jobs.value == 0
    assert ds._all_data.rdd.getNumPartitions() == 1
    assert ds._all_data.is_cached


@pytest.mark.parametrize("emptied", [lambda df: df.limit(0), lambda df: df.filter("false")], ids=["limit", "filter"])
def test_validation_split_without_partitions_still_builds(frames, emptied):
    empty = emptied(frames["validation"])
    assert empty.rdd.getNumPartitions() == 0
    ds = BaseSparkDatasetMixin(
        training_data=frames["training"], validation_data=empty, testing_data=frames["testing"], **roles()
    )
    assert ds._all_data.rdd.getNumPartitions() == 1
    assert ds.number_of_samples == 4
    assert ds.number_of_validation_samples == 0


@pytest.mark.parametrize(
    "prop, split",
    [
        ("number_of_samples", "all"),
        ("number_of_training_samples", "training"),
        ("number_of_validation_samples", "validation"),
        ("number_of_testing_samples", "testing"),
    ],
)
def test_count_is_taken_once_per_dataset(make, count_jobs, prop, split):
    first, second = make(), make()
    with count_jobs() as jobs:
        assert getattr(first, prop) == len(SPLIT_UIDS[split])
    assert jobs.value >= 1
    with count_jobs() as jobs:
        assert getattr(first, prop) == len(SPLIT_UIDS[split])
    assert jobs.value == 0
    # Another dataset has an entry of its own.
    with count_jobs() as jobs:
        assert getattr(second, prop) == len(SPLIT_UIDS[split])
    assert jobs.value >= 1


def test_counts_of_datasets_with_other_rows_are_not_shared(make, frames):
    ds = make()
    other = BaseSparkDatasetMixin(training_data=frames["testing"], **roles())
    assert (ds.number_of_training_samples, other.number_of_training_samples) == (2, 2)
    assert (ds.number_of_samples, other.number_of_samples) == (5, 2)


class CountingStandIn:
    """Takes the place of a filler dataset's union: counts without Spark."""

    def __init__(self):
        self.calls = 0

    def count(self):
        self.calls += 1
        return 7


def test_the_129th_counted_dataset_evicts_the_least_recent(make, count_jobs):
    first = make()
    # The fillers only need entries in the shared table; their unions are
    # stand-ins so that filling it runs no Spark job.
    fillers = [make() for _ in range(128)]
    for filler in fillers:
        filler._all_data = CountingStandIn()
    assert first.number_of_samples == 5
    with count_jobs() as jobs:
        assert first.number_of_samples == 5
        for filler in fillers:
            assert filler.number_of_samples == 7
        fillers[0].number_of_samples
        fillers[-1].number_of_samples
    assert jobs.value == 0
    assert [filler._all_data.calls for filler in fillers] == [1] * 128
    with count_jobs() as jobs:
        assert first.number_of_samples == 5
    assert jobs.value >= 1
    # Counting `first` again dropped the then least recent entry, fillers[1];
    # fillers[0] was read since and stays.
    fillers[0].number_of_samples
    fillers[1].number_of_samples
    assert (fillers[0]._all_data.calls, fillers[1]._all_data.calls) == (1, 2)


def test_a_counted_dataset_stays_alive_while_memoised(make):
    ds = make()
    ds.number_of_testing_samples
    ref = weakref.ref(ds)
    del ds
    gc.collect()
    assert ref() is not None


# ---------------------------------------------------------------------------
# Identity and split projections
# ---------------------------------------------------------------------------

PROJECTIONS = [
    ("all_features", "all", ["uid", "day", "age", "city"]),
    ("features", "all", ["age", "city"]),
    ("id_features", "all", ["uid"]),
    ("date_features", "all", ["day"]),
    ("target", "all", ["label"]),
    ("prediction", "all", ["pred"]),
] + [
    (f"{what}_{split}", split, columns)
    for split in ("training", "validation", "testing")
    for what, columns in [
        ("features", ["age", "city"]),
        ("id_features", ["uid"]),
        ("date_features", ["day"]),
        ("target", ["label"]),
        ("prediction", ["pred"]),
    ]
]


@pytest.mark.parametrize("prop, split, columns", PROJECTIONS, ids=[p[0] for p in PROJECTIONS])
def test_projection(ds, prop, split, columns):
    frame = getattr(ds, prop)
    assert isinstance(frame, DataFrame)
    assert frame.columns == columns
    assert collected(frame) == expected_rows(split, columns)


def test_projections_are_lazy_and_new(ds, count_jobs):
    with count_jobs() as jobs:
        first, second = ds.features, ds.features
    assert jobs.value == 0
    assert first is not second


def test_without_prediction_column(make):
    ds = make(prediction_name=None, target_categorical=False)
    assert ds.has_predictions is False and ds.prediction_name is None
    for prop in ("prediction", "prediction_training", "prediction_validation", "prediction_testing"):
        assert getattr(ds, prop) is ds.empty_pred
    assert ds.empty_pred.columns == [] and ds.empty_pred.count() == 0
    assert ds.prediction_categorical is False
    # The prediction column is a plain feature now.
    assert ds.features.columns == ["age", "city", "pred"]
    assert ds.all_features.columns == ["uid", "day", "age", "city", "pred"]


@pytest.mark.parametrize("target_categorical", [True, False])
def test_prediction_categorical_follows_its_own_flag(make, target_categorical):
    ds = make(target_categorical=target_categorical, predictions_categorical="flag")
    assert ds.has_predictions is True and ds.prediction_name == "pred"
    assert ds.prediction_categorical == "flag"


def test_no_id_or_date_features(spark):
    df = spark.createDataFrame([(1.0, "a", 0), (2.0, "b", 1)], "x double, s string, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["x", "s"], continuous_features=["x"], categorical_features=["s"])
    for prop in ("id_features", "date_features", "id_features_training", "date_features_testing"):
        assert getattr(ds, prop).columns == []
    assert ds.id_features.count() == 2
    assert ds.id_features_testing.count() == 0
    assert (ds.number_of_id_features, ds.number_of_date_features) == (0, 0)


def test_identity_and_sizes(ds):
    assert ds.data_backend is DataBackend.SPARK
    assert ds.number_of_features == 2
    assert (ds.number_of_id_features, ds.number_of_date_features) == (1, 1)


def test_checksum_and_history_are_the_stored_objects(make):
    shared = []
    ds, sibling = make(history=shared), make(history=shared)
    ds.checksum["training_data"] = "0" * 16
    assert ds.checksum == {"training_data": "0" * 16}
    ds.history.append(("step", "x", {}))
    assert sibling.history == [("step", "x", {})]


# ---------------------------------------------------------------------------
# Feature-role lists: views and setters
# ---------------------------------------------------------------------------


def test_role_views(ds):
    assert ds.all_feature_names == ("uid", "day", "age", "city")
    assert ds.feature_names == ("age", "city")
    assert ds.id_feature_names == ("uid",) and ds.date_feature_names == ("day",)
    assert sorted(ds.categorical_features) == ["city", "pred"]
    assert ds.continuous_features == ("age",)
    for view in ("all_feature_names", "feature_names", "categorical_features", "id_feature_names"):
        assert type(getattr(ds, view)) is tuple
    assert ds.target_name == "label" and ds.target_categorical is True


SETTINGS = [
    # (property set, value, the set list afterwards, the other list afterwards)
    ("categorical_features", ["city", "label"], {"city"}, {"age", "pred"}),
    ("categorical_features", ["city", "pred"], {"city"}, {"age", "pred"}),
    ("categorical_features", [], set(), {"age", "city", "pred"}),
    ("categorical_features", ("uid", "city"), {"uid", "city"}, {"age", "pred"}),
    ("continuous_features", ["age", "age"], {"age"}, {"city", "pred"}),
    ("continuous_features", {"age", "city", "day"}, {"age", "city", "day"}, {"pred"}),
]


@pytest.mark.parametrize("prop, value, assigned, other", SETTINGS)
def test_setter(make, prop, value, assigned, other):
    ds = make()
    given = type(value)(value)
    zolm.utils.clear_recorded_calls()
    setattr(ds, prop, value)
    assert value == given
    other_prop = "continuous_features" if prop == "categorical_features" else "categorical_features"
    set_list, other_list = getattr(ds, "_" + prop), getattr(ds, "_" + other_prop)
    assert type(set_list) is list and len(set_list) == len(assigned)
    assert set(set_list) == assigned and set(other_list) == other
    assert set(getattr(ds, prop)) == assigned
    [(first, others)] = zolm.utils.recorded_calls()
    assert first is set_list
    assert others == [ds._id_features, ds._date_features]
    assert others[0] is ds._id_features and others[1] is ds._date_features


@pytest.mark.parametrize("prop", ["categorical_features", "continuous_features"])
def test_setter_refuses_unknown_names(make, prop):
    ds = make()
    before = (ds._categorical_features, ds._continuous_features)
    zolm.utils.clear_recorded_calls()
    with pytest.raises(ValueError) as raised:
        setattr(ds, prop, ["city", "label", "zip", "zap"])
    match = re.fullmatch(r"Feature\(s\) (\{.*\}) not in dataset features\.", str(raised.value))
    assert match and ast.literal_eval(match.group(1)) == {"zip", "zap"}
    assert (ds._categorical_features, ds._continuous_features) == before
    assert zolm.utils.recorded_calls() == []


def test_setter_reaches_the_host_check_through_the_module(make, monkeypatch):
    ds = make()
    seen = []
    monkeypatch.setattr(core, "ensure_mutual_exclusion", lambda first, others: seen.append((first, others)))
    ds.continuous_features = ["age"]
    assert seen == [(["age"], [["uid"], ["day"]])]


def test_host_check_failure_passes_with_lists_replaced(make):
    ds = make()
    with zolm.utils.injected_failure(KeyError("overlap")), pytest.raises(KeyError, match="overlap"):
        ds.categorical_features = ["city"]
    assert ds._categorical_features == ["city"]
    assert set(ds._continuous_features) == {"age", "pred"}


@pytest.mark.parametrize("prop", ["feature_names", "target_name", "number_of_samples", "features", "history"])
def test_read_only_properties(ds, prop):
    with pytest.raises(AttributeError):
        setattr(ds, prop, ())
    with pytest.raises(AttributeError):
        delattr(ds, prop)


def test_role_lists_cannot_be_deleted(ds):
    with pytest.raises(AttributeError):
        del ds.categorical_features


class ProtectedDataset(BaseSparkDatasetMixin):
    """Carries a protected column the way the bias dataset does."""

    def __init__(self, protected_name, retain_protected_feature=False, **kwargs):
        super().__init__(**kwargs)
        self._protected_name = protected_name
        self._retain_protected_feature = retain_protected_feature
        if not retain_protected_feature:
            self._non_id_date_features.remove(protected_name)

    def get_restricted_features(self):
        restricted = super().get_restricted_features()
        if self._retain_protected_feature:
            return restricted
        return restricted + (self._protected_name,)


def test_subclass_override_decides_the_restricted_names(make):
    ds = make(cls=functools.partial(ProtectedDataset, "city"))
    assert ds.get_restricted_features() == ("label", "pred", "city")
    assert ds.all_feature_names == ("uid", "day", "age")
    assert ds.feature_names == ("age",)
    assert ds.number_of_features == 1
    assert ds.all_features.columns == ["uid", "day", "age"]
    assert ds.features_validation.columns == ["age"]
    # The setters accept the protected name, leave it out of the list they
    # set and, as a stored feature name, put it in the other list.
    ds.categorical_features = ["city", "pred", "age"]
    assert set(ds.categorical_features) == {"age"}
    assert set(ds.continuous_features) == {"city", "pred"}
    ds.continuous_features = ["city"]
    assert ds.continuous_features == ()
    assert set(ds.categorical_features) == {"age", "city", "pred"}


def test_subclass_retaining_the_protected_column(make):
    ds = make(cls=functools.partial(ProtectedDataset, "city", retain_protected_feature=True))
    assert ds.get_restricted_features() == ("label", "pred")
    assert ds.feature_names == ("age", "city")
    assert ds.all_features.columns == ["uid", "day", "age", "city"]
    assert ds.number_of_features == 2


# ---------------------------------------------------------------------------
# Feature access and masks
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, split",
    [("feature", "all"), ("feature_training", "training"), ("feature_validation", "validation"), ("feature_testing", "testing")],
)
def test_feature_with_and_without_mask(ds, method, split):
    get = getattr(ds, method)
    assert get("age").columns == ["age"]
    assert collected(get("age")) == expected_rows(split, ["age"])
    masked = get("city", "age >= 23 AND city <> 'c5'")
    assert collected(masked) == [(f"c{u}",) for u in SPLIT_UIDS[split] if u >= 3 and u != 5]


MASK_ERRORS = [
    ("unparsable mask", "age >>> 3", "age"),
    ("mask on a missing column", "nosuch > 1", "age"),
    ("missing column under a valid mask", "age > 1", "nosuch"),
    ("missing mask", None, "age"),
]


@pytest.mark.parametrize("mask, name", [c[1:] for c in MASK_ERRORS], ids=[c[0] for c in MASK_ERRORS])
def test_feature_reports_a_failing_mask(ds, mask, name):
    with pytest.raises(ValueError) as raised:
        ds.feature(name, mask)
    assert str(raised.value) == f'Problem with mask "{mask}" for feature "{name}"'
    assert raised.value.__context__ is not None


def python_feature(ds, name, mask):
    # The same guard written in Python, for the exception chain it makes.
    try:
        return ds._all_data.filter(mask).select(name)
    except Exception:
        raise ValueError(f'Problem with mask "{mask}" for feature "{name}"')


def chain_of(call):
    """The types along the __context__ chain of what `call` raises while its
    caller handles a KeyError."""
    try:
        raise KeyError("handled by the caller")
    except KeyError:
        try:
            call()
        except ValueError as error:
            types, link = [], error
            while link is not None:
                types.append(type(link))
                link = link.__context__
            return types
    raise AssertionError("no ValueError")


@pytest.mark.parametrize("mask, name", [c[1:] for c in MASK_ERRORS], ids=[c[0] for c in MASK_ERRORS])
def test_a_failing_mask_keeps_sparks_error_in_the_chain_inside_an_except_block(ds, mask, name):
    chain = chain_of(lambda: ds.feature(name, mask))
    assert chain == chain_of(lambda: python_feature(ds, name, mask))
    assert chain[1] is not KeyError and chain[-1] is KeyError


@pytest.mark.parametrize(
    "method, mask, name",
    [
        ("feature", "", "nosuch"),
        ("feature_training", "age >>> 3", "age"),
        ("feature_validation", "", "nosuch"),
        ("feature_testing", "age >>> 3", "age"),
        ("feature_testing", "age > 1", "nosuch"),
    ],
)
def test_spark_errors_pass_unchanged(ds, method, mask, name):
    from pyspark.errors import AnalysisException

    with pytest.raises(AnalysisException) as raised:
        getattr(ds, method)(name, mask)
    assert not isinstance(raised.value, ValueError)


@pytest.fixture(scope="module")
def typed(spark):
    df = spark.createDataFrame(
        [(1, 2, 1.5, decimal.Decimal("1.25"), "a", True, datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 1), 0)],
        "i int, l long, d double, m decimal(10,2), s string, b boolean, dt date, ts timestamp, y int",
    )
    names = ["i", "l", "d", "m", "s", "b", "dt", "ts"]
    return BaseSparkDatasetMixin(training_data=df, feature_names=names, continuous_features=names)


@pytest.mark.parametrize("name, expected", [("i", True), ("l", True), ("d", True), ("m", True), ("y", True),
                                            ("s", False), ("b", False), ("dt", False), ("ts", False), ("nosuch", None)])
def test_is_numerical(typed, name, expected):
    assert typed.is_numerical(name) is expected


def test_is_numerical_reads_the_types_through_the_instance(spark):
    df = spark.createDataFrame([("a", 0)], "s string, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["s"], categorical_features=["s"])
    assert ds.spark_numeric_types is BaseSparkDatasetMixin.spark_numeric_types
    ds.spark_numeric_types = ["string"]
    assert ds.is_numerical("s") is True and ds.is_numerical("y") is False


@pytest.mark.parametrize(
    "name, categorical, continuous, id_, date",
    [
        ("city", True, False, False, False),
        ("pred", True, False, False, False),
        ("age", False, True, False, False),
        ("uid", False, False, True, False),
        ("day", False, False, False, True),
        ("label", False, False, False, False),
        ("nosuch", False, False, False, False),
    ],
)
def test_role_tests(ds, name, categorical, continuous, id_, date):
    assert ds.is_categorical_feature(name) is categorical
    assert ds.is_continuous_feature(name) is continuous
    assert ds.is_id_feature(name) is id_
    assert ds.is_date_feature(name) is date


@pytest.mark.parametrize("flag, continuous", [(True, False), (False, True), ("yes", False), (0, True)])
def test_target_flag_queries(make, flag, continuous):
    ds = make(target_categorical=flag)
    assert ds.is_target_categorical() is flag
    assert ds.is_target_continuous() is continuous


def test_restricted_features(make, ds):
    assert ds.get_restricted_features() == ("label", "pred")
    assert make(prediction_name=None).get_restricted_features() == ("label",)


def test_to_dataframe(ds):
    frame = ds.to_dataframe()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == COLUMNS
    assert sorted(frame["uid"].tolist()) == SPLIT_UIDS["all"]


# ---------------------------------------------------------------------------
# The module and class surface
# ---------------------------------------------------------------------------

MODULE_NAMES = [
    "math", "uuid", "lru_cache", "Number", "Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple",
    "pd", "F", "DataProfile", "FeatureDataProfile", "FeatureType", "AbstractDataset", "DataBackend",
    "DatasetSegment", "ensure_mutual_exclusion", "SparkSession", "DataFrame", "col", "format_string", "lit",
    "spark_count", "spark_max", "spark_min", "spark_mean", "spark_std", "ByteType", "DecimalType", "DoubleType",
    "FloatType", "IntegerType", "LongType", "ShortType", "StringType", "StructType", "computeNumericHistogram",
    "BaseSparkDatasetMixin",
]


def test_module_surface():
    import pyspark.sql.functions as F
    import zolm.spark.utils

    assert core.__doc__ == "Define Abstract Dataset class"
    assert [n for n in vars(core) if not n.startswith("__")] == MODULE_NAMES
    assert core.F is F and core.spark_std is F.stddev and core.spark_count is F.count
    assert core.computeNumericHistogram is zolm.spark.utils.computeNumericHistogram


def test_class_surface():
    cls = BaseSparkDatasetMixin
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__qualname__ == cls.__name__ == "BaseSparkDatasetMixin"
    assert cls.__module__ == core.__name__
    assert cls.__doc__ == "\n    Spark Dataset Mixin\n    "
    assert cls.spark_numeric_types == ["byte", "short", "integer", "long", "float", "double", "decimal"]
    assert type(cls.spark_numeric_types) is list


PROPERTIES = [
    "data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
    "number_of_id_features", "number_of_date_features", "number_of_samples", "number_of_training_samples",
    "number_of_validation_samples", "number_of_testing_samples", "all_features", "features", "id_features",
    "date_features", "features_training", "id_features_training", "date_features_training", "target_training",
    "features_validation", "id_features_validation", "date_features_validation", "target_validation",
    "features_testing", "id_features_testing", "date_features_testing", "target_testing", "target", "prediction",
    "prediction_training", "prediction_validation", "prediction_testing", "prediction_name",
    "prediction_categorical", "has_predictions", "categorical_features", "continuous_features",
    "all_feature_names", "feature_names", "id_feature_names", "date_feature_names", "target_categorical",
    "target_name",
]
METHODS = [
    "feature", "feature_training", "feature_validation", "feature_testing", "is_target_categorical",
    "is_numerical", "is_categorical_feature", "is_continuous_feature", "is_target_continuous", "is_id_feature",
    "is_date_feature", "get_restricted_features", "to_dataframe",
]
MEMOISED = ["number_of_samples", "number_of_training_samples", "number_of_validation_samples",
            "number_of_testing_samples"]


def member_functions(name):
    member = vars(BaseSparkDatasetMixin)[name]
    if isinstance(member, property):
        functions = [member.fget] + ([member.fset] if member.fset else [])
        if name in MEMOISED:
            functions.append(member.fget.__wrapped__)
        return functions
    return [member]


def test_members_in_order_and_kind():
    members = [n for n in vars(BaseSparkDatasetMixin) if not n.startswith("__") or n == "__init__"]
    # The analytic members follow (tests/test_analytics.py).
    core_members = ["spark_numeric_types", "__init__"] + PROPERTIES + METHODS
    assert members[: len(core_members)] == core_members
    for name in PROPERTIES:
        prop = vars(BaseSparkDatasetMixin)[name]
        assert isinstance(prop, property)
        assert (prop.fset is not None) == (name in ("categorical_features", "continuous_features"))
        assert prop.fdel is None
    function_type = type(vars(BaseSparkDatasetMixin)["__init__"])
    for name in METHODS:
        assert type(vars(BaseSparkDatasetMixin)[name]) is function_type


def test_memo_tables():
    tables = [vars(BaseSparkDatasetMixin)[name].fget for name in MEMOISED]
    assert len({id(t) for t in tables}) == 4
    for table in tables:
        assert type(table) is type(functools.lru_cache(maxsize=128)(len))
        assert table.cache_parameters() == {"maxsize": 128, "typed": False}


@pytest.mark.parametrize("name", ["__init__"] + PROPERTIES + METHODS)
def test_qualified_names(name):
    for fn in member_functions(name):
        assert fn.__qualname__ == f"BaseSparkDatasetMixin.{name}"
        assert fn.__module__ == core.__name__


INIT_PARAMETERS = [
    ("training_data", Optional[DataFrame], None),
    ("validation_data", Optional[DataFrame], None),
    ("testing_data", Optional[DataFrame], None),
    ("feature_names", Optional[Sequence[str]], None),
    ("categorical_features", Optional[Sequence[str]], None),
    ("continuous_features", Optional[Sequence[str]], None),
    ("date_features", Optional[Sequence[str]], None),
    ("id_features", Optional[Sequence[str]], None),
    ("history", Optional[List[Tuple[str, str, dict]]], None),
    ("target_name", Optional[str], None),
    ("prediction_name", Optional[str], None),
    ("name", Optional[str], None),
    ("target_categorical", bool, True),
    ("predictions_categorical", bool, True),
]

RESULTS = {
    "data_backend": DataBackend, "overall_checksum": str, "checksum": Dict[str, str],
    "history": List[Tuple[str, str, dict]], "id": str, "name": str, "prediction_name": Optional[str],
    "prediction_categorical": bool, "has_predictions": bool, "target_categorical": bool, "target_name": str,
    "is_target_categorical": bool, "is_target_continuous": bool, "get_restricted_features": Tuple[str, ...],
    "to_dataframe": pd.DataFrame,
}
RESULTS.update({n: int for n in PROPERTIES if n.startswith("number_of_")})
RESULTS.update({n: DataFrame for n in PROPERTIES[13:34]})
RESULTS.update({n: Tuple[str, ...] for n in PROPERTIES[37:43]})
RESULTS.update({n: DataFrame for n in METHODS[:4]})
RESULTS.update({n: bool for n in METHODS if n.startswith("is_") and n not in RESULTS})


def test_init_signature():
    sig = inspect.signature(BaseSparkDatasetMixin.__init__)
    params = list(sig.parameters.values())
    assert params[0].name == "self" and params[0].annotation is inspect.Parameter.empty
    assert [(p.name, p.annotation, p.default) for p in params[1:]] == INIT_PARAMETERS
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert sig.return_annotation is inspect.Signature.empty
    assert "return" not in BaseSparkDatasetMixin.__init__.__annotations__


@pytest.mark.parametrize("name", PROPERTIES + METHODS)
def test_member_signature(name):
    fn = member_functions(name)[0]
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    if name in METHODS[:4]:
        assert [(p.name, p.annotation, p.default) for p in params[1:]] == [
            ("name", str, inspect.Parameter.empty),
            ("mask", str, ""),
        ]
    elif name.startswith("is_") and name.endswith("_feature") or name == "is_numerical":
        assert [(p.name, p.annotation, p.default) for p in params[1:]] == [("afeature", str, inspect.Parameter.empty)]
    else:
        assert len(params) == 1
    assert params[0].name == "self"
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert sig.return_annotation == RESULTS[name]


@pytest.mark.parametrize("name", ["categorical_features", "continuous_features"])
def test_setter_signature(name):
    setter = vars(BaseSparkDatasetMixin)[name].fset
    sig = inspect.signature(setter)
    assert list(sig.parameters) == ["self", "value"]
    assert setter.__annotations__ == {"value": Sequence[str]}
    assert setter.__doc__ is None


DOCSTRINGS = {
    "categorical_features": "Return the names of the categorical features stored in the dataset",
    "continuous_features": "Returns the names of the continuous features stored in the dataset",
    "all_feature_names": "Return the names of the features stored in the dataset",
    "feature_names": "Return the names of the features stored in the dataset excluding the\nid and date features",
    "id_feature_names": "Return the names of the features that store ids",
    "date_feature_names": "Return the names of the features that store dates",
    "feature": "Returns all data in the dataset for the specified feature.",
    "feature_training": "Returns training data for the specified feature.",
    "feature_validation": "Returns validation data for the specified feature.",
    "feature_testing": "Returns testing data for the specified feature.",
    "to_dataframe": "Return this dataset as a Pandas Dataframe instance",
}


@pytest.mark.parametrize("name", ["__init__"] + PROPERTIES + METHODS)
def test_docstrings(name):
    member = vars(BaseSparkDatasetMixin)[name]
    doc = member.__doc__
    if name not in DOCSTRINGS:
        assert doc is None
        return
    assert doc == member_functions(name)[0].__doc__
    if name == "to_dataframe":
        assert doc == DOCSTRINGS[name]
        return
    lead, _, rest = inspect.cleandoc(doc).partition("\n\n")
    assert lead == DOCSTRINGS[name]
    sections = re.findall(r"^(\w+):$", rest, flags=re.M)
    assert sections == (["Args", "Returns"] if name in METHODS else ["Returns"])
    # Written as in a class body: continuation lines indented by eight blanks.
    assert doc.splitlines()[-1] == " " * 8
