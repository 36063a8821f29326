"""spark.calculation_handlers on real Spark: the histogram handler's
categorical and continuous paths, the empirical CDF and the two-sample KS
test, each checked against plain Python, NumPy or SciPy, and the host's drift
measures running on them."""
import collections
import datetime
import inspect
import math
import random
import sys
import types
import warnings
from bisect import bisect_right
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame

import zolm
from zolm.drift import ks_drift, population_stability_index
from zolm.spark import calculation_handlers as ch
from zolm.spark.calculation_handlers import get_cdf, scale_range, spark_histogram_handler, spark_ks_2samp

ODD_NAMES = ["a.b c`d%é", "x) from t; --"]


def frame(spark, values, ddl="x double", name=None):
    df = spark.createDataFrame([(v,) for v in values], ddl)
    return df.toDF(name) if name else df


def present(values):
    return [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]


def shares(counts):
    total = sum(counts)
    return [c / total for c in counts] if total else []


def np_proportions(values, edges):
    """Bins as NumPy defines them: half-open intervals, the last one closed."""
    return shares(np.histogram(present(values), bins=edges)[0].tolist())


def assert_proportions(actual, expected):
    assert len(actual) == len(expected)
    assert actual == pytest.approx(expected, abs=1e-12)


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(ch) if not n.startswith("__")]
    assert names == [
        "Counter", "List", "Optional", "Tuple", "np", "sp", "proxy_calculation_for_type", "SparkDataframe",
        "spark_abs", "col", "count", "cume_dist", "last", "percentile_approx", "spark_max", "spark_min",
        "Window", "computeNumericHistogram2", "id_func", "scale_range", "spark_histogram_handler", "get_cdf",
        "spark_ks_2samp",
    ]  # fmt: skip
    assert ch.__doc__ is None and not hasattr(ch, "__all__")
    assert ch.SparkDataframe is DataFrame
    assert ch.computeNumericHistogram2 is zolm.spark.utils.computeNumericHistogram2


