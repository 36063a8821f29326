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
for event in events:
    if event[0] == "factory":
        (name, data_type), kwargs = event[1], event[2]
        print("factory", name, data_type is DataFrame, kwargs)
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
