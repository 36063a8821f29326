"""Parameters of a bias measurement."""

from dataclasses import dataclass
from typing import Any

__all__ = ["BiasParams"]


@dataclass(kw_only=True)
class BiasParams:
    """Which column is protected, which of its values form the two groups, and
    which label values count as the positive and the negative outcome."""

    protected: Any
    privileged: Any
    unprivileged: Any
    positive_outcome_label: Any
    negative_outcome_label: Any