@pytest.mark.parametrize(
    "fn,signature",
    [
        (ch.id_func, "(x)"),
        (ch.scale_range, "(input, min, max)"),
        (
            ch.spark_histogram_handler,
            "(expected_dist: pyspark.sql.dataframe.DataFrame, new_dist: pyspark.sql.dataframe.DataFrame, "
            "number_of_bins: Optional[int] = None, bucket_type: str = 'bins', is_categorical: bool = False, "
            "breakpoints: Optional[List[float]] = None, **kwargs) -> Tuple[List[float], List[float]]",
        ),
        (ch.get_cdf, "(df: pyspark.sql.dataframe.DataFrame, col_name: str) -> pyspark.sql.dataframe.DataFrame"),
        (
            ch.spark_ks_2samp,
            "(df1: pyspark.sql.dataframe.DataFrame, df2: pyspark.sql.dataframe.DataFrame) -> Tuple[float, float]",
        ),
    ],
)
def test_declarations(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "zolm.spark.calculation_handlers"
    assert fn.__doc__ is None


def test_id_func_and_scale_range():
    marker = object()
    assert ch.id_func(marker) is marker
    positions = np.arange(0, 5) / 4 * 100
    edges = scale_range(positions, -2.0, 6.0)
    assert edges == [-2.0, 0.0, 2.0, 4.0, 6.0] and isinstance(edges, list)
    assert positions.tolist() == edges  # scaled in place


# ---------------------------------------------------------------------------
# Histogram handler: categorical path
# ---------------------------------------------------------------------------


def categorical_expectation(expected_values, new_values):
    """Proportions per category, computed in Python (order-free)."""
    e, n = collections.Counter(present(expected_values)), collections.Counter(present(new_values))
    cats = set(e) | set(n)
    e_total, n_total = sum(e.values()), sum(n.values())
    return (
        {c: e[c] / e_total for c in cats} if e_total else {},
        {c: n[c] / n_total for c in cats} if n_total else {},
        cats,
    )


CATEGORICAL_CASES = [
    ("shared and new-only values", ["a", "b", "b", "c", None], ["b", "c", "c", "d", "e", None, None]),
    ("nulls count nowhere", ["a", None, None], ["a", "a", None]),
    ("expected holds only nulls", [None, None], ["a", "b"]),
    ("new holds only nulls", ["a", "b", "b"], [None]),
    ("neither holds a value", [None], [None, None]),
    ("no rows at all", [], []),
]


@pytest.mark.parametrize("case,expected_values,new_values", CATEGORICAL_CASES, ids=[c[0] for c in CATEGORICAL_CASES])
def test_categorical_proportions(spark, case, expected_values, new_values):
    expected_df, new_df = frame(spark, expected_values, "x string"), frame(spark, new_values, "x string")
    e_list, n_list = spark_histogram_handler(expected_df, new_df, is_categorical=True)
    e_share, n_share, cats = categorical_expectation(expected_values, new_values)

    # Spark gives the categories in no defined order: compare the pairs of
    # proportions, one pair per category, and each list's own values.
    assert len(e_list) == (len(cats) if e_share else 0)
    assert len(n_list) == (len(cats) if n_share else 0)
    assert sorted(e_list) == sorted(e_share.values())
    assert sorted(n_list) == sorted(n_share.values())
    if e_share and n_share:
        assert sorted(zip(e_list, n_list)) == sorted((e_share[c], n_share[c]) for c in cats)


def test_categorical_values_only_in_the_new_frame_come_last(spark):
    expected_df = frame(spark, [1, 2, 2, 3, 3, 3], "x int")
    new_df = frame(spark, [7, 3, 8, 8, 1], "x int")
    e_list, n_list = spark_histogram_handler(expected_df, new_df, is_categorical=True)
    # three expected categories first (in some order), then 7 and 8
    assert sorted(e_list[:3]) == pytest.approx([1 / 6, 2 / 6, 3 / 6]) and e_list[3:] == [0.0, 0.0]
    assert sorted(n_list[3:]) == pytest.approx([1 / 5, 2 / 5])


def test_categorical_nan_is_one_category_across_both_frames(spark):
    # Spark groups NaN as one value in each frame; the two frames' NaN groups
    # are one category, so identical frames show identical proportions.
    values = [1.0, float("nan"), float("nan"), 2.0, None]
    expected_df, new_df = frame(spark, values, "x double"), frame(spark, values[::-1], "x double")
    e_list, n_list = spark_histogram_handler(expected_df, new_df, is_categorical=True)
    assert len(e_list) == 3 and e_list == n_list
    assert sorted(e_list) == pytest.approx([1 / 4, 1 / 4, 2 / 4])


def test_categorical_path_ignores_the_continuous_options(spark, count_jobs):
    expected_df, new_df = frame(spark, ["a", "b"], "x string"), frame(spark, ["b", "b"], "x string")
    plain = spark_histogram_handler(expected_df, new_df, is_categorical=True)
    with count_jobs() as jobs:
        given = spark_histogram_handler(
            expected_df, new_df, number_of_bins=0, bucket_type="nonsense", is_categorical=1, breakpoints=[],
            unknown_option="ignored",
        )
    assert sorted(zip(*given)) == sorted(zip(*plain))
    assert jobs.value == 4  # one grouped count per frame (two stages each)


# ---------------------------------------------------------------------------
# Histogram handler: continuous path
# ---------------------------------------------------------------------------

SAMPLE_E = [0.5, 1.0, 1.0, 2.5, 4.0, 7.5, 9.0, 9.0, None]
SAMPLE_N = [1.0, 3.0, 3.5, 6.0, 9.0, 9.5, 9.5, None, None]


def united_bounds(*samples):
    values = [v for s in samples for v in present(s)]
    return min(values), max(values)


def equal_width(lo, hi, bins):
    return [lo + (hi - lo) * i / bins for i in range(bins + 1)]


@pytest.mark.parametrize(
    "options,edges",
    [
        # number_of_bins: equal widths from the union's minimum to its maximum,
        # the maximum itself in the last bin
        (dict(number_of_bins=5), equal_width(0.5, 9.5, 5)),
        (dict(), equal_width(0.5, 9.5, 10)),
        # breakpoints are the bins, whatever their widths
        (dict(breakpoints=[0, 1, 5, 9.5]), [0, 1, 5, 9.5]),
        (dict(breakpoints=[2.0, 9.0], number_of_bins=7, bucket_type="quantiles"), [2.0, 9.0]),
        (dict(breakpoints=[-math.inf, 1.0, 4.0, math.inf]), [-math.inf, 1.0, 4.0, math.inf]),
        (dict(breakpoints=[Fraction(1, 2), Fraction(3), Fraction(19, 2)]), [0.5, 3.0, 9.5]),
        # any other bucket type: edges from 0 to 100
        (dict(bucket_type="percent", number_of_bins=4), [0, 25, 50, 75, 100]),
    ],
)
def test_continuous_bins_are_the_intervals_between_the_edges(spark, options, edges):
    expected_df, new_df = frame(spark, SAMPLE_E), frame(spark, SAMPLE_N)
    e_list, n_list = spark_histogram_handler(expected_df, new_df, **options)
    assert_proportions(e_list, np_proportions(SAMPLE_E, edges))
    assert_proportions(n_list, np_proportions(SAMPLE_N, edges))


def test_quantile_edges_are_the_unions_percentiles(spark):
    # Squares: equal-width bins would hold very unequal shares; quantile bins
    # hold about a quarter each.
    expected_values = [float(i * i) for i in range(1, 101, 2)]
    new_values = [float(i * i) for i in range(2, 101, 2)]
    union = sorted(expected_values + new_values)
    edges = [union[max(math.ceil(q * len(union)), 1) - 1] for q in (0, 0.25, 0.5, 0.75, 1)]
    e_list, n_list = spark_histogram_handler(
        frame(spark, expected_values), frame(spark, new_values), number_of_bins=4, bucket_type="quantiles"
    )
    assert_proportions(e_list, np_proportions(expected_values, edges))
    assert_proportions(n_list, np_proportions(new_values, edges))
    assert all(abs(share - 0.25) < 0.03 for share in e_list + n_list)


@pytest.mark.parametrize("rows,bins", [(723, 10), (724, 11), (1000, 11)])
def test_default_number_of_bins_follows_the_union_size(spark, rows, bins):
    df = spark.range(rows).selectExpr("cast(id as double) as x")
    half = rows // 2
    e_list, n_list = spark_histogram_handler(df.where(f"x < {half}"), df.where(f"x >= {half}"))
    assert len(e_list) == len(n_list) == bins


def test_values_equal_to_the_maximum_are_counted(spark):
    # For these bounds scaling ten bins leaves the last edge just below the
    # maximum; the maximum still belongs to the last bin.
    lo, hi = 1.6, 6.2
    positions = np.arange(0, 11) / 10 * 100
    assert scale_range(positions, lo, hi)[-1] < hi
    e_list, n_list = spark_histogram_handler(frame(spark, [lo, 3.0, hi]), frame(spark, [hi, hi]))
    assert_proportions(e_list, [1 / 3, 0, 0, 1 / 3, 0, 0, 0, 0, 0, 1 / 3])
    assert_proportions(n_list, [0] * 9 + [1.0])


def test_constant_union_counts_every_value_in_the_first_bin(spark):
    e_list, n_list = spark_histogram_handler(frame(spark, [2.0, 2.0, None]), frame(spark, [2.0]), number_of_bins=3)
    assert e_list == [1.0, 0.0, 0.0] and n_list == [1.0, 0.0, 0.0]
    e_list, n_list = spark_histogram_handler(frame(spark, [2.0]), frame(spark, [2.0]), bucket_type="quantiles")
    assert e_list == n_list == [1.0] + [0.0] * 9


@pytest.mark.parametrize(
    "expected_values,new_values,options",
    [
        ([], [], {}),
        ([], [], dict(number_of_bins=4)),
        ([None, None], [None], {}),
        ([None], [None], dict(bucket_type="quantiles", number_of_bins=2)),
    ],
)
def test_a_union_without_values_gives_two_empty_lists(spark, expected_values, new_values, options):
    assert spark_histogram_handler(frame(spark, expected_values), frame(spark, new_values), **options) == ([], [])


def test_a_frame_with_nothing_in_the_bins_gives_an_empty_list(spark):
    e_list, n_list = spark_histogram_handler(
        frame(spark, [1.0, 2.0]), frame(spark, [50.0, None]), breakpoints=[0.0, 1.5, 3.0]
    )
    assert e_list == [0.5, 0.5] and n_list == []
    e_list, n_list = spark_histogram_handler(frame(spark, [None]), frame(spark, [1.0, 3.0]), number_of_bins=2)
    assert e_list == [] and n_list == [0.5, 0.5]


def test_integer_and_decimal_columns(spark):
    values = [1, 2, 2, 5, 9]
    expected = np_proportions(values, equal_width(1, 9, 4))
    ints = spark_histogram_handler(frame(spark, values, "x int"), frame(spark, values, "x int"), number_of_bins=4)
    decimals = [Decimal(v) / 4 for v in values]
    dec = spark_histogram_handler(
        frame(spark, decimals, "x decimal(6,2)"), frame(spark, decimals, "x decimal(6,2)"), number_of_bins=4
    )
    assert_proportions(ints[0], expected)
    assert_proportions(dec[0], expected) and dec[0] == dec[1]


def test_the_column_is_matched_by_name_in_both_frames(spark):
    expected_df = spark.createDataFrame([(1.0, 100.0), (3.0, 200.0)], "x double, other double")
    new_df = spark.createDataFrame([(300.0, 2.0), (400.0, 3.0)], "other double, x double")
    # the union's x runs from 1 to 3: bins [1, 2) and [2, 3]
    e_list, n_list = spark_histogram_handler(expected_df, new_df, number_of_bins=2)
    assert e_list == [0.5, 0.5] and n_list == [0.0, 1.0]


@pytest.mark.parametrize(
    "options,message",
    [
        (dict(breakpoints=[1.0]), "at least two edges"),
        (dict(breakpoints=[]), "at least two edges"),
        (dict(number_of_bins=0), "positive integer"),
        (dict(number_of_bins=-3), "positive integer"),
        (dict(number_of_bins=2.5), "positive integer"),
        (dict(number_of_bins=True), "positive integer"),
        (dict(breakpoints=[0.0, float("nan"), 2.0]), "NaN"),
    ],
)
def test_bad_options_are_refused_before_any_spark_work(spark, count_jobs, options, message):
    df = frame(spark, [1.0, 2.0])
    with count_jobs() as jobs, pytest.raises(ValueError, match=message):
        spark_histogram_handler(df, df, **options)
    assert jobs.value == 0


@pytest.mark.parametrize(
    "value,bucket_type,message",
    [
        (float("inf"), "bins", "must be finite"),
        (float("-inf"), "bins", "must be finite"),
    ],
)
def test_values_that_leave_no_finite_bins_are_refused(spark, value, bucket_type, message):
    with pytest.raises(ValueError, match=message):
        spark_histogram_handler(frame(spark, [1.0, value]), frame(spark, [2.0]), bucket_type=bucket_type)


def test_a_column_missing_from_the_new_frame_is_sparks_error(spark):
    with pytest.raises(AnalysisException):
        spark_histogram_handler(frame(spark, [1.0]), frame(spark, [1.0], name="y"))


def test_continuous_path_jobs(spark, count_jobs):
    expected_df, new_df = frame(spark, SAMPLE_E), frame(spark, SAMPLE_N)
    with count_jobs() as bins_jobs:
        spark_histogram_handler(expected_df, new_df)
    with count_jobs() as breakpoint_jobs:
        spark_histogram_handler(expected_df, new_df, breakpoints=[0.0, 5.0, 10.0])
    with count_jobs() as quantile_jobs:
        spark_histogram_handler(expected_df, new_df, bucket_type="quantiles")
    # bounds and row count in one aggregate, the percentiles, one pass per frame
    assert (bins_jobs.value, breakpoint_jobs.value, quantile_jobs.value) == (6, 4, 8)


# NaN is a missing value on the continuous path, as in dropna: a frame with
# NaN rows gives exactly what the frame without them gives, nulls kept. The
# frames without NaN hold 400 + 323 rows with their nulls, a union of 723
# rows and so ten bins by default: a NaN row counted would make it eleven.
NAN = float("nan")
NAN_FREE_E = [float(i % 37) * 0.75 for i in range(398)] + [None, None]
NAN_FREE_N = [float(i % 23) * 1.25 + 3.0 for i in range(322)] + [None]


def with_nan(values):
    """NaN before, among and after the values."""
    return [NAN, *values[:100], NAN, *values[100:], NAN]


NAN_PLACES = {
    "in the expected frame": (with_nan(NAN_FREE_E), NAN_FREE_N),
    "in the new frame": (NAN_FREE_E, with_nan(NAN_FREE_N)),
    "in both frames": (with_nan(NAN_FREE_E), with_nan(NAN_FREE_N)),
    "the expected frame all NaN": ([NAN] * 400 + [None], NAN_FREE_N),
    "the new frame all NaN": (NAN_FREE_E, [NAN] * 400 + [None]),
}
NAN_MODES = {
    "bins": {},
    "bins, five": dict(number_of_bins=5),
    "quantiles": dict(bucket_type="quantiles"),
    "quantiles, four": dict(bucket_type="quantiles", number_of_bins=4),
    "another bucket type": dict(bucket_type="percent"),
}


def without_nan(values):
    return [v for v in values if not (isinstance(v, float) and math.isnan(v))]


def assert_as_without_nan(spark, count_jobs, expected_values, new_values, options, ddl="x double", name=None):
    """The handler on the frames with NaN gives what it gives on frames
    built without their NaN rows, in as many Spark jobs."""
    with count_jobs() as jobs:
        result = spark_histogram_handler(
            frame(spark, expected_values, ddl, name), frame(spark, new_values, ddl, name), **options
        )
    with count_jobs() as nan_free_jobs:
        nan_free = spark_histogram_handler(
            frame(spark, without_nan(expected_values), ddl, name), frame(spark, without_nan(new_values), ddl, name),
            **options,
        )
    assert result == nan_free
    assert jobs.value == nan_free_jobs.value


@pytest.mark.parametrize("options", NAN_MODES.values(), ids=NAN_MODES.keys())
@pytest.mark.parametrize("expected_values,new_values", NAN_PLACES.values(), ids=NAN_PLACES.keys())
def test_continuous_path_leaves_nan_out(spark, count_jobs, expected_values, new_values, options):
    assert_as_without_nan(spark, count_jobs, expected_values, new_values, options)


@pytest.mark.parametrize(
    "options", [dict(breakpoints=[0.0, 5.0, 30.0]), dict(breakpoints=[-math.inf, 10.0, math.inf])], ids=str
)
@pytest.mark.parametrize("expected_values,new_values", NAN_PLACES.values(), ids=NAN_PLACES.keys())
def test_breakpoints_leave_nan_out(spark, count_jobs, expected_values, new_values, options):
    assert_as_without_nan(spark, count_jobs, expected_values, new_values, options)


@pytest.mark.parametrize("ansi_on", [True, False])
@pytest.mark.parametrize("ddl", ["x double", "x float"])
@pytest.mark.parametrize("options", [NAN_MODES["bins"], NAN_MODES["quantiles"]], ids=["bins", "quantiles"])
def test_nan_left_out_in_float_columns_with_an_odd_name_under_both_ansi_modes(
    spark, count_jobs, ansi, options, ddl, ansi_on
):
    expected_values, new_values = NAN_PLACES["in both frames"]
    with ansi(ansi_on):
        assert_as_without_nan(spark, count_jobs, expected_values, new_values, options, ddl, ODD_NAMES[0])


def test_two_frames_of_nan_and_nulls_give_two_empty_lists(spark):
    for options in NAN_MODES.values():
        result = spark_histogram_handler(frame(spark, [NAN, None, NAN]), frame(spark, [NAN]), **options)
        assert result == ([], [])


# ---------------------------------------------------------------------------
# Empirical CDF
# ---------------------------------------------------------------------------


def test_cdf_worked_example(spark, count_jobs):
    df = spark.createDataFrame([(2, "b"), (1, "a"), (2, "c"), (3, "d"), (None, "e")], "v int, other string")
    with count_jobs() as jobs:
        cdf = get_cdf(df, "cdf")
    assert jobs.value == 0
    assert cdf.columns == ["v", "cdf"]
    assert cdf.schema["v"].dataType.typeName() == "integer" and cdf.schema["cdf"].dataType.typeName() == "double"
    assert sorted(tuple(r) for r in cdf.collect()) == [(1, 0.25), (2, 0.75), (3, 1.0)]


def test_cdf_of_strings_ignores_missing_values(spark):
    df = spark.createDataFrame([("b",), ("a",), (None,), ("b",), ("c",), ("c",)], "s string")
    assert sorted(tuple(r) for r in get_cdf(df, "p").collect()) == [("a", 0.2), ("b", 0.6), ("c", 1.0)]
    nan = frame(spark, [1.0, float("nan"), 2.0])
    assert sorted(tuple(r) for r in get_cdf(nan, "p").collect()) == [(1.0, 0.5), (2.0, 1.0)]


# ---------------------------------------------------------------------------
# Two-sample KS test
# ---------------------------------------------------------------------------


def kstwobign_pvalue(n1, n2, stat):
    en = math.sqrt(n1 * n2 / (n1 + n2))
    return scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * stat)


