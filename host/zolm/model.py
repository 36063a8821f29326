"""Model base class."""

import abc

__all__ = ["BaseModel"]


class BaseModel(metaclass=abc.ABCMeta):
    """Base of the models whose predictions the host's tests evaluate."""
