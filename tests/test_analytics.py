"""The analytic members of BaseSparkDatasetMixin on real Spark: segment data
and filtered counts with their memos, profiles, histograms, segment
statistics, data-quality checks and metric parameters."""
import datetime
import functools
import inspect
import math
from fractions import Fraction
from numbers import Number
from typing import Any, Iterable, List, Optional, Tuple

import numpy as np
import pytest
from pyspark.errors import AnalysisException, PySparkException
from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame

from zolm.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zolm.datasets import DataBackend, DatasetSegment
from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

# The dataset core's data and roles: every value tells its row; uid is an id,
# day a date, age continuous, city and pred categorical, label the target.
from test_dataset_core import COLUMNS, SPLIT_UIDS, collected, frames, make, roles, row  # noqa: F401

SEGMENTS = {
    DatasetSegment.TRAINING: "training",
    DatasetSegment.VALIDATION: "validation",
    DatasetSegment.TESTING: "testing",
    DatasetSegment.ALL: "all",
    None: "all",
}


def values(split, column, keep=lambda uid: True):
    return sorted((row(u)[COLUMNS.index(column)],) for u in SPLIT_UIDS[split] if keep(u))


# ---------------------------------------------------------------------------
# Segment data and filtered counts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("segment", list(SEGMENTS), ids=[str(s) for s in SEGMENTS])
@pytest.mark.parametrize("name", ["city", "label", "pred", "uid", "day"])
def test_segment_data(make, count_jobs, segment, name):
    ds = make()
    split = SEGMENTS[segment]
    with count_jobs() as jobs:
        plain = ds.get_segment_data(name, segment)
        masked = ds.get_segment_data(name, segment, "age >= 23 AND city <> 'c5'")
    assert jobs.value == 0
    assert plain.columns == masked.columns == [name]
    assert collected(plain) == values(split, name)
    assert collected(masked) == values(split, name, lambda u: u >= 3 and u != 5)


def test_segment_data_takes_the_core_accessors(make):
    ds = make()
    assert collected(ds.get_segment_data("label")) == collected(ds.target)
    assert collected(ds.get_segment_data("city")) == collected(ds.feature("city"))


