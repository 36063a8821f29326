"""Shared fixtures: one local Spark session for the whole run, and a counter
of the Spark jobs that an operation runs."""
import contextlib
import functools
import os
import sys
import uuid

import pytest

# Spark's Python workers must run this interpreter, which has the package
# installed; set before any Spark context starts.
os.environ["PYSPARK_PYTHON"] = sys.executable
os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable


# ZOLM_SPARK_MASTER runs the suite against a cluster (scripts/cluster.sh
# starts a standalone one on loopback); by default Spark runs in this process.
MASTER = os.environ.get("ZOLM_SPARK_MASTER") or "local[2]"


@pytest.fixture(scope="session")
def spark():
    from pyspark.sql import SparkSession

    builder = SparkSession.builder.master(MASTER)
    if not MASTER.startswith("local"):
        builder = builder.config("spark.executor.memory", "768m").config("spark.cores.max", "2")
    session = (
        builder.appName("zolm-spark-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.sql.ansi.enabled", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


class JobCount:
    """Filled when the `with` block ends: the number of Spark jobs it ran."""

    value = None

    def __int__(self):
        return self.value

    def __eq__(self, other):
        return self.value == other

    def __repr__(self):
        return f"JobCount({self.value})"


@pytest.fixture
def count_jobs(spark):
    """`with count_jobs() as jobs: ...` then `jobs.value` is the number of
    Spark jobs run inside the block (by job group and the status tracker)."""
    sc = spark.sparkContext

    @contextlib.contextmanager
    def counter():
        group = f"count-{uuid.uuid4()}"
        sc.setJobGroup(group, group)
        box = JobCount()
        try:
            yield box
        finally:
            sc.setLocalProperty("spark.jobGroup.id", None)
            sc.setLocalProperty("spark.job.description", None)
            # Job events reach the status store through the listener bus.
            sc._jsc.sc().listenerBus().waitUntilEmpty()
            box.value = len(sc.statusTracker().getJobIdsForGroup(group))

    return counter


@pytest.fixture
def ansi(spark):
    """Run a block with ANSI mode set as asked, then restore it."""

    @contextlib.contextmanager
    def mode(enabled):
        old = spark.conf.get("spark.sql.ansi.enabled")
        spark.conf.set("spark.sql.ansi.enabled", "true" if enabled else "false")
        try:
            yield
        finally:
            spark.conf.set("spark.sql.ansi.enabled", old)

    return mode


@pytest.fixture
def recorded_event():
    """The host's recorded events, cleared before and after the test."""
    from zolm.db import events

    events.clear_recorded_calls()
    yield events.recorded_calls
    events.clear_recorded_calls()


@pytest.fixture
def wrap_in_place(monkeypatch):
    """wrap_in_place(cls, name): replace the member by a functools.wraps
    wrapper around it, as logging and tracing code do (a class method stays
    a class method around the wrapped function), until the test ends."""

    def wrap(cls, name):
        member = vars(cls)[name]
        fn = member.__func__ if isinstance(member, classmethod) else member

        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            return fn(*args, **kwargs)

        monkeypatch.setattr(cls, name, classmethod(wrapper) if isinstance(member, classmethod) else wrapper)

    return wrap
