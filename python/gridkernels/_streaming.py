"""The windows of snapshots an advection goes through, and a lazily loaded
series read into them: each snapshot read once, the next window read while
the engine works on the current one.

Where a window goes: at the snapshots the waiting particles need (the
engine says which), never past the snapshots any particle can need. Every
step depends only on its own interval's two snapshots, so the results are
the same bits whatever the windows are; what they change is time and
memory.

How a lazy series is read: snapshot by snapshot into a store of loaded
snapshots, so that two windows that overlap share the snapshots they have
in common instead of reading them again. The first window is small (two
snapshots: the engine starts at once) and each next one about twice the
last, up to the window size. While the engine runs on one window (on its
helper thread), the calling thread reads the next one, in pieces of at
most PIECE_BYTES, showing progress between them (Ctrl-C stops a read at
any time). A piece is one dask computation over every component, so that
dask reads all its chunks in parallel; a dask chunk that holds several
snapshots is read whole, once.
The next window is a prediction (where the particles will need to go on);
a failure reading it is kept and raised only when a window needs what
failed, so a run that ends before then never sees it (a MemoryError is
not raised then but the read tried again, the last window gone).
"""

import contextlib
import contextvars
import math
import os

import numpy as np

from . import _checks


# A piece of a read: at most this many bytes over every component (at
# least one snapshot). Dask reads the chunks of a piece in parallel, so a
# piece is usually the whole window read ahead (one snapshot at a time
# would read only as many chunks at once as there are components); the
# progress display is brought up to date between pieces.
PIECE_BYTES = 1 << 30
# The default window of a lazy series: as many snapshots as fit in this
# many bytes, and in an eighth of the memory available (the window and the
# next one are held at once while the next is read), at least two.
WINDOW_BYTES = 512 << 20
MEMORY_SHARE = 8
# The dask scheduler a lazy series is read with: None, dask's own choice
# (a client's cluster, when there is one); "threads" in the tasks of a
# cluster (local_reads), whose scheduler would queue the reads behind the
# very tasks that wait for them.
_SCHEDULER = contextvars.ContextVar("gridkernels_reads", default=None)


@contextlib.contextmanager
def local_reads():
    """Within it, this thread reads lazy series with dask's threads, in
    this process, whatever the scheduler configured."""
    token = _SCHEDULER.set("threads")
    try:
        yield
    finally:
        _SCHEDULER.reset(token)


def available_memory():
    """Bytes of memory available to this process now (the kernel's
    MemAvailable, within a cgroup's limit), or None when unknown."""
    found = []
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    found.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as limit, \
                open("/sys/fs/cgroup/memory.current") as used:
            top = limit.read().strip()
            if top != "max":
                found.append(int(top) - int(used.read()))
    except (OSError, ValueError):
        pass
    if not found:
        try:
            found.append(os.sysconf("SC_AVPHYS_PAGES")
                         * os.sysconf("SC_PAGE_SIZE"))
        except (ValueError, OSError, AttributeError):
            return None
    return max(min(found), 0)


def snapshot_bytes(field):
    """Bytes of one snapshot of every component, as stored."""
    return field.dtype.itemsize * field.ndim * math.prod(field.shape)