class Traced(BaseSparkDatasetMixin):
    """Records which core accessor get_segment_data reaches, and how."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []

    def feature_validation(self, *args, **kwargs):
        self.calls.append(("feature_validation", args, kwargs))
        return super().feature_validation(*args, **kwargs)

    @property
    def target_validation(self):
        self.calls.append(("target_validation",))
        return super().target_validation


def test_segment_data_reaches_overridden_accessors(make):
    ds = make(cls=Traced)
    ds.get_segment_data("city", DatasetSegment.VALIDATION, mask="age > 0")
    ds.get_segment_data(name="label", dataset_segment=DatasetSegment.VALIDATION)
    masked_target = ds.get_segment_data("label", DatasetSegment.VALIDATION, "age > 23")
    assert ds.calls == [("feature_validation", ("city", "age > 0"), {}), ("target_validation",)]
    assert collected(masked_target) == []


def test_segment_data_is_memoised_by_arguments_as_passed(make, count_jobs):
    ds = make()
    table = BaseSparkDatasetMixin.get_segment_data
    assert table.cache_parameters() == {"maxsize": 128, "typed": False}
    before = table.cache_info()
    first = ds.get_segment_data("city")
    assert ds.get_segment_data("city") is first
    by_keyword = ds.get_segment_data(name="city")
    with_default = ds.get_segment_data("city", DatasetSegment.ALL)
    assert by_keyword is not first and with_default is not first
    assert ds.get_segment_data(name="city", mask="") is not ds.get_segment_data(mask="", name="city")
    after = table.cache_info()
    assert (after.hits - before.hits, after.misses - before.misses) == (1, 5)
    # Another dataset has entries of its own.
    assert make().get_segment_data("city") is not first


def test_segment_data_keeps_its_dataset_while_memoised(make):
    import gc
    import weakref

    ds = make()
    ds.get_segment_data("age", DatasetSegment.TESTING)
    ref = weakref.ref(ds)
    del ds
    gc.collect()
    assert ref() is not None


def test_segment_data_evicts_the_least_recent_of_129(make):
    ds = make()
    first = ds.get_segment_data("age", mask="age > -1")
    for i in range(128):
        ds.get_segment_data("age", mask=f"age > {i}")
    assert ds.get_segment_data("age", mask="age > -1") is not first


def test_segment_data_errors(make):
    ds = make()
    # A masked non-target column over all data goes through `feature`.
    with pytest.raises(ValueError, match='Problem with mask "age > 1" for feature "nosuch"'):
        ds.get_segment_data("nosuch", mask="age > 1")
    for segment in (DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING):
        with pytest.raises(AnalysisException):
            ds.get_segment_data("nosuch", segment, "age > 1")
    with pytest.raises(AnalysisException):
        ds.get_segment_data("label", mask="age >>> 1")
    with pytest.raises(TypeError):
        ds.get_segment_data("label", mask=["not hashable"])
    # A failed call leaves no entry: the next one runs again and fails again.
    with pytest.raises(AnalysisException):
        ds.get_segment_data("label", mask="age >>> 1")


@pytest.mark.parametrize("segment", list(SEGMENTS), ids=[str(s) for s in SEGMENTS])
@pytest.mark.parametrize(
    "condition, keep",
    [("", lambda u: True), ("age > 22", lambda u: u > 2), ("city = 'c4' OR label = 10", lambda u: u in (1, 4))],
)
def test_filter_count(make, segment, condition, keep):
    ds = make()
    split = SEGMENTS[segment]
    assert ds.filter_count(condition, segment) == sum(1 for u in SPLIT_UIDS[split] if keep(u))


def test_filter_count_is_memoised(make, count_jobs):
    ds = make()
    with count_jobs() as first:
        assert ds.filter_count("age > 21") == 4
    assert first.value >= 1
    with count_jobs() as again:
        assert ds.filter_count("age > 21") == 4
    assert again.value == 0
    # The same value by keyword is another entry, counted anew.
    with count_jobs() as by_keyword:
        assert ds.filter_count(condition="age > 21") == 4
    assert by_keyword.value == first.value


def test_filter_count_of_an_absent_split_is_zero(frames):
    ds = BaseSparkDatasetMixin(training_data=frames["training"], **roles())
    assert ds.filter_count("", DatasetSegment.TESTING) == 0
    assert ds.filter_count("age > 0", DatasetSegment.VALIDATION) == 0


def test_filter_count_errors_pass_unchanged(make):
    with pytest.raises(AnalysisException):
        make().filter_count("nosuch > 1")


# ---------------------------------------------------------------------------
# Column names that mean something to Spark SQL
# ---------------------------------------------------------------------------

# The same roles as the core's data, under names with dots, blanks,
# backquotes, per cents and non-ASCII letters.
ODD = {"uid": "id.no", "day": "day `of` %s", "age": "âge.%d", "city": "city name", "pred": "pred%", "label": "la`bel.x"}


@pytest.fixture(scope="module")
def odd_frames(frames):
    return {split: df.toDF(*[ODD[c] for c in COLUMNS]) for split, df in frames.items()}


@pytest.fixture(scope="module")
def odd(odd_frames):
    return BaseSparkDatasetMixin(
        training_data=odd_frames["training"],
        validation_data=odd_frames["validation"],
        testing_data=odd_frames["testing"],
        **{key: [ODD[n] for n in names] if isinstance(names, list) else ODD[names] for key, names in roles().items()},
    )


CORE_PROJECTIONS = ["all_features", "features", "id_features", "date_features", "target", "prediction"] + [
    f"{what}_{split}"
    for split in ("training", "validation", "testing")
    for what in ("features", "id_features", "date_features", "target", "prediction")
]


@pytest.mark.parametrize("prop", CORE_PROJECTIONS)
def test_core_projections_take_names_literally(make, odd, prop):
    plain = getattr(make(), prop)
    frame = getattr(odd, prop)
    assert frame.columns == [ODD[c] for c in plain.columns]
    assert collected(frame) == collected(plain)


@pytest.mark.parametrize("segment", list(SEGMENTS)[:4], ids=[str(s) for s in list(SEGMENTS)[:4]])
@pytest.mark.parametrize("name", ["city", "label", "pred", "uid", "day"])
def test_segment_data_of_odd_names(odd, segment, name):
    split = SEGMENTS[segment]
    mask = f"`{ODD['age']}` >= 23 AND `{ODD['city']}` <> 'c5'"
    assert odd.get_segment_data(ODD[name], segment).columns == [ODD[name]]
    assert collected(odd.get_segment_data(ODD[name], segment)) == values(split, name)
    masked = odd.get_segment_data(ODD[name], segment, mask)
    assert collected(masked) == values(split, name, lambda u: u >= 3 and u != 5)
    assert odd.filter_count(mask, segment) == len(values(split, name, lambda u: u >= 3 and u != 5))


# ---------------------------------------------------------------------------
# Segment statistics
# ---------------------------------------------------------------------------


def percentile(present, fraction):
    """The smallest value with at least `fraction` of the values at or below
    it: what percentile_approx gives on data smaller than its accuracy."""
    ordered = sorted(present)
    return ordered[max(math.ceil(fraction * len(ordered)) - 1, 0)]


STAT_CASES = [
    (DatasetSegment.ALL, "", lambda u: True),
    (DatasetSegment.TRAINING, "", lambda u: True),
    (DatasetSegment.TESTING, "city <> 'c5'", lambda u: u != 5),
    (DatasetSegment.ALL, "uid % 2 = 1", lambda u: u % 2 == 1),
]


@pytest.mark.parametrize("segment, mask, keep", STAT_CASES)
@pytest.mark.parametrize("name", ["age", "label"])
def test_numeric_statistics(make, segment, mask, keep, name):
    ds = make()
    present = [v for (v,) in values(SEGMENTS[segment], name, keep)]
    kwargs = dict(dataset_segment=segment, mask=mask)
    assert ds.feature_min(name, **kwargs) == min(present)
    assert ds.feature_max(name, **kwargs) == max(present)
    assert ds.mean(name, **kwargs) == pytest.approx(sum(present) / len(present))
    assert ds.median(name, **kwargs) == percentile(present, 0.5)
    assert ds.quantiles(name, [0.75, 0.25, 0.5], **kwargs) == [percentile(present, q) for q in (0.75, 0.25, 0.5)]
    assert ds.get_feature_categories(name, **kwargs) == tuple(sorted(set(present)))
    assert ds.all_identical(name, **kwargs) is (len(set(present)) == 1)


@pytest.mark.parametrize("percentages", [[Fraction(3, 4), Fraction(1, 4), 1], (Fraction(1, 2), 0)], ids=["list", "tuple"])
def test_quantiles_of_exact_percentages(make, percentages):
    ds = make()
    present = [v for (v,) in values("all", "age")]
    assert ds.quantiles("age", percentages) == [percentile(present, float(q)) for q in percentages]


def test_quantiles_refuse_a_percentage_that_is_text(make, count_jobs):
    # Converted as a number is, not parsed: no Spark work is started.
    ds = make()
    with count_jobs() as jobs, pytest.raises(TypeError, match="must be real number, not str"):
        ds.quantiles("age", [0.5, "0.5"])
    assert jobs.value == 0


@pytest.mark.parametrize("name", ["city", "day"])
def test_statistics_of_other_types(make, name):
    ds = make()
    present = [v for (v,) in values("all", name)]
    assert ds.feature_min(name) == min(present)
    assert ds.feature_max(name, DatasetSegment.ALL, "uid < 3") == max(present[:2])
    assert ds.get_feature_categories(name) == tuple(sorted(present))


def test_combined_standard_deviation(make, frames):
    ds = make()
    # The other dataset's validation split is the core's training split.
    other = BaseSparkDatasetMixin(training_data=frames["testing"], validation_data=frames["training"], **roles())
    pooled = [v for (v,) in values("all", "age")] + [v for (v,) in values("training", "age") + values("testing", "age")]
    assert ds.feature_combined_std(other, "age") == pytest.approx(float(np.std(pooled, ddof=1)))
    # Segment and mask apply to both datasets alike.
    masked = ds.feature_combined_std(other, "age", DatasetSegment.VALIDATION, "uid <> 2")
    assert masked == pytest.approx(float(np.std([23, 21], ddof=1)))


def test_combined_std_refuses_another_backend(make, count_jobs):
    class PandasLike:
        data_backend = DataBackend.PANDAS

        def get_segment_data(self, **kwargs):
            raise AssertionError("no data should be read")

    with count_jobs() as jobs, pytest.raises(ValueError) as raised:
        make().feature_combined_std(PandasLike(), "age")
    assert str(raised.value) == "Incompatible dataset backends"
    assert jobs.value == 0


@pytest.fixture(scope="module")
def sparse(spark):
    """A column of nulls, and columns where a null stands beside values."""
    df = spark.createDataFrame(
        [(None, "b", 3, datetime.date(2024, 5, 1), 0), (None, None, None, None, 1), (None, "a", 1, datetime.date(2023, 1, 1), 0),
         (None, "b", None, datetime.date(2024, 5, 1), 1)],
        "n double, s string, i int, d date, y int",
    )
    return BaseSparkDatasetMixin(training_data=df, feature_names=["n", "s", "i", "d"], continuous_features=["n", "i"],
                                 categorical_features=["s", "d"])


@pytest.mark.parametrize(
    "name, mask, null",
    [("age", "age > 100", False), ("n", "", True), ("n", "y = 1", True)],
    ids=["empty segment", "only nulls", "only nulls, masked"],
)
def test_statistics_without_values(make, sparse, name, mask, null):
    ds = sparse if null else make()
    assert ds.feature_min(name, mask=mask) is None
    assert ds.feature_max(name, mask=mask) is None
    assert ds.feature_combined_std(ds, name, mask=mask) is None
    assert math.isnan(ds.mean(name, mask=mask))
    assert math.isnan(ds.median(name, mask=mask))
    quantiles = ds.quantiles(name, [0.25, 0.5, 0.75], mask=mask)
    assert len(quantiles) == 3 and all(math.isnan(q) for q in quantiles)
    assert ds.get_feature_categories(name, mask=mask) == ((None,) if null else ())
    assert ds.all_identical(name, mask=mask) is null


@pytest.mark.parametrize(
    "name, expected",
    [("s", (None, "a", "b")), ("i", (None, 1, 3)), ("d", (None, datetime.date(2023, 1, 1), datetime.date(2024, 5, 1)))],
)
def test_a_null_category_comes_first(sparse, name, expected):
    assert sparse.get_feature_categories(name) == expected
    assert sparse.get_feature_categories(name, mask=f"{name} IS NOT NULL") == expected[1:]


def test_all_identical(sparse):
    assert sparse.all_identical("s", mask="s = 'b'") is True
    assert sparse.all_identical("s", mask="s IS NOT NULL") is False
    assert sparse.all_identical("s") is False
    assert sparse.get_feature_categories("s", mask="s = 'b'") == ("b",)


class SegmentSource(BaseSparkDatasetMixin):
    """Serves the column `secret` itself, as the bias dataset serves its
    protected column, and records how its segment data is asked for."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.asked = []

    def get_segment_data(self, *args, **kwargs):
        self.asked.append((args, kwargs))
        if kwargs.get("name") == "secret":
            return self._all_data.select(F.col("age").alias("secret"))
        return super().get_segment_data(*args, **kwargs)


