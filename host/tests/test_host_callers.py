"""Host-side callers: drift measures, bias metrics and predictions over fake backends."""

import math

import pytest

import zolm
from zolm.bias import METRIC_PARAMETERS, calculate_metric
from zolm.biasparams import BiasParams
from zolm.calculation_handlers import proxy_calculation_for_type
from zolm.drift import PSI_EPSILON, ks_drift, population_stability_index
from zolm.predictions import predict


class FakeFrame:
    def __init__(self, tag=""):
        self.tag = tag


class OtherFrame:
    pass


def register_fake_histogram(expected_props, new_props):
    """Register, for a fresh frame class, a handler returning the given proportions."""

    class Frame(FakeFrame):
        pass

    calls = []

    def handler(*args, **kwargs):
        calls.append((args, kwargs))
        return expected_props, new_props

    zolm.register_histogram_handler(Frame, handler)
    return Frame, calls


@pytest.mark.parametrize(
    "expected_props, new_props, psi",
    [
        ([0.5, 0.5], [0.25, 0.75], 0.25 * math.log(3)),
        ([0.2, 0.3, 0.5], [0.2, 0.3, 0.5], 0.0),
        # an empty bin in one sample counts as epsilon, empty in both as nothing
        ([1.0, 0.0], [0.5, 0.5], 0.5 * math.log(2) + (0.5 - PSI_EPSILON) * math.log(0.5 / PSI_EPSILON)),
        ([0.5, 0.5, 0.0], [0.5, 0.5, 0.0], 0.0),
        # nothing to bin in either sample
        ([], [0.5, 0.5], math.nan),
        ([0.5, 0.5], [], math.nan),
        ([], [], math.nan),
    ],
)
def test_population_stability_index(expected_props, new_props, psi):
    Frame, _ = register_fake_histogram(expected_props, new_props)
    result = population_stability_index(Frame(), OtherFrame())
    if math.isnan(psi):
        assert math.isnan(result)
    else:
        assert result == pytest.approx(psi, abs=1e-12)


def test_population_stability_index_calls_the_handler_of_the_expected_sample_by_keyword():
    Frame, calls = register_fake_histogram([1.0], [1.0])
    expected, new = Frame(), OtherFrame()

    population_stability_index(expected, new)
    population_stability_index(expected, new, number_of_bins=5, bucket_type="quantiles", is_categorical=True, breakpoints=[0, 1])

    assert calls[0][0][0] is expected and calls[0][0][1] is new and len(calls[0][0]) == 2
    assert calls[0][1] == dict(number_of_bins=None, bucket_type="bins", is_categorical=False, breakpoints=None)
    assert calls[1][1] == dict(number_of_bins=5, bucket_type="quantiles", is_categorical=True, breakpoints=[0, 1])

    with pytest.raises(LookupError):
        population_stability_index(new, expected)


def test_population_stability_index_refuses_unaligned_proportions():
    Frame, _ = register_fake_histogram([0.5, 0.5], [0.2, 0.3, 0.5])
    with pytest.raises(ValueError, match="2 expected and 3 new"):
        population_stability_index(Frame(), Frame())


def test_ks_drift_runs_the_calculation_for_the_expected_sample():
    class Frame(FakeFrame):
        pass

    @proxy_calculation_for_type("ks_2samp", Frame)
    def fake_ks(df1, df2):
        return 0.25, 0.996876 if df2.tag == "close" else 0.01

    assert ks_drift(Frame(), FakeFrame("close")) == (0.25, 0.996876)
    assert ks_drift(Frame(), FakeFrame("far")) == (0.25, 0.01)
    with pytest.raises(LookupError):
        ks_drift(FakeFrame(), Frame())


# Fakes with the declared parameters of each metric and nothing more, so that a
# missing, extra or positional argument fails the call.
class MetricFrame(FakeFrame):
    pass


METRIC_RATES = {"all": 0.75, "priv": 0.8, "unpriv": 0.6, "zero": 0.0}


def _rate(data):
    return METRIC_RATES.get(data.tag, 0.5)


@proxy_calculation_for_type("accuracy", MetricFrame)
def fake_accuracy(pred, label, data):
    return ("accuracy", pred, label, data)


@proxy_calculation_for_type("true_pos_rate", MetricFrame)
def fake_true_pos_rate(pred, label, positive_outcome_label, data):
    return _rate(data)


@proxy_calculation_for_type("true_neg_rate", MetricFrame)
def fake_true_neg_rate(pred, label, negative_outcome_label, data):
    return ("true_neg_rate", pred, label, negative_outcome_label, data)


