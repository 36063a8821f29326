"""Feature and data profiles of a Spark dataset: the profile records, their
counts and extremes against plain Python, the order of the profiles, the
refused grouping, and the Spark jobs a profile costs."""
import math
from decimal import Decimal

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F

from zolm.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zolm.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

# Four rows. `when` and `never` are built from seconds since the epoch, so
# the expected extremes do not depend on any time zone.
COLUMNS = ["uid", "cat", "cont", "when", "hollow", "never", "pred", "label"]
ROWS = [
    (1, "a", 1, 10, None, None, 0, 1),
    (2, "a", 1, 86400, None, None, 1, 0),
    (2, "b", 5, 86400, None, None, 1, 1),
    (None, None, None, None, None, None, 0, 1),
]
KINDS = {
    "uid": FeatureType.ID,
    "cat": FeatureType.Categorical,
    "cont": FeatureType.Continuous,
    "when": FeatureType.Date,
    "hollow": FeatureType.Continuous,
    "never": FeatureType.Date,
}


def column(name):
    return [r[COLUMNS.index(name)] for r in ROWS]


def expected_profile(name, kind, rows=len(ROWS)):
    """The profile record of one column, computed from ROWS in plain Python."""
    present = [v for v in column(name) if v is not None]
    extremes = kind in (FeatureType.Continuous, FeatureType.Date) and present
    as_spark_gives = float if kind is FeatureType.Date else (lambda v: v)
    return FeatureDataProfile(
        feature=name,
        condition=None,
        type=kind,
        minimum=as_spark_gives(min(present)) if extremes else math.nan,
        maximum=as_spark_gives(max(present)) if extremes else math.nan,
        distinct_values=rows if kind is FeatureType.Continuous else len(set(present)),
        missing_values=len(ROWS) - len(present),
        missing_values_percentage=(len(ROWS) - len(present)) / rows,
    )


def same(actual, expected):
    """Profiles are equal, NaN matching NaN, numbers of one kind."""
    assert isinstance(actual, FeatureDataProfile)
    for field in ("feature", "condition", "type", "distinct_values", "missing_values"):
        assert getattr(actual, field) == getattr(expected, field), field
    assert actual.type is expected.type
    for field in ("minimum", "maximum", "missing_values_percentage"):
        a, e = getattr(actual, field), getattr(expected, field)
        assert (math.isnan(a) and math.isnan(e)) if isinstance(e, float) and math.isnan(e) else a == e, field
        assert type(a) is type(e), field


@pytest.fixture(scope="module")
def frame(spark):
    df = spark.createDataFrame(
        ROWS, "uid int, cat string, cont int, when long, hollow double, never long, pred int, label int"
    )
    for name in ("when", "never"):
        df = df.withColumn(name, F.timestamp_seconds(name))
    return df


def dataset(frame, cls=BaseSparkDatasetMixin, **overrides):
    kwargs = dict(
        training_data=frame,
        feature_names=["uid", "cat", "cont", "when", "hollow", "never", "pred"],
        categorical_features=["cat", "pred"],
        continuous_features=["cont", "hollow"],
        id_features=["uid"],
        date_features=["when", "never"],
        prediction_name="pred",
        name="people",
    )
    kwargs.update(overrides)
    return cls(**kwargs)


@pytest.fixture(scope="module")
def ds(frame):
    return dataset(frame)


# ---------------------------------------------------------------------------
# Feature profiles
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(KINDS))
def test_feature_profile(ds, name):
    kind = KINDS[name]
    profile = ds.get_feature_profile(name, ds.feature(name), kind)
    same(profile, expected_profile(name, kind))
    assert profile.type is kind


