"""Row-hash checksums, column-type guessing and predictions of a fitted model."""
import pickle
import random

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F
from pyspark.sql.types import DoubleType, LongType
from sklearn.linear_model import LogisticRegression

import zolm.predictions
from zolm.spark.model import SparkPrecalculatedModel
from zolm.spark.utils import guess_cont_cat_col, hash_df, predictions_from_sklearn

INT64 = 1 << 64


class DerivedModel(SparkPrecalculatedModel):
    pass


def wrap64(n):
    return (n + (1 << 63)) % INT64 - (1 << 63)


# --- hash_df -------------------------------------------------------------------


@pytest.fixture(scope="module")
def people(spark):
    rng = random.Random(3)
    data = [(i, f"name{i}", rng.random() * 100, None if i % 7 == 0 else i * 3) for i in range(200)]
    return spark.createDataFrame(data, "id int, name string, score double, other long")


def test_hash_equals_the_wrapping_sum_of_the_row_hashes(spark, people, ansi):
    row_hashes = [r[0] for r in people.select(F.xxhash64(*people.columns)).collect()]
    exact = sum(row_hashes)
    assert not -(1 << 63) <= exact < (1 << 63), "the fixture must overflow a 64-bit sum"
    with ansi(False):
        legacy = people.select(F.sum(F.xxhash64(*people.columns))).first()[0]
        off = hash_df(people)
    with ansi(True):
        on = hash_df(people)
        with pytest.raises(Exception, match="(?i)overflow"):
            people.select(F.sum(F.xxhash64(*people.columns))).first()
    assert on == off == legacy == wrap64(exact)


def test_hash_follows_content_not_row_order(spark, people):
    shuffled = people.orderBy(F.rand(seed=5)).repartition(3)
    assert hash_df(shuffled) == hash_df(people)
    changed = people.withColumn("score", F.when(F.col("id") == 5, F.lit(0.0)).otherwise(F.col("score")))
    assert hash_df(changed) != hash_df(people)
    reordered = people.select("name", "id", "score", "other")
    assert hash_df(reordered) != hash_df(people)


def test_hash_of_an_empty_frame_is_zero_and_only_counts(spark, count_jobs):
    empty = spark.createDataFrame([], "a int, b string")
    with count_jobs() as counting:
        empty.count()
    with count_jobs() as hashing:
        assert hash_df(empty) == 0
    assert hashing.value == counting.value


def test_hash_takes_odd_column_names_literally(spark):
    df = spark.createDataFrame([(1, 2)], "a int, b int").toDF("a.b", "c`d")
    assert hash_df(df) == df.select(F.xxhash64(F.col("`a.b`"), F.col("`c``d`"))).first()[0]


# --- guess_cont_cat_col -----------------------------------------------------------


def constant(spark, rows, value="7", ddl="int"):
    return spark.range(rows).select(F.lit(value).cast(ddl).alias("v"))


@pytest.mark.parametrize(
    "rows,value,ddl,categorical",
    [
        (1000, "7", "int", False),  # ratio exactly 0.001
        (1001, "7", "int", True),
        (1001, "7", "decimal(10,2)", True),
        (2000, None, "int", True),  # all missing: one distinct value
        (5000, "7", "double", False),  # floating is never categorical
        (5000, "7", "float", False),
        (3, "x", "string", True),
        (3, "true", "boolean", True),
        (3, "2020-01-01", "date", True),
        (3, "2020-01-01 10:00:00", "timestamp", True),
    ],
)
def test_single_column_guess(spark, rows, value, ddl, categorical):
    df = constant(spark, rows, value, ddl)
    assert guess_cont_cat_col(df) == ((["v"], []) if categorical else ([], ["v"]))


def test_only_integral_columns_cost_a_distinct_count(spark, count_jobs):
    # At most a row count and one distinct count; without an integral
    # column, at most the row count.
    df = spark.createDataFrame([(1.0, "a", 2)], "f double, s string, i int")
    with count_jobs() as counting:
        df.count()
    with count_jobs() as distinct:
        df.select("i").distinct().count()
    with count_jobs() as guessing:
        guess_cont_cat_col(df)
    assert guessing.value <= counting.value + distinct.value
    with count_jobs() as without_integral:
        guess_cont_cat_col(df.select("f", "s"))
    assert without_integral.value <= counting.value


