"""Profile records: one :class:`FeatureDataProfile` per column, gathered in a :class:`DataProfile`."""

import enum
from dataclasses import dataclass, field
from typing import Any

__all__ = ["DataProfile", "FeatureDataProfile", "FeatureType"]


class FeatureType(enum.Enum):
    """The role a column's values play in profiling."""

    Categorical = "categorical"
    Continuous = "continuous"
    ID = "id"
    Date = "date"


@dataclass(kw_only=True)
class FeatureDataProfile:
    """Summary of one column. All fields are given by keyword."""

    feature: str
    condition: Any
    type: FeatureType
    minimum: Any
    maximum: Any
    distinct_values: int
    missing_values: int
    missing_values_percentage: float


@dataclass(kw_only=True)
class DataProfile:
    """Profile of a dataset, identified by its name and checksum.

    ``feature_profiles`` holds the feature profiles in the order they were added.
    """

    name: str
    hash: str
    feature_profiles: list[FeatureDataProfile] = field(default_factory=list, init=False)

    def add_feature_profile(self, profile: FeatureDataProfile) -> None:
        """Append ``profile`` after the profiles added so far."""
        self.feature_profiles.append(profile)
