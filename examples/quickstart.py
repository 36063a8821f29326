"""zolm.spark quickstart: the package used as a data scientist would, on a
local Spark session and a generated loan-style DataFrame.

The tour: build datasets in one call, look at their checksums and a filtered
dataset, profile them, read histograms and statistics, run a data-quality
check, compare a reference and a shifted dataset for drift, compute bias
metrics, and apply a fitted model to a DataFrame.

It takes no options: it makes its own Spark session on this machine
(local[2]) and its own data. Spark needs Java 17 or newer ($JAVA_HOME/bin/java,
else java on PATH).

Run with:  bash scripts/quickstart.sh
"""
import argparse
import os
import sys

# Spark's Python workers run this interpreter, which has the package.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import zolm.predictions  # noqa: E402
from zolm.bias import calculate_metric  # noqa: E402
from zolm.dataprofile import FeatureType  # noqa: E402
from zolm.datasets import DatasetSegment  # noqa: E402
from zolm.drift import ks_drift, population_stability_index  # noqa: E402
from zolm.spark import (  # noqa: E402
    BiasSparkDataset,
    BiasSparkDatasetBuilder,
    SimpleSparkDatasetBuilder,
    SparkPrecalculatedModel,
)
from zolm.spark.datasets.builders.simple_dataset_builder import DatasetError  # noqa: E402


def section(title):
    print(f"\n== {title}")


def loans(spark, n, seed, income_shift=0.0):
    """A generated loan-style frame: an id, an application date, income and
    debt, a region code, a gender, the target `default` and a stored model
    score `approved`."""
    rng = np.random.default_rng(seed)
    income = (rng.normal(50, 12, n) + income_shift).round(2)
    debt = rng.gamma(2.0, 8.0, n).round(2)
    gender = rng.choice(["f", "m"], n)
    region = rng.integers(0, 4, n)
    ratio = debt / np.maximum(income, 1.0)
    default = ((ratio + rng.normal(0, 0.03, n)) > 0.35).astype("int64")
    # The stored model is a little stricter with one group.
    approved = (ratio + np.where(gender == "f", 0.04, 0.0) + rng.normal(0, 0.05, n) < 0.35).astype("int64")
    pdf = pd.DataFrame(
        {
            "id": np.arange(n),
            "applied": pd.Timestamp("2026-01-01") + pd.to_timedelta(rng.integers(0, 365, n), unit="D"),
            "income": income,
            "debt": debt,
            "region": region,
            "gender": gender,
            "default": default,
            "approved": 1 - approved,  # 1 predicts a default, like the target
        }
    )
    return pdf, spark.createDataFrame(pdf)


