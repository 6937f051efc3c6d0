"""The components of a Field as sources: each hands out windows of
snapshots (C-contiguous, aligned, in the storage dtype) when a tracer asks
for them. A numpy array gives views of itself (copies only where its
layout needs one); a dask array or an xarray variable loads the window it
is asked for, so that a series larger than memory streams through a
tracer one window at a time."""

import numpy as np

from . import _checks


class Source:
    """One velocity component: its shape and dtype up front, its values a
    window of snapshots at a time."""

    def __init__(self, name, shape, dtype):
        self.name, self.shape, self.dtype = name, tuple(shape), dtype

    def window(self, start, stop, storage, has_time):
        """Snapshots start..stop-1 (the whole array when steady) as a
        C-contiguous, aligned array of `storage` dtype."""
        part = self._read(start, stop) if has_time else self._read_all()
        want = ((stop - start,) + self.shape[1:]) if has_time else self.shape
        return self.stored(part, storage, want, "a window")

    def stored(self, part, storage, want, what):
        """part as a C-contiguous, aligned array of `storage` dtype, which
        must be of shape `want` (a copy only where part needs one)."""
        try:
            part = np.require(part, dtype=storage, requirements=("C", "A"))
        except MemoryError:
            raise MemoryError(
                f"{self.name}: no memory for {what} of {want} "
                f"{np.dtype(storage).name} values") from None
        if part.shape != want:
            raise ValueError(f"{self.name}: {what} of shape {want} was "
                             f"asked for, the array gave {part.shape}")
        return part

    def snapshot(self, k):
        """Snapshot k as the array gives it, not yet loaded: a numpy view,
        or a dask array that the caller computes (with others at once)."""
        return self._read(k, k + 1)[0]

    def time_chunks(self):
        """The lengths of the pieces the array reads along time at once
        (dask chunks), or None when each snapshot is read on its own."""
        return None


class NumpySource(Source):
    def __init__(self, name, array):
        super().__init__(name, array.shape, array.dtype)
        self.array = array

    def _read(self, start, stop):
        return self.array[start:stop]

    def _read_all(self):
        return self.array


class LazySource(Source):
    """A dask array: each window is computed when it is asked for."""

    def __init__(self, name, array):
        super().__init__(name, array.shape, np.dtype(array.dtype))
        self.array = array

    def _loaded(self, part):
        try:
            return np.asarray(part)
        except MemoryError:
            raise MemoryError(f"{self.name}: no memory to load a window of "
                              f"shape {part.shape}") from None

    def _read(self, start, stop):
        return self._loaded(self.array[start:stop])

    def _read_all(self):
        return self._loaded(self.array)

    def snapshot(self, k):
        return self.array[k]

    def time_chunks(self):
        return self.array.chunks[0]


class XarraySource(LazySource):
    """An xarray variable whose dimensions are in any order: each window
    is selected by name, loaded, and put in ([time,] [z,] y, x) order."""

    def __init__(self, name, variable, dims, time_dim):
        shape = tuple(variable.sizes[d] for d in dims)
        Source.__init__(self, name, shape, np.dtype(variable.dtype))
        self.array, self.dims, self.time_dim = variable, dims, time_dim

    def _read(self, start, stop):
        part = self.array.isel({self.time_dim: slice(start, stop)})
        return self._loaded(part.transpose(*self.dims).data)

    def _read_all(self):
        return self._loaded(self.array.transpose(*self.dims).data)

    def snapshot(self, k):
        # Dask-backed: a dask array; a lazy backend array (a file opened
        # without chunks) is read here.
        part = self.array.isel({self.time_dim: k})
        return part.transpose(*self.dims[1:]).data

    def time_chunks(self):
        chunks = self.array.chunks  # None unless dask-backed
        if chunks is None:
            return None
        return chunks[self.array.get_axis_num(self.time_dim)]


class Squeezed(Source):
    """A component with its single snapshot (the field is then steady) or
    its single depth level (then 2-D) taken away: windows are those of the
    component, the axes of length 1 dropped."""

    def __init__(self, inner, had_time, single_snapshot, single_depth):
        self.inner, self.had_time = inner, had_time
        time_index = (0 if single_snapshot else slice(None),) if had_time \
            else ()
        self.index = time_index + ((0,) if single_depth else ())
        shape = tuple(n for n, i in zip(inner.shape, self.index + (
            slice(None),) * (len(inner.shape) - len(self.index)))
            if isinstance(i, slice))
        super().__init__(inner.name, shape, inner.dtype)

    def _read(self, start, stop):
        return np.asarray(self.inner._read(start, stop))[self.index]

    def _read_all(self):
        whole = (self.inner._read(0, 1) if self.had_time
                 else self.inner._read_all())
        return np.asarray(whole)[self.index]

    def snapshot(self, k):
        # Only a series keeps its time axis: its snapshot without the
        # depth axis, still unloaded.
        return self.inner.snapshot(k)[self.index[1:]]

    def time_chunks(self):
        return self.inner.time_chunks()


def source(name, value):
    if isinstance(value, Source):  # from_xarray's, already built
        return value
    if isinstance(value, np.ndarray):
        _checks.not_masked(name, value)
        return NumpySource(name, np.ndarray.view(value, np.ndarray))
    if _checks.instance_of(value, "dask.array", "Array"):
        return LazySource(name, value)
    hint = (" (for xarray data use gk.Field.from_xarray)"
            if type(value).__module__.startswith("xarray") else "")
    raise TypeError(f"{name}: expected a numpy or dask array, got "
                    f"{type(value).__name__}{hint}")


def storage_dtype(sources):
    """float32 when every component is float32, float64 otherwise."""
    for s in sources:
        if s.dtype.kind not in "iuf":
            raise TypeError(f"{s.name}: expected real numbers, got dtype "
                            f"{s.dtype}")
    if all(s.dtype == np.float32 for s in sources):
        return np.dtype(np.float32)
    return np.dtype(np.float64)
