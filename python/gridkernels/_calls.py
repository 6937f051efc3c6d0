"""The one way the package calls the library's status entry points.

Every call goes through Calls: its thread count clamped by one rule, the
process's thread team, a cancel flag and a progress counter (through
cancellable_call: on the main thread a helper thread runs the call while
the caller shows the counter and stays able to take Ctrl-C), the arrays
the arguments point into held until the call has returned, and a failed
status raised as the exception it stands for. The calls that make up one
call of the package share one Calls and so one progress display.
"""

from ._cancellable import cancellable_call
from ._capi import raise_for_status
from ._loader import library, team


def threads_option(workers, items=None):
    """gk_options.threads for `workers` threads over `items` pieces of
    work: -1 is one per core; more threads than items would only wait.
    items None: the library shares the work out itself (region growing
    takes at most one thread per region)."""
    if workers == -1 or items is None:
        return workers
    return max(1, min(workers, items))


def entry_point(library_name, name):
    """The entry point `name` of library `library_name`, looked up at
    every call (so that tests can put a failing one in its place)."""
    return getattr(library(library_name), name)


class Calls:
    """Makes the C calls of one call of the package on `workers` threads,
    showing their progress counters on `bar` (a display of _progress in
    the entry point's units, or None).

    done is the progress of the calls so far: while a display shows them,
    each call adds the count its counter reaches (in the entry point's own
    units); a caller that knows better (the tracers credit a finished particle
    with all of max_steps) sets it with settle()."""

    def __init__(self, library_name, workers, bar=None):
        self.library_name = library_name
        self.workers = workers
        self.bar = bar
        self.done = 0.0
        self._shown = 0.0

    @property
    def shows(self):
        """Whether the counters are drawn anywhere."""
        return self.bar is not None and self.bar.shows

    def _show(self, amount):
        if amount > self._shown:
            self.bar.advance(amount - self._shown)
            self._shown = amount

    def settle(self, done):
        """The calls so far have done `done`."""
        self.done = done
        if self.shows:
            self._show(done)

    def __call__(self, name, *arguments, items=None, keep=(),
                 out_of_memory=None, field_model=None, meanwhile=None):
        """name(*arguments, options); raises what a failed status stands
        for. items: the pieces of work the threads share (seeds,
        particles; None: the library clamps). keep: the arrays the
        arguments point into. out_of_memory: the message of a MemoryError
        (what the outputs then hold). field_model: the FtFieldModel of a
        node-field call, or None. meanwhile: work for the calling thread
        while the call runs (see cancellable_call)."""
        threads = threads_option(self.workers, items)
        show = None
        if self.shows:
            base = self.done

            def show(count):
                self.done = base + count
                self._show(self.done)
        status = cancellable_call(entry_point(self.library_name, name),
                                  arguments, threads, show,
                                  team(self.library_name, threads), keep,
                                  field_model, meanwhile)
        raise_for_status(status, name, threads=threads,
                         out_of_memory=out_of_memory)


def call(library_name, name, *arguments, workers, items=None, keep=(),
         out_of_memory=None):
    """One call of `name` with nothing to show (see Calls.__call__)."""
    Calls(library_name, workers)(name, *arguments, items=items, keep=keep,
                                 out_of_memory=out_of_memory)