def exact_ks_statistic(s1, s2):
    """The statistic as an exact fraction: the largest distance between the
    two empirical CDFs over every value of either sample, each CDF the count
    of the sample's values up to the value over the sample's size."""
    a, b = sorted(s1), sorted(s2)
    return max(abs(Fraction(bisect_right(a, v), len(a)) - Fraction(bisect_right(b, v), len(b))) for v in a + b)


def assert_ks_statistic(stat, s1, s2):
    """`stat` is the two samples' statistic up to its rounding. A statistic
    in doubles is two rounded quotients (each at most 1) and their rounded
    difference, within 1.5 ulp of 1 of the exact value whatever the order of
    the operations; two different statistics lie at least 1 / (n1 n2) apart."""
    assert abs(Fraction(stat) - exact_ks_statistic(s1, s2)) <= 2 * Fraction(sys.float_info.epsilon)


def test_ks_worked_example(spark, count_jobs):
    with count_jobs() as jobs:
        stat, p = spark_ks_2samp(frame(spark, [1, 2, 2, 3], "x int"), frame(spark, [1, 2, 3, 3], "x int"))
    assert stat == 0.25
    assert p == pytest.approx(0.996876, abs=1e-6)
    assert p == pytest.approx(kstwobign_pvalue(4, 4, 0.25), rel=1e-12)
    assert jobs.value == 4  # edges and sizes, then the counts per range (one value each)


