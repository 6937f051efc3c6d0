"""Argument checks shared by the wrappers.

Every check runs before any C call, so a call that raises has written
nothing. Arrays are never converted: an array of the wrong kind is an error,
not a silent copy, because the C functions write their results in place.
Each message starts with the name of the argument it rejects.
"""

import math
import numbers
import operator
import sys

import numpy as np

UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1
MAX_WORKERS = 1 << 16


def array(name, value, dtype, *, writeable=False, ndim=None, shape=None):
    """Check that `value` is a C-contiguous, aligned ndarray of exactly
    `dtype` (and writeable, of `ndim` axes, of `shape`, when asked).

    Returns a plain ndarray view of the same memory: its checks and data
    pointer come from numpy itself, not from attributes that a subclass
    (np.memmap, or anything else) may override, so callers pass the
    returned view to C, never `value`. A masked array is refused."""
    dtype = np.dtype(dtype)
    if not isinstance(value, np.ndarray):
        raise TypeError(
            f"{name}: expected a numpy array of dtype {dtype}, "
            f"got {type(value).__name__}"
        )
    not_masked(name, value)
    value = np.ndarray.view(value, np.ndarray)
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
    # The kernels load whole elements: an element straddling its natural
    # boundary is undefined behaviour in C.
    if value.ctypes.data % dtype.itemsize:
        raise ValueError(
            f"{name}: expected an array aligned to {dtype.itemsize} bytes, "
            f"got one at address {value.ctypes.data:#x} (copy it with "
            f"np.array({name}))"
        )
    if writeable and not value.flags.writeable:
        raise ValueError(
            f"{name}: expected a writeable array, got a read-only one "
            "(results are written into it)"
        )
    return value


def not_masked(name, value):
    """Refuse a masked array: the kernels would read and write every
    element, the masked ones too."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(
            f"{name}: a masked array, whose mask the call would ignore; "
            f"pass {name}.data to use every element, or the unmasked "
            f"elements alone ({name}.compressed())")


def shown(value):
    """repr of a value for a message, a huge integer cut to its first
    digits and its length."""
    text = repr(value)
    if len(text) <= 40:
        return text
    return f"{text[:12]}... ({len(text)} characters)"


def _not_a_bool(name, value, kind):
    """Refuse a bool, and numpy's durations and instants, which pass
    numbers.Real and operator.index (np.timedelta64 is an integer type)
    but carry a unit the number would silently drop."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected {kind}, got the bool {value!r}")
    if isinstance(value, (np.timedelta64, np.datetime64)):
        raise TypeError(f"{name}: expected {kind}, got {value!r}, whose "
                        "unit would be lost here")


def real(name, value):
    """A real number (int or float, numpy scalars included, no bool) that
    a 64-bit float represents, as a float. NaN and infinities given as
    such pass; a finite value too large for a float is a ValueError."""
    _not_a_bool(name, value, "a real number")
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a real number, got {shown(value)}")
    try:
        result = float(value)
    except OverflowError:
        result = math.inf
    if math.isinf(result) and value != result:
        raise ValueError(
            f"{name}: {shown(value)} is too large for a 64-bit float"
        )
    return result


def real32(name, value):
    """real() for an argument the C function takes as a 32-bit float: a
    finite value that would round to an infinity is a ValueError."""
    result = real(name, value)
    with np.errstate(over="ignore"):
        single = np.float32(result)
    if math.isinf(single) and not math.isinf(result):
        raise ValueError(
            f"{name}: {shown(value)} is too large for a 32-bit float"
        )
    return result


def integer(name, value, low, high):
    """An integer (not a bool, not a float) with low <= value <= high."""
    _not_a_bool(name, value, "an integer")
    if isinstance(value, np.ndarray):  # 0-d integer arrays count
        value = np.ndarray.view(value, np.ndarray)
    try:
        result = operator.index(value)
    except TypeError:
        raise TypeError(
            f"{name}: expected an integer, got {shown(value)}"
        ) from None
    if not low <= result <= high:
        raise ValueError(
            f"{name}: expected an integer from {low} to {high}, got {shown(result)}"
        )
    return result


