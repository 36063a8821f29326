"""SimpleSparkDataset and BiasSparkDataset on real Spark: checksums,
construction and its refusals, the protected column, prediction caches,
feature comparison, derived datasets, metric parameters, segment data and the
class surface.

The column names hold dots, blanks, backquotes, % and non-ASCII letters
throughout: every operation must take them literally."""
import inspect
from typing import Any, List, Optional, Sequence, Tuple, Union

import pytest
from pyspark.errors import PySparkException
from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import IntegerType, StringType, StructField, StructType

from zolm.datasets import AbstractDataset, BiasDataset, DatasetSegment, PredictionCache, SimpleDataset
from zolm.spark.datasets import bias_spark_dataset as bias_module
from zolm.spark.datasets import simple_spark_dataset as simple_module
from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from zolm.spark.datasets.bias_spark_dataset import BiasSparkDataset, BiasSparkPredictionCache
from zolm.spark.datasets.simple_spark_dataset import SimpleSparkDataset, SimpleSparkPredictionCache

ZEROS = "0" * 16
SPLITS = ("training_data", "validation_data", "testing_data")

# Every value tells its row. "row id" is an id, "age.years" continuous,
# "city`s", "grüppe %" (the bias datasets' protected column) and "pred"
# categorical, "label.y" the target.
ID, AGE, CITY, GROUP, PRED, LABEL = "row id", "age.years", "city`s", "grüppe %", "pred", "label.y"
COLUMNS = [ID, AGE, CITY, GROUP, PRED, LABEL]
SCHEMA = StructType(
    [StructField(name, StringType() if name in (CITY, GROUP) else IntegerType()) for name in COLUMNS]
)
SPLIT_UIDS = {"training": [1, 2, 3], "validation": [4, 5], "testing": [6]}
SPLIT_UIDS["all"] = SPLIT_UIDS["training"] + SPLIT_UIDS["validation"] + SPLIT_UIDS["testing"]
SPLIT_OF_SEGMENT = {
    DatasetSegment.TRAINING: "training",
    DatasetSegment.VALIDATION: "validation",
    DatasetSegment.TESTING: "testing",
}


