"""SimpleSparkDatasetBuilder on real Spark: builder state and fluent setters,
split proportions, feature-role setters, build, the constructors from one
frame and from three split frames, date conversion, the configuration-driven
entry points with the dataset-created event, and the package entries."""
import datetime
import inspect
import typing
from decimal import Decimal
from fractions import Fraction
from typing import List, Optional, Tuple

import numpy as np
import pytest
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import DoubleType, IntegerType, StringType, StructField, StructType, TimestampType

import zolm.utils
from zolm.biasparams import BiasParams
from zolm.config import using_config
from zolm.datasets import SimpleDataset
from zolm.db import events
from zolm.db.events import Events
from zolm.spark import datasets as spark_datasets
from zolm.spark.datasets import SimpleSparkDataset, builders
from zolm.spark.datasets.builders import simple_dataset_builder as sdb
from zolm.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder
from zolm.spark.datasets.builders.simple_dataset_builder import DatasetError, SimpleSparkDatasetBuilder

NO_DATA = "No training, test or validation data provided."
SAME_AS_TARGET = "The prediction column cannot be the same as the target/label column"

# Column names a SQL text would misread: dots, blanks, a backquote, a percent
# sign and a non-ASCII letter.
UID, DAY, AGE, CITY, SCORE, PRED, LABEL = "user.id", "signup day", "a`ge", "città %", "score", "pred.y", "label y"
COLUMNS = [UID, DAY, AGE, CITY, SCORE, PRED, LABEL]
SCHEMA = StructType(
    [
        StructField(UID, IntegerType()),
        StructField(DAY, StringType()),
        StructField(AGE, IntegerType()),
        StructField(CITY, StringType()),
        StructField(SCORE, DoubleType()),
        StructField(PRED, StringType()),
        StructField(LABEL, StringType()),
    ]
)
# With a few dozen rows every integral column has too many distinct values to
# be guessed categorical: the text columns are the categorical ones.
TEXT_COLUMNS = {DAY, CITY, PRED, LABEL}
N = 30


def row(uid):
    # Every value tells its row.
    return (uid, f"2024-01-{uid:02d}", 20 + uid, f"c{uid % 3}", uid / 2, f"p{uid % 2}", f"l{uid % 2}")


def q(*names):
    """Column references that take each name literally."""
    return [F.col("`" + n.replace("`", "``") + "`") for n in names]


def rows_of(df):
    return sorted(tuple(r) for r in df.collect())


@pytest.fixture(scope="module")
def people(spark):
    return spark.createDataFrame([row(u) for u in range(1, N + 1)], SCHEMA)


@pytest.fixture(scope="module")
def splits(spark):
    """Three frames already split by uid."""
    uids = {"training": range(1, 16), "validation": range(16, 24), "testing": range(24, 31)}
    return {k: spark.createDataFrame([row(u) for u in v], SCHEMA) for k, v in uids.items()}


@pytest.fixture
def guesses(monkeypatch):
    """The frames the constructors hand to the column-kind guess, in order."""
    seen = []
    real = sdb.spark_guess_cont_cat_col

    def recording(data):
        seen.append(list(data.columns))
        return real(data)

    monkeypatch.setattr(sdb, "spark_guess_cont_cat_col", recording)
    return seen