def test_statistics_read_through_the_datasets_own_segment_data(make):
    ds, other = make(cls=SegmentSource), make(cls=SegmentSource)
    ages = [v for (v,) in values("all", "age")]
    assert ds.feature_min("secret") == min(ages)
    assert ds.feature_max("secret", DatasetSegment.TESTING, "x") == max(ages)
    assert ds.mean("secret") == sum(ages) / len(ages)
    assert ds.median("secret") == percentile(ages, 0.5)
    assert ds.quantiles("secret", [0.5]) == [percentile(ages, 0.5)]
    assert ds.get_feature_categories("secret") == tuple(ages)
    assert ds.all_identical("secret") is False
    assert ds.feature_combined_std(other, "secret") == pytest.approx(float(np.std(ages * 2, ddof=1)))
    keywords = {"name": "secret", "dataset_segment": DatasetSegment.ALL, "mask": ""}
    assert ds.asked[0] == ((), keywords)
    assert ds.asked[1] == ((), dict(keywords, dataset_segment=DatasetSegment.TESTING, mask="x"))
    assert all(asked == ((), keywords) for asked in ds.asked[2:])
    assert other.asked == [((), keywords)]


def test_statistics_share_one_memo_entry(make):
    ds = make()
    table = BaseSparkDatasetMixin.get_segment_data
    before = table.cache_info()
    ds.feature_min("age", DatasetSegment.VALIDATION)
    ds.feature_max("age", DatasetSegment.VALIDATION)
    ds.mean("age", DatasetSegment.VALIDATION)
    ds.median("age", DatasetSegment.VALIDATION)
    ds.quantiles("age", [0.5], DatasetSegment.VALIDATION)
    ds.get_feature_categories("age", DatasetSegment.VALIDATION)
    ds.all_identical("age", DatasetSegment.VALIDATION)
    ds.feature_combined_std(ds, "age", DatasetSegment.VALIDATION)
    after = table.cache_info()
    assert (after.misses - before.misses, after.hits - before.hits) == (1, 8)


