"""Progress display of long calls: tqdm when it is installed, otherwise
one plain line on stderr, rewritten in place.

A display that fails (a closed stderr, a broken pipe as under
`python x.py 2>&1 | head`) goes silent: the call it shows goes on and
finishes as it would without it."""

import functools
import sys
import time


def progress_bar(enabled, total, description, unit="steps"):
    """A display with advance(amount) and the context-manager protocol.
    total and the amounts are counts of `unit` (steps, or the seeds of
    ft_ftle; floats: they may exceed any integer type's range); total None
    when it is not known ahead. Without a stderr (sys.stderr None, as
    under pythonw or in some services) there is nowhere to draw: silent."""
    if not enabled or sys.stderr is None:
        return _Silent()
    try:
        import tqdm
    except ImportError:
        return _Line(total, description, sys.stderr, unit)
    try:
        return _Tqdm(tqdm.tqdm, total, description, unit)
    except Exception:  # noqa: BLE001 - any failure to draw: no display
        return _Silent()


def _silenced_on_failure(draw):
    """draw(self, ...), except that once it raises (any error of the
    stream, which the display cannot know in advance), the display draws
    nothing more."""
    @functools.wraps(draw)
    def guarded(self, *args):
        if self.broken:
            return
        try:
            draw(self, *args)
        except Exception:  # noqa: BLE001 - the call goes on undisplayed
            self.broken = True
    return guarded


class _Silent:
    broken = False
    shows = False  # whether there is anything to draw progress on

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def advance(self, amount):
        pass


class _Tqdm(_Silent):
    shows = True

    def __init__(self, tqdm_class, total, description, unit="steps"):
        self._bar = tqdm_class(total=total, desc=description,
                               unit=unit.rstrip("s"), unit_scale=True,
                               leave=True)

    @_silenced_on_failure
    def advance(self, amount):
        if amount > 0:
            self._bar.update(amount)

    def __exit__(self, *exc):
        self._close()
        return False

    @_silenced_on_failure
    def _close(self):
        self._bar.close()


class _Line(_Silent):
    """'description:  42% 1.2e+06/2.9e+06 steps 3.1 s', redrawn at
    most ten times a second and once at the end."""

    REDRAW_SECONDS = 0.1
    shows = True

    def __init__(self, total, description, stream, unit="steps"):
        self._total = total
        self._description = description
        self._stream = stream
        self._unit = unit
        self._done = 0.0
        self._start = time.perf_counter()
        self._drawn = None

    @_silenced_on_failure
    def advance(self, amount):
        self._done += amount
        now = time.perf_counter()
        if self._drawn is None or now - self._drawn >= self.REDRAW_SECONDS:
            self._draw(now)

    def _draw(self, now):
        if self._total is None:
            done = f"{self._done:.3g} {self._unit}"
        else:
            share = self._done / self._total if self._total > 0 else 1.0
            done = (f"{100 * share:3.0f}% {self._done:.3g}/{self._total:.3g} "
                    f"{self._unit}")
        self._stream.write(f"\r{self._description}: {done} "
                           f"{now - self._start:.1f} s")
        self._stream.flush()
        self._drawn = now

    def __exit__(self, *exc):
        self._end()
        return False

    @_silenced_on_failure
    def _end(self):
        self._draw(time.perf_counter())
        self._stream.write("\n")
        self._stream.flush()