def test_worked_examples(ds):
    cat = ds.get_feature_profile("cat", ds.feature("cat"), FeatureType.Categorical)
    assert (cat.distinct_values, cat.missing_values, cat.missing_values_percentage) == (2, 1, 0.25)
    assert math.isnan(cat.minimum) and math.isnan(cat.maximum)
    cont = ds.get_feature_profile("cont", ds.feature("cont"), FeatureType.Continuous)
    assert (cont.distinct_values, cont.missing_values, cont.minimum, cont.maximum) == (4, 1, 1, 5)
    when = ds.get_feature_profile("when", ds.feature("when"), FeatureType.Date)
    assert (when.minimum, when.maximum) == (10.0, 86400.0)
    for name, kind in (("hollow", FeatureType.Continuous), ("never", FeatureType.Date)):
        empty = ds.get_feature_profile(name, ds.feature(name), kind)
        assert math.isnan(empty.minimum) and math.isnan(empty.maximum)
        assert (empty.missing_values, empty.missing_values_percentage) == (4, 1.0)


@pytest.mark.parametrize("kind", [FeatureType.ID, FeatureType.Categorical, "anything else", None])
def test_every_other_type_is_profiled_like_a_categorical(ds, kind):
    profile = ds.get_feature_profile("cont", ds.feature("cont"), kind)
    assert profile.type is kind
    assert profile.distinct_values == 2  # 1 and 5
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)


def test_extremes_come_as_spark_returns_them(spark):
    import decimal

    df = spark.createDataFrame(
        [(decimal.Decimal("1.50"), 2.5, 7, 0), (decimal.Decimal("-3.25"), -1.0, 9, 0)], "m decimal(6,2), d double, l long, y int"
    )
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["m", "d", "l"], continuous_features=["m", "d", "l"])
    found = {n: ds.get_feature_profile(n, ds.feature(n), FeatureType.Continuous) for n in ("m", "d", "l")}
    assert (found["m"].minimum, found["m"].maximum) == (decimal.Decimal("-3.25"), decimal.Decimal("1.50"))
    assert type(found["m"].minimum) is decimal.Decimal
    assert (found["d"].minimum, found["d"].maximum) == (-1.0, 2.5)
    assert (found["l"].minimum, found["l"].maximum) == (7, 9) and type(found["l"].minimum) is int


def test_missing_means_what_dropna_drops(spark):
    # Null and NaN in a floating-point column, and a second column whose
    # nulls make rows incomplete too: Spark's own dropna is the reference.
    nan = float("nan")
    df = spark.createDataFrame(
        [(1.0, "a", 0), (nan, "a", 0), (None, "b", 0), (1.0, None, 0), (2.0, "b", 0), (2.0, "b", 0), (-0.0, "c", 0)],
        "x double, s string, y int",
    )
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["x", "s"], continuous_features=["x", "s"])
    frame = df.select("x", "s")
    profile = ds.get_feature_profile("x", frame, FeatureType.Categorical)
    assert profile.missing_values == frame.count() - frame.dropna().count() == 3
    assert profile.distinct_values == frame.dropna().drop_duplicates().count() == 3
    assert profile.missing_values_percentage == 3 / 7
    # The extremes skip NaN as they skip nulls (Spark's max alone gives NaN).
    continuous = ds.get_feature_profile("x", frame, FeatureType.Continuous)
    assert (continuous.minimum, continuous.maximum, continuous.missing_values) == (-0.0, 2.0, 3)
    only_nan = ds.get_feature_profile("x", df.filter("isnan(x)").select("x"), FeatureType.Continuous)
    assert math.isnan(only_nan.minimum) and math.isnan(only_nan.maximum)
    assert only_nan.missing_values == 1


def test_a_fraction_of_the_datasets_rows_not_a_percentage(spark):
    df = spark.createDataFrame([(None if i < 3 else "v", 0) for i in range(12)], "s string, y int")
    ds = BaseSparkDatasetMixin(training_data=df, feature_names=["s"], categorical_features=["s"])
    assert ds.get_feature_profile("s", ds.feature("s"), FeatureType.Categorical).missing_values_percentage == 0.25