def test_statistics_pass_errors_unchanged(make):
    ds = make()
    with pytest.raises(PySparkException):
        ds.median("city")
    with pytest.raises(AnalysisException):
        ds.quantiles("age", [0.5, 1.5])
    with pytest.raises(ValueError, match="Problem with mask"):
        ds.mean("age", mask="age >>> 1")
    with pytest.raises(TypeError):
        ds.quantiles("age")


@pytest.mark.parametrize("ansi_on", [True, False])
def test_statistics_of_odd_column_names(make, odd, ansi, ansi_on):
    plain = make()
    mask = "uid > 1"
    odd_mask = f"`{ODD['uid']}` > 1"
    with ansi(ansi_on):
        for name in ("age", "city", "label"):
            for stat in ("feature_min", "feature_max", "get_feature_categories", "all_identical"):
                assert getattr(odd, stat)(ODD[name], mask=odd_mask) == getattr(plain, stat)(name, mask=mask)
        for stat in ("mean", "median"):
            assert getattr(odd, stat)(ODD["age"], mask=odd_mask) == getattr(plain, stat)("age", mask=mask)
        assert odd.quantiles(ODD["age"], [0.1, 0.9]) == plain.quantiles("age", [0.1, 0.9])
        # Partial aggregates merge in the order tasks finish: the last bit may differ.
        assert odd.feature_combined_std(odd, ODD["age"]) == pytest.approx(plain.feature_combined_std(plain, "age"), rel=1e-12)


