"""spark.metrics on real Spark: the four rates against plain Python, their
rounding and NaN rules, the metrics that reuse a rate, individual fairness,
the difference between groups, and the host's bias callers on top."""
import inspect
import math

import pytest
from pyspark.errors import AnalysisException

from zolm.bias import calculate_metric, metric_callable
from zolm.biasparams import BiasParams
from zolm.spark import metrics
from zolm.spark.metrics import (
    spark_accuracy,
    spark_demographic_parity,
    spark_equal_odds_tnr,
    spark_equal_odds_tpr,
    spark_equal_opportunity,
    spark_individual_fairness,
    spark_metric_diff,
    spark_true_neg_rate,
    spark_true_pos_rate,
)

SCHEMA = "p int, y int, g string"
# (prediction, label, group); nulls in both the prediction and the label
ROWS = [
    (1, 1, "a"),
    (1, 0, "a"),
    (0, 0, "a"),
    (None, 1, "a"),
    (1, None, "b"),
    (0, 1, "b"),
    (1, 1, "b"),
    (0, 0, "c"),
    (1, 1, "c"),
    (None, 0, "c"),
]


def share(hits):
    """The rate as the Part defines it, in plain Python."""
    hits = list(hits)
    return round(sum(hits) / len(hits), 2) if hits else math.nan


def py_accuracy(rows):
    return share(p is not None and p == y for p, y, _ in rows)


def py_outcome_rate(rows, outcome):
    return share(p == y for p, y, _ in rows if y == outcome)


def py_parity(rows, outcome):
    return share(p == outcome for p, _, _ in rows)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) if isinstance(a, float) and math.isnan(a) else a == b


@pytest.fixture(scope="module")
def data(spark):
    return spark.createDataFrame(ROWS, SCHEMA)


RATES = [
    ("accuracy", lambda df: spark_accuracy("p", "y", df), lambda rows: py_accuracy(rows)),
    ("true_pos_rate", lambda df: spark_true_pos_rate("p", "y", 1, df), lambda rows: py_outcome_rate(rows, 1)),
    ("true_neg_rate", lambda df: spark_true_neg_rate("p", "y", 0, df), lambda rows: py_outcome_rate(rows, 0)),
    ("demographic_parity", lambda df: spark_demographic_parity("p", 1, df), lambda rows: py_parity(rows, 1)),
]


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(metrics) if not n.startswith("__")]
    assert names == [
        "math", "Any", "Callable", "proxy_calculation_for_type", "SparkDataframe", "col", "lit", "avg",
        "spark_when", "spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_demographic_parity",
        "spark_equal_odds_tpr", "spark_equal_odds_tnr", "spark_equal_opportunity", "spark_individual_fairness",
        "spark_metric_diff",
    ]  # fmt: skip
    assert metrics.__doc__ == "\nMetric calculations for spark dataframes\n\n"
    assert not hasattr(metrics, "__all__")


DF = "pyspark.sql.dataframe.DataFrame"


