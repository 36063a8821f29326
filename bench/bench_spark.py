"""Spark work of the utilities on a generated frame: wall time and Spark
jobs per call, on a local session. Prints a table; asserts nothing.

    .venv/bin/python bench/bench_spark.py [rows]
"""
import os
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession, functions as F  # noqa: E402

from zolm.spark.utils import computeNumericHistogram, computeNumericHistogram2, guess_cont_cat_col, hash_df  # noqa: E402


def jobs_and_time(spark, fn):
    sc = spark.sparkContext
    group = f"bench-{time.time_ns()}"
    sc.setJobGroup(group, group)
    start = time.perf_counter()
    fn()
    elapsed = time.perf_counter() - start
    sc.setLocalProperty("spark.jobGroup.id", None)
    sc._jsc.sc().listenerBus().waitUntilEmpty()
    return len(sc.statusTracker().getJobIdsForGroup(group)), elapsed


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    spark = (
        SparkSession.builder.master("local[2]")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    df = spark.range(rows).select(
        F.col("id"), (F.rand(seed=1) * 100).alias("x"), (F.col("id") % 7).cast("int").alias("k")
    ).cache()
    df.count()
    cases = [
        ("hash_df", lambda: hash_df(df)),
        ("computeNumericHistogram 20", lambda: computeNumericHistogram(df, "x", 20)),
        ("computeNumericHistogram2 20", lambda: computeNumericHistogram2(df, "x", 100.0, 0.0, 20)),
        ("guess_cont_cat_col", lambda: guess_cont_cat_col(df)),
    ]
    print(f"rows: {rows}")
    print(f"{'operation':30} {'jobs':>5} {'seconds':>8}")
    for name, fn in cases:
        fn()  # warm up
        jobs, seconds = jobs_and_time(spark, fn)
        print(f"{name:30} {jobs:5d} {seconds:8.2f}")
    spark.stop()


if __name__ == "__main__":
    main()