class Recorded:
    """Stands in for the dataset class: keeps the keywords it was called with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


# ---------------------------------------------------------------------------
# State and plain setters
# ---------------------------------------------------------------------------


def test_a_new_builder_holds_the_reset_state():
    b = SimpleSparkDatasetBuilder()
    expected = {
        "feature_data": None,
        "name": "",
        "training_data": None,
        "validation_data": None,
        "test_data": None,
        "feature_names": [],
        "categorical_features": [],
        "continuous_features": [],
        "date_features": [],
        "id_features": [],
        "target_name": "",
        "prediction_name": None,
        "target_categorical": True,
        "splits": (),
    }
    assert vars(b) == expected and list(vars(b)) == list(expected)  # assigned in this order
    with pytest.raises(AttributeError):
        b.random_seed
    other = SimpleSparkDatasetBuilder()
    b.categorical_features.append("x")
    assert other.categorical_features == []
    lists = ["feature_names", "categorical_features", "continuous_features", "date_features", "id_features"]
    assert len({id(getattr(b, name)) for name in lists}) == 5


def test_reset_gives_new_lists_and_keeps_the_seed():
    b = SimpleSparkDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["a"])
    b.add_train_test_valid_splits((3, 1, 1), 7).add_name("n").set_continuous_target()
    taken = b.categorical_features
    assert b.reset() is b
    assert taken == ["a"] and b.categorical_features == [] and b.categorical_features is not taken
    assert (b.splits, b.random_seed, b.name, b.target_categorical, b.feature_names) == ((), 7, "", True, [])


SETTERS = [
    ("add_name", "name"),
    ("add_target_name", "target_name"),
    ("add_prediction_name", "prediction_name"),
    ("add_feature_names", "feature_names"),
    ("add_feature_training_data", "training_data"),
    ("add_feature_validation_data", "validation_data"),
    ("add_feature_test_data", "test_data"),
    ("add_feature_data", "feature_data"),
]


@pytest.mark.parametrize("setter,field", SETTERS)
@pytest.mark.parametrize("value", [None, ["a caller's", "list"], 42])
def test_plain_setters_store_their_argument_itself(setter, field, value):
    b = SimpleSparkDatasetBuilder()
    assert getattr(b, setter)(value) is b
    assert getattr(b, field) is value


def test_target_kind_setters_last_call_wins():
    b = SimpleSparkDatasetBuilder()
    assert b.set_categorical_target().set_continuous_target() is b
    assert b.target_categorical is False
    assert b.set_continuous_target().set_categorical_target().target_categorical is True


def test_feature_names_are_the_callers_list():
    names = ["a"]
    b = SimpleSparkDatasetBuilder().add_feature_names(names)
    names.append("b")
    assert b.feature_names is names and b.add_categorical_features(["b"]).categorical_features == ["b"]


def test_dataset_error():
    assert DatasetError.__bases__ == (Exception,)
    assert not issubclass(DatasetError, ValueError)
    assert DatasetError.__doc__ == "Base class for dataset errors"
    assert DatasetError.__module__ == sdb.__name__
    assert str(DatasetError("some message")) == "some message"
    assert SimpleSparkDatasetBuilder.__doc__ == "\n    A builder for the SimpleDataset class\n    "


# ---------------------------------------------------------------------------
# Split proportions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "given,stored,same_object",
    [
        ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2), True),
        ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0), True),
        ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002), False),
        ((3, 1, 1), (0.6, 0.2, 0.2), False),
        ((1, 0, 0), (1, 0, 0), True),
        ([0.5, 0.25, 0.25], [0.5, 0.25, 0.25], True),
        ([], (), False),
    ],
)
def test_proportions_are_divided_by_their_sum_unless_it_is_one(given, stored, same_object):
    b = SimpleSparkDatasetBuilder()
    assert b.add_train_test_valid_splits(given, "seed") is b
    assert b.splits == stored and type(b.splits) is type(stored)
    assert [type(x) for x in b.splits] == [type(x) for x in stored]
    assert (b.splits is given) == same_object
    assert b.random_seed == "seed"


def test_default_proportions_and_a_zero_sum():
    b = SimpleSparkDatasetBuilder().add_train_test_valid_splits()
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)
    with pytest.raises(ZeroDivisionError):
        b.add_train_test_valid_splits((0, 0, 0), 9)
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)


# ---------------------------------------------------------------------------
# Feature-role setters
# ---------------------------------------------------------------------------


@pytest.fixture
def abcd():
    zolm.utils.clear_recorded_calls()
    return SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c", "d"])


@pytest.mark.parametrize(
    "setter,given,own,expected_own,complement,expected_complement,others",
    [
        ("add_continuous_features", ["a", "a", "b"], "continuous_features", {"a", "b"},
         "categorical_features", {"c", "d"}, ["categorical_features", "id_features", "date_features"]),
        ("add_categorical_features", ["a", "a"], "categorical_features", ["a", "a"],
         "continuous_features", {"b", "c", "d"}, ["continuous_features", "id_features", "date_features"]),
        ("add_continuous_features", [], "continuous_features", set(),
         "categorical_features", {"a", "b", "c", "d"}, ["categorical_features", "id_features", "date_features"]),
        ("add_id_features", ["d", "a", "d"], "id_features", ["d", "a", "d"],
         None, None, ["continuous_features", "categorical_features", "date_features"]),
        ("add_date_features", ["c"], "date_features", ["c"],
         None, None, ["continuous_features", "categorical_features", "id_features"]),
    ],
)
def test_role_setters_refill_their_lists_in_place(
    abcd, setter, given, own, expected_own, complement, expected_complement, others
):
    lists = {name: getattr(abcd, name) for name in ["categorical_features", "continuous_features", "id_features",
                                                     "date_features"]}
    lists[own].append("stale")
    assert getattr(abcd, setter)(given) is abcd
    got = getattr(abcd, own)
    assert got is lists[own]
    if isinstance(expected_own, set):
        assert len(got) == len(expected_own) and set(got) == expected_own
    else:
        assert got == expected_own
    if complement:
        assert getattr(abcd, complement) is lists[complement]
        assert sorted(getattr(abcd, complement)) == sorted(expected_complement)
    # The host hears the refilled list and the other three lists themselves.
    (first, passed), = zolm.utils.recorded_calls()
    assert first is got and [id(x) for x in passed] == [id(lists[name]) for name in others]


def test_complement_leaves_out_id_and_date_names(abcd):
    abcd.add_id_features(["a"]).add_date_features(["b"]).add_categorical_features(["c"])
    assert abcd.continuous_features == ["d"]
    abcd.add_continuous_features([])
    assert sorted(abcd.categorical_features) == ["c", "d"]


@pytest.mark.parametrize("setter", ["add_continuous_features", "add_categorical_features", "add_id_features",
                                    "add_date_features"])
def test_role_setters_refuse_names_that_are_not_features(abcd, setter):
    abcd.add_categorical_features(["a"])
    before = {k: list(v) if isinstance(v, list) else v for k, v in vars(abcd).items()}
    with pytest.raises(DatasetError) as raised:
        getattr(abcd, setter)(["b", "x"])
    assert str(raised.value) == "The features {'x'} are not in the set"
    assert {k: list(v) if isinstance(v, list) else v for k, v in vars(abcd).items()} == before
    with pytest.raises(DatasetError, match=r"^The features \{'x'\} are not in the set$"):
        SimpleSparkDatasetBuilder().add_id_features(["x"])


def test_a_failing_host_check_leaves_the_complement_alone(abcd):
    abcd.add_categorical_features(["a"])
    with zolm.utils.injected_failure(RuntimeError("host says no")):
        with pytest.raises(RuntimeError, match="host says no"):
            abcd.add_categorical_features(["b"])
    assert abcd.categorical_features == ["b"]
    assert sorted(abcd.continuous_features) == ["b", "c", "d"]


def test_a_role_setter_given_its_own_list_keeps_the_names(abcd):
    abcd.add_categorical_features(["a", "b"])
    abcd.add_categorical_features(abcd.categorical_features)
    assert abcd.categorical_features == ["a", "b"]
    assert sorted(abcd.continuous_features) == ["c", "d"]


# ---------------------------------------------------------------------------
# build
# ---------------------------------------------------------------------------

KEYWORDS = ["training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
            "continuous_features", "id_features", "date_features", "target_name", "prediction_name",
            "target_categorical", "name"]


@pytest.fixture
def recorded_dataset(monkeypatch):
    monkeypatch.setattr(sdb, "SimpleSparkDataset", Recorded)


def test_build_hands_the_builders_own_objects_by_keyword(splits, recorded_dataset):
    b = (SimpleSparkDatasetBuilder().add_feature_names(COLUMNS[:-1]).add_target_name(LABEL)
         .add_feature_training_data(splits["training"]).add_feature_validation_data(splits["validation"])
         .add_feature_test_data(splits["testing"]).add_name("n").add_prediction_name(PRED))
    ds = b.build()
    assert list(ds.kwargs) == KEYWORDS
    assert ds.kwargs["testing_data"] is splits["testing"]
    for field in KEYWORDS[3:]:
        assert ds.kwargs[field] is getattr(b, field)
    assert b.build() is not ds


def test_build_splits_the_feature_data_at_random(people, splits, recorded_dataset):
    b = (SimpleSparkDatasetBuilder().add_feature_data(people).add_train_test_valid_splits((0.5, 0.3, 0.2), 11)
         .add_feature_training_data(splits["validation"]))
    ds = b.build()
    expected = people.randomSplit([0.5, 0.3, 0.2], 11)
    for field, keyword, frame in zip(["training_data", "validation_data", "test_data"], KEYWORDS[:3], expected):
        assert getattr(b, field) is ds.kwargs[keyword]
        assert rows_of(getattr(b, field)) == rows_of(frame)
    assert b.feature_data is people and b.splits == (0.5, 0.3, 0.2)


def test_build_with_a_zero_share_passes_a_frame_without_rows(people, recorded_dataset):
    ds = SimpleSparkDatasetBuilder().add_feature_data(people).add_train_test_valid_splits((0.8, 0.2, 0.0)).build()
    assert ds.kwargs["testing_data"] is not None and ds.kwargs["testing_data"].count() == 0


def test_proportions_without_a_feature_frame_use_the_split_frames(splits, recorded_dataset):
    b = SimpleSparkDatasetBuilder().add_train_test_valid_splits().add_feature_training_data(splits["training"])
    assert b.build().kwargs["training_data"] is splits["training"]


@pytest.mark.parametrize("shares,message", [
    ((0.8, 0.2), r"^not enough values to unpack \(expected 3, got 2\)$"),
    ((0.4, 0.2, 0.2, 0.2), r"^too many values to unpack \(expected 3\)$"),
])
def test_build_needs_three_shares(people, splits, shares, message):
    b = (SimpleSparkDatasetBuilder().add_feature_data(people).add_train_test_valid_splits(shares)
         .add_feature_training_data(splits["training"]))
    with pytest.raises(ValueError, match=message):
        b.build()
    assert (b.training_data, b.validation_data, b.test_data) == (splits["training"], None, None)


def test_build_refuses_missing_or_empty_data(people, spark):
    # Only the feature frame, without proportions: no split, no data.
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        SimpleSparkDatasetBuilder().add_feature_data(people).build()
    empty = spark.createDataFrame([], SCHEMA)
    b = (SimpleSparkDatasetBuilder().add_feature_training_data(empty).add_feature_validation_data(empty)
         .add_feature_test_data(empty))
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        b.build()


def test_build_counts_splits_until_one_has_rows(spark, splits, recorded_dataset, count_jobs):
    empty = spark.createDataFrame([], SCHEMA)
    with count_jobs() as one_count:
        splits["training"].count()

    b = SimpleSparkDatasetBuilder().add_feature_training_data(splits["training"])
    b.add_feature_validation_data(splits["validation"]).add_feature_test_data(splits["testing"])
    with count_jobs() as jobs:
        b.build()
    assert jobs == one_count.value

    # Only the test split has rows: all three are counted and nothing is refused.
    b.add_feature_training_data(empty).add_feature_validation_data(None)
    with count_jobs() as jobs_three:
        assert b.build().kwargs["testing_data"] is splits["testing"]
    with count_jobs() as two_counts:
        empty.count()
        splits["testing"].count()
    assert jobs_three == two_counts.value


# ---------------------------------------------------------------------------
# Proportions that are not floats
# ---------------------------------------------------------------------------

GIVEN = "the caller's own sequence"

# (proportions, `splits` as stored, the floats that must split alike): Spark
# takes only doubles as weights.
EXACT_SHARES = [
    ((0.8, 0.2, 0), GIVEN, [0.8, 0.2, 0.0]),
    ((1, 0, 0), GIVEN, [1.0, 0.0, 0.0]),
    ((np.int64(1), np.int64(0), np.int64(0)), GIVEN, [1.0, 0.0, 0.0]),
    ([Fraction(1, 2), Fraction(3, 10), Fraction(1, 5)], GIVEN, [0.5, 0.3, 0.2]),
    ((Decimal("0.5"), Decimal("0.25"), Decimal("0.25")), GIVEN, [0.5, 0.25, 0.25]),
    ((Fraction(3), 1, 0), (Fraction(3, 4), Fraction(1, 4), Fraction(0)), [0.75, 0.25, 0.0]),
    ((Decimal(2), Decimal(1), 1), (Decimal("0.5"), Decimal("0.25"), Decimal("0.25")), [0.5, 0.25, 0.25]),
]
SEED = 13


def assert_split_like(people, ds, weights):
    """The dataset's splits hold the rows that the floats split off."""
    for segment, frame in zip(["training", "validation", "testing"], people.randomSplit(weights, SEED)):
        assert rows_of(getattr(ds, f"id_features_{segment}")) == rows_of(frame.select(*q(UID)))


