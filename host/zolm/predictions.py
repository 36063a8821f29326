"""Predictions of a model on a dataset's data."""

from typing import Any

from zolm.calculation_handlers import calculate

__all__ = ["predict"]


def predict(model: Any, data: Any, **kwargs: Any) -> Any:
    """Run the "predictions" calculation for the type of ``data``.

    Calls the implementation as ``(model, data, **kwargs)`` and returns what
    it returns (for frame backends: the frame with a prediction column and
    that column's name).
    """
    return calculate("predictions", model, data, dispatch_on=1, **kwargs)