# ---------------------------------------------------------------------------
# Metric calculation parameters
# ---------------------------------------------------------------------------


def test_metric_parameters(make, count_jobs):
    ds = make()
    with count_jobs() as jobs:
        frame, prediction, target, protected = ds.get_metric_calculation_params()
        filtered = ds.get_metric_calculation_params("uid = 3 AND day > '2024-01-01'")[0]
        none_left = ds.get_metric_calculation_params("uid = 4")[0]
    assert jobs.value == 0
    assert (prediction, target, protected) == ("pred", "label", None)
    assert isinstance(frame, DataFrame)
    assert frame.columns == filtered.columns == ["age", "city", "label", "pred"]
    assert collected(frame) == sorted(tuple(row(u)[COLUMNS.index(c)] for c in frame.columns) for u in SPLIT_UIDS["validation"])
    assert collected(filtered) == collected(frame)
    assert collected(none_left) == []
    assert ds._non_id_date_features == ["age", "city"]


def test_metric_parameters_without_predictions_or_validation(make, frames):
    ds = make(prediction_name=None)
    frame, prediction, target, protected = ds.get_metric_calculation_params()
    assert (prediction, target, protected) == (None, "label", None)
    assert frame.columns == ["age", "city", "pred", "label"]
    no_validation = BaseSparkDatasetMixin(training_data=frames["training"], **roles())
    frame = no_validation.get_metric_calculation_params()[0]
    assert frame.columns == ["age", "city", "label", "pred"] and frame.count() == 0


def test_metric_parameters_pass_spark_errors(make):
    with pytest.raises(AnalysisException):
        make().get_metric_calculation_params("nosuch = 1")