def test_ks_pvalue_from_sizes_and_statistic(spark):
    # n1 = 100, n2 = 80 and a statistic of 0.2
    first = frame(spark, [0.0] * 20 + [1.0] * 80 + [None])
    second = frame(spark, [1.0] * 80)
    stat, p = spark_ks_2samp(first, second)
    assert stat == pytest.approx(0.2)
    assert p == pytest.approx(0.049316, abs=1e-6)


def test_identical_samples(spark):
    df = frame(spark, [3.0, 1.0, 2.0, 2.0])
    assert spark_ks_2samp(df, df) == (0.0, 1.0)


SCIPY_CASES = [
    # seed, size 1, size 2, values drawn from range(...) (ties when narrow), shift of sample 2
    (1, 40, 30, 10, 0),
    (2, 25, 60, 5, 1),
    (3, 50, 50, 1000, 0),
    (4, 30, 20, 8, 5),  # sample 2 starts after sample 1's first values
    (5, 10, 15, 8, -6),  # sample 2 starts first
    (6, 12, 7, 3, 30),  # disjoint samples: statistic 1.0
]


@pytest.mark.parametrize("seed,n1,n2,spread,shift", SCIPY_CASES)
def test_ks_statistic_matches_scipy(spark, seed, n1, n2, spread, shift):
    rng = random.Random(seed)
    s1 = [rng.randrange(spread) for _ in range(n1)]
    s2 = [rng.randrange(spread) + shift for _ in range(n2)]
    stat, p = spark_ks_2samp(frame(spark, s1 + [None], "x long"), frame(spark, s2 + [None, None], "x long"))
    assert_ks_statistic(stat, s1, s2)
    assert_ks_statistic(float(scipy.stats.ks_2samp(s1, s2).statistic), s1, s2)
    assert p == pytest.approx(kstwobign_pvalue(n1, n2, stat), rel=1e-9)


