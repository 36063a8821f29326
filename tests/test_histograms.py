"""Equal-width numeric histograms computed in Spark."""
import math
import random
from decimal import Decimal
from fractions import Fraction

import pytest

from zolm.spark.utils import computeNumericHistogram, computeNumericHistogram2


def frame(spark, values, ddl="x double", name="x"):
    df = spark.createDataFrame([(v,) for v in values], ddl)
    return df if name == "x" else df.toDF(name)


def expected_counts(values, lo, hi, bins, fold):
    """Bucket numbers as Spark's width_bucket defines them, counted in Python."""
    counts = [0] * (bins + 1)
    for v in values:
        if v is None or (isinstance(v, float) and math.isnan(v)) or v < lo:
            continue
        bucket = bins + 1 if v >= hi else int(bins * (float(v) - lo) / (hi - lo)) + 1
        counts[bucket - 1] += 1
    if fold:
        counts[-2] += counts[-1]
    return counts[:-1]


def test_worked_example(spark):
    df = frame(spark, [0, 1, 2, 3, 4], "x int")
    assert computeNumericHistogram(df, "x", 2) == ([0.0, 2.0, 4.0], [2, 3])
    assert computeNumericHistogram2(df, "x", 4, 0, 2) == ([0.0, 2.0, 4.0], [2, 2])
    assert computeNumericHistogram2(df=df, value_col="x", max_val=4, min_val=0, bins=2)[1] == [2, 2]


def test_counts_match_an_independent_computation(spark):
    rng = random.Random(7)
    values = [rng.uniform(-3, 5) for _ in range(300)] + [None, None]
    df = frame(spark, values)
    present = [v for v in values if v is not None]
    lo, hi = min(present), max(present)

    edges, counts = computeNumericHistogram(df, "x", 7)
    assert counts == expected_counts(values, lo, hi, 7, fold=True)
    assert sum(counts) == len(present)
    step = (hi - lo) / 7
    assert edges == [lo + i * step for i in range(8)]

    edges2, counts2 = computeNumericHistogram2(df, "x", 2.5, -1.0, 5)
    assert counts2 == expected_counts(values, -1.0, 2.5, 5, fold=False)
    assert sum(counts2) < len(present)  # values outside [min, max) are in no bin
    assert edges2[-1] == -1.0 + 5 * ((2.5 - -1.0) / 5)


def test_bounds_nulls_and_nan_in_the_given_bounds_version(spark):
    df = frame(spark, [-1.0, 0.0, 0.5, 1.0, 2.0, float("nan"), None])
    # below the lower bound, at the upper bound, above it, NaN and null: no bin
    assert computeNumericHistogram2(df, "x", 1.0, 0.0, 2)[1] == [1, 1]


def test_edges_keep_the_arithmetic_of_the_bounds(spark):
    ints = frame(spark, [1, 5], "x long")
    edges, _ = computeNumericHistogram(ints, "x", 2)
    assert edges == [1.0, 3.0, 5.0] and all(type(e) is float for e in edges)

    decimals = frame(spark, [Decimal("1.50"), Decimal("2.50")], "x decimal(5,2)")
    edges, counts = computeNumericHistogram(decimals, "x", 2)
    assert edges == [Decimal("1.5"), Decimal("2.0"), Decimal("2.5")]
    assert all(isinstance(e, Decimal) for e in edges) and counts == [1, 1]


def test_fraction_bounds_count_as_their_floats(spark):
    values = [-1.0, -0.5, 0.0, 1.0, 2.0, 3.4, 3.5, 4.0, None]
    df = frame(spark, values)
    edges, counts = computeNumericHistogram2(df, "x", Fraction(7, 2), Fraction(-1, 2), 4)
    assert counts == expected_counts(values, -0.5, 3.5, 4, fold=False)
    assert edges == [Fraction(-1, 2) + i for i in range(5)] and all(type(e) is Fraction for e in edges)
    assert computeNumericHistogram2(df, "x", Fraction(1), Fraction(1), 2)[1] == [1, 0]


def test_one_bin_holds_every_value(spark):
    df = frame(spark, [3.0, 1.0, 2.0, None])
    assert computeNumericHistogram(df, "x", 1) == ([1.0, 3.0], [3])