def backward_flag(value):
    """The 32-bit `backward` argument; a bool counts as 0 or 1."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    return integer("backward", value, -(2**31), 2**31 - 1)


def flag(name, value):
    """True or False (numpy's bools too), nothing else."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {shown(value)}")
    return bool(value)


def workers(value):
    """The thread count: 1 to MAX_WORKERS, or -1 for one per core."""
    try:
        return integer("workers", value, 1, MAX_WORKERS)
    except ValueError:
        if operator.index(value) == -1:
            return -1
        raise ValueError(
            f"workers: expected -1 (one thread per core) or an integer "
            f"from 1 to {MAX_WORKERS}, got {shown(operator.index(value))}"
        ) from None


def readable(name, value):
    """`value` as an ndarray to read from (converted, never written): a
    numpy array as a plain view of its memory, a sequence or a number
    converted. A masked array is refused, as array() refuses it. Any other
    object is a TypeError: numpy would trust the shape
    that its array interface claims and read past the end of its buffer."""
    if isinstance(value, np.ndarray):
        not_masked(name, value)
        return np.ndarray.view(value, np.ndarray)
    if isinstance(value, (list, tuple, numbers.Number)) and not isinstance(
            value, (bool, np.bool_)):
        return np.asarray(value)
    raise TypeError(
        f"{name}: expected a numpy array, a sequence or a number, got "
        f"{type(value).__name__}")


def reals(name, value):
    """readable(name, value) as a new C-ordered float64 array of the same
    shape; the dtype must be real (ints, unsigned ints or floats)."""
    a = readable(name, value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected real numbers, got dtype {a.dtype}")
    try:
        return np.array(a, dtype=np.float64, order="C")
    except MemoryError:
        raise MemoryError(
            f"{name}: no memory for a float64 copy of {a.size} values"
        ) from None


def _byte_range(a):
    start = a.ctypes.data
    return start, start + a.nbytes


def disjoint(outputs, inputs):
    """No output shares a byte with another output or with any input.

    outputs, inputs: dicts from argument name to a C-contiguous array (or
    None, skipped), so each occupies exactly the bytes from its data
    pointer on, nbytes of them: the test is exact, with no false alarms.
    Inputs may share memory with each other: they are only read.
    """
    outputs = [(n, a) for n, a in outputs.items() if a is not None]
    inputs = [(n, a) for n, a in inputs.items() if a is not None]
    for k, (name, out) in enumerate(outputs):
        start, end = _byte_range(out)
        for other, a in outputs[k + 1:] + inputs:
            a_start, a_end = _byte_range(a)
            if start < a_end and a_start < end:
                raise ValueError(
                    f"{name} and {other} must not share memory "
                    f"({name} is written by the call)"
                )


def indices_below(name, value, limit, what):
    """Every entry of the uint64 array `value` is below `limit`."""
    if value.size and int(value.max()) >= limit:
        bad = int(np.flatnonzero(value.reshape(-1) >= limit)[0])
        raise ValueError(
            f"{name}: entry {bad} is {int(value.reshape(-1)[bad])}, "
            f"outside the image of {limit} {what}"
        )


def monotone(name, values):
    """Strictly ascending or strictly descending finite values."""
    if not np.isfinite(values).all():
        raise ValueError(f"{name}: expected finite numbers")
    steps = np.diff(values)
    if not ((steps > 0).all() or (steps < 0).all()):
        raise ValueError(f"{name}: expected strictly ascending or strictly "
                         "descending values")


def choice(name, value, choices):
    """value, one of the names `choices` (a table's keys); a ValueError
    naming the argument and listing them otherwise."""
    if not isinstance(value, str) or value not in choices:
        names = [repr(c) for c in choices]
        listed = ", ".join(names[:-1]) + " or " + names[-1]
        raise ValueError(f"{name}: expected {listed}, got {value!r}")
    return value


def same_shape(ys, xs):
    """The seed coordinate arrays ys and xs have one shape."""
    if ys.shape != xs.shape:
        raise ValueError(
            f"ys, xs: expected the same shape, got {ys.shape} and {xs.shape}"
        )


def instance_of(value, module, name):
    """Whether value is a module.name instance, without importing module."""
    mod = sys.modules.get(module)
    cls = getattr(mod, name, None) if mod is not None else None
    return cls is not None and isinstance(value, cls)
