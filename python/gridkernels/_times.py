"""Times and durations as the tracers take them: float64 seconds, from
real numbers, datetime64 instants (seconds since 1970-01-01) and
timedelta64 durations, converted exactly from every unit."""

import numpy as np

from . import _checks


# The datetime64 / timedelta64 units: whole seconds per tick for the
# coarse ones, ticks per second for the fine ones.
_SECONDS_PER_TICK = {"W": 7 * 86400, "D": 86400, "h": 3600, "m": 60, "s": 1}
_TICKS_PER_SECOND = {"ms": 10**3, "us": 10**6, "ns": 10**9, "ps": 10**12,
                     "fs": 10**15, "as": 10**18}
# Years and months have no fixed length: dates in them go through seconds
# by the calendar, within these bounds on the ticks (a year at most 366
# days, a month at most 31), so that the seconds fit 64 bits.
_CALENDAR_TICKS = {"Y": (2**63 - 1) // (366 * 86400),
                   "M": (2**63 - 1) // (31 * 86400)}


def _scaled(name, ticks, factor):
    """ticks * factor in int64, refused where it would overflow."""
    if ticks.size and int(np.abs(ticks).max()) > (2**63 - 1) // factor:
        raise ValueError(f"{name}: a value too far from 0 to count in "
                         "64-bit seconds (about 292 billion years)")
    return ticks * factor


def seconds(name, value):
    """datetime64 values as float64 seconds since 1970-01-01, or
    timedelta64 values as float64 seconds, converted exactly from every
    unit: whole seconds and the fraction left over, each rounded once, so
    that an instant maps to the same double whatever its unit (nothing
    goes through nanoseconds, whose range ends at the years 1678 and
    2262). NaT, values whose seconds 64 bits cannot count, and durations
    in years or months (no fixed length) are refused, naming the
    argument."""
    a = np.asarray(value)
    duration_ = a.dtype.kind == "m"
    if np.isnat(a).any():
        raise ValueError(f"{name}: NaT (not a time) among the "
                         f"{'durations' if duration_ else 'times'}")
    unit, count = np.datetime_data(a.dtype)
    if unit in _CALENDAR_TICKS:
        if duration_:
            raise ValueError(f"{name}: a duration in "
                             f"{'years' if unit == 'Y' else 'months'}, "
                             "which have no fixed length in seconds; give "
                             "it in days or finer units")
        _scaled(name, a.view(np.int64),
                max(1, (2**63 - 1) // _CALENDAR_TICKS[unit]) * count)
        a, unit, count = a.astype("datetime64[s]"), "s", 1
    ticks = a.view(np.int64)
    if unit in _SECONDS_PER_TICK:
        return _scaled(name, ticks, _SECONDS_PER_TICK[unit] * count).astype(
            np.float64)
    if unit not in _TICKS_PER_SECOND:
        raise TypeError(f"{name}: {a.dtype} values have no unit; give one "
                        "(e.g. datetime64[s])")
    per_second = _TICKS_PER_SECOND[unit]
    whole, rest = np.divmod(_scaled(name, ticks, count), per_second)
    return whole.astype(np.float64) + rest.astype(np.float64) / per_second


def unwrapped(value):
    """An xarray DataArray (ds.time[0], ds.time) as its numpy values; any
    other value as it is."""
    if (type(value).__module__.startswith("xarray")
            and hasattr(value, "values") and hasattr(value, "dims")):
        return value.values
    return value


def time_values(name, value):
    """Real numbers or datetime64 values (as seconds) as a new float64
    array: numpy arrays, sequences (of numbers or of np.datetime64
    instants), xarray DataArrays."""
    value = unwrapped(value)
    a = _checks.readable(name, value)
    if a.dtype.kind == "M":
        return seconds(name, a)
    if a.dtype.kind == "m":
        raise TypeError(f"{name}: expected times (real numbers or "
                        f"datetime64), got durations of dtype {a.dtype}; "
                        "add them to a datetime64 start")
    if a.dtype.kind == "O" and a.size and any(
            isinstance(x, np.datetime64) for x in a.reshape(-1)):
        raise TypeError(f"{name}: a mix of datetime64 instants and other "
                        "values; give every time one way")
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected real numbers or datetime64 "
                        f"values, got dtype {a.dtype}")
    return _checks.reals(name, a)


def _one_value(name, value, wanted, other, what):
    """value (a 0-d array or DataArray unwrapped) as float seconds: a
    real number, or a numpy value of type `wanted` converted; one of type
    `other` is refused, `what` saying what was expected."""
    value = unwrapped(value)
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, wanted):
        return float(seconds(name, value))
    if isinstance(value, other):
        raise TypeError(f"{name}: expected {what}, got {value!r}")
    return _checks.real(name, value)


def time_point(name, value):
    """One real time, or a datetime64 instant as seconds (a 0-d array or
    DataArray of either too)."""
    return _one_value(name, value, np.datetime64, np.timedelta64,
                      "a time (a real number or a datetime64), not a "
                      "duration")


def duration(name, value):
    """A duration in seconds: a real number, or a timedelta64 (of days or
    finer units) converted exactly (a 0-d array or DataArray too)."""
    return _one_value(name, value, np.timedelta64, np.datetime64,
                      "a duration (a real number or a timedelta64), not "
                      "an instant")
