"""Benchmark of zolm.spark's Spark work at scale.

Generates a dataset in Spark (by default 1,000,000 rows: an id, 20 numeric
and 10 categorical columns, a target, a prediction and a protected column),
builds simple and bias datasets from it, and runs each operation of the
package once after a warm-up run. It says when it generates the data and
when the warm-up begins; then for each operation it prints a row of one
table as soon as the operation is done: the rows read, the wall seconds,
the Spark jobs, and the ratio of its seconds to one aggregate scan of the
same data (`df.agg` of min, max and count over all columns), measured first
in the same run. It asserts nothing.

    .venv/bin/python bench/run.py [--rows N] [--master URL] [--only NAME ...]
                                  [--markdown FILE --label TEXT]

With --markdown the same table is also appended to FILE, as a Markdown
section headed by --label, with the machine and the versions.
"""
import argparse
import datetime
import os
import platform
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyspark  # noqa: E402
import scipy  # noqa: E402
import sklearn  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

from zolm.datasets import DatasetSegment  # noqa: E402
from zolm.spark import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder  # noqa: E402
from zolm.spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp  # noqa: E402
from zolm.spark.metrics import spark_accuracy, spark_metric_diff, spark_true_pos_rate  # noqa: E402
from zolm.spark.utils import guess_cont_cat_col, hash_df, predictions_from_sklearn  # noqa: E402

NUMERIC = [f"num_{i:02d}" for i in range(20)]
CATEGORICAL = [f"cat_{i}" for i in range(10)]


def generate(spark, rows, partitions, seed):
    """The benchmark frame, made in Spark: numeric columns of several shapes,
    categorical columns of 2 to 200 values, a target that depends on two
    numeric columns, a prediction that agrees with it on about 85% of the
    rows, and a protected column of two groups."""
    base = spark.range(0, rows, numPartitions=partitions)
    numeric = []
    for i, name in enumerate(NUMERIC):
        r = F.rand(seed + i)
        if i % 4 == 0:
            numeric.append((r * 1000).alias(name))
        elif i % 4 == 1:
            numeric.append(F.randn(seed + i).alias(name))
        elif i % 4 == 2:
            numeric.append(F.floor(r * 50).cast("int").alias(name))  # few distinct values
        else:
            numeric.append(F.round(F.exp(F.randn(seed + i)), 3).alias(name))
    categorical = [
        F.concat(F.lit(f"v{i}_"), F.floor(F.rand(seed + 100 + i) * (2 + 22 * i)).cast("string")).alias(name)
        for i, name in enumerate(CATEGORICAL)
    ]
    df = base.select(F.col("id"), *numeric, *categorical)
    score = F.col("num_01") + F.col("num_00") / 500 - 1
    df = df.withColumn("target", (score > 0).cast("int"))
    flip = F.rand(seed + 999) < 0.15
    df = df.withColumn("prediction", F.when(flip, 1 - F.col("target")).otherwise(F.col("target")))
    df = df.withColumn("protected", F.when(F.rand(seed + 500) < 0.4, F.lit("a")).otherwise(F.lit("b")))
    return df


