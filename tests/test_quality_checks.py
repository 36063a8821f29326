"""Data-quality checks of a Spark dataset: rows whose columns are out of
order, duplicated rows and rows without an id, each with its record id."""
import math

import pytest
from pyspark.errors import AnalysisException

from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

# rid and sid are ids; lo should not exceed hi; grp is categorical; t is the
# target and p the prediction.
SCHEMA = "rid int, sid string, lo double, hi double, grp string, p int, t int"
ROWS = [
    (1, "s1", 1.0, 2.0, "x", 0, 5),
    (2, "s2", 3.0, 2.0, "x", 1, 1),  # lo > hi
    (3, "s3", 2.0, 2.0, "y", 1, 0),  # equal: in order
    (4, None, None, 1.0, "y", 0, 2),  # no lo
    (5, "s5", 5.0, None, None, 0, 9),  # no hi
    (None, "", 9.5, 1.5, "z", 1, 3),  # lo > hi, no rid; an empty sid is not missing
]


def frame_of(result):
    """The columns and the values of each reported row, in order."""
    found = list(result)
    return [list(series.index) for _, series in found], [series.tolist() for _, series in found]


@pytest.fixture(scope="module")
def ds(spark):
    df = spark.createDataFrame(ROWS, SCHEMA)
    return BaseSparkDatasetMixin(
        training_data=df.filter("rid < 3"),
        validation_data=df.filter("rid >= 3"),
        testing_data=df.filter("rid IS NULL"),
        feature_names=["rid", "sid", "lo", "hi", "grp", "p"],
        categorical_features=["grp", "p"],
        continuous_features=["lo", "hi"],
        id_features=["rid", "sid"],
        prediction_name="p",
        target_name="t",
    )


# ---------------------------------------------------------------------------
# Ordering
# ---------------------------------------------------------------------------


def test_ordering_violations_with_the_datasets_ids(ds):
    found = list(ds.check_column_ordering_violations("hi", "lo"))
    assert [index for index, _ in found] == [0, 1]
    assert [list(series.index) for _, series in found] == [["order_violation_id", "lo", "hi", "rid", "sid"]] * 2
    by_record = {series["order_violation_id"]: series.tolist()[1:] for _, series in found}
    assert set(by_record) == {"rid=2|sid=s2", "rid=null|sid="}
    assert by_record["rid=2|sid=s2"] == [3.0, 2.0, 2, "s2"]
    lo, hi, rid, sid = by_record["rid=null|sid="]
    assert (lo, hi, sid) == (9.5, 1.5, "") and math.isnan(rid)


@pytest.mark.parametrize(
    "ids, columns, record",
    [
        (("sid",), ["sid"], "sid=s2"),
        (["sid", "rid"], ["sid", "rid"], "sid=s2|rid=2"),
        # No ids: every other feature, sorted by name, identifies the row.
        ((), [], "grp=x|rid=2|sid=s2"),
    ],
)
def test_ordering_record_ids(ds, ids, columns, record):
    found = [series for _, series in ds.check_column_ordering_violations("hi", "lo", ids) if series["lo"] == 3.0]
    assert [list(series.index) for series in found] == [["order_violation_id", "lo", "hi"] + columns]
    assert found[0]["order_violation_id"] == record


def test_ordering_with_the_target(ds):
    # t > lo in rows 1 (5 > 1), 5 (9 > 5) and 6 (3 > 9.5 is false).
    found = list(ds.check_column_ordering_violations("lo", "t", ()))
    assert sorted(series["order_violation_id"] for _, series in found) == [
        "grp=null|hi=null|rid=5|sid=s5", "grp=x|hi=2.0|rid=1|sid=s1",
    ]
    assert all(list(series.index) == ["order_violation_id", "t", "lo"] for _, series in found)


@pytest.mark.parametrize(
    "gt, lt, ids, message",
    [
        ("nosuch", "lo", None, "Feature or target nosuch does not exist."),
        ("hi", "nosuch", None, "Feature or target nosuch does not exist."),
        ("gone", "nosuch", None, "Feature or target gone does not exist."),
        ("p", "lo", None, "Feature or target p does not exist."),
        ("hi", "p", None, "Feature or target p does not exist."),
        ("hi", "lo", ("rid", "grp", "nosuch"), "grp is not a valid id feature."),
        ("hi", "lo", ("lo",), "lo is not a valid id feature."),
    ],
)
def test_ordering_refusals(ds, count_jobs, gt, lt, ids, message):
    with count_jobs() as jobs, pytest.raises(ValueError) as raised:
        ds.check_column_ordering_violations(gt, lt, ids)
    assert str(raised.value) == message
    assert jobs.value == 0


