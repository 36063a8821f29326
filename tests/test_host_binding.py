"""Binding of the Spark calculations to the host's calculation names while
the package imports, observed through the host stand-in in a fresh
interpreter."""
import subprocess
import sys
import textwrap

import pytest
from pyspark.sql.dataframe import DataFrame

import zolm.calculation_handlers
import zolm.spark

BINDINGS = [
    ("predictions", "utils", "predictions_from_sklearn"),
    ("ks_2samp", "calculation_handlers", "spark_ks_2samp"),
    ("accuracy", "metrics", "spark_accuracy"),
    ("true_pos_rate", "metrics", "spark_true_pos_rate"),
    ("true_neg_rate", "metrics", "spark_true_neg_rate"),
    ("demographic_parity", "metrics", "spark_demographic_parity"),
    ("equal_odds_tpr", "metrics", "spark_equal_odds_tpr"),
    ("equal_odds_tnr", "metrics", "spark_equal_odds_tnr"),
    ("equal_opportunity", "metrics", "spark_equal_opportunity"),
    ("individual_fairness", "metrics", "spark_individual_fairness"),
    ("metric_diff", "metrics", "spark_metric_diff"),
]

# Replaces the host's decorator factory before the package loads: it records
# each call and each application, and its decorator returns a wrapper, so
# that the module attribute shows it is the decorator's result.
RECORDING_HOST = """
    import functools, sys
    import zolm.calculation_handlers as host

    events = []
    real = host.proxy_calculation_for_type

    def recording(*args, **kwargs):
        events.append(("factory", args, kwargs))
        decorate = real(*args, **kwargs)

        def apply(*fns):
            events.append(("apply", tuple(f.__name__ for f in fns)))
            wrapper = functools.wraps(fns[0])(lambda *a, **k: fns[0](*a, **k))
            wrapper.bound_to = args[0]
            return decorate(wrapper)

        return apply

    host.proxy_calculation_for_type = recording

    import zolm
    real_register = zolm.register_histogram_handler

    def register(*args, **kwargs):
        events.append(("register", args, kwargs))
        return real_register(*args, **kwargs)

    zolm.register_histogram_handler = register
"""


def run_fresh(code):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(RECORDING_HOST) + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize(
    "statement",
    ["import zolm.spark", "import zolm.spark.metrics", "from zolm.spark.calculation_handlers import spark_ks_2samp"],
)
def test_eleven_bindings_in_order_whichever_module_is_imported_first(statement):
    out = run_fresh(
        statement
        + """
import importlib
from pyspark.sql.dataframe import DataFrame
handlers = sys.modules["zolm.spark.calculation_handlers"]
for event in events:
    if event[0] == "factory":
        (name, data_type), kwargs = event[1], event[2]
        print("factory", name, data_type is DataFrame, kwargs)
    elif event[0] == "register":
        (data_type, handler), kwargs = event[1], event[2]
        print("register", data_type is DataFrame, handler is handlers.spark_histogram_handler, kwargs)
    else:
        print("apply", *event[1])
for name, module, fn in host.registered_calculations():
    mod = sys.modules[fn.__module__]
    print("bound", name, module is DataFrame, getattr(mod, fn.__name__) is fn, fn.bound_to == name)
"""
    )
    expected = []
    for name, _, fn in BINDINGS:
        expected += [f"factory {name} True {{}}", f"apply {fn}"]
    # The histogram handler is registered once, after every binding.
    expected += ["register True True {}"]
    expected += [f"bound {name} True True True" for name, _, _ in BINDINGS]
    assert out == expected


def test_bindings_of_this_interpreter():
    registered = zolm.calculation_handlers.registered_calculations()[: len(BINDINGS)]
    assert [(name, data_type) for name, data_type, _ in registered] == [(name, DataFrame) for name, _, _ in BINDINGS]
    for (_, module, fn_name), (_, _, fn) in zip(BINDINGS, registered):
        assert getattr(getattr(zolm.spark, module), fn_name) is fn


