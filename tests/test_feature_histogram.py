"""The histogram of one column of a Spark dataset: value counts of a
non-numeric column, one bin per value of an encoded numeric column, and
equal-width bins labelled by their edges otherwise."""
import datetime
import decimal
import math

import numpy as np
import pytest
from pyspark.sql import functions as F

from zolm.spark import utils
from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin


def dataset(spark, values, ddl, name="v"):
    """A dataset whose only feature `name` holds `values`; the target y is 0."""
    df = spark.createDataFrame([(v, 0) for v in values], f"v {ddl}, y int").toDF(name, "y")
    return BaseSparkDatasetMixin(training_data=df, feature_names=[name], categorical_features=[name])


def test_a_name_that_is_no_column(spark, count_jobs):
    ds = dataset(spark, [1, 2], "int")
    with count_jobs() as jobs, pytest.raises(ValueError) as raised:
        ds.histogram("age2")
    assert str(raised.value) == "No feature, protected feature or target age2 in dataset."
    assert jobs.value == 0


# ---------------------------------------------------------------------------
# Non-numeric columns: a pair of values and counts
# ---------------------------------------------------------------------------

TEXTS = [
    ("string", ["x", "y", "y", None], (["y", "x"], [2, 1])),
    ("string", [None, None], ([], [])),
    ("boolean", [True, False, False, None], (["False", "True"], [2, 1])),
    (
        "date",
        [datetime.date(2024, 3, 9), datetime.date(2024, 3, 9), datetime.date(999, 1, 2)],
        (["2024-03-09", "0999-01-02"], [2, 1]),
    ),
]


@pytest.mark.parametrize("ddl, values, expected", TEXTS, ids=[f"{t[0]}-{i}" for i, t in enumerate(TEXTS)])
def test_value_counts(spark, ddl, values, expected):
    result = dataset(spark, values, ddl).histogram("v")
    assert type(result) is tuple
    assert result == expected
    assert all(type(c) is int for c in result[1])


def test_timestamps_are_written_with_their_fraction_of_a_second(spark):
    df = spark.createDataFrame([(0,), (1,), (1,)], "s int").select(
        F.when(F.col("s") == 0, F.lit("2024-03-09 07:08:09")).otherwise(F.lit("2024-03-09 07:08:09.25")).cast("timestamp").alias("v"),
        F.lit(0).alias("y"),
    )
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["v"], categorical_features=["v"])
    assert ds.histogram("v") == (["2024-03-09 07:08:09.250000", "2024-03-09 07:08:09"], [2, 1])


def test_most_frequent_first_over_all_splits(spark):
    df = spark.createDataFrame([("a", 0), ("b", 0), ("b", 0), ("c", 0), ("c", 0), ("c", 0)], "v string, y int")
    ds = BaseSparkDatasetMixin(
        training_data=df.limit(0), validation_data=df.filter("v <> 'c'"), testing_data=df.filter("v = 'c'"),
        feature_names=["v"], categorical_features=["v"],
    )
    assert ds.histogram("v") == (["c", "b", "a"], [3, 2, 1])


# ---------------------------------------------------------------------------
# Encoded numeric columns: one bin per distinct whole value
# ---------------------------------------------------------------------------

ENCODED = [
    ("int", [1, 1, 2, 3, 3, 3, None], ["1", "2", "3"], [2, 1, 3]),
    # Each value its own bin, labelled with itself, however far apart.
    ("int", [0, 10, 20], ["0", "10", "20"], [1, 1, 1]),
    ("int", [5, 0, 1, 1], ["0", "1", "5"], [1, 2, 1]),
    ("long", [-7, 3, -7], ["-7", "3"], [2, 1]),
    ("double", [2.0, 1.0, 2.0, float("nan"), None], ["1", "2"], [1, 2]),
    ("decimal(6,2)", [decimal.Decimal("2.00"), decimal.Decimal("-1.00")], ["-1", "2"], [1, 1]),
    ("int", [4, 4, 4], ["4"], [3]),
    ("short", list(range(100)), [str(i) for i in range(100)], [1] * 100),
]


@pytest.mark.parametrize("ddl, values, labels, counts", ENCODED, ids=[f"{e[0]}-{i}" for i, e in enumerate(ENCODED)])
def test_encoded_columns(spark, ddl, values, labels, counts):
    result = dataset(spark, values, ddl).histogram("v")
    assert type(result) is list
    assert result == [labels, counts]
    assert all(type(c) is int for c in result[1])


def test_an_encoded_column_ignores_bins(spark):
    ds = dataset(spark, [3, 1, 1], "int")
    assert ds.histogram("v", 5) == ds.histogram("v", 50) == ds.histogram("v") == [["1", "3"], [2, 1]]