def test_ks_reads_the_second_frame_under_the_first_frames_column_name(spark):
    df1 = spark.createDataFrame([(1.0, 9.0), (2.0, 9.0)], "x double, y double")
    df2 = spark.createDataFrame([(7.0, 3.0), (7.0, 4.0)], "y double, x double")
    assert spark_ks_2samp(df1, df2)[0] == 1.0


def test_ks_on_strings(spark):
    s1, s2 = ["a", "b", "b", "d"], ["b", "c", "c"]
    stat, _ = spark_ks_2samp(frame(spark, s1, "x string"), frame(spark, s2, "x string"))
    # CDFs at a, b, c, d: 1/4, 3/4, 3/4, 1 against 0, 1/3, 1, 1
    assert stat == pytest.approx(max(abs(1 / 4), abs(3 / 4 - 1 / 3), abs(3 / 4 - 1), 0))


@pytest.mark.parametrize(
    "first,second",
    [([], []), ([None], [None, None]), ([], [1.0, 2.0]), ([1.0, 2.0], [None]), ([float("nan")], [1.0])],
)
def test_ks_without_values_in_a_sample(spark, first, second):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert spark_ks_2samp(frame(spark, first), frame(spark, second)) == (None, 1.0)


def test_ks_pvalue_falls_back_to_one(spark, monkeypatch):
    monkeypatch.setattr(ch, "sp", types.SimpleNamespace())  # no `stats` to reach
    stat, p = spark_ks_2samp(frame(spark, [1.0, 2.0]), frame(spark, [5.0, 6.0]))
    assert (stat, p) == (1.0, 1.0)