def row(uid):
    return (uid, 20 + uid, f"c{uid}", f"g{uid % 2}", uid % 2, uid // 2 % 2)


def q(name):
    """A column name as a Spark SQL identifier, for conditions and masks."""
    return "`" + name.replace("`", "``") + "`"


def values(split, columns, keep=lambda uid: True):
    return sorted(tuple(row(u)[COLUMNS.index(c)] for c in columns) for u in SPLIT_UIDS[split] if keep(u))


def collected(df):
    return sorted(tuple(r) for r in df.collect())


@pytest.fixture(scope="module")
def frames(spark):
    return {
        split: spark.createDataFrame([row(u) for u in SPLIT_UIDS[split]], SCHEMA)
        for split in ("training", "validation", "testing")
    }


def arguments(cls, frames, **overrides):
    kwargs = dict(
        training_data=frames["training"],
        validation_data=frames["validation"],
        testing_data=frames["testing"],
        feature_names=[ID, AGE, CITY, GROUP, PRED],
        categorical_features=[CITY, GROUP, PRED],
        continuous_features=[AGE],
        id_features=[ID],
        target_name=LABEL,
        prediction_name=PRED,
    )
    if issubclass(cls, BiasSparkDataset):
        kwargs["protected_name"] = GROUP
    kwargs.update(overrides)
    return kwargs


@pytest.fixture(scope="module")
def make(frames):
    """make(cls, **overrides): a dataset of `cls` over the three frames."""

    def build(cls, **overrides):
        return cls(**arguments(cls, frames, **overrides))

    return build


@pytest.fixture(scope="module")
def quick(make):
    """As make, built with is_algorithmic true: for tests in which the
    checksums play no part (it spares the hashing jobs)."""

    def build(cls, **overrides):
        return make(cls, **dict(dict(is_algorithmic=True), **overrides))

    return build


@pytest.fixture(scope="module")
def bias_ds(make):
    """One bias dataset for the tests that only read it."""
    return make(BiasSparkDataset)


CLASSES = pytest.mark.parametrize("cls", [SimpleSparkDataset, BiasSparkDataset], ids=["simple", "bias"])


# ---------------------------------------------------------------------------
# Checksums
# ---------------------------------------------------------------------------


def exact_hash(df):
    """The exact sum of the rows' xxhash64 values, summed in Python."""
    return sum(r[0] for r in df.select(F.xxhash64(*[F.col(q(c)) for c in df.columns])).collect())


def hex16(value):
    return format(value % (1 << 64), "016x")


@pytest.fixture(scope="module")
def large_hash_frame(spark):
    """Two copies of a row whose hash exceeds 2^62: their sum overflows a
    signed 64-bit integer."""
    candidates = spark.range(200).select(F.col("id").alias("v.1"), F.lit(0).alias("y"))
    hashes = candidates.select("*", F.xxhash64(F.col("`v.1`"), F.col("y")).alias("h"))
    v = hashes.filter(F.col("h") > (1 << 62)).select("`v.1`").first()[0]
    frame = spark.createDataFrame([(v, 0), (v, 0)], "`v.1` long, y int")
    assert exact_hash(frame) >= 1 << 63
    return frame


@pytest.fixture(scope="module")
def split_hashes(frames):
    return [exact_hash(frames[split]) for split in ("training", "validation", "testing")]


@CLASSES
@pytest.mark.parametrize("ansi_on", [True, False], ids=["ansi", "no-ansi"])
def test_checksums_are_the_split_hashes_modulo_2_64(cls, make, split_hashes, ansi, ansi_on):
    with ansi(ansi_on):
        ds = make(cls)
    hashes = split_hashes
    assert list(ds.checksum) == list(SPLITS)
    assert ds.checksum == {name: hex16(h) for name, h in zip(SPLITS, hashes)}
    assert ds.overall_checksum == hex16(sum(hashes))
    assert ds._checksum is ds.checksum


@CLASSES
@pytest.mark.parametrize("ansi_on", [True, False], ids=["ansi", "no-ansi"])
def test_checksums_of_sums_that_overflow_64_bits(cls, large_hash_frame, ansi, ansi_on):
    kwargs = dict(feature_names=["v.1"], continuous_features=["v.1"])
    if cls is BiasSparkDataset:
        kwargs.update(protected_name="v.1", retain_protected_feature=True)
    frame = large_hash_frame
    with ansi(ansi_on):
        ds = cls(training_data=frame, validation_data=frame, testing_data=frame.limit(1), **kwargs)
    exact = exact_hash(frame)
    assert ds.checksum == {
        "training_data": hex16(exact),
        "validation_data": hex16(exact),
        "testing_data": hex16(exact // 2),
    }
    assert ds.overall_checksum == hex16(exact * 2 + exact // 2)


class StubHash:
    """Takes the place of hash_df: a value per frame, in the order asked."""

    def __init__(self, by_frame):
        self.by_frame = by_frame
        self.frames = []

    def __call__(self, df):
        self.frames.append(df)
        return self.by_frame[id(df)]


STUBBED = [
    # (training, validation, testing), their checksums, the overall checksum
    ((-1, 1, 0), ("ffffffffffffffff", "0000000000000001", ZEROS), ZEROS),
    ((2**63 - 1, 2**63 - 1, 2), ("7fffffffffffffff", "7fffffffffffffff", "0000000000000002"), ZEROS),
    ((2**63 - 1, 1, 0), ("7fffffffffffffff", "0000000000000001", ZEROS), "8000000000000000"),
    ((-123456789, 123456789, -(2**63)), ("fffffffff8a432eb", "00000000075bcd15", "8000000000000000"),
     "8000000000000000"),
    ((-(2**63), -(2**63), -1), ("8000000000000000", "8000000000000000", "ffffffffffffffff"), "ffffffffffffffff"),
]


@CLASSES
@pytest.mark.parametrize("split_values, checksums, overall", STUBBED)
def test_checksum_format_of_split_values(cls, frames, monkeypatch, split_values, checksums, overall):
    module = simple_module if cls is SimpleSparkDataset else bias_module
    splits = [frames[s] for s in ("training", "validation", "testing")]
    stub = StubHash({id(f): v for f, v in zip(splits, split_values)})
    monkeypatch.setattr(module, "hash_df", stub)
    ds = cls(**arguments(cls, frames))
    assert stub.frames == splits and all(a is b for a, b in zip(stub.frames, splits))
    assert ds.checksum == dict(zip(SPLITS, checksums))
    assert ds.overall_checksum == overall


@CLASSES
def test_splits_not_given_or_without_rows_hash_to_zero(cls, frames, count_jobs):
    only_training = cls(**arguments(cls, frames, validation_data=None, testing_data=None))
    training = hex16(exact_hash(frames["training"]))
    assert only_training.checksum == {"training_data": training, "validation_data": ZEROS, "testing_data": ZEROS}
    assert only_training.overall_checksum == training
    empty = cls(**arguments(cls, frames, training_data=frames["training"].limit(0), testing_data=None))
    validation = hex16(exact_hash(frames["validation"]))
    assert empty.checksum == {"training_data": ZEROS, "validation_data": validation, "testing_data": ZEROS}


@CLASSES
@pytest.mark.parametrize("flag, hashed", [(True, False), ("yes", False), (None, True), (0, True), (False, True)])
def test_algorithmic_datasets_are_not_hashed(cls, frames, monkeypatch, count_jobs, flag, hashed):
    module = simple_module if cls is SimpleSparkDataset else bias_module
    stub = StubHash({id(frames[s]): 7 for s in ("training", "validation", "testing")})
    monkeypatch.setattr(module, "hash_df", stub)
    with count_jobs() as jobs:
        ds = cls(**arguments(cls, frames, is_algorithmic=flag))
    if hashed:
        assert len(stub.frames) == 3
        assert ds.checksum == dict.fromkeys(SPLITS, "0000000000000007") and ds.overall_checksum == "0000000000000015"
    else:
        assert stub.frames == [] and jobs.value == 0
        assert ds.checksum == dict.fromkeys(SPLITS, ZEROS) and ds.overall_checksum == ZEROS
    assert not hasattr(ds, "_is_algorithmic") and not hasattr(ds, "is_algorithmic")


@CLASSES
def test_hash_failure_ends_construction(cls, frames, monkeypatch):
    module = simple_module if cls is SimpleSparkDataset else bias_module
    calls = []

    def failing(df):
        calls.append(df)
        if len(calls) == 2:
            raise RuntimeError("hash failed")
        return 1

    monkeypatch.setattr(module, "hash_df", failing)
    with pytest.raises(RuntimeError, match="hash failed"):
        cls(**arguments(cls, frames))
    assert len(calls) == 2


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

REFUSALS = [
    # (classes, overrides, error, message)
    ("both", dict(feature_names=None), ValueError, "No feature names specified."),
    ("bias", dict(feature_names=None, protected_name=None), ValueError, "No feature names specified."),
    ("both", dict(training_data=None, validation_data=None, testing_data=None), ValueError,
     "Expected training, validation or test data."),
    ("both", dict(categorical_features=[CITY, PRED]), ValueError, "Category of features {'grüppe %'} not specified."),
    ("simple", dict(predictions_categorical=True), TypeError, "unexpected keyword argument 'predictions_categorical'"),
    ("simple", dict(protected_name=GROUP), TypeError, "unexpected keyword argument 'protected_name'"),
    ("bias", dict(predictions_categorical=True), TypeError, "unexpected keyword argument 'predictions_categorical'"),
    ("bias", dict(protected_name=None), ValueError, "Protected name not provided"),
    ("bias", dict(protected_name=""), ValueError, "Protected name not present in training data."),
    ("bias", dict(protected_name="nope"), ValueError, "Protected name not present in training data."),
    ("bias", dict(protected_name="grüppe"), ValueError, "Protected name not present in training data."),
]


@pytest.mark.parametrize("which, overrides, error, message", REFUSALS)
def test_construction_refusals(frames, which, overrides, error, message):
    classes = {"both": [SimpleSparkDataset, BiasSparkDataset], "simple": [SimpleSparkDataset],
               "bias": [BiasSparkDataset]}[which]
    for cls in classes:
        kwargs = arguments(cls, frames, **overrides)
        with pytest.raises(error) as raised:
            cls(**kwargs)
        assert message in str(raised.value)


class RenamingMixin(BaseSparkDatasetMixin):
    """Renames the protected column of one stored split after the mixin's
    checks (which demand the same columns in every split) have passed."""

    split = None

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        attr = f"_{self.split}_data"
        setattr(self, attr, getattr(self, attr).withColumnRenamed(GROUP, "other"))


@pytest.mark.parametrize("missing", ["training", "validation", "testing"])
def test_protected_column_missing_from_one_split(frames, missing):
    probe = type("Probe", (BiasSparkDataset, RenamingMixin), {"split": missing})
    with pytest.raises(ValueError) as raised:
        probe(**arguments(BiasSparkDataset, frames))
    assert str(raised.value) == f"Protected name not present in {missing} data."


def test_protected_column_checked_in_a_replaced_split(frames):
    ds = BiasSparkDataset(**arguments(BiasSparkDataset, frames, testing_data=None))
    assert ds._testing_data.columns == COLUMNS
    assert ds.checksum["testing_data"] == ZEROS
    partial = exact_hash(frames["training"]) + exact_hash(frames["validation"])
    assert ds.overall_checksum == hex16(partial)


@pytest.mark.parametrize("retain", [False, True])
def test_protected_column_that_is_the_target(frames, retain):
    kwargs = arguments(BiasSparkDataset, frames, protected_name=LABEL, retain_protected_feature=retain)
    if not retain:
        with pytest.raises(ValueError, match=r"list\.remove"):
            BiasSparkDataset(**kwargs)
    else:
        assert BiasSparkDataset(**kwargs).protected_name == LABEL


class RecordingMixin(BaseSparkDatasetMixin):
    """Comes right after the dataset class in a probe's class order, so it
    receives the dataset's call of the next __init__."""

    def __init__(self, *args, **kwargs):
        self.mixin_call = (args, kwargs)
        super().__init__(*args, **kwargs)
        self.mixin_checksum = self._checksum


class SimpleProbe(SimpleSparkDataset, RecordingMixin):
    pass


class BiasProbe(BiasSparkDataset, RecordingMixin):
    pass


MIXIN_KEYWORDS = [
    "training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
    "continuous_features", "id_features", "date_features", "history", "target_name", "prediction_name",
    "target_categorical", "name",
]


@pytest.mark.parametrize("probe", [SimpleProbe, BiasProbe])
def test_the_next_init_gets_thirteen_keywords_unchanged(frames, probe):
    history = []
    kwargs = arguments(probe, frames, history=history, date_features=[], name="n", target_categorical=0)
    ds = probe(**kwargs)
    args, passed = ds.mixin_call
    assert args == () and list(passed) == MIXIN_KEYWORDS
    for key in MIXIN_KEYWORDS:
        assert passed[key] is kwargs[key]
    assert ds.history is history
    # The dataset replaced the mixin's checksum mapping with a new one.
    assert ds.mixin_checksum == {} and ds.checksum is not ds.mixin_checksum


@CLASSES
def test_prediction_counts_as_categorical(cls, make):
    ds = make(cls, target_categorical=False)
    assert ds.has_predictions and ds.prediction_categorical is True
    assert ds.get_predictions_cache() is None


@CLASSES
def test_subclass_constructors_reach_the_mixin_through_super(cls, frames, monkeypatch):
    class Sub(cls):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.extra = True

    # Rebinding the module's class name changes nothing for construction.
    module = simple_module if cls is SimpleSparkDataset else bias_module
    monkeypatch.setattr(module, cls.__name__, Sub)
    ds = Sub(**arguments(cls, frames))
    assert ds.extra and ds.number_of_samples == 6
    assert isinstance(ds.filter(f"{q(AGE)} > 0"), Sub)


# ---------------------------------------------------------------------------
# The bias dataset's protected column
# ---------------------------------------------------------------------------

PROTECTED_VIEWS = [("protected", "all"), ("protected_training", "training"),
                   ("protected_validation", "validation"), ("protected_testing", "testing")]


@pytest.mark.parametrize("view, split", PROTECTED_VIEWS)
def test_protected_views(bias_ds, count_jobs, view, split):
    ds = bias_ds
    with count_jobs() as jobs:
        frame = getattr(ds, view)
    assert jobs.value == 0
    assert frame.columns == [GROUP]
    assert collected(frame) == values(split, [GROUP])
    assert getattr(ds, view) is not frame
    with pytest.raises(AttributeError):
        setattr(ds, view, frame)


def test_protected_views_of_splits_of_three_two_and_no_rows(spark, frames):
    testing = frames["testing"].limit(0)
    ds = BiasSparkDataset(**arguments(BiasSparkDataset, frames, testing_data=testing))
    assert ds.protected.count() == 5 and ds.protected_testing.count() == 0
    assert ds.protected_testing.columns == [GROUP]
    with pytest.raises(AttributeError):
        ds.protected_name = "x"


@pytest.mark.parametrize("retain, removed", [(False, True), (None, True), (0, True), (True, False), ("yes", False)])
@pytest.mark.parametrize("prediction", [PRED, None])
def test_protected_column_among_the_features(quick, retain, removed, prediction):
    ds = quick(BiasSparkDataset, retain_protected_feature=retain, prediction_name=prediction)
    assert ds._retain_protected_feature is retain
    mixin = (LABEL,) if prediction is None else (LABEL, PRED)
    restricted = ds.get_restricted_features()
    assert type(restricted) is tuple
    assert restricted == (mixin + (GROUP,) if removed else mixin)
    kept = [AGE, CITY] + ([] if removed else [GROUP]) + ([PRED] if prediction is None else [])
    assert ds._non_id_date_features == kept
    assert ds.feature_names == tuple(kept)
    assert ds.all_feature_names == (ID,) + tuple(kept)
    assert ds.features.columns == kept


def test_role_setters_see_the_protected_column_as_restricted(quick):
    ds = quick(BiasSparkDataset)
    ds.categorical_features = [CITY, GROUP]
    assert set(ds.categorical_features) == {CITY}
    assert set(ds.continuous_features) == {AGE, GROUP, PRED}


# ---------------------------------------------------------------------------
# Prediction caches
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def predictions(spark):
    schema = StructType([StructField(LABEL, IntegerType()), StructField("p.score", IntegerType()),
                         StructField(GROUP, StringType())])
    return spark.createDataFrame([(u // 2 % 2, u % 3, f"g{u % 2}") for u in range(6)], schema)


def expected_names(ds, prediction_name):
    protected = ds.protected_name if isinstance(ds, BiasSparkDataset) else None
    return (LABEL, protected, prediction_name)


def names_of(cache):
    return (cache.get_target(), cache.get_protected(), cache.get_predicted())


@CLASSES
def test_caching_predictions(cls, quick, predictions, count_jobs):
    ds = quick(cls)
    assert ds.get_predictions_cache() is None
    with count_jobs() as jobs:
        assert ds.cache_predictions(predictions, "p.score", "") is None
    assert jobs.value == 0
    cache = ds.get_predictions_cache()
    cache_class = SimpleSparkPredictionCache if cls is SimpleSparkDataset else BiasSparkPredictionCache
    assert type(cache) is cache_class
    assert cache.get_data() is predictions and cache._cache is predictions and predictions.is_cached
    assert names_of(cache) == expected_names(ds, "p.score")
    assert cache.get_target(f"{q(LABEL)} = 1") == LABEL
    assert cache.get_predicted("nonsense ((") == "p.score"

    # A second call refreshes the same cache; the condition filters.
    other = predictions.withColumnRenamed("p.score", "p 2")
    ds.cache_predictions(other, "p 2", f"{q(GROUP)} = 'g1'")
    assert ds.get_predictions_cache() is cache
    assert names_of(cache) == expected_names(ds, "p 2")
    assert cache.get_data().columns == [LABEL, "p 2", GROUP]
    assert collected(cache.get_data()) == sorted(tuple(r) for r in other.collect() if r[2] == "g1")
    assert cache.get_data().is_cached


@CLASSES
def test_a_refused_condition_leaves_the_cache_as_it_was(cls, quick, predictions):
    ds = quick(cls)
    with pytest.raises(PySparkException):
        ds.cache_predictions(predictions, "p.score", None)
    assert ds.get_predictions_cache() is None
    ds.cache_predictions(predictions, "p.score", "")
    cache = ds.get_predictions_cache()
    with pytest.raises(PySparkException):
        ds.cache_predictions(predictions, "other", "no_such_column > 1")
    assert ds.get_predictions_cache() is cache and cache.get_predicted() == "p.score"


@CLASSES
def test_a_frame_without_cache_leaves_the_cache_as_it_was(cls, quick, predictions):
    ds = quick(cls)
    with pytest.raises(AttributeError):
        ds.cache_predictions("not a frame", "p", "")
    assert ds.get_predictions_cache() is None
    ds.cache_predictions(predictions, "p.score", "")
    cache = ds.get_predictions_cache()
    with pytest.raises(AttributeError):
        ds.cache_predictions("not a frame", "p", "")
    assert cache.get_data() is predictions and cache.get_predicted() == "p.score"


def test_simple_cache_computes_every_call(predictions):
    cache = SimpleSparkPredictionCache(predictions, "t", "p")
    assert cache.get_protected() is None and cache.get_protected("x") is None
    first, second = cache.get_data(f"{q('p.score')} > 0"), cache.get_data(f"{q('p.score')} > 0")
    assert first is not second
    assert collected(first) == collected(second) == sorted(tuple(r) for r in predictions.collect() if r[1] > 0)


def test_bias_cache_memoises_get_data_until_set_cache(spark, predictions):
    cache = BiasSparkPredictionCache(predictions, "t", "g", "p")
    memo = vars(BiasSparkPredictionCache)["get_data"]
    condition = f"{q('p.score')} > 0"
    first = cache.get_data(condition)
    assert cache.get_data(condition) is first
    assert cache.get_data() is predictions
    assert cache.get_protected("ignored") == "g"

    # Another cache has entries of its own.
    other = BiasSparkPredictionCache(predictions.limit(2), "t", "g", "p")
    assert other.get_data(condition) is not first

    fresh = spark.createDataFrame([(1, 5, "g1")], predictions.schema)
    cache.set_cache(fresh, "t2", "g2", "p2")
    after = cache.get_data(condition)
    assert after is not first and collected(after) == [(1, 5, "g1")]
    assert cache.get_data() is fresh
    assert cache.get_data(condition) is after
    assert (cache.get_target(), cache.get_protected(), cache.get_predicted()) == ("t2", "g2", "p2")
    assert memo.cache_parameters() == {"maxsize": 128, "typed": False}


def test_bias_cache_refreshed_through_its_dataset_serves_the_new_frame(quick, predictions):
    ds = quick(BiasSparkDataset)
    ds.cache_predictions(predictions, "p.score", "")
    cache = ds.get_predictions_cache()
    condition = f"{q(GROUP)} = 'g0'"
    before = cache.get_data(condition)
    ds.cache_predictions(predictions.filter(condition).limit(1), "p.score", "")
    after = cache.get_data(condition)
    assert after is not before
    assert after.count() == 1


def test_a_failing_get_data_is_not_memoised(predictions):
    cache = BiasSparkPredictionCache(predictions, "t", "g", "p")
    memo = vars(BiasSparkPredictionCache)["get_data"]
    size = memo.cache_info().currsize
    with pytest.raises(PySparkException):
        cache.get_data("no_such_column > 1")
    assert memo.cache_info().currsize == size


# ---------------------------------------------------------------------------
# Feature comparison
# ---------------------------------------------------------------------------


def small_dataset(spark, cls, rows, names=("f.1", "g %", "t"), protected="g %", **extra):
    """A dataset of one split: two features and a target named by `names`."""
    schema = StructType([StructField(n, StringType()) for n in names])
    kwargs = dict(training_data=spark.createDataFrame(rows, schema), feature_names=list(names[:2]),
                  categorical_features=list(names[:2]), target_name=names[2], **extra)
    if cls is BiasSparkDataset:
        kwargs["protected_name"] = protected
    return cls(**kwargs)


@pytest.fixture(scope="module")
def small(spark):
    """small(cls, rows, ...): small_dataset, built once per distinct
    arguments (the comparison tests only read their datasets)."""
    built = {}

    def get(cls, rows, names=("f.1", "g %", "t"), protected="g %", **extra):
        key = (cls, tuple(rows), names, protected, tuple(sorted(extra.items())))
        if key not in built:
            built[key] = small_dataset(spark, cls, rows, names, protected, **extra)
        return built[key]

    return get


BASE_ROWS = [("a", "x", "0"), ("a", "y", "1"), ("b", "x", "1")]

COMPARISONS = [
    # (rows of the other dataset, feature, expected)
    (BASE_ROWS, "f.1", True),
    (BASE_ROWS[::-1], "f.1", True),  # another row order
    ([("b", "x", "0"), ("a", "y", "1"), ("a", "x", "1")], "f.1", True),  # values moved between rows
    ([("a", "x", "0"), ("b", "y", "1"), ("b", "x", "1")], "f.1", False),  # one "a" became a "b"
    ([("a", "x", "0"), ("a", "y", "1"), ("a", "x", "1")], "f.1", False),  # "a" three times, no "b"
    (BASE_ROWS, "t", True),
    ([("a", "x", "1"), ("a", "y", "0"), ("b", "x", "1")], "t", True),
    ([("a", "x", "1"), ("a", "y", "1"), ("b", "x", "1")], "t", False),
    (BASE_ROWS[:2], "f.1", False),  # other row count
    (BASE_ROWS[:2], "not a column", False),  # decided by the counts alone
]


@CLASSES
@pytest.mark.parametrize("other_rows, feature, expected", COMPARISONS)
def test_compare_feature(small, cls, other_rows, feature, expected):
    mine = small(cls, BASE_ROWS)
    other = small(SimpleSparkDataset, other_rows)
    assert mine.compare_feature(other, feature) is expected


@CLASSES
@pytest.mark.parametrize("ansi_on", [True, False], ids=["ansi", "no-ansi"])
def test_compare_with_itself(cls, quick, ansi, ansi_on):
    ds = quick(cls)
    with ansi(ansi_on):
        for name in COLUMNS:
            assert ds.compare_feature(ds, name) is True


@CLASSES
def test_target_compared_with_the_other_datasets_own_target(small, cls):
    mine = small(cls, BASE_ROWS)
    # The same values under swapped names: "f.1" is the other's target.
    other = small(cls, BASE_ROWS, names=("t", "g %", "f.1"))
    assert other.target_name == "f.1"
    # "t" is this dataset's target: the other dataset's target "f.1" answers.
    assert mine.compare_feature(other, "t") is True
    assert other.compare_feature(mine, "f.1") is True
    assert mine.compare_feature(other, "f.1") is False


def test_protected_column_compared_only_with_bias_datasets(small, count_jobs):
    mine = small(BiasSparkDataset, BASE_ROWS)
    same_simple = small(SimpleSparkDataset, BASE_ROWS)
    mine.number_of_samples, same_simple.number_of_samples
    with count_jobs() as jobs:
        assert mine.compare_feature(same_simple, "g %") is False
    assert jobs.value == 0
    # A simple dataset compares that column as a feature.
    assert same_simple.compare_feature(mine, "g %") is True
    # The other bias dataset's protected column answers, whatever its name.
    other = small(BiasSparkDataset, [("x", "a", "0"), ("y", "a", "1"), ("x", "b", "1")],
                          protected="f.1")
    assert mine.compare_feature(other, "g %") is True
    changed = small(BiasSparkDataset, [("x", "a", "0"), ("x", "a", "1"), ("x", "b", "1")],
                            protected="f.1")
    assert mine.compare_feature(changed, "g %") is False


def test_protected_name_that_is_the_target_takes_the_protected_branch(small):
    mine = small(BiasSparkDataset, BASE_ROWS, protected="t", retain_protected_feature=True)
    assert mine.compare_feature(small(SimpleSparkDataset, BASE_ROWS), "t") is False


@CLASSES
def test_counted_datasets_of_other_sizes_compare_without_spark(small, cls, count_jobs):
    mine, other = small(cls, BASE_ROWS), small(cls, BASE_ROWS[:1])
    mine.number_of_samples, other.number_of_samples
    with count_jobs() as jobs:
        assert mine.compare_feature(other, "f.1") is False
    assert jobs.value == 0


@CLASSES
def test_comparison_errors_pass(small, cls):
    mine = small(cls, BASE_ROWS)
    with pytest.raises(PySparkException):
        mine.compare_feature(small(cls, BASE_ROWS, names=("x", "g %", "t")), "f.1")
    with pytest.raises(AttributeError):
        mine.compare_feature(object(), "f.1")


# ---------------------------------------------------------------------------
# Derived datasets
# ---------------------------------------------------------------------------

CONDITION = f"{q(AGE)} >= 22 AND {q(CITY)} <> 'c5'"


def kept(uid):
    return 20 + uid >= 22 and uid != 5


SEGMENT_CASES = [
    (DatasetSegment.ALL, ("training", "validation", "testing")),
    (DatasetSegment.TRAINING, ("training",)),
    (DatasetSegment.VALIDATION, ("validation",)),
    (DatasetSegment.TESTING, ("testing",)),
]


@CLASSES
@pytest.mark.parametrize("segment, filtered", SEGMENT_CASES, ids=[c[0].name for c in SEGMENT_CASES])
def test_filter_per_segment(cls, quick, count_jobs, segment, filtered):
    source = quick(cls, prediction_name=None)
    with count_jobs() as jobs:
        derived = source.filter(CONDITION, segment)
    assert jobs.value == 0
    assert type(derived) is cls
    for split in ("training", "validation", "testing"):
        frame = getattr(derived, f"_{split}_data")
        assert frame.columns == COLUMNS
        expected = values(split, COLUMNS, kept) if split in filtered else []
        assert collected(frame) == expected
    assert derived.checksum == dict.fromkeys(SPLITS, ZEROS) and derived.overall_checksum == ZEROS
    assert derived.name == f"{source.name}|{CONDITION}"
    assert derived.has_predictions is False
    assert derived.history is source.history
    for view in ("all_feature_names", "feature_names", "id_feature_names", "date_feature_names", "target_name",
                 "target_categorical"):
        assert getattr(derived, view) == getattr(source, view)
    for view in ("categorical_features", "continuous_features"):
        assert set(getattr(derived, view)) == set(getattr(source, view))


@CLASSES
def test_filter_with_the_default_segment(cls, quick):
    derived = quick(cls, prediction_name=None).filter(f"{q(GROUP)} = 'g1'")
    assert collected(derived._all_data) == values("all", COLUMNS, lambda u: u % 2 == 1)


@CLASSES
def test_filter_with_no_segment_member_builds_nothing(cls, quick):
    with pytest.raises(ValueError, match="Expected training, validation or test data."):
        quick(cls).filter(CONDITION, None)


@CLASSES
def test_filter_twice_and_shared_history(cls, make):
    source = make(cls, prediction_name=None, name="src", history=[])
    once = source.filter(f"{q(AGE)} > 21")
    twice = once.filter(f"{q(ID)} <> 4")
    assert twice.name == f"src|{q(AGE)} > 21|{q(ID)} <> 4"
    assert collected(twice._all_data) == values("all", COLUMNS, lambda u: u > 1 and u != 4)
    twice.history.append(("step", "filtered", {}))
    assert source.history == once.history == [("step", "filtered", {})]
    assert source.name == "src" and source.checksum["training_data"] != ZEROS


@CLASSES
def test_filter_refusals_come_from_spark(cls, quick, frames):
    source = quick(cls)
    for condition in ("", "no_such_column > 1", f"{q(AGE)} >>> 1"):
        with pytest.raises(PySparkException) as raised:
            source.filter(condition)
        with pytest.raises(type(raised.value)):
            frames["training"].filter(condition)


@CLASSES
def test_filter_of_a_subclass_instance_yields_the_class(cls, frames):
    class Sub(cls):
        pass

    derived = Sub(**arguments(cls, frames)).filter(CONDITION)
    assert type(derived) is cls


@CLASSES
def test_filter_keeps_the_prediction_column(cls, quick):
    source = quick(cls)
    derived = source.filter(CONDITION, DatasetSegment.TRAINING)
    assert derived.prediction_name == PRED and derived.has_predictions
    assert derived.get_restricted_features() == source.get_restricted_features()
    assert derived.all_feature_names == source.all_feature_names
    assert set(derived.categorical_features) == set(source.categorical_features)
    assert collected(derived.prediction) == values("training", [PRED], kept)


def test_filter_of_a_bias_dataset_that_retains_its_protected_column(quick):
    source = quick(BiasSparkDataset, retain_protected_feature=True)
    derived = source.filter(CONDITION)
    assert derived._retain_protected_feature is True
    assert derived.protected_name == GROUP
    assert derived.feature_names == source.feature_names
    assert GROUP in derived._non_id_date_features
    assert collected(derived.protected) == values("all", [GROUP], kept)


class RecordingCall:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "built"


SIMPLE_KEYWORDS = ["training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
                   "continuous_features", "date_features", "id_features", "history", "target_name", "name",
                   "target_categorical", "is_algorithmic"]
BIAS_KEYWORDS = SIMPLE_KEYWORDS[:9] + ["protected_name"] + SIMPLE_KEYWORDS[9:12] + [
    "retain_protected_feature", "is_algorithmic"]


@CLASSES
@pytest.mark.parametrize("prediction", [None, PRED])
def test_filter_calls_the_module_class_by_keyword(cls, quick, monkeypatch, prediction):
    module = simple_module if cls is SimpleSparkDataset else bias_module
    extra = dict(retain_protected_feature=0) if cls is BiasSparkDataset else {}
    source = quick(cls, prediction_name=prediction, **extra)
    recorder = RecordingCall()
    monkeypatch.setattr(module, cls.__name__, recorder)
    assert source.filter(CONDITION, DatasetSegment.VALIDATION) == "built"
    [(args, kwargs)] = recorder.calls
    keywords = SIMPLE_KEYWORDS if cls is SimpleSparkDataset else BIAS_KEYWORDS
    if prediction is not None:
        keywords = keywords[:keywords.index("target_name") + 1] + ["prediction_name"] + \
            keywords[keywords.index("target_name") + 1:]
    assert args == () and list(kwargs) == keywords
    assert kwargs["training_data"] is None and kwargs["testing_data"] is None
    assert kwargs["history"] is source.history
    assert kwargs["is_algorithmic"] is True
    names = kwargs["feature_names"]
    if cls is SimpleSparkDataset:
        assert type(names) is tuple
        assert names == source.all_feature_names + ((PRED,) if prediction else ())
    else:
        assert type(names) is list
        assert names == list(source.all_feature_names) + [GROUP] + ([PRED] if prediction else [])
        assert kwargs["retain_protected_feature"] == 0 and kwargs["protected_name"] == GROUP
    assert kwargs["date_features"] == () and kwargs["id_features"] == (ID,)


# ---------------------------------------------------------------------------
# Metric parameters and segment data
# ---------------------------------------------------------------------------

METRIC_CASES = [
    # (overrides, condition, columns, rows kept)
    (dict(), "", [AGE, CITY, LABEL, GROUP, PRED], lambda u: True),
    (dict(), f"{q(ID)} = 5", [AGE, CITY, LABEL, GROUP, PRED], lambda u: u == 5),
    (dict(prediction_name=None), "", [AGE, CITY, PRED, LABEL, GROUP], lambda u: True),
    (dict(retain_protected_feature=True), "", [AGE, CITY, GROUP, LABEL, PRED], lambda u: True),
]


@pytest.mark.parametrize("overrides, condition, columns, keep", METRIC_CASES)
def test_bias_metric_calculation_params(quick, count_jobs, overrides, condition, columns, keep):
    ds = quick(BiasSparkDataset, **overrides)
    before = list(ds._non_id_date_features)
    with count_jobs() as jobs:
        frame, prediction, target, protected = ds.get_metric_calculation_params(condition)
    assert jobs.value == 0
    assert frame.columns == columns
    assert collected(frame) == values("validation", columns, keep)
    assert prediction == overrides.get("prediction_name", PRED) and target == LABEL
    assert protected == [GROUP]
    assert ds._non_id_date_features == before
    assert ds.get_metric_calculation_params(condition)[3] is not protected


def test_bias_metric_params_condition_and_missing_validation(bias_ds, quick):
    ds = bias_ds
    with pytest.raises(PySparkException):
        ds.get_metric_calculation_params(" ")
    without = quick(BiasSparkDataset, validation_data=None)
    frame = without.get_metric_calculation_params()[0]
    assert frame.columns == [AGE, CITY, LABEL, GROUP, PRED] and frame.count() == 0
    for condition in ("", "anything", None):
        assert ds.get_protected_metric_calculation_params(condition) == GROUP
    assert ds.get_protected_metric_calculation_params() == GROUP


def test_simple_metric_calculation_params_are_the_mixins(quick):
    ds = quick(SimpleSparkDataset)
    assert "get_metric_calculation_params" not in vars(SimpleSparkDataset)
    frame, prediction, target, protected = ds.get_metric_calculation_params(f"{q(ID)} = 4")
    assert frame.columns == [AGE, CITY, GROUP, LABEL, PRED]
    assert collected(frame) == values("validation", frame.columns, lambda u: u == 4)
    assert (prediction, target, protected) == (PRED, LABEL, None)


SEGMENTS = [DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING, None,
            "other"]


@pytest.mark.parametrize("segment", SEGMENTS, ids=[str(s) for s in SEGMENTS])
def test_segment_data_of_the_protected_column(bias_ds, count_jobs, segment):
    ds = bias_ds
    split = SPLIT_OF_SEGMENT.get(segment, "all")
    mask = f"{q(AGE)} >= 22 AND {q(CITY)} <> 'c5'"
    with count_jobs() as jobs:
        plain = ds.get_segment_data(GROUP, segment)
        masked = ds.get_segment_data(name=GROUP, dataset_segment=segment, mask=mask)
    assert jobs.value == 0
    assert plain.columns == masked.columns == [GROUP]
    assert collected(plain) == values(split, [GROUP])
    assert collected(masked) == values(split, [GROUP], kept)
    # Not memoised: a new frame on every call.
    assert ds.get_segment_data(GROUP, segment) is not plain


def test_segment_data_of_the_protected_column_by_default(bias_ds):
    ds = bias_ds
    assert collected(ds.get_segment_data(GROUP)) == collected(ds.protected)


@pytest.mark.parametrize("segment", [DatasetSegment.ALL, DatasetSegment.TESTING])
def test_failing_mask_on_the_protected_column_is_sparks_error(bias_ds, segment):
    ds = bias_ds
    with pytest.raises(PySparkException) as raised:
        ds.get_segment_data(GROUP, segment, "no_such_column > 1")
    assert not isinstance(raised.value, ValueError)


@pytest.mark.parametrize("name", [AGE, LABEL, CITY])
@pytest.mark.parametrize("mask", ["", f"{q(ID)} > 2"])
def test_segment_data_of_other_columns_is_the_mixins_memo(bias_ds, name, mask):
    ds = bias_ds
    first = ds.get_segment_data(name, DatasetSegment.TRAINING, mask)
    assert ds.get_segment_data(name, DatasetSegment.TRAINING, mask) is first
    direct = BaseSparkDatasetMixin.get_segment_data(ds, name=name, dataset_segment=DatasetSegment.TRAINING, mask=mask)
    assert direct is first
    assert collected(first) == values("training", [name], lambda u: mask == "" or u > 2)


def test_mixin_statistics_reach_the_protected_override(bias_ds, monkeypatch):
    ds = bias_ds
    calls = []
    original = BiasSparkDataset.get_segment_data

    def traced(self, *args, **kwargs):
        calls.append((args, kwargs))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(BiasSparkDataset, "get_segment_data", traced)
    mask = f"{q(ID)} <> 5"
    assert tuple(ds.get_feature_categories(GROUP, DatasetSegment.VALIDATION, mask)) == ("g0",)
    assert calls == [((), dict(name=GROUP, dataset_segment=DatasetSegment.VALIDATION, mask=mask))]


# ---------------------------------------------------------------------------
# Module and class surface
# ---------------------------------------------------------------------------

SIMPLE_NAMES = ["List", "Optional", "Sequence", "Tuple", "Union", "AbstractDataset", "DatasetSegment",
                "PredictionCache", "SimpleDataset", "DataFrame", "hash_df", "BaseSparkDatasetMixin",
                "SimpleSparkPredictionCache", "SimpleSparkDataset"]
BIAS_NAMES = ["lru_cache", "Any", "List", "Optional", "Sequence", "Tuple", "Union", "AbstractDataset", "BiasDataset",
              "DatasetSegment", "PredictionCache", "DataFrame", "hash_df", "BaseSparkDatasetMixin",
              "BiasSparkPredictionCache", "BiasSparkDataset"]


@pytest.mark.parametrize("module, names", [(simple_module, SIMPLE_NAMES), (bias_module, BIAS_NAMES)],
                         ids=["simple", "bias"])
def test_module_surface(module, names):
    import zolm.spark.utils

    assert [n for n in vars(module) if not n.startswith("__")] == names
    assert module.__doc__ is None and not hasattr(module, "__all__")
    assert module.hash_df is zolm.spark.utils.hash_df
    assert module.BaseSparkDatasetMixin is BaseSparkDatasetMixin
    assert module.DataFrame is DataFrame


@pytest.mark.parametrize(
    "cls, host, doc",
    [(SimpleSparkDataset, SimpleDataset, "Implementation of the Simple dataset class using spark dataframes"),
     (BiasSparkDataset, BiasDataset, "Implementation of the BiasDataset class using spark dataframes")],
    ids=["simple", "bias"])
def test_dataset_class_surface(make, cls, host, doc):
    assert cls.__bases__ == (BaseSparkDatasetMixin, host)
    assert cls.__orig_bases__ == (BaseSparkDatasetMixin, host[DataFrame, DataFrame])
    assert type(cls) is type
    assert cls.__doc__ == f"\n    {doc}\n    "
    assert cls.__module__ == (simple_module if cls is SimpleSparkDataset else bias_module).__name__
    assert cls.__qualname__ == cls.__name__
    ds = make(cls)
    assert isinstance(ds, host) and isinstance(ds, AbstractDataset) and isinstance(ds, BaseSparkDatasetMixin)
    assert not isinstance(ds, BiasDataset if host is SimpleDataset else SimpleDataset)
    # The mixin's members win over the host's.
    assert cls.__mro__.index(BaseSparkDatasetMixin) < cls.__mro__.index(host)


@pytest.mark.parametrize("cls", [SimpleSparkPredictionCache, BiasSparkPredictionCache])
def test_cache_class_surface(cls):
    assert cls.__bases__ == (PredictionCache,)
    assert cls.__orig_bases__ == (PredictionCache[DataFrame, DataFrame],)
    assert cls.__doc__ is None
    members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", "get_data", "get_target", "get_protected", "get_predicted", "set_cache"]
    for name in members:
        member = vars(cls)[name]
        assert member.__qualname__ == f"{cls.__name__}.{name}" and member.__doc__ is None
    memoised = vars(BiasSparkPredictionCache)["get_data"]
    assert memoised.cache_parameters()["maxsize"] == 128
    assert not hasattr(vars(SimpleSparkPredictionCache)["get_data"], "cache_info")


SIMPLE_MEMBERS = ["__init__", "compare_feature", "filter", "cache_predictions", "get_predictions_cache"]
BIAS_MEMBERS = ["__init__", "protected_name", "protected_training", "protected_validation", "protected_testing",
                "protected", "get_restricted_features", "compare_feature", "get_metric_calculation_params",
                "get_protected_metric_calculation_params", "filter", "get_segment_data", "cache_predictions",
                "get_predictions_cache"]


@pytest.mark.parametrize("cls, members", [(SimpleSparkDataset, SIMPLE_MEMBERS), (BiasSparkDataset, BIAS_MEMBERS)],
                         ids=["simple", "bias"])
def test_members_in_order(cls, members):
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == members
    for name in members:
        member = vars(cls)[name]
        fn = member.fget if isinstance(member, property) else member
        assert isinstance(member, property) == name.startswith("protected")
        if isinstance(member, property):
            assert member.fset is None and member.fdel is None
        assert fn.__qualname__ == f"{cls.__name__}.{name}" and fn.__module__ == cls.__module__
        assert fn.__doc__ is None


def parameters(fn):
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    assert params[0].name == "self"
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    return [(p.name, p.annotation, p.default) for p in params[1:]], sig.return_annotation


E = inspect.Parameter.empty
OPTIONAL_FRAME, NAMES = Optional[DataFrame], Optional[Sequence[str]]
INIT_HEAD = [("training_data", OPTIONAL_FRAME, None), ("validation_data", OPTIONAL_FRAME, None),
             ("testing_data", OPTIONAL_FRAME, None), ("feature_names", NAMES, None),
             ("categorical_features", NAMES, None), ("continuous_features", NAMES, None),
             ("date_features", NAMES, None), ("id_features", NAMES, None),
             ("history", Optional[List[Tuple[str, str, dict]]], None), ("target_name", Optional[str], None)]
LABEL_OR_FRAME = Union[DataFrame, str]

SIGNATURES = [
    (SimpleSparkDataset.__init__, INIT_HEAD + [
        ("prediction_name", Optional[str], None), ("name", Optional[str], None), ("target_categorical", bool, True),
        ("is_algorithmic", bool, False)], E),
    (BiasSparkDataset.__init__, INIT_HEAD + [
        ("protected_name", Optional[str], None), ("prediction_name", Optional[str], None),
        ("name", Optional[str], None), ("target_categorical", bool, True),
        ("retain_protected_feature", bool, False), ("is_algorithmic", bool, False)], E),
    (SimpleSparkDataset.compare_feature, [("other_dataset", AbstractDataset[DataFrame, DataFrame], E),
                                          ("afeature", str, E)], E),
    (BiasSparkDataset.compare_feature, [("other_dataset", AbstractDataset[DataFrame, DataFrame], E),
                                        ("afeature", str, E)], E),
    (SimpleSparkDataset.filter, [("condition", str, E), ("dataset_segment", DatasetSegment, DatasetSegment.ALL)],
     "SimpleSparkDataset"),
    (BiasSparkDataset.filter, [("condition", str, E), ("dataset_segment", DatasetSegment, DatasetSegment.ALL)],
     "BiasSparkDataset"),
    (SimpleSparkDataset.cache_predictions, [("predictions", DataFrame, E), ("prediction_name", str, E),
                                            ("condition", str, E)], None),
    (BiasSparkDataset.cache_predictions, [("predictions", DataFrame, E), ("prediction_name", str, E),
                                          ("condition", str, E)], None),
    (SimpleSparkDataset.get_predictions_cache, [], Optional[SimpleSparkPredictionCache]),
    (BiasSparkDataset.get_predictions_cache, [], Optional[BiasSparkPredictionCache]),
    (vars(BiasSparkDataset)["protected_name"].fget, [], str),
    (vars(BiasSparkDataset)["protected"].fget, [], DataFrame),
    (vars(BiasSparkDataset)["protected_testing"].fget, [], DataFrame),
    (BiasSparkDataset.get_restricted_features, [], Tuple[str, ...]),
    (BiasSparkDataset.get_metric_calculation_params, [("condition", str, "")], Tuple),
    (BiasSparkDataset.get_protected_metric_calculation_params, [("condition", str, "")], Any),
    (BiasSparkDataset.get_segment_data, [("name", str, E), ("dataset_segment", DatasetSegment, DatasetSegment.ALL),
                                         ("mask", str, "")], E),
    (SimpleSparkPredictionCache.__init__, [("df", DataFrame, E), ("target_label", str, E),
                                           ("predicted_label", str, E)], E),
    (SimpleSparkPredictionCache.set_cache, [("df", DataFrame, E), ("target_label", str, E),
                                            ("predicted_label", str, E)], E),
    (BiasSparkPredictionCache.__init__, [("df", DataFrame, E), ("target_label", str, E),
                                         ("protected_label", str, E), ("predicted_label", str, E)], E),
    (BiasSparkPredictionCache.set_cache, [("df", DataFrame, E), ("target_label", str, E),
                                          ("protected_label", str, E), ("predicted_label", str, E)], E),
    (SimpleSparkPredictionCache.get_data, [("condition", str, "")], DataFrame),
    (BiasSparkPredictionCache.get_data, [("condition", str, "")], DataFrame),
    (SimpleSparkPredictionCache.get_target, [("condition", str, "")], LABEL_OR_FRAME),
    (BiasSparkPredictionCache.get_predicted, [("condition", str, "")], LABEL_OR_FRAME),
    (SimpleSparkPredictionCache.get_protected, [("condition", str, "")], Optional[LABEL_OR_FRAME]),
    (BiasSparkPredictionCache.get_protected, [("condition", str, "")], Optional[LABEL_OR_FRAME]),
]


@pytest.mark.parametrize("fn, params, result", SIGNATURES, ids=[s[0].__qualname__ for s in SIGNATURES])
def test_signatures(fn, params, result):
    assert parameters(fn) == (params, result)
    if result is E:
        assert "return" not in fn.__annotations__


def test_segment_defaults_are_the_enumeration_member():
    for fn in (SimpleSparkDataset.filter, BiasSparkDataset.filter, BiasSparkDataset.get_segment_data):
        assert inspect.signature(fn).parameters["dataset_segment"].default is DatasetSegment.ALL


def test_bias_caches_are_hashable_by_identity(predictions):
    first = BiasSparkPredictionCache(predictions, "t", "g", "p")
    second = BiasSparkPredictionCache(predictions, "t", "g", "p")
    assert first != second and len({first, second}) == 2


@CLASSES
def test_methods_aliased_in_a_subclass_still_reach_the_next_class(cls, frames):
    namespace = {"__init__": cls.__init__}
    if cls is BiasSparkDataset:
        namespace["get_restricted_features"] = cls.get_restricted_features
    alias = type("Alias", (cls,), namespace)
    ds = alias(**arguments(cls, frames, is_algorithmic=True))
    assert ds.number_of_samples == 6
    assert ds.get_restricted_features()[:2] == (LABEL, PRED)


@pytest.mark.parametrize(
    "cls, member",
    [(SimpleSparkDataset, "__init__"), (BiasSparkDataset, "__init__"),
     (BiasSparkDataset, "get_restricted_features"), (BiasSparkDataset, "get_segment_data")],
)
def test_methods_wrapped_in_place_still_reach_the_next_class(cls, member, frames, wrap_in_place):
    wrap_in_place(cls, member)
    with pytest.raises(ValueError, match="^No feature names specified.$"):
        cls(**arguments(cls, frames, feature_names=None))
    ds = cls(**arguments(cls, frames, is_algorithmic=True))
    assert ds.number_of_samples == 6
    assert ds.get_restricted_features()[:2] == (LABEL, PRED)
    assert collected(ds.get_segment_data(AGE)) == values("all", [AGE])


def test_set_cache_wrapped_in_place_still_clears_the_memo(spark, predictions, wrap_in_place):
    wrap_in_place(BiasSparkPredictionCache, "set_cache")
    cache = BiasSparkPredictionCache(predictions, "t", "g", "p")
    condition = f"{q('p.score')} > 0"
    first = cache.get_data(condition)
    cache.set_cache(predictions.limit(1), "t", "g", "p")
    assert cache.get_data(condition) is not first