@pytest.mark.parametrize("cls,bias", [(SimpleSparkDatasetBuilder, {}),
                                      (BiasSparkDatasetBuilder, dict(protected_feature=CITY))], ids=["simple", "bias"])
@pytest.mark.parametrize("shares,stored,weights", EXACT_SHARES, ids=[repr(case[0]) for case in EXACT_SHARES])
def test_proportions_split_as_the_same_floats(people, cls, bias, shares, stored, weights):
    b = cls.from_spark_dataframe(people, cat_features=[CITY, LABEL], id_features=[UID], **bias)
    ds = b.add_train_test_valid_splits(shares, SEED).build()
    assert_split_like(people, ds, weights)
    if stored is GIVEN:
        assert b.splits is shares
    else:
        assert b.splits == stored and [type(x) for x in b.splits] == [type(x) for x in stored]


@pytest.mark.parametrize("cls,bias", [
    (SimpleSparkDatasetBuilder, {}),
    (BiasSparkDatasetBuilder, dict(bias_params=BiasParams(protected=CITY, privileged="c0", unprivileged="c1",
                                                          positive_outcome_label="l1", negative_outcome_label="l0"))),
], ids=["simple", "bias"])
@pytest.mark.parametrize("shares,weights", [((1, 0, 0), [1.0, 0.0, 0.0]), ((Fraction(3), 1, 0), [0.75, 0.25, 0.0])],
                         ids=["whole", "divided"])
