"""Accuracy and bias metrics of a dataset's predictions.

:func:`calculate_metric` asks the dataset for its metric parameters
(``dataset.get_metric_calculation_params(condition)``: the frame, the
prediction column, the target column and ``None`` or a one-element list with
the protected column) and runs the named calculation for the frame's type.
Each calculation receives, by keyword, exactly the parameters it declares in
:data:`METRIC_PARAMETERS`; the outcome labels and the groups come from a
:class:`~zolm.biasparams.BiasParams`.

"metric_diff" compares another metric between the privileged and the
unprivileged group: it is given a metric callable whose ``__name__`` is that
metric's name, which takes ``data``, ``pred``, ``label``,
``positive_outcome_label`` and ``negative_outcome_label`` by keyword and
returns ``{name: value}``.
"""

from typing import Any, Callable, Optional, Union

from zolm.biasparams import BiasParams
from zolm.calculation_handlers import calculate

__all__ = ["METRIC_PARAMETERS", "calculate_metric", "metric_callable"]

_RATE = ("pred", "label", "positive_outcome_label", "data")
_NEG_RATE = ("pred", "label", "negative_outcome_label", "data")

# The keyword arguments each metric calculation is called with.
METRIC_PARAMETERS: dict[str, tuple[str, ...]] = {
    "accuracy": ("pred", "label", "data"),
    "true_pos_rate": _RATE,
    "true_neg_rate": _NEG_RATE,
    "demographic_parity": ("pred", "positive_outcome_label", "data"),
    "equal_odds_tpr": _RATE,
    "equal_odds_tnr": _NEG_RATE,
    "equal_opportunity": _RATE,
    "individual_fairness": ("data", "pred"),
    "metric_diff": (
        "metric",
        "pred",
        "label",
        "protected",
        "data",
        "privileged",
        "unprivileged",
        "positive_outcome_label",
        "negative_outcome_label",
    ),
}

_FROM_BIAS_PARAMS = ("privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label")


def metric_callable(name: str) -> Callable[..., dict[str, Any]]:
    """Return the metric callable for calculation ``name``, as "metric_diff" expects it."""
    if name not in METRIC_PARAMETERS or name == "metric_diff":
        raise ValueError(f"no metric callable for {name!r}")
    wanted = METRIC_PARAMETERS[name]

    def metric(**kwargs: Any) -> dict[str, Any]:
        arguments = {key: kwargs[key] for key in wanted}
        return {name: calculate(name, dispatch_on="data", **arguments)}

    metric.__name__ = metric.__qualname__ = name
    return metric


def calculate_metric(
    dataset: Any,
    name: str,
    condition: str = "",
    bias_params: Optional[BiasParams] = None,
    metric: Union[str, Callable[..., Any], None] = None,
) -> Any:
    """Compute metric ``name`` on the dataset's metric parameters for ``condition``.

    ``bias_params`` supplies the outcome labels and the groups; its
    ``protected`` falls back to the dataset's protected column when ``None``.
    ``metric`` is for "metric_diff" only: the metric to compare, by
    calculation name or as a ready metric callable.
    """
    if name not in METRIC_PARAMETERS:
        raise ValueError(f"unknown metric {name!r}; known metrics: {', '.join(METRIC_PARAMETERS)}")
    if name == "metric_diff" and metric is None:
        raise ValueError('"metric_diff" needs the metric to compare')
    if name != "metric_diff" and metric is not None:
        raise ValueError(f"a metric to compare is given to \"metric_diff\" only, not to {name!r}")

    data, pred, label, protected_names = dataset.get_metric_calculation_params(condition)
    available: dict[str, Any] = {"data": data, "pred": pred, "label": label}
    if bias_params is not None:
        available.update({key: getattr(bias_params, key) for key in _FROM_BIAS_PARAMS})
        available["protected"] = bias_params.protected
    if available.get("protected") is None and protected_names:
        available["protected"] = protected_names[0]
    if metric is not None:
        available["metric"] = metric_callable(metric) if isinstance(metric, str) else metric

    wanted = METRIC_PARAMETERS[name]
    missing = [key for key in wanted if key not in available]
    if missing:
        raise ValueError(f"metric {name!r} needs {', '.join(missing)}: pass bias_params")
    return calculate(name, dispatch_on="data", **{key: available[key] for key in wanted})
