"""Argument checks shared by the wrappers.

Every check runs before any C call, so a call that raises has written
nothing. Arrays are never converted: an array of the wrong kind is an error,
not a silent copy, because the C functions write their results in place.
"""

import numbers
import operator

import numpy as np

UINT64_MAX = 2**64 - 1


def array(name, value, dtype, *, writeable=False, ndim=None, shape=None):
    """Check that `value` is a C-contiguous ndarray of exactly `dtype`."""
    dtype = np.dtype(dtype)
    if not isinstance(value, np.ndarray):
        raise TypeError(
            f"{name}: expected a numpy array of dtype {dtype}, "
            f"got {type(value).__name__}"
        )
    if value.dtype != dtype:
        raise TypeError(
            f"{name}: expected dtype {dtype}, got {value.dtype} "
            f"(convert with np.ascontiguousarray({name}, dtype=np.{dtype}))"
        )
    if ndim is not None and value.ndim != ndim:
        raise ValueError(
            f"{name}: expected a {ndim}-D array, got shape {value.shape}"
        )
    if shape is not None and value.shape != tuple(shape):
        raise ValueError(
            f"{name}: expected shape {tuple(shape)}, got {value.shape}"
        )
    if not value.flags.c_contiguous:
        raise ValueError(
            f"{name}: expected a C-contiguous array "
            f"(use np.ascontiguousarray({name}))"
        )
    if writeable and not value.flags.writeable:
        raise ValueError(
            f"{name}: expected a writeable array, got a read-only one "
            "(results are written into it)"
        )
    return value


def real(name, value):
    """A real number (int or float, numpy scalars included) as a float."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, numbers.Real
    ):
        raise TypeError(f"{name}: expected a real number, got {value!r}")
    return float(value)


def integer(name, value, low, high):
    """An integer (not a bool, not a float) with low <= value <= high."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer, got {value!r}")
    try:
        result = operator.index(value)
    except TypeError:
        raise TypeError(
            f"{name}: expected an integer, got {value!r}"
        ) from None
    if not low <= result <= high:
        raise ValueError(
            f"{name}: expected an integer from {low} to {high}, got {result}"
        )
    return result


def backward_flag(value):
    """The 32-bit `backward` argument; a bool counts as 0 or 1."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    return integer("backward", value, -(2**31), 2**31 - 1)


def workers(value):
    return integer("workers", value, 1, 1 << 16)


def no_overlap(name_a, a, name_b, b):
    if np.may_share_memory(a, b):
        raise ValueError(f"{name_a} and {name_b} must not share memory")


def indices_below(name, value, limit, what):
    """Every entry of the uint64 array `value` is below `limit`."""
    if value.size and int(value.max()) >= limit:
        bad = int(np.flatnonzero(value.reshape(-1) >= limit)[0])
        raise ValueError(
            f"{name}: entry {bad} is {int(value.reshape(-1)[bad])}, "
            f"outside the image of {limit} {what}"
        )