def test_a_name_that_is_no_column_fails_in_spark(ds):
    for kind in (FeatureType.Continuous, FeatureType.Date):
        with pytest.raises(AnalysisException):
            ds.get_feature_profile("nosuch", ds.feature("cont"), kind)


# ---------------------------------------------------------------------------
# Data profiles
# ---------------------------------------------------------------------------


def test_data_profile(ds):
    profile = ds.generate_data_profile()
    assert isinstance(profile, DataProfile)
    assert (profile.name, profile.hash) == ("people", ds.overall_checksum)
    names = [p.feature for p in profile.feature_profiles]
    assert names == list(ds.all_feature_names) + ["label", "pred"]
    expected = {name: expected_profile(name, kind) for name, kind in KINDS.items()}
    expected["label"] = expected_profile("label", FeatureType.Categorical)
    expected["pred"] = expected_profile("pred", FeatureType.Categorical)
    for found in profile.feature_profiles:
        same(found, expected[found.feature])


def test_data_profile_without_prediction_ends_with_the_target(frame):
    ds = dataset(frame, prediction_name=None, categorical_features=["cat", "pred"], target_categorical=False)
    profile = ds.generate_data_profile()
    assert [p.feature for p in profile.feature_profiles] == ["uid", "cat", "cont", "when", "hollow", "never", "pred", "label"]
    # A false flag makes the target continuous: its distinct count is the row count.
    same(profile.feature_profiles[-1], expected_profile("label", FeatureType.Continuous))


@pytest.mark.parametrize("flag", [False, None, 0])
def test_prediction_flag_is_tested_for_truth(frame, flag):
    ds = dataset(frame, predictions_categorical=flag)
    last = ds.generate_data_profile().feature_profiles[-1]
    same(last, expected_profile("pred", FeatureType.Continuous))


def test_data_profile_reaches_the_members_through_the_dataset(frame):
    calls = []

    class Traced(BaseSparkDatasetMixin):
        def get_feature_profile(self, *args, **kwargs):
            calls.append((args[0], args[2], kwargs))
            return args[0]

    profile = dataset(frame, Traced).generate_data_profile()
    assert profile.feature_profiles == ["uid", "cat", "cont", "when", "hollow", "never", "label", "pred"]
    assert [kind for _, kind, _ in calls] == [
        FeatureType.ID, FeatureType.Categorical, FeatureType.Continuous, FeatureType.Date,
        FeatureType.Continuous, FeatureType.Date, FeatureType.Categorical, FeatureType.Categorical,
    ]
    assert all(kwargs == {} for _, _, kwargs in calls)


@pytest.mark.parametrize("group_by", ["", [], False, "cat"])
def test_grouped_profiles_are_refused(ds, count_jobs, group_by):
    with count_jobs() as jobs, pytest.raises(NotImplementedError) as raised:
        ds.generate_data_profile(group_by)
    assert str(raised.value) == "Group By not implemented for Spark"
    assert jobs.value == 0


def test_profile_of_a_dataset_without_rows(frame):
    # No rows: no fraction of missing values can be taken; it is NaN.
    ds = dataset(frame.limit(0))
    profile = ds.generate_data_profile()
    assert len(profile.feature_profiles) == 8
    for found in profile.feature_profiles:
        assert (found.distinct_values, found.missing_values) == (0, 0)
        assert math.isnan(found.missing_values_percentage)
        assert math.isnan(found.minimum) and math.isnan(found.maximum)