def test_ordering_without_any_other_feature(spark):
    df = spark.createDataFrame([(2, 1, 0), (1, 2, 0), (5, 3, 1)], "a int, b int, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["a", "b"], continuous_features=["a", "b"])
    assert frame_of(ds.check_column_ordering_violations("b", "a")) == (
        [["order_violation_id", "a", "b"]] * 2, [[None, 2, 1], [None, 5, 3]],
    )
    assert list(ds.check_column_ordering_violations("a", "b")) != []
    assert list(ds.check_column_ordering_violations("a", "a")) == []


# ---------------------------------------------------------------------------
# Duplicates
# ---------------------------------------------------------------------------

DUPLICATES = [
    (1, "x", 1, 0),
    (2, "x", 1, 1),
    (3, "x", 1, 0),
    (4, "y", None, 0),  # a null in the subset matches the null below
    (5, "y", None, 1),
    (6, "z", 2, 0),
    (7, None, None, 0),
    (8, None, None, 1),
    (9, "z", 3, 0),
]


@pytest.fixture(scope="module")
def dup(spark):
    df = spark.createDataFrame(DUPLICATES, "k int, a string, b int, y int")
    return BaseSparkDatasetMixin(
        training_data=df, feature_names=["k", "a", "b"], categorical_features=["a", "b"], id_features=["k"]
    )


def groups(found, subset):
    """The reported rows as runs of equal subset values, in report order."""
    runs = []
    for _, series in found:
        key = tuple(series[name] for name in subset)
        key = tuple(None if isinstance(v, float) and math.isnan(v) else v for v in key)
        if not runs or runs[-1][0] != key:
            runs.append((key, set()))
        runs[-1][1].add(int(series["k"]))
    return runs


def test_duplicates_over_every_feature_but_the_ids(dup):
    found = list(dup.check_duplicate_row_violations())
    assert [index for index, _ in found] == list(range(7))
    assert all(list(series.index) == ["k", "a", "b", "duplicate_record_id"] for _, series in found)
    assert all(series["duplicate_record_id"] == f"k={int(series['k'])}" for _, series in found)
    # Ordered by the subset columns, nulls first; rows with nulls are reported too.
    assert groups(found, ("a", "b")) == [((None, None), {7, 8}), (("x", 1), {1, 2, 3}), (("y", None), {4, 5})]


def test_duplicates_on_a_given_subset(dup):
    found = list(dup.check_duplicate_row_violations(("b", "b")))
    assert groups(found, ("b",)) == [((None,), {4, 5, 7, 8}), ((1,), {1, 2, 3})]
    assert {series["duplicate_record_id"] for _, series in found} == {f"k={k}" for k in (1, 2, 3, 4, 5, 7, 8)}


def test_duplicates_keyed_by_the_features_outside_the_subset(dup):
    # No ids: the features outside the subset, sorted, form the record id.
    found = list(dup.check_duplicate_row_violations(("a",), ()))
    assert groups(found, ("a",)) == [((None,), {7, 8}), (("x",), {1, 2, 3}), (("y",), {4, 5}), (("z",), {6, 9})]
    records = {int(series["k"]): series["duplicate_record_id"] for _, series in found}
    assert records[1] == "b=1|k=1" and records[4] == "b=null|k=4"


def test_duplicates_without_ids_or_other_features(spark):
    df = spark.createDataFrame([("x", 1, 0), ("x", 1, 1), ("x", 2, 0)], "a string, b int, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["a", "b"], categorical_features=["a", "b"])
    assert frame_of(ds.check_duplicate_row_violations()) == (
        [["a", "b", "duplicate_record_id"]] * 2, [["x", 1, None], ["x", 1, None]],
    )


def test_ids_not_named_stay_in_the_subset(spark):
    df = spark.createDataFrame([(1, 7, "x", 0), (2, 8, "x", 0), (3, 8, "y", 0)], "i int, j int, a string, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["i", "j", "a"], categorical_features=["a"],
                               id_features=["i", "j"])
    assert list(ds.check_duplicate_row_violations(ids=("i",))) == []  # j is in the subset
    found = list(ds.check_duplicate_row_violations(("a",), ("i",)))
    assert sorted(series["duplicate_record_id"] for _, series in found) == ["i=1", "i=2"]


def test_duplicates_refuse_ids_that_are_no_id_features(dup, count_jobs):
    with count_jobs() as jobs, pytest.raises(ValueError) as raised:
        dup.check_duplicate_row_violations(None, ("k", "a", "nosuch"))
    assert str(raised.value) == "a is not a valid id feature."
    assert jobs.value == 0


def test_no_duplicates_and_an_unknown_subset_name(dup):
    assert list(dup.check_duplicate_row_violations(("k",))) == []
    with pytest.raises(AnalysisException):
        dup.check_duplicate_row_violations(("nosuch",))


def test_an_empty_subset_makes_every_row_a_duplicate_of_the_others(dup):
    assert len(list(dup.check_duplicate_row_violations(()))) == len(DUPLICATES)


def test_a_feature_named_like_the_flag_keeps_its_values(spark):
    df = spark.createDataFrame([(5, "x", 0), (6, "x", 1)], "is_duplicate int, a string, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["is_duplicate", "a"], categorical_features=["a"],
                               id_features=["is_duplicate"])
    found = list(ds.check_duplicate_row_violations())
    assert sorted(series["is_duplicate"] for _, series in found) == [5, 6]


# ---------------------------------------------------------------------------
# Missing ids
# ---------------------------------------------------------------------------


def test_missing_ids(ds):
    found = list(ds.check_missing_ids("rid"))
    assert [index for index, _ in found] == [0]
    series = found[0][1]
    assert list(series.index) == ["rid", "sid", "lo", "hi", "grp", "missing_record_id"]
    assert series["missing_record_id"] == "sid="
    assert [series[c] for c in ("sid", "lo", "hi", "grp")] == ["", 9.5, 1.5, "z"]


@pytest.mark.parametrize(
    "primary_ids, record",
    [
        (None, "rid=4"),
        (["grp", "rid"], "grp=y|rid=4"),
        # No primary ids: the other features, sorted, the id under test left out.
        ([], "grp=y|hi=1.0|lo=null|rid=4"),
    ],
)
def test_missing_id_record_ids(ds, primary_ids, record):
    [(_, series)] = list(ds.check_missing_ids("sid", primary_ids))
    assert series["missing_record_id"] == record


def test_missing_means_null_only(spark):
    df = spark.createDataFrame([(float("nan"), "a", 0), (None, "b", 0), (1.0, "", 0)], "d double, s string, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["d", "s"], id_features=["d", "s"])
    assert [series["s"] for _, series in ds.check_missing_ids("d")] == ["b"]
    assert list(ds.check_missing_ids("s")) == []
    # The only id feature: the record id is made of every other feature.
    only = BaseSparkDatasetMixin(training_data=df, feature_names=["d", "s"], id_features=["d"], categorical_features=["s"])
    assert [series["missing_record_id"] for _, series in only.check_missing_ids("d")] == ["s=b"]


def test_missing_ids_pass_spark_errors(ds):
    with pytest.raises(AnalysisException):
        ds.check_missing_ids("nosuch")
    with pytest.raises(AnalysisException):
        ds.check_missing_ids("rid", ["nosuch"])


# ---------------------------------------------------------------------------
# Record ids and column names
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("ansi_on", [True, False])
def test_record_ids_take_names_literally(spark, ansi, ansi_on):
    names = ["id%s.x", "100%", "a b`c", "größe", "w%d%%"]
    df = spark.createDataFrame(
        [(1, 2.5, "u", None, "x", 0), (1, 2.5, "u", None, "x", 1), (None, 0.5, "v", 3, "y", 0)],
        "a int, b double, c string, d int, e string, y int",
    ).toDF(*names, "y")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=names, categorical_features=names[1:],
                               id_features=names[:1])
    with ansi(ansi_on):
        duplicates = list(ds.check_duplicate_row_violations(None, ()))
        missing = list(ds.check_missing_ids(names[0]))
        ordering = list(ds.check_column_ordering_violations(names[1], names[3], ()))
        keyed = list(ds.check_missing_ids(names[0], names[::-1]))
    # Every feature, the id included, is the subset: no key is left.
    assert [series["duplicate_record_id"] for _, series in duplicates] == [None, None]
    assert [series["missing_record_id"] for _, series in missing] == ["100%=0.5|a b`c=v|größe=3|w%d%%=y"]
    assert [series["order_violation_id"] for _, series in ordering] == ["a b`c=v|id%s.x=null|w%d%%=y"]
    assert [series["missing_record_id"] for _, series in keyed] == ["w%d%%=y|größe=3|a b`c=v|100%=0.5|id%s.x=null"]
    duplicates = list(ds.check_duplicate_row_violations(tuple(names[1:])))
    assert [series["duplicate_record_id"] for _, series in duplicates] == ["id%s.x=1"] * 2
    assert all(list(series.index) == names + ["duplicate_record_id"] for _, series in duplicates)