@pytest.mark.parametrize("name", ["a.b", "we`ird", "count", "bucket", "x) from t; --"])
def test_column_names_are_taken_literally(spark, name):
    df = frame(spark, [0.0, 1.0, 2.0, 3.0], name=name)
    assert computeNumericHistogram(df, name, 2)[1] == [2, 2]
    assert computeNumericHistogram2(df, name, 3.0, 0.0, 3)[1] == [1, 1, 1]


@pytest.mark.parametrize(
    "max_val,min_val,bins,error",
    [
        (float("nan"), 0.0, 2, ValueError),
        (float("inf"), 0.0, 2, ValueError),
        (1.0, float("-inf"), 2, ValueError),
        (Decimal("NaN"), 0.0, 2, ValueError),
        (None, 0.0, 2, TypeError),
        ("1", 0.0, 2, TypeError),
        (1.0, 0.0, 2.0, TypeError),
        (1.0, 0.0, "2", TypeError),
        (1.0, 0.0, None, TypeError),
        (1.0, 0.0, 2**70, OverflowError),
    ],
)
def test_bad_bounds_and_bin_counts_are_refused_before_any_spark_work(spark, count_jobs, max_val, min_val, bins, error):
    df = frame(spark, [0.0, 1.0])
    with count_jobs() as jobs, pytest.raises(error):
        computeNumericHistogram2(df, "x", max_val, min_val, bins)
    assert jobs.value == 0


# Spark numbers the buckets in 64 bits, up to one past the last bucket
# counted: computeNumericHistogram counts one bucket more than its bins.
@pytest.mark.parametrize(
    "fn, bins, error, message",
    [
        (computeNumericHistogram, 2.5, TypeError, "bins must be an integer"),
        (computeNumericHistogram, 2**70, OverflowError, "bins is too large"),
        (computeNumericHistogram, -(2**70), OverflowError, "bins is too large"),
        (computeNumericHistogram, 2**63 - 1, OverflowError, "bins is too large"),
        (computeNumericHistogram, 2**63 - 2, OverflowError, "bins is too large"),
        (computeNumericHistogram2, 2**63 - 1, OverflowError, "bins is too large"),
    ],
)
def test_bin_count_is_checked_before_the_bounds_are_read(spark, count_jobs, fn, bins, error, message):
    df = frame(spark, [0.0, 1.0])
    call = (lambda: fn(df, "x", bins)) if fn is computeNumericHistogram else (lambda: fn(df, "x", 1.0, 0.0, bins))
    with count_jobs() as jobs, pytest.raises(error, match=message):
        call()
    assert jobs.value == 0


def test_a_nan_maximum_is_refused(spark):
    df = frame(spark, [0.0, float("nan")])
    with pytest.raises(ValueError, match="finite"):
        computeNumericHistogram(df, "x", 2)


def test_equal_bounds_count_the_values_at_the_bound_in_the_first_bin(spark):
    constant = frame(spark, [2.0, 2.0, 2.0, None])
    assert computeNumericHistogram(constant, "x", 3) == ([2.0, 2.0, 2.0, 2.0], [3, 0, 0])
    mixed = frame(spark, [1.0, 2.0, 2.0, 3.0])
    assert computeNumericHistogram2(mixed, "x", 2.0, 2.0, 2)[1] == [2, 0]


def test_degenerate_inputs(spark):
    empty = frame(spark, [])
    with pytest.raises(TypeError):
        computeNumericHistogram(empty, "x", 2)
    assert computeNumericHistogram2(empty, "x", 1.0, 0.0, 2) == ([0.0, 0.5, 1.0], [0, 0])
    df = frame(spark, [0.0, 1.0])
    with pytest.raises(ZeroDivisionError):
        computeNumericHistogram2(df, "x", 1.0, 0.0, 0)
    with pytest.raises(ZeroDivisionError):
        computeNumericHistogram(df, "x", 0)
    assert computeNumericHistogram2(df, "x", 1.0, 0.0, -2) == ([], [])
    with pytest.raises(IndexError):
        computeNumericHistogram(df, "x", -2)


def test_ansi_mode_does_not_change_the_result(spark, ansi):
    df = frame(spark, [0, 1, 2, 3, 4], "x long")
    with ansi(False):
        off = computeNumericHistogram(df, "x", 3)
    with ansi(True):
        on = computeNumericHistogram(df, "x", 3)
    assert on == off