@pytest.mark.parametrize("ddl", ["int", "double", "decimal(5,1)"])
def test_a_numeric_column_without_values_has_an_empty_histogram(spark, ddl):
    assert dataset(spark, [None, None], ddl).histogram("v") == [[], []]


# ---------------------------------------------------------------------------
# Other numeric columns: equal-width bins labelled by their edges
# ---------------------------------------------------------------------------


def width_counts(values, bins):
    """numpy's equal-width histogram: the maximum counts in the last bin."""
    return np.histogram(values, bins=bins, range=(min(values), max(values)))[0].tolist()


def test_half_values(spark):
    assert dataset(spark, [0.5, 1.5, 2.5], "double").histogram("v", 2) == [["0.5", "1.5", "2.5"], [1, 2]]


def test_twenty_whole_numbers_and_a_quarter(spark):
    values = [float(v) for v in range(1, 21)] + [0.25]
    labels, counts = dataset(spark, values, "double").histogram("v")
    step = (20 - 0.25) / 15
    assert labels == [str(round(0.25 + i * step, 2)) for i in range(16)]
    assert (labels[0], labels[-1]) == ("0.25", "20.0")
    assert {"1.57", "4.2", "12.1"} <= set(labels)
    assert counts == width_counts(values, 15)


def test_101_whole_numbers_are_binned_by_width(spark):
    values = list(range(101))
    labels, counts = dataset(spark, values, "int").histogram("v")
    assert (len(labels), len(counts)) == (16, 15)
    assert labels[:3] == ["0.0", "6.67", "13.33"] and labels[-1] == "100.0"
    assert counts == width_counts(values, 15)


def test_decimal_edges_have_two_decimals(spark):
    values = [decimal.Decimal(v) for v in ("0.5", "1.25", "2.5")]
    labels, counts = dataset(spark, values, "decimal(6,2)").histogram("v", 4)
    assert labels == ["0.50", "1.00", "1.50", "2.00", "2.50"]
    assert counts == [1, 1, 0, 1]


def test_an_infinite_value_is_not_whole(spark):
    # The bounds of an infinite value are refused by the numeric histogram.
    with pytest.raises(ValueError, match="finite"):
        dataset(spark, [1.0, float("inf")], "double").histogram("v")


def test_roles_do_not_matter_any_column_serves(spark):
    df = spark.createDataFrame([(1, "a", 1.5), (2, "b", 2.5)], "p int, s string, y double")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["p", "s"], categorical_features=["s"],
                               continuous_features=["p"], prediction_name="p")
    assert ds.histogram("y", 1) == [["1.5", "2.5"], [2]]
    assert ds.histogram("p") == [["1", "2"], [1, 1]]


@pytest.mark.parametrize("ansi_on", [True, False])
@pytest.mark.parametrize("name", ["v.w", "v w", "v`w", "v%s", "größe"])
def test_odd_column_names(spark, ansi, ansi_on, name):
    with ansi(ansi_on):
        assert dataset(spark, ["a", "a", None], "string", name).histogram(name) == (["a"], [2])
        assert dataset(spark, [1, 2, 2], "int", name).histogram(name) == [["1", "2"], [1, 2]]
        assert dataset(spark, [0.0, 1.5, 3.0], "double", name).histogram(name, 2) == [["0.0", "1.5", "3.0"], [1, 2]]


# ---------------------------------------------------------------------------
# Spark jobs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("values", [[1.0, 2.0, 2.0, 7.0], [0.5, 1.0, 2.0]], ids=["encoded", "by width"])
def test_no_more_jobs_than_the_probe_and_the_numeric_histogram(spark, count_jobs, values):
    ds = dataset(spark, values, "double")
    column = ds._all_data.select("v").na.drop()
    with count_jobs() as written:
        column.distinct().limit(101).collect()
        utils.computeNumericHistogram(column, "v", 3)
    with count_jobs() as jobs:
        ds.histogram("v", 3)
    assert 1 <= jobs.value <= written.value


def test_the_numeric_histogram_is_read_through_the_module(spark, monkeypatch):
    from zolm.spark.datasets import base_spark_dataset as core

    seen = []

    def fake(df, value_col, bins):
        seen.append((df.columns, value_col, bins))
        return [0.0, 1.0], [9]

    monkeypatch.setattr(core, "computeNumericHistogram", fake)
    assert dataset(spark, [0.5, 1.0], "double").histogram("v", 1) == [["0.0", "1.0"], [9]]
    assert seen == [(["v"], "v", 1)]