@pytest.mark.parametrize("ansi_on", [True, False])
def test_profile_of_odd_column_names(frame, ansi, ansi_on):
    odd = {"uid": "id.no", "cat": "cat `x`", "cont": "cônt.%s", "when": "when.%d", "hollow": "hol low",
           "never": "ne`ver", "pred": "pred%", "label": "la.bel"}
    renamed = frame.toDF(*[odd[c] for c in COLUMNS])
    ds = BaseSparkDatasetMixin(
        training_data=renamed,
        feature_names=[odd[c] for c in COLUMNS[:-1]],
        categorical_features=[odd["cat"], odd["pred"]],
        continuous_features=[odd["cont"], odd["hollow"]],
        id_features=[odd["uid"]],
        date_features=[odd["when"], odd["never"]],
        prediction_name=odd["pred"],
    )
    kinds = dict(KINDS, label=FeatureType.Categorical, pred=FeatureType.Categorical)
    with ansi(ansi_on):
        profile = ds.generate_data_profile()
    for found, name in zip(profile.feature_profiles, list(KINDS) + ["label", "pred"]):
        expected = expected_profile(name, kinds[name])
        expected.feature = odd[name]
        same(found, expected)


# ---------------------------------------------------------------------------
# Spark jobs
# ---------------------------------------------------------------------------


def steps_as_written(vals, name, kind):
    """A profile's queries taken one by one: a count, distinct count or extremes each."""
    if kind is not FeatureType.Continuous:
        vals.dropna().drop_duplicates().count()
    if kind in (FeatureType.Continuous, FeatureType.Date):
        vals.select(F.min(name), F.max(name)).first()
    vals.count()
    vals.dropna().count()


@pytest.mark.parametrize("name", ["uid", "cat", "cont", "when"])
def test_a_feature_profile_runs_no_more_jobs_than_its_steps(ds, count_jobs, name):
    ds.number_of_samples  # the memoised row count is read once per dataset
    vals = ds.feature(name)
    with count_jobs() as written:
        steps_as_written(vals, name, KINDS[name])
    with count_jobs() as jobs:
        ds.get_feature_profile(name, vals, KINDS[name])
    assert 1 <= jobs.value <= written.value


def test_the_row_count_is_taken_once_per_dataset(frame, count_jobs):
    ds = dataset(frame)
    with count_jobs() as first:
        ds.get_feature_profile("cont", ds.feature("cont"), FeatureType.Continuous)
    with count_jobs() as again:
        ds.get_feature_profile("cont", ds.feature("cont"), FeatureType.Continuous)
    assert again.value < first.value


def wide_dataset(spark, features):
    """A dataset of `features` integer features (alternately categorical and
    continuous), a target and a prediction, over 20 rows."""
    names = [f"f{i}" for i in range(features)]
    df = spark.range(20).select(*[(F.col("id") % (i + 2)).alias(n) for i, n in enumerate(names)],
                                (F.col("id") % 2).alias("label"), (F.col("id") % 3).alias("pred"))
    return BaseSparkDatasetMixin(
        training_data=df,
        feature_names=names + ["pred"],
        categorical_features=names[::2] + ["pred"],
        continuous_features=names[1::2],
        target_name="label",
        prediction_name="pred",
    )


def profile_jobs(ds, count_jobs):
    """The Spark jobs of one data profile, the row count already memoised."""
    ds.number_of_samples
    with count_jobs() as jobs:
        ds.generate_data_profile()
    return jobs.value


def test_a_data_profile_costs_the_same_jobs_for_2_and_12_columns(spark, count_jobs):
    few, many = wide_dataset(spark, 2), wide_dataset(spark, 12)
    with count_jobs() as first_few:
        few.generate_data_profile()
    with count_jobs() as first_many:
        many.generate_data_profile()
    assert first_few.value == first_many.value
    # The row count is memoised; and the records no longer cost a query each.
    again = profile_jobs(many, count_jobs)
    with count_jobs() as by_column:
        for name in ("f0", "f1", "f2"):
            many.get_feature_profile(name, many.feature(name), FeatureType.Categorical)
    assert again < first_many.value and again < by_column.value


# ---------------------------------------------------------------------------
# The profile from aggregates shared by all columns, against the records
# taken column by column
# ---------------------------------------------------------------------------