def test_one_aggregate_whatever_the_number_of_integral_columns(spark, count_jobs):
    base = spark.range(50).select(F.col("id").cast("int").alias("i0"), (F.col("id") / 2).alias("f"))
    wide = base.select("*", *[(F.col("i0") % k).cast(t).alias(f"i{k}")
                              for k, t in zip(range(1, 12), ["int", "long", "short", "byte", "decimal(6,1)"] * 3)])
    assert len(wide.columns) == 13
    with count_jobs() as one:
        guess_cont_cat_col(base)
    with count_jobs() as twelve:
        guess_cont_cat_col(wide)
    assert one.value == twelve.value >= 1


# 2000 rows: a column of two distinct values sits on the threshold (0.001),
# one value below it. A null counts as one value.
GUESS_ROWS = 2000
GUESS_COLUMNS = {
    "a.b": ("int", lambda i: i % 2),  # two values: continuous
    "c d": ("int", lambda i: None if i % 2 else 1),  # one value and null: two
    "e`f": ("long", lambda i: None),  # only null: one
    "g%": ("decimal(10,2)", lambda i: 0),  # one value
    "h`%.i": ("decimal(10,2)", lambda i: None if i == 7 else 3),  # one value and one null
    "ñ": ("short", lambda i: i % 3),
    "b": ("tinyint", lambda i: 5),
    "big": ("bigint", lambda i: i),
    "x": ("double", lambda i: None),  # floating: continuous whatever it holds
    "s": ("string", lambda i: "v"),
}


@pytest.fixture(scope="module")
def guess_frame(spark):
    import decimal

    rows = []
    for i in range(GUESS_ROWS):
        row = []
        for ddl, value in GUESS_COLUMNS.values():
            v = value(i)
            row.append(decimal.Decimal(v) if v is not None and ddl.startswith("decimal") else v)
        rows.append(tuple(row))
    # Plain names for the schema, then the odd names put in place.
    schema = ", ".join(f"c{k} {ddl}" for k, (ddl, _) in enumerate(GUESS_COLUMNS.values()))
    return spark.createDataFrame(rows, schema).toDF(*GUESS_COLUMNS)


@pytest.mark.parametrize("ansi_on", [True, False])
def test_guess_counts_values_as_a_distinct_selection_does(guess_frame, ansi, ansi_on):
    categorical = []
    for name, (ddl, value) in GUESS_COLUMNS.items():
        values = {value(i) for i in range(GUESS_ROWS)}
        if ddl == "string" or (ddl != "double" and len(values) / GUESS_ROWS < 0.001):
            categorical.append(name)
    expected = (sorted(categorical), sorted(set(GUESS_COLUMNS) - set(categorical)))
    assert expected[0] == sorted(["e`f", "g%", "b", "s"])
    with ansi(ansi_on):
        assert guess_cont_cat_col(guess_frame) == expected


def test_names_are_sorted_by_code_point_and_unique(spark):
    df = spark.createDataFrame([("a", "b", 1.0, 2.0, "c")], "b string, A string, a double, B double, x string")
    df = df.toDF("b", "A", "a", "B", "a")  # the same name twice, once categorical
    assert guess_cont_cat_col(df) == (["A", "a", "b"], ["B"])


def test_frames_without_rows_or_columns(spark):
    assert guess_cont_cat_col(spark.range(3).select()) == ([], [])
    assert guess_cont_cat_col(spark.createDataFrame([], "s string, d double")) == (["s"], ["d"])
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(spark.createDataFrame([], "s string, i int"))


# --- predictions ------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted(spark):
    rng = np.random.default_rng(11)
    X = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    y = ((X.a - 0.5 * X.b) > 0).astype("int64")
    model = LogisticRegression().fit(X, y)
    df = spark.createDataFrame(X.assign(y=y))
    return model, X, df