@pytest.mark.parametrize("failing", ["ks_2samp", "metric_diff"])
def test_a_failed_binding_leaves_no_half_imported_package(failing):
    out = run_fresh(
        f"""
class Refused(Exception):
    pass

def refusing(name, data_type):
    if name == {failing!r}:
        raise Refused("no " + name)
    return recording(name, data_type)

host.proxy_calculation_for_type = refusing
try:
    import zolm.spark
except Refused as error:
    print("error", error)
print("left", [m for m in sys.modules if m.startswith("zolm.spark")])
host.proxy_calculation_for_type = recording
import zolm.spark.metrics
print("again", zolm.spark.metrics.spark_metric_diff.bound_to)
"""
    )
    assert out == [f"error no {failing}", "left []", "again metric_diff"]


def test_a_failed_registration_leaves_no_half_imported_package():
    out = run_fresh(
        """
class Refused(Exception):
    pass

def refusing(*args):
    raise Refused("no handler")

zolm.register_histogram_handler = refusing
try:
    import zolm.spark
except Refused as error:
    print("error", error)
print("left", [m for m in sys.modules if m.startswith("zolm.spark")])
zolm.register_histogram_handler = register
import zolm.spark
print("registered", [e[0] for e in events].count("register"))
"""
    )
    assert out == ["error no handler", "left []", "registered 1"]


# --- the package entry's public names ------------------------------------------

PUBLIC = ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
          "SparkPrecalculatedModel"]  # fmt: skip

ENTRY = [
    ("register_histogram_handler", None),
    ("SparkDataFrame", None),
    ("spark_histogram_handler", "calculation_handlers"),
    ("spark_ks_2samp", "calculation_handlers"),
    ("BiasSparkDataset", "datasets"),
    ("BiasSparkDatasetBuilder", "datasets"),
    ("SimpleSparkDataset", "datasets"),
    ("SimpleSparkDatasetBuilder", "datasets"),
    ("spark_accuracy", "metrics"),
    ("spark_demographic_parity", "metrics"),
    ("spark_equal_odds_tnr", "metrics"),
    ("spark_equal_odds_tpr", "metrics"),
    ("spark_equal_opportunity", "metrics"),
    ("spark_metric_diff", "metrics"),
    ("spark_true_neg_rate", "metrics"),
    ("spark_true_pos_rate", "metrics"),
    ("SparkPrecalculatedModel", "model"),
    ("predictions_from_sklearn", "utils"),
]


def test_the_entry_binds_its_names_in_order_and_publishes_five():
    import zolm

    bound = [n for n in vars(zolm.spark) if not n.startswith("_") and n not in
             ("calculation_handlers", "datasets", "metrics", "model", "utils")]  # fmt: skip
    assert bound == [name for name, _ in ENTRY]
    for name, module in ENTRY:
        if module:
            assert getattr(zolm.spark, name) is getattr(getattr(zolm.spark, module), name)
    assert zolm.spark.register_histogram_handler is zolm.register_histogram_handler
    assert zolm.spark.SparkDataFrame is DataFrame
    assert zolm.spark.__all__ == PUBLIC and zolm.spark.__doc__ is None
    namespace = {}
    exec("from zolm.spark import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(PUBLIC)


@pytest.mark.parametrize("name", ["spark_individual_fairness", "get_cdf", "id_func", "scale_range"])
def test_names_reached_only_through_their_module(name):
    assert not hasattr(zolm.spark, name)
    module = zolm.spark.metrics if name == "spark_individual_fairness" else zolm.spark.calculation_handlers
    assert callable(getattr(module, name))


def test_the_histogram_handler_is_registered_for_spark_frames(spark):
    import zolm

    frame = spark.range(3)
    assert zolm.get_histogram_handler(frame) is zolm.spark.spark_histogram_handler