@pytest.mark.parametrize(
    "fn,signature,doc",
    [
        (spark_accuracy, f"(pred: str, label: str, data: {DF}, **kwargs)", None),
        (spark_true_pos_rate, f"(pred: str, label: str, positive_outcome_label: str, data: {DF}, **kwargs)", None),
        (spark_true_neg_rate, f"(pred: str, label: str, negative_outcome_label: str, data: {DF}, **kwargs)", None),
        (
            spark_demographic_parity,
            f"(pred: str, positive_outcome_label: Any, data: {DF}, **kwargs)",
            "Demographic parity = nr of predicted positive labels /\nnr of predictions",
        ),
        (spark_equal_odds_tpr, f"(pred: str, label: str, positive_outcome_label: Any, data: {DF}, **kwargs)", None),
        (spark_equal_odds_tnr, f"(pred: str, label: str, negative_outcome_label: Any, data: {DF}, **kwargs)", None),
        (
            spark_equal_opportunity,
            f"(pred: str, label: str, positive_outcome_label: Any, data: {DF}, **kwargs) -> dict",
            "Equal opportunity metric is the same as true_pos_rate",
        ),
        (spark_individual_fairness, "(data, pred, *args, **kwargs)", None),
        (
            spark_metric_diff,
            f"(metric: Callable, pred: str, label: str, protected: str, data: {DF}, privileged: str, "
            "unprivileged: str, positive_outcome_label: str, negative_outcome_label: str, *args, **kwargs) -> float",
            None,
        ),
    ],
)
def test_declarations(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "zolm.spark.metrics"
    assert inspect.getdoc(fn) == doc


# ---------------------------------------------------------------------------
# Rates
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name,run,reference", RATES, ids=[r[0] for r in RATES])
def test_rates_match_plain_python(data, name, run, reference):
    result = run(data)
    assert result == reference(ROWS)
    assert type(result) is float


@pytest.mark.parametrize("name,run,reference", RATES, ids=[r[0] for r in RATES])
def test_rates_over_no_rows_are_nan(spark, data, name, run, reference):
    assert math.isnan(run(spark.createDataFrame([], SCHEMA)))
    # only rows with a null label: no positive or negative outcome either
    nulls = spark.createDataFrame([(1, None, "a")], SCHEMA)
    assert same(run(nulls), reference([(1, None, "a")]))


def test_rates_without_the_outcome_label_are_nan(data):
    assert math.isnan(spark_true_pos_rate("p", "y", 7, data))
    assert math.isnan(spark_true_neg_rate("p", "y", 7, data))
    assert spark_demographic_parity("p", 7, data) == 0.0


@pytest.mark.parametrize("hits,total,expected", [(1, 8, 0.12), (3, 8, 0.38), (2, 3, 0.67), (5, 8, 0.62)])
def test_rates_round_to_two_decimals_halves_to_even(spark, hits, total, expected):
    rows = [(1, 1 if i < hits else 0, "a") for i in range(total)]
    df = spark.createDataFrame(rows, SCHEMA)
    assert spark_accuracy("p", "y", df) == expected == round(hits / total, 2)
    assert spark_demographic_parity("p", 1, df) == 1.0


def test_rates_accept_and_ignore_further_keywords(data):
    extra = dict(protected="g", privileged="a", label="ignored by parity")
    assert spark_accuracy(pred="p", label="y", data=data, protected="g") == py_accuracy(ROWS)
    assert spark_demographic_parity(pred="p", positive_outcome_label=1, data=data, **extra) == py_parity(ROWS, 1)
    assert spark_true_neg_rate("p", "y", 0, data, privileged="a") == py_outcome_rate(ROWS, 0)


def test_string_labels(spark):
    df = spark.createDataFrame([("yes", "yes"), ("no", "yes"), ("no", "no"), (None, "no")], "p string, y string")
    assert spark_true_pos_rate("p", "y", "yes", df) == 0.5
    assert spark_true_neg_rate("p", "y", "no", df) == 0.5
    assert spark_demographic_parity("p", "no", df) == 0.5


def test_a_rate_is_one_aggregation(data, count_jobs):
    with count_jobs() as jobs:
        spark_true_pos_rate("p", "y", 1, data)
    assert jobs.value == 2  # one aggregate: its partial and final stages


def test_a_missing_column_is_sparks_error(data):
    with pytest.raises(AnalysisException):
        spark_accuracy("nope", "y", data)


# ---------------------------------------------------------------------------
# Metrics that reuse a rate
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn,rate,outcome",
    [
        (spark_equal_odds_tpr, "spark_true_pos_rate", "positive_outcome_label"),
        (spark_equal_odds_tnr, "spark_true_neg_rate", "negative_outcome_label"),
        (spark_equal_opportunity, "spark_true_pos_rate", "positive_outcome_label"),
    ],
)
def test_reusing_metrics_call_the_bound_rate(data, monkeypatch, fn, rate, outcome):
    real = getattr(metrics, rate)(pred="p", label="y", data=data, **{outcome: 1})
    assert fn("p", "y", 1, data, protected="g") == real

    calls = []
    result = object()

    def stand_in(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return result

    monkeypatch.setattr(metrics, rate, stand_in)
    assert fn("p", "y", 1, data, protected="g") is result
    assert calls == [((), [("pred", "p"), ("label", "y"), (outcome, 1), ("data", data)])]


# ---------------------------------------------------------------------------
# Individual fairness and metric difference
# ---------------------------------------------------------------------------


def test_individual_fairness_is_not_offered():
    with pytest.raises(NotImplementedError, match=r"^Individual fairness not implemented for spark datasets\.$"):
        spark_individual_fairness(None, None, 1, 2, anything=3)


def fake_metric(name, values):
    """A metric callable that returns the given values in turn and records
    the keyword arguments and the rows of each frame it receives."""
    calls = []
    results = iter(values)

    def metric(**kwargs):
        rows = sorted((tuple(r) for r in kwargs["data"].collect()), key=repr)
        calls.append((list(kwargs), rows))
        return {name: next(results)}

    metric.__name__ = name
    return metric, calls


ROWS_OF = {g: sorted((r for r in ROWS if r[2] == g), key=repr) for g in "abc"}


@pytest.mark.parametrize(
    "privileged,unprivileged,values,expected",
    [
        ("a", "b", (0.8, 0.6), 0.8 - 0.6),  # unrounded
        (["a", "c"], ["b"], (0.25, 0.5), -0.25),
        ("a", "b", (0.5, 0), math.nan),
        ("a", "b", (0.5, 0.0), math.nan),
        ("a", "b", (math.nan, 0.5), math.nan),
        ("a", "zzz", (0.5, 0.1), 0.4),
    ],
)
def test_metric_diff(data, privileged, unprivileged, values, expected):
    metric, calls = fake_metric("accuracy", values)
    result = spark_metric_diff(metric, "p", "y", "g", data, privileged, unprivileged, 1, 0, "extra", more=1)
    assert same(result, expected)
    keywords = ["data", "pred", "label", "positive_outcome_label", "negative_outcome_label"]
    groups = [[g] if isinstance(g, str) else g for g in (privileged, unprivileged)]
    assert calls == [(keywords, sorted((r for g in group for r in ROWS_OF.get(g, [])), key=repr)) for group in groups]


def test_metric_diff_skips_individual_fairness_cf(data, count_jobs):
    metric, calls = fake_metric("individual_fairness_cf", [])
    with count_jobs() as jobs:
        assert math.isnan(spark_metric_diff(metric, "p", "y", "g", data, "a", "b", 1, 0))
    assert calls == [] and jobs.value == 0


def test_metric_diff_errors_of_the_metric_pass_through(data):
    def accuracy(**kwargs):
        return {"not accuracy": 1.0}

    with pytest.raises(KeyError):
        spark_metric_diff(accuracy, "p", "y", "g", data, "a", "b", 1, 0)


# ---------------------------------------------------------------------------
# Column names and ANSI mode
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("ansi_on", [True, False])
@pytest.mark.parametrize("names", [("pred.x y", "la`bel%", "grüppe"), ("y) or (1=1", "p", "g; --")])
def test_odd_column_names_under_both_ansi_modes(spark, ansi, ansi_on, names):
    pred, label, group = names
    df = spark.createDataFrame(ROWS, SCHEMA).toDF(pred, label, group)
    with ansi(ansi_on):
        results = [
            spark_accuracy(pred, label, df),
            spark_true_pos_rate(pred, label, 1, df),
            spark_true_neg_rate(pred, label, 0, df),
            spark_demographic_parity(pred, 1, df),
            spark_metric_diff(metric_callable("accuracy"), pred, label, group, df, "a", ["b", "c"], 1, 0),
        ]
    rest = [r for r in ROWS if r[2] != "a"]
    expected = [py_accuracy(ROWS), py_outcome_rate(ROWS, 1), py_outcome_rate(ROWS, 0), py_parity(ROWS, 1)]
    expected.append(py_accuracy(ROWS_OF["a"]) - py_accuracy(rest))
    assert results == pytest.approx(expected)


# ---------------------------------------------------------------------------
# Through the host's bias callers
# ---------------------------------------------------------------------------


class HandMadeDataset:
    """Hands out metric parameters as a bias dataset would."""

    def __init__(self, frame):
        self.frame = frame

    def get_metric_calculation_params(self, condition):
        data = self.frame if condition == "" else self.frame.filter(condition)
        return data, "p", "y", ["g"]


BIAS = BiasParams(protected=None, privileged="a", unprivileged=["b", "c"], positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize(
    "name,reference",
    [
        ("accuracy", py_accuracy),
        ("true_pos_rate", lambda rows: py_outcome_rate(rows, 1)),
        ("equal_odds_tnr", lambda rows: py_outcome_rate(rows, 0)),
        ("equal_opportunity", lambda rows: py_outcome_rate(rows, 1)),
        ("demographic_parity", lambda rows: py_parity(rows, 1)),
    ],
)
def test_host_metrics_on_a_spark_dataset(data, name, reference):
    dataset = HandMadeDataset(data)
    assert calculate_metric(dataset, name, bias_params=BIAS) == reference(ROWS)
    assert calculate_metric(dataset, name, condition="g = 'c'", bias_params=BIAS) == reference(ROWS_OF["c"])


@pytest.mark.parametrize(
    "metric,reference",
    [("accuracy", py_accuracy), ("true_pos_rate", lambda rows: py_outcome_rate(rows, 1))],
)
def test_host_metric_diff_on_a_spark_dataset(data, metric, reference):
    result = calculate_metric(HandMadeDataset(data), "metric_diff", bias_params=BIAS, metric=metric)
    rest = [r for r in ROWS if r[2] != "a"]
    assert result == pytest.approx(reference(ROWS_OF["a"]) - reference(rest))


def test_host_individual_fairness_on_a_spark_dataset(data):
    with pytest.raises(NotImplementedError):
        calculate_metric(HandMadeDataset(data), "individual_fairness")