def test_entry_points_split_whole_proportions_as_floats(people, cls, bias, shares, weights):
    ds = cls.dataset(people, cat_col=[CITY, LABEL], id_col=[UID], train_valid_test_splits=shares, random_seed=SEED,
                     register_creation=False, **bias)
    assert_split_like(people, ds, weights)


# ---------------------------------------------------------------------------
# from_spark_dataframe
# ---------------------------------------------------------------------------


def test_from_spark_dataframe_with_defaults(people, guesses):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, prediction_feature=PRED)
    features = COLUMNS[:-1]
    categorical = sorted(TEXT_COLUMNS - {LABEL})
    assert type(b) is SimpleSparkDatasetBuilder
    assert (b.feature_names, b.target_name, b.prediction_name, b.name) == (features, LABEL, PRED, "")
    assert b.feature_data is people and (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)
    assert (b.id_features, b.date_features, b.categorical_features) == ([], [], categorical)
    assert sorted(b.continuous_features) == sorted(set(features) - set(categorical))
    assert b.target_categorical is True  # a text target
    assert (b.training_data, b.validation_data, b.test_data) == (None, None, None)
    assert guesses == [COLUMNS]  # one guess over the frame answers for the target too


@pytest.mark.parametrize("target", [None, ""])
def test_no_target_means_the_last_column(people, target):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, target_feature=target, cat_features=[])
    assert b.target_name == LABEL and LABEL not in b.feature_names


def test_role_lists_and_target_verdicts(people, guesses):
    by_score = people.select(*q(*[c for c in COLUMNS if c != SCORE], SCORE))  # a double target, last
    cats = [CITY, SCORE, PRED, CITY]
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(by_score, target_feature=SCORE, cat_features=cats)
    assert cats == [CITY, SCORE, PRED, CITY]  # the caller's list is not changed
    assert b.categorical_features == [CITY, PRED, CITY] and b.target_categorical is True
    assert guesses == []  # the given list settles the target

    b = SimpleSparkDatasetBuilder.from_spark_dataframe(by_score, cat_features=[CITY], id_features=[UID],
                                                       date_features=[DAY])
    assert b.target_name == SCORE and b.target_categorical is False  # guessed over the target alone
    assert guesses == [[SCORE]]
    assert b.categorical_features == [CITY] and sorted(b.continuous_features) == sorted([AGE, PRED, LABEL])

    # An empty categorical list: the continuous list is not read.
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, cat_features=[], cont_features=[CITY],
                                                       id_features=[UID])
    assert b.categorical_features == [] and sorted(b.continuous_features) == sorted([DAY, AGE, CITY, SCORE, PRED])

    # Only a continuous list: every other column but the target, the
    # prediction column included; the target is still guessed.
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, cont_features=[AGE, SCORE, LABEL, "nope"],
                                                       prediction_feature=PRED)
    assert sorted(b.categorical_features) == sorted([UID, DAY, CITY, PRED])
    assert sorted(b.continuous_features) == [AGE, SCORE] and b.target_categorical is True

    # An empty id list sorts the list and drops repeats.
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, cat_features=[PRED, CITY, PRED], id_features=[])
    assert b.categorical_features == [CITY, PRED]


