"""The analytic members of BaseSparkDatasetMixin on real Spark: segment data
and filtered counts with their memos, profiles, histograms, segment
statistics, data-quality checks and metric parameters."""
import pytest
from pyspark.errors import AnalysisException
from pyspark.sql.dataframe import DataFrame

from zolm.datasets import DatasetSegment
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