def test_metric_parameters_of_odd_column_names(odd):
    frame, prediction, target, _ = odd.get_metric_calculation_params(f"`{ODD['uid']}` = 3")
    assert frame.columns == [ODD["age"], ODD["city"], ODD["label"], ODD["pred"]]
    assert (prediction, target) == (ODD["pred"], ODD["label"])
    assert collected(frame) == [(23, "c3", 30, 300)]


# ---------------------------------------------------------------------------
# The analytic members' declarations
# ---------------------------------------------------------------------------

SEGMENT = ("dataset_segment", DatasetSegment, DatasetSegment.ALL)
MASK = ("mask", str, "")
EMPTY = inspect.Parameter.empty
ANALYTIC = [
    ("get_feature_profile", [("feature", str, EMPTY), ("feature_vals", DataFrame, EMPTY), ("atype", FeatureType, EMPTY)],
     FeatureDataProfile),
    ("generate_data_profile", [("group_by", Optional[str], None)], DataProfile),
    ("histogram", [("feature_name", str, EMPTY), ("bins", int, 15)], EMPTY),
    ("get_segment_data", [("name", str, EMPTY), SEGMENT, MASK], DataFrame),
    ("filter_count", [("condition", str, EMPTY), SEGMENT], int),
    ("feature_min", [("name", str, EMPTY), SEGMENT, MASK], EMPTY),
    ("feature_max", [("name", str, EMPTY), SEGMENT, MASK], Any),
    ("feature_combined_std",
     [("other_dataset", "AbstractDataset[DataFrame, DataFrame]", EMPTY), ("name", str, EMPTY), SEGMENT, MASK], float),
    ("get_feature_categories", [("name", str, EMPTY), SEGMENT, MASK], Tuple[Any, ...]),
    ("all_identical", [("name", str, EMPTY), SEGMENT, MASK], bool),
    ("median", [("name", str, EMPTY), SEGMENT, MASK], Number),
    ("mean", [("name", str, EMPTY), SEGMENT, MASK], Number),
    ("quantiles", [("name", str, EMPTY), ("quantile_vals", List[float], EMPTY), SEGMENT, MASK], List[Number]),
    ("check_column_ordering_violations",
     [("gt_feature", str, EMPTY), ("lt_feature", str, EMPTY), ("ids", Optional[Tuple[str, ...]], None)], Iterable),
    ("check_duplicate_row_violations",
     [("duplicate_features_subset", Optional[Tuple[str, ...]], None), ("ids", Optional[Tuple[str, ...]], None)],
     Iterable),
    ("check_missing_ids", [("id_feature", str, EMPTY), ("primary_ids", Optional[List[str]], None)], Iterable),
    ("get_metric_calculation_params", [("condition", str, "")], Tuple),
]
MEMOISED = {"get_segment_data", "filter_count"}
DOCSTRINGS = {
    "get_feature_profile": "Generate a feature profile for a single feature",
    "generate_data_profile": "Create a data profile record",
}


def test_analytic_members_close_the_class_in_order():
    members = [n for n in vars(BaseSparkDatasetMixin) if not n.startswith("__")]
    assert members[members.index("to_dataframe") + 1:] == [name for name, _, _ in ANALYTIC]


@pytest.mark.parametrize("name, parameters, result", ANALYTIC, ids=[a[0] for a in ANALYTIC])
def test_analytic_member_declaration(name, parameters, result):
    member = vars(BaseSparkDatasetMixin)[name]
    function = member.__wrapped__ if name in MEMOISED else member
    if name in MEMOISED:
        assert type(member) is type(functools.lru_cache(maxsize=128)(len))
        assert member.cache_parameters() == {"maxsize": 128, "typed": False}
    else:
        assert type(member) is type(vars(BaseSparkDatasetMixin)["__init__"])
    assert member.__qualname__ == function.__qualname__ == f"BaseSparkDatasetMixin.{name}"
    assert function.__module__ == BaseSparkDatasetMixin.__module__
    sig = inspect.signature(function)
    params = list(sig.parameters.values())
    assert params[0].name == "self"
    assert [(p.name, p.annotation, p.default) for p in params[1:]] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert sig.return_annotation == result
    assert member.__doc__ == DOCSTRINGS.get(name)

