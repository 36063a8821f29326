"""Dataset base classes and dataset enumerations.

The dataset classes are generic in two type parameters: the frame type of
the features and the frame type of the targets. A backend derives its
dataset from a subscripted class, for example::

    class MyDataset(MyMixin, SimpleDataset[MyFrame, MyFrame]): ...

The bases carry no members and no constructor arguments, so everything a
concrete dataset offers comes from the backend's own classes; instances
compare and hash by identity.
"""

import enum
from typing import Generic, TypeVar

__all__ = [
    "AbstractDataset",
    "BiasDataset",
    "DataBackend",
    "DatasetSegment",
    "PredictionCache",
    "SimpleDataset",
]

FeaturesT = TypeVar("FeaturesT")
TargetT = TypeVar("TargetT")


class AbstractDataset(Generic[FeaturesT, TargetT]):
    """Base of every dataset: training, validation and testing data of one kind."""


class SimpleDataset(AbstractDataset[FeaturesT, TargetT]):
    """A dataset of features, a target and optionally predictions."""


class BiasDataset(AbstractDataset[FeaturesT, TargetT]):
    """A dataset that also carries a protected attribute for bias measurement."""


class PredictionCache(Generic[FeaturesT, TargetT]):
    """Stored predictions of a model on a dataset, with their column names."""


class DataBackend(enum.Enum):
    """The data library a dataset is built on."""

    PANDAS = "pandas"
    SPARK = "spark"


class DatasetSegment(enum.Enum):
    """A split of a dataset, or all of its data."""

    ALL = "all"
    TRAINING = "training"
    VALIDATION = "validation"
    TESTING = "testing"