def test_guesses_see_the_frame_before_date_conversion(people):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, date_features=[DAY], id_features=[UID],
                                                       convert_date_cols=True)
    assert b.categorical_features == [CITY, PRED]  # the text date left only through the date list
    assert b.date_features == [DAY] and b.feature_data.schema[DAY].dataType == TimestampType()


@pytest.mark.parametrize("kwargs,message", [
    (dict(target_feature="nope", id_features=["also nope"]), "Target feature nope not present in dataframe."),
    (dict(id_features=[LABEL], date_features=["x"]), "The features {'label y'} are not in the set"),
    (dict(id_features=[UID], date_features=["x"], cat_features=["y"]), "The features {'x'} are not in the set"),
    (dict(cat_features=["y", CITY]), "The features {'y'} are not in the set"),
    (dict(prediction_feature=LABEL), SAME_AS_TARGET),
    (dict(target_feature=CITY, prediction_feature=CITY), SAME_AS_TARGET),
])
def test_from_spark_dataframe_refusals(people, kwargs, message):
    with pytest.raises(DatasetError) as raised:
        SimpleSparkDatasetBuilder.from_spark_dataframe(people, **kwargs)
    assert str(raised.value) == message


def test_refusals_before_any_spark_job(people, count_jobs):
    with count_jobs() as jobs:
        for kwargs in [dict(target_feature="nope"), dict(prediction_feature=LABEL)]:
            with pytest.raises(DatasetError):
                SimpleSparkDatasetBuilder.from_spark_dataframe(people, **kwargs)
    assert jobs == 0


def test_a_frame_without_rows_is_refused(people, count_jobs):
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(people.limit(0))
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(people.filter("false"), cat_features=[LABEL])


def test_constructors_return_the_class_they_are_called_on(people, splits):
    class Mine(SimpleSparkDatasetBuilder):
        pass

    assert type(Mine.from_spark_dataframe(people, cat_features=[LABEL])) is Mine
    assert type(Mine.from_split_spark_dataframes(splits["training"], cat_features=[LABEL])) is Mine


# ---------------------------------------------------------------------------
# Date conversion
# ---------------------------------------------------------------------------


def stamps(df, name):
    return [r[0] for r in df.select(*q(name)).collect()]


@pytest.mark.parametrize("ansi_on", [True, False])
def test_convert_date_columns(spark, ansi, ansi_on):
    named = StructType([StructField("d.a y", StringType()), StructField("x", StringType()),
                        StructField("ü`d", StringType())])
    df = spark.createDataFrame([("2024-03-05", "keep", "05/03/2024"), ("2023-12-31", "me", "31/12/2023")], named)
    with ansi(ansi_on):
        out = SimpleSparkDatasetBuilder.convert_date_columns(df, ["d.a y", "nope"], True)
        assert out.columns == df.columns
        assert [f.dataType for f in out.schema] == [TimestampType(), StringType(), StringType()]
        assert stamps(out, "d.a y") == [datetime.datetime.strptime(v, "%Y-%m-%d")
                                        for v in ["2024-03-05", "2023-12-31"]]
        out = SimpleSparkDatasetBuilder.convert_date_columns(df, ["ü`d"], convert_date_cols=True,
                                                             datetime_format="dd/MM/yyyy")
        assert stamps(out, "ü`d") == [datetime.datetime.strptime(v, "%d/%m/%Y")
                                      for v in ["05/03/2024", "31/12/2023"]]
    for args in [(["d.a y"],), (["d.a y"], False), (None, True), (["nope"], True)]:
        assert SimpleSparkDatasetBuilder.convert_date_columns(df, *args) is df


def test_date_list_without_conversion_is_kept(people):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, date_features=[DAY], cat_features=[LABEL])
    assert b.feature_data is people and b.date_features == [DAY]
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(people, convert_date_cols=True, cat_features=[LABEL])
    assert b.feature_data is people


# ---------------------------------------------------------------------------
# from_split_spark_dataframes
# ---------------------------------------------------------------------------


def test_from_split_spark_dataframes_with_defaults(splits, guesses):
    t, v, s = splits["training"], splits["validation"], splits["testing"]
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(t, v, s, prediction_feature=PRED, dataset_name="n")
    categorical = sorted(TEXT_COLUMNS - {LABEL, PRED})  # the prediction leaves a guessed list
    assert b.training_data is t and b.validation_data is v and b.test_data is s
    assert (b.feature_names, b.target_name, b.prediction_name, b.name) == (COLUMNS[:-1], LABEL, PRED, "n")
    assert b.categorical_features == categorical and b.target_categorical is True
    assert sorted(b.continuous_features) == sorted(set(COLUMNS[:-1]) - set(categorical))
    assert (b.feature_data, b.splits) == (None, ())
    assert guesses == [COLUMNS]


def test_from_split_with_only_a_continuous_list(splits):
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        splits["training"], cont_features=[AGE, "nope"], prediction_feature=PRED)
    assert sorted(b.categorical_features) == sorted([UID, DAY, CITY, SCORE])
    assert sorted(b.continuous_features) == [AGE, PRED]