@proxy_calculation_for_type("demographic_parity", MetricFrame)
def fake_demographic_parity(pred, positive_outcome_label, data):
    return ("demographic_parity", pred, positive_outcome_label, data)


@proxy_calculation_for_type("individual_fairness", MetricFrame)
def fake_individual_fairness(data, pred, *args):
    return ("individual_fairness", data, pred, args)


@proxy_calculation_for_type("metric_diff", MetricFrame)
def fake_metric_diff(
    metric, pred, label, protected, data, privileged, unprivileged, positive_outcome_label, negative_outcome_label
):
    def value(group):
        return metric(
            data=MetricFrame(group),
            pred=pred,
            label=label,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )[metric.__name__]

    return value("priv") - value("unpriv"), protected, privileged, unprivileged, data


class FakeDataset:
    def __init__(self, protected_names=None):
        self.frame = MetricFrame("all")
        self.protected_names = protected_names
        self.conditions = []

    def get_metric_calculation_params(self, condition=""):
        self.conditions.append(condition)
        return self.frame, "p", "y", self.protected_names


PARAMS = BiasParams(protected="sex", privileged=["m"], unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize(
    "name, bias_params, expected",
    [
        ("accuracy", None, lambda f: ("accuracy", "p", "y", f)),
        ("accuracy", PARAMS, lambda f: ("accuracy", "p", "y", f)),
        ("true_pos_rate", PARAMS, lambda f: 0.75),
        ("true_neg_rate", PARAMS, lambda f: ("true_neg_rate", "p", "y", 0, f)),
        ("demographic_parity", PARAMS, lambda f: ("demographic_parity", "p", 1, f)),
        ("individual_fairness", None, lambda f: ("individual_fairness", f, "p", ())),
    ],
)
def test_metric_gets_its_declared_parameters_by_keyword(name, bias_params, expected):
    dataset = FakeDataset()
    assert calculate_metric(dataset, name, condition="age > 3", bias_params=bias_params) == expected(dataset.frame)
    assert dataset.conditions == ["age > 3"]


def test_metric_without_the_outcome_labels_it_needs_fails_clearly():
    with pytest.raises(ValueError, match="positive_outcome_label"):
        calculate_metric(FakeDataset(), "true_pos_rate")


@pytest.mark.parametrize(
    "protected_names, bias_params, protected",
    [
        (None, PARAMS, "sex"),
        (["group"], PARAMS, "sex"),
        (["group"], BiasParams(**{**vars(PARAMS), "protected": None}), "group"),
    ],
)
def test_metric_diff_compares_a_host_metric_between_the_groups(protected_names, bias_params, protected):
    dataset = FakeDataset(protected_names)

    diff, got_protected, privileged, unprivileged, data = calculate_metric(
        dataset, "metric_diff", bias_params=bias_params, metric="true_pos_rate"
    )

    assert diff == pytest.approx(0.8 - 0.6)
    assert (got_protected, privileged, unprivileged) == (protected, ["m"], "f")
    assert data is dataset.frame
    assert dataset.conditions == [""]


@pytest.mark.parametrize(
    "name, metric, match",
    [
        ("metric_diff", None, "needs the metric"),
        ("accuracy", "true_pos_rate", "only"),
        ("no_such_metric", None, "unknown metric"),
        ("metric_diff", "no_such_metric", "no metric callable"),
    ],
)
def test_metric_misuse_is_refused(name, metric, match):
    with pytest.raises(ValueError, match=match):
        calculate_metric(FakeDataset(), name, bias_params=PARAMS, metric=metric)


def test_known_metrics_cover_every_host_metric_name():
    assert set(METRIC_PARAMETERS) == {
        "accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
        "equal_odds_tnr", "equal_opportunity", "individual_fairness", "metric_diff",
    }


def test_predict_dispatches_on_the_data_not_the_model():
    class Frame(FakeFrame):
        pass

    class Model(FakeFrame):
        pass

    @proxy_calculation_for_type("predictions", Model)
    def wrong(model, df, **kwargs):
        raise AssertionError("dispatched on the model")

    @proxy_calculation_for_type("predictions", Frame)
    def fake_predictions(model, df, feature_cols=None, prediction_label=None):
        return (model, df, feature_cols), prediction_label or "predictions"

    model, frame = Model(), Frame()
    assert predict(model, frame) == ((model, frame, None), "predictions")
    assert predict(model, frame, feature_cols=["a"], prediction_label="yhat") == ((model, frame, ["a"]), "yhat")
    with pytest.raises(LookupError):
        predict(model, OtherFrame())
