"""zolm.spark quickstart: the package used as a data scientist would, on a
local Spark session and a generated DataFrame.

Run with:  bash scripts/quickstart.sh
"""
import os
import sys

# Spark's Python workers run this interpreter, which has the package.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import zolm.predictions  # noqa: E402
from zolm.spark.model import SparkPrecalculatedModel  # noqa: E402
from zolm.spark.utils import (  # noqa: E402
    computeNumericHistogram,
    computeNumericHistogram2,
    guess_cont_cat_col,
    hash_df,
)


def section(title):
    print(f"\n== {title}")


def main():
    spark = (
        SparkSession.builder.master("local[2]")
        .appName("zolm-spark-quickstart")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")

    # A generated credit-style frame: two numeric features, a region code
    # and a binary target.
    rng = np.random.default_rng(42)
    n = 5000
    income = rng.normal(50, 12, n).round(2)
    debt = rng.gamma(2.0, 8.0, n).round(2)
    region = rng.integers(0, 4, n)
    default = ((debt / income + rng.normal(0, 0.03, n)) > 0.35).astype("int64")
    pdf = pd.DataFrame({"id": np.arange(n), "income": income, "debt": debt, "region": region, "default": default})
    df = spark.createDataFrame(pdf)

    section("Column types guessed from the data")
    categorical, continuous = guess_cont_cat_col(df)
    print("categorical:", categorical)
    print("continuous: ", continuous)

    section("Row-hash checksum of the frame")
    print(f"{hash_df(df) & (2**64 - 1):016x}")

    section("Histogram of income (bounds from the data, 8 bins)")
    edges, counts = computeNumericHistogram(df, "income", 8)
    for lo, hi, count in zip(edges, edges[1:], counts):
        print(f"  [{lo:7.2f}, {hi:7.2f})  {count:5d}  {'#' * (count // 20)}")

    section("Histogram of debt between given bounds 0 and 60 (6 bins)")
    edges, counts = computeNumericHistogram2(df, "debt", max_val=60.0, min_val=0.0, bins=6)
    print("  edges: ", [round(e, 2) for e in edges])
    print("  counts:", counts, f"(outside the bounds: {n - sum(counts)})")

    section("Predictions of a fitted scikit-learn model, in Spark's Python workers")
    features = ["income", "debt", "region"]
    clf = LogisticRegression(max_iter=500).fit(pdf[features], pdf["default"])
    scored, label = zolm.predictions.predict(clf, df, feature_cols=features, target_label="default")
    scored.show(5)
    agree = scored.filter(scored[label] == scored["default"]).count() / n
    print(f"  '{label}' agrees with the target on {agree:.1%} of the rows")

    section("A precalculated model: predictions stored in a DataFrame")
    stored = scored.select("id", scored[label].alias("stored_prediction"))
    precalculated = SparkPrecalculatedModel(stored, "stored_prediction")
    looked_up, label = zolm.predictions.predict(precalculated, df.select("id", "income").limit(5))
    print("  model label:", precalculated.model_label)
    looked_up.orderBy("id").show()

    spark.stop()


if __name__ == "__main__":
    main()