def main():
    spark = (
        SparkSession.builder.master("local[2]")
        .appName("zolm-spark-quickstart")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    roles = dict(id_col=["id"], date_col=["applied"], cat_col=["region", "gender"])

    section("Datasets built in one call each")
    pdf, df = loans(spark, 5000, seed=42)
    loans_ds = SimpleSparkDatasetBuilder.dataset(
        df, label="default", prediction="approved", name="loans", register_creation=False, **roles
    )
    print(f"  {loans_ds.name}: {loans_ds.number_of_samples} rows, training/validation/testing "
          f"{loans_ds.number_of_training_samples}/{loans_ds.number_of_validation_samples}/"
          f"{loans_ds.number_of_testing_samples}")
    print("  features:", loans_ds.feature_names, " ids:", loans_ds.id_feature_names,
          " dates:", loans_ds.date_feature_names)
    params = BiasSparkDatasetBuilder.bias_params(
        protected="gender", privileged="m", unprivileged="f", positive_outcome_label=0, negative_outcome_label=1
    )
    fair_ds = BiasSparkDatasetBuilder.dataset(
        df, label="default", prediction="approved", bias_params=params, name="loans-by-gender",
        register_creation=False, **roles,
    )
    print(f"  {fair_ds.name}: protected column {fair_ds.protected_name!r}, kept out of the features:",
          fair_ds.feature_names)
    try:
        SimpleSparkDatasetBuilder.dataset(df, label="default", prediction="default", register_creation=False)
    except DatasetError as refused:
        print("  refused:", refused)

    section("Checksums and a filtered dataset")
    for split, digest in loans_ds.checksum.items():
        print(f"  {split:16} {digest}")
    print(f"  {'overall':16} {loans_ds.overall_checksum}")
    big = loans_ds.filter("income > 60", DatasetSegment.TRAINING)
    print(f"  {big.name!r}: {big.number_of_training_samples} training rows, checksum {big.overall_checksum}")
    print("    (a filtered dataset is derived, so marked algorithmic: its checksums are all sixteen zeros)")

    section("Data profile")
    profile = loans_ds.generate_data_profile()
    print(f"  {profile.name} ({profile.hash})")
    for p in profile.feature_profiles:
        # For a continuous column the profile's distinct_values holds the
        # dataset's row count, not a count of distinct values.
        counted = "rows" if p.type is FeatureType.Continuous else "distinct"
        print(f"  {p.feature:9} {p.type.name:12} {counted:8} {p.distinct_values:5}  missing {p.missing_values} "
              f"({p.missing_values_percentage:.0%})  min {p.minimum}  max {p.maximum}")

    section("Histograms and statistics")
    labels, counts = loans_ds.histogram("income", bins=6)
    for lo, hi, count in zip(labels, labels[1:], counts):
        print(f"  income [{lo:>6}, {hi:>6})  {count:5d}  {'#' * (count // 40)}")
    print("  region:", dict(zip(*loans_ds.histogram("region"))))
    print("  gender:", dict(zip(*loans_ds.histogram("gender"))))
    print(f"  income in training: min {loans_ds.feature_min('income', DatasetSegment.TRAINING)}, "
          f"max {loans_ds.feature_max('income', DatasetSegment.TRAINING)}, "
          f"mean {loans_ds.mean('income', DatasetSegment.TRAINING):.2f}, "
          f"median {loans_ds.median('income', DatasetSegment.TRAINING)}")
    print("  debt quartiles where region = 0:", loans_ds.quantiles("debt", [0.25, 0.5, 0.75], mask="region = 0"))
    print("  regions:", loans_ds.get_feature_categories("region"),
          " rows with debt > 40:", loans_ds.filter_count("debt > 40"))

    section("Data-quality check: debt should stay below income")
    violations = list(loans_ds.check_column_ordering_violations("income", "debt"))
    print(f"  {len(violations)} rows break it; the first ones:")
    for _, row in violations[:3]:
        print(f"    {row['order_violation_id']}: debt {row['debt']} > income {row['income']}")

    section("Drift: a reference dataset against one whose incomes moved up")
    _, shifted = loans(spark, 5000, seed=7, income_shift=8.0)
    current_ds = SimpleSparkDatasetBuilder.dataset(
        shifted, label="default", prediction="approved", name="loans-later", register_creation=False, **roles
    )
    for feature in ("income", "debt"):
        reference, current = loans_ds.feature(feature), current_ds.feature(feature)
        psi = population_stability_index(reference, current, number_of_bins=10)
        statistic, p_value = ks_drift(reference, current)
        print(f"  {feature:7} PSI {psi:.4f}   KS statistic {statistic:.4f}, p-value {p_value:.3g}")
    psi = population_stability_index(loans_ds.feature("region"), current_ds.feature("region"), is_categorical=True)
    print(f"  region  PSI {psi:.4f} (categorical)")

    section("Bias metrics of the stored predictions on the validation split")
    for metric in ("accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"):
        print(f"  {metric:20} {calculate_metric(fair_ds, metric, bias_params=params)}")
    for metric in ("true_pos_rate", "demographic_parity"):
        diff = calculate_metric(fair_ds, "metric_diff", bias_params=params, metric=metric)
        print(f"  {metric} difference, m minus f: {diff:.3f}")

    section("Predictions of a fitted scikit-learn model, in Spark's Python workers")
    features = ["income", "debt", "region"]
    clf = LogisticRegression(max_iter=500).fit(pdf[features], pdf["default"])
    scored, label = zolm.predictions.predict(clf, df, feature_cols=features, target_label="default")
    scored.select("id", "income", "debt", "default", label).show(5)
    agree = scored.filter(F.col(label) == F.col("default")).count() / df.count()
    print(f"  '{label}' agrees with the target on {agree:.1%} of the rows")

    section("A precalculated model: predictions stored in a DataFrame")
    stored = scored.select("id", F.col(label).alias("stored_prediction"))
    precalculated = SparkPrecalculatedModel(stored, "stored_prediction")
    looked_up, label = zolm.predictions.predict(precalculated, df.select("id", "income").limit(5))
    print("  model label:", precalculated.model_label)
    looked_up.orderBy("id").show()

    assert isinstance(fair_ds, BiasSparkDataset)
    spark.stop()


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
