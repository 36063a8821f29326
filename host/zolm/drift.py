"""Drift measures between an expected and a new sample of one column.

Both measures work on any data type for which a backend has registered a
histogram handler (:func:`zolm.register_histogram_handler`) or a "ks_2samp"
calculation (:mod:`zolm.calculation_handlers`).
"""

import math
from typing import Any, Optional, Sequence

from zolm import get_histogram_handler
from zolm.calculation_handlers import calculate

__all__ = ["PSI_EPSILON", "ks_drift", "population_stability_index"]

# Stands in for a zero proportion, whose logarithm would be undefined.
PSI_EPSILON = 1e-4


def population_stability_index(
    expected: Any,
    new: Any,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[Sequence[float]] = None,
) -> float:
    """Population stability index of ``new`` against ``expected``.

    The histogram handler for the type of ``expected`` bins both samples and
    returns their bin proportions ``e`` and ``n``; the index is the sum over
    the bins of ``(n - e) * ln(n / e)``, a zero proportion counting as
    :data:`PSI_EPSILON`. NaN when either sample has nothing to bin (an empty
    list of proportions).
    """
    handler = get_histogram_handler(expected)
    expected_props, new_props = handler(
        expected,
        new,
        number_of_bins=number_of_bins,
        bucket_type=bucket_type,
        is_categorical=is_categorical,
        breakpoints=breakpoints,
    )
    expected_props, new_props = list(expected_props), list(new_props)
    if not expected_props or not new_props:
        return math.nan
    if len(expected_props) != len(new_props):
        raise ValueError(
            f"histogram handler returned {len(expected_props)} expected and "
            f"{len(new_props)} new proportions; they must be aligned bin by bin"
        )
    total = 0.0
    for e, n in zip(expected_props, new_props):
        e = e if e > 0 else PSI_EPSILON
        n = n if n > 0 else PSI_EPSILON
        total += (n - e) * math.log(n / e)
    return total


def ks_drift(expected: Any, new: Any) -> tuple[Any, Any]:
    """Two-sample Kolmogorov-Smirnov test of ``new`` against ``expected``.

    Runs the "ks_2samp" calculation for the type of ``expected`` and returns
    its ``(statistic, p_value)``.
    """
    statistic, p_value = calculate("ks_2samp", expected, new)
    return statistic, p_value