# Odd names, each column with what makes its record hard: nulls, NaN,
# decimals, timestamps and calendar dates, columns without any value.
MIXED = [
    ("id.no", "int", FeatureType.ID),
    ("cat `x`", "string", FeatureType.Categorical),
    ("cônt.%s", "double", FeatureType.Continuous),
    ("dec%", "decimal(8,3)", FeatureType.Continuous),
    ("dec cat", "decimal(8,3)", FeatureType.Categorical),
    ("nan cat", "double", FeatureType.Categorical),
    ("when.%d", "timestamp", FeatureType.Date),
    ("day`", "date", FeatureType.Date),
    ("hol low", "double", FeatureType.Continuous),
    ("ne`ver", "timestamp", FeatureType.Date),
    ("nüll", "string", FeatureType.Categorical),
    ("lo ng", "bigint", FeatureType.Continuous),
]


@pytest.fixture(scope="module")
def mixed(spark):
    import datetime
    import decimal

    nan = float("nan")
    utc = datetime.timezone.utc
    rows = [
        (1, "a", 1.5, decimal.Decimal("2.125"), decimal.Decimal("1.000"), nan,
         datetime.datetime(1970, 1, 1, 0, 0, 10, tzinfo=utc), datetime.date(2020, 1, 2), None, None, None, 7, 1, 0),
        (2, "a", nan, decimal.Decimal("-3.500"), decimal.Decimal("1.000"), 0.5,
         datetime.datetime(1970, 1, 2, tzinfo=utc), datetime.date(1999, 12, 31), None, None, None, -2, 0, 0),
        (2, None, -0.0, None, None, 0.5, None, None, None, None, None, None, 1, 1),
        (None, "b", None, decimal.Decimal("0.001"), decimal.Decimal("4.250"), nan,
         datetime.datetime(2001, 9, 9, 1, 46, 40, tzinfo=utc), datetime.date(2020, 1, 2), None, None, None, 5, 1, 1),
        (3, "b", 4.0, decimal.Decimal("2.125"), decimal.Decimal("4.250"), None,
         datetime.datetime(1970, 1, 2, tzinfo=utc), None, None, None, None, 7, 0, 1),
    ]
    schema = ", ".join(f"c{i} {ddl}" for i, (_, ddl, _) in enumerate(MIXED)) + ", label int, pred int"
    return spark.createDataFrame(rows, schema).toDF(*[name for name, _, _ in MIXED], "label", "pred")


def mixed_dataset(frame, cls=BaseSparkDatasetMixin, **overrides):
    kinds = {name: kind for name, _, kind in MIXED}
    of = lambda kind: [n for n, k in kinds.items() if k is kind]  # noqa: E731
    kwargs = dict(
        training_data=frame,
        feature_names=list(kinds) + ["pred"],
        categorical_features=of(FeatureType.Categorical),
        continuous_features=of(FeatureType.Continuous) + ["pred"],
        id_features=of(FeatureType.ID),
        date_features=of(FeatureType.Date),
        target_name="label",
        prediction_name="pred",
    )
    kwargs.update(overrides)
    return cls(**kwargs)


def per_column(ds):
    """The records as get_feature_profile makes them, one column at a time."""
    kinds = {name: kind for name, _, kind in MIXED}
    records = [ds.get_feature_profile(n, ds.feature(n), kinds[n]) for n in ds.all_feature_names]
    records.append(ds.get_feature_profile("label", ds.target, FeatureType.Categorical))
    kind = FeatureType.Categorical if ds._prediction_categorical else FeatureType.Continuous
    records.append(ds.get_feature_profile("pred", ds.prediction, kind))
    return records