def test_ks_missing_column_fails_before_any_job(spark, count_jobs):
    with count_jobs() as jobs, pytest.raises(AnalysisException):
        spark_ks_2samp(frame(spark, [1.0]), frame(spark, [1.0], name="other"))
    assert jobs.value == 0


# ---------------------------------------------------------------------------
# Two-sample KS test over ranges of the values: many distinct values, ties
# and edges, value types, the plan and the passes, an input that reads
# differently each time
# ---------------------------------------------------------------------------


def draws(seed, n, draw):
    rng = random.Random(seed)
    return [draw(rng) for _ in range(n)]


MANY_RANGES = {
    # thousands of distinct values: every range holds several
    "thousands of distinct values": (
        draws(1, 3000, lambda r: r.randrange(100_000)), draws(2, 2000, lambda r: r.randrange(100_000) + 3000)),
    # 400 values each repeated: edges fall on values, and a range holds one or two
    "ties across the edges": (draws(3, 3000, lambda r: r.randrange(400)), draws(4, 3000, lambda r: r.randrange(410))),
    "disjoint samples": (draws(5, 1500, lambda r: r.randrange(2000)), draws(6, 1500, lambda r: 10_000 + r.randrange(2000))),
    "one sample far from the other": (
        draws(7, 2000, lambda r: r.gauss(0, 1)), draws(8, 2000, lambda r: r.gauss(1e9, 1)) + [-1e12, 1e12]),
    "a few values against thousands": ([17, 2500, 2500, 99_000], draws(9, 4000, lambda r: r.randrange(100_000))),
    "samples equal but for one value": (list(range(3000)), list(range(3000)) + [1500]),
}  # fmt: skip