def test_missing_frames_become_empty_frames_of_the_first_schema(splits):
    v = splits["validation"]
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(validation=v, cat_features=[LABEL])
    assert b.validation_data is v and b.target_name == LABEL
    for frame in (b.training_data, b.test_data):
        assert frame.schema == v.schema and frame.count() == 0


def test_no_active_session_while_a_frame_is_missing(splits, monkeypatch):
    class NoSession:
        @staticmethod
        def getActiveSession():
            return None

    monkeypatch.setattr(sdb, "SparkSession", NoSession)
    with pytest.raises(ValueError, match=r"^Unable to create spark session\.$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(splits["training"], cat_features=[LABEL])
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*splits.values(), cat_features=[LABEL])
    assert b.test_data is splits["testing"]


def test_from_split_converts_every_frame(splits):
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*splits.values(), date_features=[DAY],
                                                              convert_date_cols=True, datetime_format="yyyy-MM-dd")
    for frame, uids in [(b.training_data, range(1, 16)), (b.validation_data, range(16, 24)),
                        (b.test_data, range(24, 31))]:
        assert stamps(frame, DAY) == [datetime.datetime(2024, 1, u) for u in uids]
    assert DAY not in b.categorical_features


def dup(frame):
    return frame.select(*q(*frame.columns, UID))


def reordered(frame):
    return frame.select(*q(*reversed(frame.columns)))


# (case, frames and arguments, message, refused before any Spark job)
SPLIT_REFUSALS = [
    ("duplicates in training", lambda f: dict(training=dup(f["training"]), validation=dup(f["validation"])),
     "Duplicate columns in training dataframe.", True),
    ("duplicates in validation", lambda f: dict(training=f["training"], validation=dup(f["validation"]),
                                                testing=dup(f["testing"])),
     "Duplicate columns in validation dataframe.", True),
    ("duplicates in testing", lambda f: dict(testing=dup(f["testing"])),
     "Duplicate columns in testing dataframe.", True),
    ("validation in another order", lambda f: dict(training=f["training"],
                                                   validation=reordered(f["validation"]),
                                                   testing=dup(f["testing"])),
     "Validation dataframe contains columns not in training dataframe", True),
    ("validation with other columns", lambda f: dict(training=f["training"],
                                                     validation=f["validation"].withColumnRenamed(CITY, "town")),
     "Validation dataframe contains columns not in training dataframe", True),
    ("testing short of a column", lambda f: dict(training=f["training"], testing=f["testing"].drop(SCORE)),
     "Testing dataframe contains columns not in training dataframe", True),
    ("testing against validation when no training", lambda f: dict(
        validation=f["validation"], testing=reordered(f["testing"])),
     "Testing dataframe contains columns not in training dataframe", True),
    ("no frame at all", lambda f: dict(target_feature="nope"), NO_DATA, True),
    ("empty-string target", lambda f: dict(training=f["training"], target_feature=""),
     "Target feature  not present in dataframe.", True),
    ("target missing", lambda f: dict(validation=f["validation"], target_feature="nope", id_features=["x"]),
     "Target feature nope not present in dataframe.", True),
    ("prediction is the default target", lambda f: dict(training=f["training"], prediction_feature=LABEL),
     SAME_AS_TARGET, True),
    ("id list names the target", lambda f: dict(training=f["training"], id_features=[LABEL], cat_features=["x"]),
     "The features {'label y'} are not in the set", False),
]


@pytest.mark.parametrize("kwargs,message,no_job", [c[1:] for c in SPLIT_REFUSALS], ids=[c[0] for c in SPLIT_REFUSALS])
def test_from_split_refusals_in_order(splits, count_jobs, kwargs, message, no_job):
    with count_jobs() as jobs:
        with pytest.raises(DatasetError) as raised:
            SimpleSparkDatasetBuilder.from_split_spark_dataframes(**kwargs(splits))
    assert str(raised.value) == message
    if no_job:
        assert jobs == 0


def test_from_split_refuses_frames_without_rows(spark):
    empty = spark.createDataFrame([], SCHEMA)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(empty, testing=empty)


# ---------------------------------------------------------------------------
# Entry points: dataset and datasets
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("ansi_on", [True, False])
def test_dataset_builds_with_defaults_and_reports_it(people, ansi, ansi_on, recorded_event):
    with ansi(ansi_on):
        ds = SimpleSparkDatasetBuilder.dataset(people, prediction=PRED, id_col=[UID], date_col=[DAY],
                                               convert_date_cols=True, name="people")
        assert type(ds) is SimpleSparkDataset
        assert (ds.name, ds.target_name, ds.prediction_name) == ("people", LABEL, PRED)
        assert (ds.id_feature_names, ds.date_feature_names) == ((UID,), (DAY,))
        assert sorted(ds.categorical_features) == sorted([CITY, PRED])  # a text prediction is guessed categorical
        assert sorted(ds.continuous_features) == sorted([AGE, SCORE])
        # Proportions (0.8, 0.2, 0.0) and seed 2: the testing split holds no rows.
        training, validation, _ = people.randomSplit([0.8, 0.2, 0.0], 2)
        assert rows_of(ds.features_training) == rows_of(training.drop(DAY, UID, PRED, LABEL))
        assert ds.number_of_validation_samples == validation.count()
        assert ds.number_of_testing_samples == 0 and ds.checksum["testing_data"] == "0" * 16
        assert ds.date_features.schema[DAY].dataType == TimestampType()
    assert recorded_event() == [(Events.DATASET_CREATED, ds)] and recorded_event()[0][1] is ds