def collected(df, name):
    return df.toPandas()[name].to_numpy()


def test_predictions_equal_the_models_own(fitted, count_jobs):
    model, X, df = fitted
    with count_jobs() as jobs:
        out, name = predictions_from_sklearn(model, df, target_label="y")
    assert jobs.value == 0  # nothing runs until the frame is evaluated
    assert name == "predictions" and out.columns == ["a", "b", "y", "predictions"]
    assert out.schema["predictions"].dataType == LongType()
    np.testing.assert_array_equal(collected(out, name), model.predict(X))


def test_default_features_and_exclusions(fitted):
    model, X, df = fitted
    expected = model.predict(X)
    for exclude in (["y"], ["y", "not_a_column"]):
        out, name = predictions_from_sklearn(model, df, exclude_labels=exclude, prediction_label="p")
        assert name == "p" and out.schema["p"].dataType == DoubleType()
        np.testing.assert_array_equal(collected(out, "p"), expected)
    # with neither a target nor exclusions every column is a feature
    with pytest.raises(Exception, match="feature"):
        predictions_from_sklearn(model, df)[0].collect()
    out, _ = predictions_from_sklearn(model, df.select("b", "a"), feature_cols=["a", "b"])
    np.testing.assert_array_equal(collected(out, "predictions"), expected)


@pytest.mark.parametrize("target_label", ["y.t", None])
def test_odd_column_names_are_taken_literally(spark, target_label):
    rng = np.random.default_rng(5)
    X = pd.DataFrame({"a.b": rng.normal(size=40), "c `d` %": rng.normal(size=40), "é ü": rng.normal(size=40)})
    y = (X["a.b"] + X["é ü"] > 0).astype("int64")
    model = LogisticRegression().fit(X, y)
    df = spark.createDataFrame(X.assign(**{"y.t": y}))
    out, name = predictions_from_sklearn(model, df, target_label=target_label, prediction_label="p.q",
                                         exclude_labels=["y.t"])
    assert name == "p.q" and out.columns == [*X.columns, "y.t", "p.q"]
    np.testing.assert_array_equal(collected(out, name), model.predict(X))


def test_prediction_label_replaces_an_existing_column(fitted):
    model, X, df = fitted
    with_old = df.withColumn("old", F.lit("stale"))
    out, name = predictions_from_sklearn(model, with_old, prediction_label="old", exclude_labels=["y", "old"])
    assert out.columns == ["a", "b", "y", "old"]
    np.testing.assert_array_equal(collected(out, "old"), model.predict(X).astype(float))
    out, _ = predictions_from_sklearn(model, df, prediction_label="y", target_label="y")
    assert out.columns == ["a", "b", "y"] and out.schema["y"].dataType == DoubleType()


def test_precalculated_model_answers_from_its_stored_predictions(spark, fitted):
    stored = spark.createDataFrame([(1, 0.25), (2, 0.75)], "id int, score double")
    x = spark.createDataFrame([(1,), (2,), (3,)], "id int")
    model = SparkPrecalculatedModel(stored, "score")
    out, name = predictions_from_sklearn(model, x, feature_cols=["zzz"], prediction_label="p",
                                         target_label="id", exclude_labels=["id"])  # fmt: skip
    assert name == "score" and out.columns == ["id", "score"]
    assert sorted(map(tuple, out.collect())) == [(1, 0.25), (2, 0.75), (3, None)]

    # A subclass takes the UDF path: its model (holding a DataFrame) goes to
    # the broadcast, which cannot serialise it.
    with pytest.raises(pickle.PicklingError, match="broadcast"):
        predictions_from_sklearn(DerivedModel(stored, "score"), x)


def test_the_host_runs_predictions_by_name(fitted):
    model, X, df = fitted
    out, name = zolm.predictions.predict(model, df, target_label="y", prediction_label="pred")
    assert name == "pred"
    np.testing.assert_array_equal(collected(out, "pred"), model.predict(X))