@pytest.mark.parametrize("s1,s2", MANY_RANGES.values(), ids=MANY_RANGES.keys())
def test_ks_over_many_ranges_matches_scipy(spark, s1, s2):
    ddl = "x double" if isinstance(s1[0], float) else "x long"
    stat, p = spark_ks_2samp(frame(spark, s1 + [None], ddl), frame(spark, s2, ddl))
    assert_ks_statistic(stat, s1, s2)
    assert stat == pytest.approx(scipy.stats.ks_2samp(s1, s2).statistic, rel=1e-12, abs=1e-15)
    assert p == pytest.approx(kstwobign_pvalue(len(s1), len(s2), stat), rel=1e-9)


def test_ks_of_a_large_sample_against_itself(spark):
    df = frame(spark, [float(v) for v in draws(10, 3000, lambda r: r.randrange(1000))])
    assert spark_ks_2samp(df, df) == (0.0, 1.0)


UTC = datetime.timezone.utc
TYPED = [
    # Spark type, values that leave several distinct values in most ranges
    ("int", lambda r: r.randrange(-5000, 5000)),
    ("bigint", lambda r: 2**62 + r.randrange(2000)),  # beyond 2^53: neighbours share a double
    ("decimal(20,3)", lambda r: Decimal(r.randrange(-10**8, 10**8)) / 1000),
    ("float", lambda r: float(np.float32(r.uniform(-1, 1)))),
    ("double", lambda r: r.choice([-0.0, 0.0, float("inf"), float("-inf"), r.uniform(-1, 1), r.uniform(-1, 1)])),
    ("date", lambda r: datetime.date(2000, 1, 1) + datetime.timedelta(days=r.randrange(3000))),
    ("timestamp", lambda r: datetime.datetime(2020, 3, 1, tzinfo=UTC) + datetime.timedelta(minutes=r.randrange(10**6))),
]  # fmt: skip


@pytest.mark.parametrize("ddl,draw", TYPED, ids=[t for t, _ in TYPED])
def test_ks_over_ranges_of_each_ordered_type(spark, ddl, draw):
    s1, s2 = draws(11, 1500, draw), draws(12, 1200, draw)
    stat, _ = spark_ks_2samp(frame(spark, s1, f"x {ddl}"), frame(spark, s2, f"x {ddl}"))
    assert_ks_statistic(stat, s1, s2)


@pytest.mark.parametrize("ansi_on", [True, False])
def test_ks_over_ranges_with_an_odd_column_name_under_both_ansi_modes(spark, ansi, ansi_on):
    s1, s2 = MANY_RANGES["thousands of distinct values"]
    name = ODD_NAMES[0]
    with ansi(ansi_on):
        stat, _ = spark_ks_2samp(frame(spark, s1, "x long", name), frame(spark, s2, "x long", name))
    assert_ks_statistic(stat, s1, s2)


@pytest.mark.parametrize(
    "s1,s2,ddl,jobs",
    [
        # edges and sizes, each range's counts, the window: a shuffle and a result each, one more for the window
        (*MANY_RANGES["thousands of distinct values"], "x long", 7),
        # every range holds one value: the counts per range are all it takes
        (draws(13, 2000, lambda r: r.randrange(60)), draws(14, 2000, lambda r: r.randrange(60)), "x long", 4),
        # a sample without values: the first pass tells
        ([1.0, 2.0], [None], "x double", 2),
        # strings have no ordering key and take the single window
        (["a", "b", "b", "d"], ["b", "c"], "x string", 3),
    ],
    ids=["window", "one value per range", "a sample without values", "strings"],
)
def test_ks_jobs(spark, count_jobs, s1, s2, ddl, jobs):
    df1, df2 = frame(spark, s1, ddl), frame(spark, s2, ddl)
    with count_jobs() as counted:
        stat, _ = spark_ks_2samp(df1, df2)
    assert counted.value == jobs
    if present(s2):
        assert_ks_statistic(stat, present(s1), present(s2))
    else:
        assert stat is None


def test_ks_plans_have_no_single_partition_window(spark):
    s1, s2 = MANY_RANGES["thousands of distinct values"]
    df1, df2 = frame(spark, s1, "x long"), frame(spark, s2, "x long")
    store = spark._jsparkSession.sharedState().statusStore()

    def executions():
        listed = store.executionsList()
        return [listed.apply(i) for i in range(listed.size())]

    last = max((e.executionId() for e in executions()), default=-1)
    spark_ks_2samp(df1, df2)
    plans = [e.physicalPlanDescription() for e in executions() if e.executionId() > last]
    assert len(plans) == 3  # edges and sizes, counts per range, the window
    edges, per_range, window = plans
    # The only single-partition exchange merges the partial aggregates of
    # the edges, one row per input partition.
    assert "SinglePartition" in edges and "partial_percentile_approx" in edges and "Window" not in edges
    assert "SinglePartition" not in per_range
    assert "SinglePartition" not in window
    assert "Window" in window and "hashpartitioning(range" in window