@pytest.mark.parametrize("register,heard", [(False, 0), (0, 0), (1, 1)])
def test_register_creation(people, recorded_event, register, heard):
    ds = SimpleSparkDatasetBuilder.dataset(people, cat_col=[CITY, LABEL], register_creation=register)
    assert isinstance(ds, SimpleSparkDataset) and len(recorded_event()) == heard


@pytest.mark.parametrize("ansi_on", [True, False])
def test_datasets_uses_the_frames_as_split(splits, ansi, ansi_on, recorded_event):
    with ansi(ansi_on):
        ds = SimpleSparkDatasetBuilder.datasets(splits["training"], None, splits["validation"], None,
                                                splits["testing"], label=SCORE, cat_col=[CITY, LABEL, PRED, DAY],
                                                id_col=[UID])
        assert (ds.target_name, ds.target_categorical, ds.prediction_name) == (SCORE, False, None)
        assert (ds.number_of_training_samples, ds.number_of_validation_samples,
                ds.number_of_testing_samples) == (15, 8, 7)
        assert rows_of(ds.target_validation) == [(u / 2,) for u in range(16, 24)]
    assert recorded_event() == [(Events.DATASET_CREATED, ds)]


def test_a_failing_event_handler_reaches_the_caller(people, splits, recorded_event):
    with events.injected_failure(RuntimeError("host down")):
        with pytest.raises(RuntimeError, match="^host down$"):
            SimpleSparkDatasetBuilder.dataset(people, cat_col=[LABEL])
        with pytest.raises(RuntimeError, match="^host down$"):
            SimpleSparkDatasetBuilder.datasets(splits["training"], cat_col=[LABEL])
    assert len(recorded_event()) == 2  # heard, then failed


# (entry point, arguments, exception, message, refused before any Spark job)
ENTRY_REFUSALS = [
    ("dataset", lambda f: dict(features=f, target=f, label="y", prediction="y"), DatasetError, SAME_AS_TARGET, True),
    ("dataset", lambda f: dict(features=f, target=f), ValueError,
     "For a spark dataset the target should be in the same dataframe as the features", True),
    ("dataset", lambda f: dict(features=f, prediction=LABEL), DatasetError, SAME_AS_TARGET, True),
    ("dataset", lambda f: dict(features=f, label="nope"), DatasetError,
     "Target feature nope not present in dataframe.", True),
    ("dataset", lambda f: dict(features=f.limit(0)), DatasetError, NO_DATA, False),
    ("datasets", lambda f: dict(training_target=f, validation_target=f, label="y", prediction="y"), ValueError,
     "For a spark dataset the training target should be in the same dataframe as the features", True),
    ("datasets", lambda f: dict(validation_target=f, testing_target=f), ValueError,
     "For a spark dataset the validation target should be in the same dataframe as the features", True),
    ("datasets", lambda f: dict(testing_target=f, label="y", prediction="y"), ValueError,
     "For a spark dataset the testing target should be in the same dataframe as the features", True),
    ("datasets", lambda f: dict(training_features=f, label="y", prediction="y"), DatasetError, SAME_AS_TARGET, True),
    ("datasets", lambda f: dict(), DatasetError, NO_DATA, True),
]


@pytest.mark.parametrize("entry,kwargs,error,message,no_job", ENTRY_REFUSALS)
def test_entry_point_refusals(people, recorded_event, count_jobs, entry, kwargs, error, message, no_job):
    with count_jobs() as jobs:
        with pytest.raises(error) as raised:
            getattr(SimpleSparkDatasetBuilder, entry)(**kwargs(people))
    assert type(raised.value) is error and str(raised.value) == message
    if no_job:
        assert jobs == 0
    assert recorded_event() == []


def test_entry_points_read_missing_arguments_from_the_configuration(people, splits, recorded_event):
    training, _, _ = people.randomSplit([0.5, 0.5, 0.0], 5)
    with using_config({"label": SCORE, "random_seed": 5, "train_valid_test_splits": (0.5, 0.5, 0.0),
                       "cat_col": [CITY, LABEL, PRED, DAY, UID], "register_creation": False}):
        ds = SimpleSparkDatasetBuilder.dataset(people)
        assert ds.target_name == SCORE and rows_of(ds.target_training) == rows_of(training.select(SCORE))
        assert SimpleSparkDatasetBuilder.dataset(people, label=CITY).target_name == CITY  # the caller wins
        # datasets reads only the section "dataset".
        assert SimpleSparkDatasetBuilder.datasets(splits["training"], register_creation=False).target_name == LABEL
    with using_config({"dataset": {"label": SCORE, "cat_col": [LABEL], "register_creation": False}}):
        ds = SimpleSparkDatasetBuilder.datasets(splits["training"], validation_features=splits["validation"])
        assert ds.target_name == SCORE and ds.categorical_features == (LABEL,)
    assert recorded_event() == []


def test_entry_points_always_go_through_the_simple_builder(people, splits, recorded_event):
    class Mine(SimpleSparkDatasetBuilder):
        @classmethod
        def from_spark_dataframe(cls, *args, **kwargs):
            raise AssertionError("not this one")

        @classmethod
        def from_split_spark_dataframes(cls, *args, **kwargs):
            raise AssertionError("not this one")

    assert type(Mine.dataset(people, cat_col=[LABEL])) is SimpleSparkDataset
    assert type(Mine.datasets(splits["testing"], cat_col=[LABEL])) is SimpleSparkDataset