def default_window(field):
    """Snapshots of a lazy series held at once when the caller gives no
    window: what WINDOW_BYTES and the memory available allow, at least 2,
    at most the series."""
    budget = WINDOW_BYTES
    memory = available_memory()
    if memory is not None:
        budget = min(budget, memory // MEMORY_SHARE)
    return max(2, min(field.n_snapshots, budget // snapshot_bytes(field)))


def needed_snapshots(times, t0, t1):
    """[lo, hi): the snapshots that particles going from t0 (one per
    particle) to t1 can need, at least two."""
    n = times.size
    low, high = min(float(t0.min()), t1), max(float(t0.max()), t1)
    lo = max(int(np.searchsorted(times, low, "right")) - 1, 0)
    hi = min(int(np.searchsorted(times, high, "left")) + 1, n)
    if hi - lo < 2:
        hi = min(lo + 2, n)
        lo = hi - 2
    return lo, hi


def start_snapshots(field, t0, t1):
    """(first, last) snapshot the particles need for their first step, or
    None when none moves."""
    forward, backward = t1 > t0, t1 < t0
    times, top = field.times, field.times.size - 2
    k = np.empty(t0.size, dtype=np.int64)
    k[forward] = np.searchsorted(times, t0[forward], "right") - 1
    k[backward] = np.searchsorted(times, t0[backward], "left") - 1
    moving = forward | backward
    if not moving.any():
        return None
    k = np.clip(k[moving], 0, top)
    return int(k.min()), int(k.max()) + 1


class Windows:
    """Where each call's window of snapshots goes, and its snapshots: the
    whole series in memory, or windows of up to `size` snapshots placed
    where the waiting particles need them."""

    def __init__(self, field, size, t0, t1):
        self.field = field
        self.steady = field.steady
        self.forward = bool((t1 >= t0).all())
        self.backward = bool((t1 <= t0).all()) and not self.forward
        self.current = self.arrays = self.series = None
        if self.steady:
            return
        self.lo, self.hi = needed_snapshots(field.times, t0, t1)
        self.largest = size
        if not field.in_memory():
            self.series = Series(field, self)
        # A series read from storage starts small and grows (the engine
        # starts as soon as two snapshots are in); one in memory needs no
        # reading and takes the whole size at once.
        self.size = size if self.series is None else 2

    def place(self, need):
        """The window [start, stop) for the snapshots need = (first, last)
        (None: any window will do)."""
        if self.steady:
            return 0, 1
        if need is None:
            return self.current or (self.lo, min(self.lo + self.size,
                                                 self.hi))
        first, last = need
        if self.backward:
            stop = last + 1
            return max(stop - self.size, self.lo), stop
        stop = min(first + self.size, self.hi)
        return min(first, stop - 2), stop

    def load(self, span):
        """Per component, the arrays of the snapshots of the window span:
        one array of them all (in memory, steady), or one per snapshot (a
        lazy series). The next window placed is then larger."""
        if self.series is None:
            if span != self.current:
                self.arrays = None  # let the last window go before the next
                self.arrays = self.field.window(*span)
                self.current = span
            return self.arrays
        self.current = span
        self.series.release(span)
        arrays = self.series.window(span)
        self.size = min(2 * self.size - 1, self.largest)
        return arrays

    def read_ahead(self):
        """An iterator that reads the next window's snapshots a piece at a
        time (while the engine runs on the current one), or None when
        there is nothing to read or nowhere to predict."""
        if self.series is None or self.current is None:
            return None
        start, stop = self.current
        if self.forward and stop < self.hi:
            span = self.place((stop - 1, stop))
        elif self.backward and start > self.lo:
            span = self.place((start - 1, start))
        else:
            return None
        return self.series.reads(span, ahead=True)

    def close(self):
        """Lets go of every loaded snapshot."""
        self.arrays = None
        if self.series is not None:
            self.series.release(None)


class Series:
    """The loaded snapshots of a lazy series, per component: each read
    once while the windows go one way through it."""

    def __init__(self, field, windows):
        self.field, self.windows = field, windows
        self.sources = field.component_sources()
        self.loaded = [{} for _ in self.sources]
        self.edges = [_chunk_edges(s.time_chunks()) for s in self.sources]
        self.per_piece = max(1, PIECE_BYTES // snapshot_bytes(field))
        self.failure = None  # (snapshots, exception) of a read ahead

    def window(self, span):
        """Per component, the arrays of snapshots span[0]..span[1]-1,
        reading those not loaded."""
        for _ in self.reads(span, ahead=False):
            pass
        return [[loaded[k] for k in range(*span)] for loaded in self.loaded]

    def release(self, span):
        """Lets go of the snapshots no later window needs: those behind
        span in the direction the windows go (all outside it when the
        particles go both ways; every one for None). (A snapshot of a
        dask chunk of several holds no more than itself: dask copies a
        slice of less than half a chunk out of it.)"""
        w = self.windows
        for loaded in self.loaded:
            gone = [k for k in loaded if span is None
                    or (k < span[0] and not w.backward)
                    or (k >= span[1] and not w.forward)]
            for k in gone:
                del loaded[k]

    def reads(self, span, ahead):
        """Reads the snapshots of span that are not loaded, a piece at a
        time, yielding after each. ahead: a read of a window yet to come,
        whose failure is kept for the window that needs it."""
        if self.failure is not None:
            failed, error = self.failure
            if ahead:
                return
            if failed & set(range(*span)):
                self.failure = None
                # Memory short while two windows were held is tried again
                # now that the last one has gone; anything else is raised.
                if not isinstance(error, MemoryError):
                    raise error
        while True:
            piece = self._piece(span)
            if not piece:
                return
            try:
                self._read(piece)
            except Exception as e:  # noqa: B902 - raised when needed
                if not ahead:
                    raise
                self.failure = ({k for ks in piece for k in ks}, e)
                return
            yield

    def _piece(self, span):
        """The next snapshots to read for span, per component: up to
        per_piece snapshots in the order the windows go, each grown to
        its whole dask chunk (within the snapshots any window needs)."""
        order = range(*span)
        if self.windows.backward:
            order = reversed(order)
        taken = []
        for k in order:
            if any(k not in loaded for loaded in self.loaded):
                taken.append(k)
                if len(taken) == self.per_piece:
                    break
        if not taken:
            return None
        lo, hi = self.windows.lo, self.windows.hi
        piece = []
        for loaded, edges in zip(self.loaded, self.edges):
            ks = set()
            for k in taken:
                if k not in loaded:
                    first, last = _chunk_of(edges, k)
                    ks.update(range(max(first, lo), min(last, hi)))
            piece.append(sorted(k for k in ks if k not in loaded))
        return piece

    def _read(self, piece):
        """Loads the snapshots of piece, dask arrays in one computation."""
        parts = [(c, k, self.sources[c].snapshot(k))
                 for c, ks in enumerate(piece) for k in ks]
        lazy = [i for i, (_, _, a) in enumerate(parts)
                if _checks.instance_of(a, "dask.array", "Array")]
        if lazy:
            import dask

            try:
                computed = dask.compute(*[parts[i][2] for i in lazy],
                                        scheduler=_SCHEDULER.get())
            except MemoryError:
                names = ", ".join(self.sources[c].name
                                  for c, ks in enumerate(piece) if ks)
                snapshots = sorted({k for ks in piece for k in ks})
                raise MemoryError(
                    f"{names}: no memory to load snapshots {snapshots[0]} "
                    f"to {snapshots[-1]}") from None
            for i, a in zip(lazy, computed):
                parts[i] = parts[i][:2] + (a,)
        storage, shape = self.field.dtype, self.field.shape
        for c, k, a in parts:
            self.loaded[c][k] = self.sources[c].stored(
                a, storage, shape, f"snapshot {k}")


def _chunk_edges(chunks):
    """The first snapshot of every chunk and the end, or None."""
    if chunks is None or all(c == 1 for c in chunks):
        return None
    return np.concatenate(([0], np.cumsum(chunks))).astype(np.int64)


def _chunk_of(edges, k):
    """[first, last) of the chunk holding snapshot k."""
    if edges is None:
        return k, k + 1
    i = int(np.searchsorted(edges, k, "right")) - 1
    return int(edges[i]), int(edges[i + 1])