class Bench:
    """Runs the operations and prints a row of the table for each as it ends;
    `rows` keeps them for the Markdown file. The first operation run is the
    scan that every ratio divides by."""

    def __init__(self, spark, warmup):
        self.spark = spark
        self.warmup = warmup
        self.rows = []

    def jobs_and_time(self, fn):
        sc = self.spark.sparkContext
        group = f"bench-{time.time_ns()}"
        sc.setJobGroup(group, group)
        start = time.perf_counter()
        try:
            fn()
        finally:
            elapsed = time.perf_counter() - start
            sc.setLocalProperty("spark.jobGroup.id", None)
            sc.setLocalProperty("spark.job.description", None)
            sc._jsc.sc().listenerBus().waitUntilEmpty()
        return len(sc.statusTracker().getJobIdsForGroup(group)), elapsed

    def run(self, name, rows, fn):
        for _ in range(self.warmup):
            fn()
        jobs, seconds = self.jobs_and_time(fn)
        ratio = seconds / self.rows[0][2] if self.rows else 1.0
        self.rows.append((name, rows, seconds, jobs, ratio))
        print(f"  {name:42} {rows:>11,} {seconds:8.2f} {jobs:5d} {ratio:6.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000,
                        help="rows of the generated dataset (default: %(default)s)")  # fmt: skip
    parser.add_argument("--partitions", type=int, default=8,
                        help="partitions of the data and of Spark's shuffles (default: %(default)s)")  # fmt: skip
    parser.add_argument("--master", default="local[2]", help="Spark master URL (default: %(default)s)")
    parser.add_argument("--warmup", type=int, default=1,
                        help="untimed runs of each operation before the timed one (default: %(default)s)")  # fmt: skip
    parser.add_argument("--driver-memory", default="4g", help="spark.driver.memory (default: %(default)s)")
    parser.add_argument("--only", nargs="*", metavar="NAME",
                        help="run only the scan and the operations whose name starts with one of these "
                             "(default: every operation)")  # fmt: skip
    parser.add_argument("--markdown", metavar="FILE",
                        help="also append the table to this Markdown file (default: printed only)")  # fmt: skip
    parser.add_argument("--label", default="run", help="heading of the Markdown section (default: %(default)s)")
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master(args.master)
        .appName("zolm-spark-bench")
        .config("spark.sql.shuffle.partitions", str(args.partitions))
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.memory", args.driver_memory)
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    n = args.rows
    # Until the first row of the table, the run shows what it does.
    print(f"generating {n:,} rows, and a shifted copy of them ...", flush=True)
    df = generate(spark, n, args.partitions, seed=11).persist()
    shifted = generate(spark, n, args.partitions, seed=23).withColumn("num_00", F.col("num_00") * 1.05 + 10).persist()
    df.count(), shifted.count()
    columns = len(df.columns)

    bench = Bench(spark, args.warmup)
    wanted = args.only

    def op(name, rows, fn):
        if not wanted or any(name.startswith(w) for w in wanted):
            bench.run(name, rows, fn)

    if args.warmup:
        runs = "an untimed run" if args.warmup == 1 else f"{args.warmup} untimed runs"
        print(f"warming up: {runs} of each operation before its timed one ...", flush=True)
    print(f"rows {n:,}, columns {columns}, master {args.master}, partitions {args.partitions}")
    print(f"  {'operation':42} {'rows read':>11} {'seconds':>8} {'jobs':>5} {'ratio':>6}")
    scan = [F.count(F.lit(1))] + [f(c) for c in df.columns for f in (F.min, F.max)]
    bench.run("aggregate scan (min/max/count, all columns)", n, lambda: df.agg(*scan).collect())

    roles = dict(target_feature="target", prediction_feature="prediction", id_features=["id"],
                 cat_features=CATEGORICAL + ["protected"])  # fmt: skip

    def build_simple():
        return SimpleSparkDatasetBuilder.from_spark_dataframe(df, splits=(0.6, 0.2, 0.2), **roles).build()

    def build_bias():
        return BiasSparkDatasetBuilder.dataset(
            df, label="target", prediction="prediction", id_col=["id"], cat_col=CATEGORICAL,
            train_valid_test_splits=(0.6, 0.2, 0.2), register_creation=False,
            bias_params=BiasSparkDatasetBuilder.bias_params(
                protected="protected", privileged="a", unprivileged="b",
                positive_outcome_label=1, negative_outcome_label=0),
        )  # fmt: skip

    op("guess_cont_cat_col", n, lambda: guess_cont_cat_col(df))
    op("hash_df", n, lambda: hash_df(df))
    op("dataset build (simple)", n, build_simple)
    op("dataset build (bias)", n, build_bias)

    ds = build_simple()
    other = SimpleSparkDatasetBuilder.from_spark_dataframe(shifted, splits=(0.6, 0.2, 0.2), **roles).build()
    bias = build_bias()
    for d in (ds, other, bias):
        d.number_of_samples  # the union is persisted: materialise it once, untimed

    op("data profile", n, lambda: ds.generate_data_profile())
    op("histogram, numeric", n, lambda: ds.histogram("num_00"))
    op("histogram, encoded integers", n, lambda: ds.histogram("num_02"))
    op("histogram, categorical", n, lambda: ds.histogram("cat_5"))
    training = ds.number_of_training_samples
    seg = DatasetSegment.TRAINING
    op("feature_min + feature_max (training)", training,
       lambda: (ds.feature_min("num_00", seg), ds.feature_max("num_00", seg)))  # fmt: skip
    op("mean (training)", training, lambda: ds.mean("num_00", seg))
    op("median (training)", training, lambda: ds.median("num_00", seg))
    op("quantiles x5 (training)", training, lambda: ds.quantiles("num_00", [0.1, 0.25, 0.5, 0.75, 0.9], seg))
    op("feature_combined_std (two datasets)", 2 * n, lambda: ds.feature_combined_std(other, "num_00"))
    op("get_feature_categories", n, lambda: ds.get_feature_categories("cat_9"))
    op("all_identical", n, lambda: ds.all_identical("cat_9"))
    op("filter_count", n, lambda: ds.filter_count.__wrapped__(ds, "num_01 > 0"))
    # Rules that few rows break: the offending rows come back to the driver.
    op("check_column_ordering_violations", n, lambda: list(ds.check_column_ordering_violations("num_00", "num_01")))
    op("check_duplicate_row_violations", n, lambda: list(ds.check_duplicate_row_violations()))
    op("check_missing_ids", n, lambda: list(ds.check_missing_ids("id")))
    op("compare_feature", 2 * n, lambda: ds.compare_feature(other, "num_00"))

    ref, cur = ds.feature("num_00"), other.feature("num_00")
    op("histogram handler, bins", 2 * n, lambda: spark_histogram_handler(ref, cur))
    op("histogram handler, quantiles", 2 * n, lambda: spark_histogram_handler(ref, cur, bucket_type="quantiles"))
    op("histogram handler, categorical", 2 * n,
       lambda: spark_histogram_handler(ds.feature("cat_5"), other.feature("cat_5"), is_categorical=True))  # fmt: skip
    op("KS test (continuous)", 2 * n, lambda: spark_ks_2samp(ref, cur))
    op("KS test (50 distinct values)", 2 * n, lambda: spark_ks_2samp(ds.feature("num_02"), other.feature("num_02")))

    data, pred, label, protected = bias.get_metric_calculation_params()
    validation = bias.number_of_validation_samples
    op("accuracy", validation, lambda: spark_accuracy(pred, label, data))
    op("true_pos_rate", validation, lambda: spark_true_pos_rate(pred, label, 1, data))

    def tpr(**kwargs):
        return {"tpr": spark_true_pos_rate(kwargs["pred"], kwargs["label"], kwargs["positive_outcome_label"],
                                           kwargs["data"])}  # fmt: skip

    tpr.__name__ = "tpr"
    op("metric_diff (true_pos_rate)", validation,
       lambda: spark_metric_diff(tpr, pred, label, protected[0], data, "a", "b", 1, 0))  # fmt: skip

    features = NUMERIC[:5]
    sample = df.select(*features, "target").limit(20000).toPandas()
    model = LogisticRegression(max_iter=200).fit(sample[features], sample["target"])

    def predict():
        scored, label = predictions_from_sklearn(model, df, feature_cols=features, target_label="target")
        scored.agg(F.sum(label)).collect()

    op("predictions through the UDF (5 features)", n, predict)

    if args.markdown:
        table = ["| operation | rows read | seconds | Spark jobs | ratio to the scan |", "|---|---:|---:|---:|---:|"]
        for name, rows, seconds, jobs, ratio in bench.rows:
            table.append(f"| {name} | {rows:,} | {seconds:.2f} | {jobs} | {ratio:.1f} |")
        cpu = os.cpu_count()
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
        java = os.popen("java -version 2>&1").read().splitlines()[0]
        versions = (f"Python {platform.python_version()}, PySpark {pyspark.__version__}, pandas {pd.__version__}, "
                    f"NumPy {np.__version__}, SciPy {scipy.__version__}, scikit-learn {sklearn.__version__}, {java}")  # fmt: skip
        with open(args.markdown, "a") as out:
            out.write(f"\n## {args.label}\n\n")
            out.write(f"{datetime.date.today()}; {n:,} rows, {columns} columns; master {args.master}, "
                      f"{args.partitions} partitions; {platform.machine()}, {cpu} cores, {mem:.0f} GiB; "
                      f"{versions}\n\n")  # fmt: skip
            out.write("\n".join(table) + "\n")
    spark.stop()


if __name__ == "__main__":
    main()