# ---------------------------------------------------------------------------
# Declarations and package entries
# ---------------------------------------------------------------------------


def test_entry_points_are_class_methods_over_the_host_wrappers():
    for name in ["dataset", "datasets"]:
        member = SimpleSparkDatasetBuilder.__dict__[name]
        assert isinstance(member, classmethod)
        wrapper = member.__func__
        assert wrapper.__wrapped__.__qualname__ == f"SimpleSparkDatasetBuilder.{name}"
        assert wrapper.__module__ == sdb.__name__
    for name in ["from_spark_dataframe", "from_split_spark_dataframes"]:
        assert isinstance(SimpleSparkDatasetBuilder.__dict__[name], classmethod)
    assert isinstance(SimpleSparkDatasetBuilder.__dict__["convert_date_columns"], staticmethod)


SIGNATURES = {
    "add_train_test_valid_splits": "(self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                                   "random_seed=2) -> 'SimpleSparkDatasetBuilder'",
    "add_feature_test_data": "(self, test_data: pyspark.sql.dataframe.DataFrame)",
    "build": "(self) -> zolm.datasets.SimpleDataset",
    "from_spark_dataframe": "(spark_df: pyspark.sql.dataframe.DataFrame, splits: Tuple[float, float, float] = "
                            "(0.6, 0.2, 0.2), target_feature: Optional[str] = None, prediction_feature: "
                            "Optional[str] = None, cat_features: Optional[List[str]] = None, cont_features: "
                            "Optional[List[str]] = None, id_features: Optional[List[str]] = None, date_features: "
                            "Optional[List[str]] = None, dataset_name: Optional[str] = None, "
                            "convert_date_cols=False, datetime_format: str = '', random_seed: int = 2) -> "
                            "'SimpleSparkDatasetBuilder'",
    "convert_date_columns": "(df, date_features: List[str], convert_date_cols: bool = False, "
                            "datetime_format: str = '')",
    "datasets": "(training_features: Optional[pyspark.sql.dataframe.DataFrame] = None, training_target: "
                "Optional[pyspark.sql.dataframe.DataFrame] = None, validation_features: "
                "Optional[pyspark.sql.dataframe.DataFrame] = None, validation_target: "
                "Optional[pyspark.sql.dataframe.DataFrame] = None, testing_features: "
                "Optional[pyspark.sql.dataframe.DataFrame] = None, testing_target: "
                "Optional[pyspark.sql.dataframe.DataFrame] = None, label: Optional[str] = None, prediction: "
                "Optional[str] = None, cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = "
                "None, id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                "convert_date_cols=False, datetime_format='', name: Optional[str] = None, register_creation: "
                "bool = True) -> zolm.datasets.SimpleDataset",
}


@pytest.mark.parametrize("member", SIGNATURES)
def test_declared_signatures(member):
    assert str(inspect.signature(getattr(SimpleSparkDatasetBuilder, member))) == SIGNATURES[member]


def test_dataset_signature_types_resolve():
    hints = typing.get_type_hints(SimpleSparkDatasetBuilder.dataset)
    assert hints["features"] is DataFrame and hints["return"] is SimpleDataset
    assert hints["train_valid_test_splits"] == Tuple[float, float, float]
    assert hints["cat_col"] == Optional[List[str]]
    params = inspect.signature(SimpleSparkDatasetBuilder.dataset).parameters
    assert list(params)[:3] == ["features", "target", "label"] and params["register_creation"].default is True


def test_module_bindings():
    names = [n for n in vars(sdb) if not n.startswith("__")]
    assert names == ["OrderedDict", "List", "Optional", "Tuple", "TypeVar", "SparkDataFrame", "SparkSession",
                     "spark_to_timestamp", "use_config_for_missing_args", "use_config_section_for_missing_args",
                     "Events", "handle_event", "SimpleDataset", "ensure_mutual_exclusion",
                     "spark_guess_cont_cat_col", "SimpleSparkDataset", "SimpleSparkDatasetBuilderType",
                     "DatasetError", "SimpleSparkDatasetBuilder"]
    assert sdb.SimpleSparkDataset is SimpleSparkDataset
    assert sdb.SimpleSparkDatasetBuilderType.__bound__.__forward_arg__ == "SimpleSparkDatasetBuilder"
    assert not hasattr(sdb, "__all__")


def test_package_entries():
    assert spark_datasets.__all__ == ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                                      "BiasSparkDatasetBuilder"]
    assert builders.__all__ == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert spark_datasets.__doc__ is None and builders.__doc__ is None
    assert builders.simple_dataset_builder is sdb
    for name in builders.__all__:
        assert getattr(spark_datasets, name) is getattr(builders, name)
    assert builders.BiasSparkDatasetBuilder is builders.bias_dataset_builder.BiasSparkDatasetBuilder
    assert spark_datasets.BiasSparkDataset is spark_datasets.bias_spark_dataset.BiasSparkDataset
    assert not hasattr(builders, "DatasetError") and not hasattr(spark_datasets, "DatasetError")
    names = {}
    exec("from zolm.spark.datasets import *", names)
    assert sorted(n for n in names if n != "__builtins__") == sorted(spark_datasets.__all__)
    names = {}
    exec("from zolm.spark.datasets.builders import *", names)
    assert sorted(n for n in names if n != "__builtins__") == sorted(builders.__all__)