@pytest.mark.parametrize("ansi_on", [True, False])
def test_shared_aggregates_give_the_records_taken_column_by_column(mixed, ansi, ansi_on, count_jobs):
    ds = mixed_dataset(mixed, predictions_categorical=False)
    few_columns = profile_jobs(wide_dataset(mixed.sparkSession, 2), count_jobs)
    with ansi(ansi_on):
        expected = per_column(ds)
        with count_jobs() as jobs:
            profile = ds.generate_data_profile()
    assert jobs.value <= few_columns
    assert [p.feature for p in profile.feature_profiles] == [p.feature for p in expected]
    for found, wanted in zip(profile.feature_profiles, expected):
        same(found, wanted)
    # The records hold what the data holds, not only what the other path says.
    by_name = {p.feature: p for p in profile.feature_profiles}
    assert (by_name["nan cat"].distinct_values, by_name["nan cat"].missing_values) == (1, 3)
    assert (by_name["dec%"].minimum, by_name["dec%"].maximum) == (Decimal("-3.500"), Decimal("2.125"))
    assert (by_name["cônt.%s"].minimum, by_name["cônt.%s"].maximum) == (-0.0, 4.0)
    assert (by_name["when.%d"].minimum, by_name["when.%d"].maximum) == (10.0, 1e9)
    assert by_name["hol low"].missing_values_percentage == 1.0 and math.isnan(by_name["ne`ver"].minimum)


def test_the_dataset_classes_share_the_aggregates(mixed, count_jobs):
    from zolm.spark import BiasSparkDataset, SimpleSparkDataset

    few_columns = profile_jobs(wide_dataset(mixed.sparkSession, 2), count_jobs)
    for cls, extra in ((SimpleSparkDataset, {}), (BiasSparkDataset, {"protected_name": "cat `x`"})):
        ds = mixed_dataset(mixed, cls, **extra)
        expected = per_column(ds)
        with count_jobs() as jobs:
            profile = ds.generate_data_profile()
        assert jobs.value <= few_columns, cls
        for found, wanted in zip(profile.feature_profiles, expected, strict=True):
            same(found, wanted)


def nothing(frame):
    return frame.filter(F.lit(False))


class OwnFeature(BaseSparkDatasetMixin):
    def feature(self, name, mask=""):
        return nothing(super().feature(name, mask))


class OwnTarget(BaseSparkDatasetMixin):
    @property
    def target(self):
        return nothing(super().target)


class OwnPrediction(BaseSparkDatasetMixin):
    @property
    def prediction(self):
        return nothing(super().prediction)


def on_instance(member):
    def override(ds):
        if member == "feature":
            ds.feature = lambda name, mask="": nothing(BaseSparkDatasetMixin.feature(ds, name, mask))
        else:
            ds.get_feature_profile = lambda feature, vals, atype: BaseSparkDatasetMixin.get_feature_profile(
                ds, feature, nothing(vals), atype)
        return ds

    return override


@pytest.mark.parametrize(
    "make, changed",
    [
        (lambda frame: mixed_dataset(frame, OwnFeature), "cat `x`"),
        (lambda frame: mixed_dataset(frame, OwnTarget), "label"),
        (lambda frame: mixed_dataset(frame, OwnPrediction), "pred"),
        (lambda frame: on_instance("feature")(mixed_dataset(frame)), "cat `x`"),
        (lambda frame: on_instance("get_feature_profile")(mixed_dataset(frame)), "label"),
    ],
    ids=["feature", "target", "prediction", "instance feature", "instance get_feature_profile"],
)
def test_overridden_members_still_give_the_profile(mixed, make, changed):
    ds = make(mixed)
    profile = ds.generate_data_profile()
    for found, wanted in zip(profile.feature_profiles, per_column(ds), strict=True):
        same(found, wanted)
    # The override answered: its column was profiled over no rows.
    record = next(p for p in profile.feature_profiles if p.feature == changed)
    assert (record.distinct_values, record.missing_values) == (0, 0)


def test_a_profile_through_an_object_that_only_answers_like_a_dataset(ds):
    class StandIn:
        def __getattr__(self, name):
            return getattr(ds, name)

    profile = BaseSparkDatasetMixin.generate_data_profile(StandIn())
    for found, wanted in zip(profile.feature_profiles, ds.generate_data_profile().feature_profiles, strict=True):
        same(found, wanted)