def test_ks_of_an_input_that_reads_differently_each_time(spark, count_jobs, tmp_path):
    # The first sample is one value that grows by 500 with every read of
    # the frame, so the window's pass sees other counts per range than the
    # pass before it; the statistic then comes from one more read, in one
    # window.
    reads = tmp_path / "reads"
    reads.write_text("0")

    def next_value(path=str(reads)):
        import fcntl

        with open(path, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            n = int(f.read()) + 1
            f.seek(0)
            f.truncate()
            f.write(str(n))
        return 500.0 * n

    growing = spark.range(1).select(F.udf(next_value, "double").asNondeterministic()().alias("x"))
    s2 = [float(v) for v in range(0, 4000, 2)]
    with count_jobs() as jobs:
        stat, p = spark_ks_2samp(growing, frame(spark, s2))
    assert reads.read_text() == "4"
    assert jobs.value == 7 + 3
    assert_ks_statistic(stat, [2000.0], s2)
    assert p == pytest.approx(kstwobign_pvalue(1, len(s2), stat))


# ---------------------------------------------------------------------------
# Column names and ANSI mode
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("ansi_on", [True, False])
@pytest.mark.parametrize("name", ODD_NAMES)
def test_odd_column_names_under_both_ansi_modes(spark, ansi, name, ansi_on):
    s1, s2 = [1, 2, 2, 3, None], [2, 3, 3, 4]
    e, n = frame(spark, s1, "x long", name), frame(spark, s2, "x long", name)
    with ansi(ansi_on):
        cat = spark_histogram_handler(e, n, is_categorical=True)
        cont = spark_histogram_handler(e, n, number_of_bins=3)
        quant = spark_histogram_handler(e, n, number_of_bins=2, bucket_type="quantiles")
        stat, _ = spark_ks_2samp(e, n)
        empty = spark_ks_2samp(e, frame(spark, [None], "x long", name))
        cdf = sorted(tuple(r) for r in get_cdf(e, "c").collect())
    assert sorted(zip(*cat)) == [(0.0, 0.25), (0.25, 0.0), (0.25, 0.5), (0.5, 0.25)]
    assert_proportions(cont[0], np_proportions(s1, equal_width(1, 4, 3)))
    assert_proportions(quant[1], np_proportions(s2, [1, 2, 4]))
    assert stat == pytest.approx(scipy.stats.ks_2samp(present(s1), s2).statistic)
    assert empty == (None, 1.0)
    assert cdf == [(1, 0.25), (2, 0.75), (3, 1.0)]


# ---------------------------------------------------------------------------
# Through the host's drift measures
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def handler_registered():
    if not any(h is spark_histogram_handler for _, h in zolm.registered_histogram_handlers()):
        zolm.register_histogram_handler(DataFrame, spark_histogram_handler)


def psi(e_props, n_props, eps=1e-4):
    return sum((max(n, eps) - max(e, eps)) * math.log(max(n, eps) / max(e, eps)) for e, n in zip(e_props, n_props))


@pytest.mark.parametrize(
    "options,edges",
    [
        (dict(number_of_bins=4), equal_width(0.5, 9.5, 4)),
        (dict(breakpoints=[0.0, 2.0, 9.5]), [0.0, 2.0, 9.5]),
    ],
)
def test_population_stability_index_on_spark_frames(spark, handler_registered, options, edges):
    result = population_stability_index(frame(spark, SAMPLE_E), frame(spark, SAMPLE_N), **options)
    assert result == pytest.approx(psi(np_proportions(SAMPLE_E, edges), np_proportions(SAMPLE_N, edges)))


def test_population_stability_index_with_nan_in_a_continuous_column(spark, handler_registered):
    # ten bins between the bounds of the values that are numbers
    e, n = NAN_PLACES["in both frames"]
    edges = equal_width(*united_bounds(e, n), 10)
    result = population_stability_index(frame(spark, e), frame(spark, n))
    assert result == pytest.approx(psi(np_proportions(e, edges), np_proportions(n, edges)))


def test_population_stability_index_categorical_and_without_values(spark, handler_registered):
    e, n = frame(spark, ["a", "a", "b"], "x string"), frame(spark, ["a", "b", "b"], "x string")
    assert population_stability_index(e, n, is_categorical=True) == pytest.approx(psi([2 / 3, 1 / 3], [1 / 3, 2 / 3]))
    assert math.isnan(population_stability_index(frame(spark, [None]), frame(spark, [1.0])))


def test_ks_drift_on_spark_frames(spark):
    s1, s2 = [0.1, 0.4, 0.4, 0.9], [0.3, 0.4, 1.2]
    stat, p = ks_drift(frame(spark, s1), frame(spark, s2))
    assert stat == pytest.approx(scipy.stats.ks_2samp(s1, s2).statistic)
    assert p == pytest.approx(kstwobign_pvalue(4, 3, stat))
