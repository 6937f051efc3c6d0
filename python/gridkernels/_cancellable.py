"""One C call that Ctrl-C can stop and a display can follow: the
mechanism under _calls, through which every call of the package goes.

The extended entry points take a cancel flag and a progress counter in
their options (gridkernels.h). A long call runs on a helper thread (ctypes
lets go of the GIL for it) while the calling thread waits, shows the
counter, and stays able to take Ctrl-C: on KeyboardInterrupt (or any
exception a signal handler raises) it sets the flag, waits for the call to
return, every output then in the state the entry point documents for a
cancelled call, and raises the exception again.

Only the main thread receives signals, so elsewhere, with nothing to show,
the call is made on the calling thread itself (whose stack may be small:
32 KiB is enough for the cell tracers and region growing, 64 KiB for the
node-field entry points); so it is when no helper thread can be started.
"""

import ctypes
import signal
import threading

from ._capi import GkOptions

# How often the waiting thread wakes to show progress.
POLL_SECONDS = 0.1


def cancellable_call(function, arguments, threads, show=None, team=None,
                     keep=(), field_model=None, meanwhile=None):
    """function(*arguments, options) with options of `threads` threads (on
    the thread team `team`, when given), a cancel flag and a progress
    counter; returns its status. show(count), when given, is called with
    the counter's value as it grows and once at the end. keep: the objects
    (arrays) whose memory the arguments point into. field_model: an
    FtFieldModel for the options (node-field calls), or None. meanwhile:
    an iterator the calling thread goes through while the call runs, one
    item between two looks at the counter, until it ends or the call
    returns (what is left of it is the caller's); what it raises cancels
    the call and is raised once the call has returned."""
    cancel = ctypes.c_int32(0)
    counter = ctypes.c_uint64(0)
    options = GkOptions(threads, 0, ctypes.addressof(cancel),
                        ctypes.addressof(counter), team,
                        None if field_model is None
                        else ctypes.addressof(field_model))
    keep = tuple(keep) + ((field_model,) if field_model is not None else ())
    options_ref = ctypes.byref(options)
    if show is None and meanwhile is None and \
            threading.current_thread() is not threading.main_thread():
        return function(*arguments, options_ref)
    outcome = []
    returned = threading.Event()

    def work():
        # The helper holds `keep` (and the flag and counter, through
        # options_ref) until the call returns, even should the calling
        # thread have left (an interrupt that came as the helper started).
        try:
            outcome.append(function(*arguments, options_ref))
        except BaseException as e:  # noqa: B902 - raised on the caller's thread
            outcome.append(e)
        finally:
            returned.set()
            del keep[:]

    keep = list(keep)
    helper = threading.Thread(target=work, name="gridkernels call",
                              daemon=True)
    started = False
    # Waiting goes through the event, never Thread.join: a join that
    # KeyboardInterrupt breaks into can take a running thread for a
    # finished one (Python 3.11's threading), and the C call would still be
    # writing the caller's arrays.
    try:
        try:
            interrupted = _start(helper)
        except RuntimeError:
            # No thread to spare (memory or a thread limit): the call runs
            # here, and Ctrl-C waits until it returns.
            return function(*arguments, options_ref)
        started = True
        if interrupted:
            raise KeyboardInterrupt
        if meanwhile is not None:
            for _ in meanwhile:
                if show is not None:
                    show(counter.value)
                if returned.is_set():
                    break
        while not returned.is_set():
            returned.wait(POLL_SECONDS)
            if show is not None:
                show(counter.value)
    except BaseException:
        # Set before the call begins, the flag makes it return at once
        # with nothing written.
        cancel.value = 1
        if started or helper.is_alive():
            _wait_for(returned)
            _join(helper)
        raise
    helper.join()  # it has returned: it ends at once, leaving no thread
    if show is not None:
        show(counter.value)
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


def _start(helper):
    """Start the helper; True when Ctrl-C came meanwhile. Thread.start
    waits for the new thread to run, and a KeyboardInterrupt raised in that
    wait would leave a thread that is not yet alive but then starts, after
    the caller has gone on. So on the main thread, with Python's own
    handler in place, Ctrl-C is noted during the start and raised once the
    thread runs (a caller's own handler is left alone)."""
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        helper.start()
        return False
    came = []
    signal.signal(signal.SIGINT, lambda number, frame: came.append(number))
    try:
        helper.start()
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    return bool(came)


def _join(helper):
    """Wait for the helper thread, whose call has returned, to end, while
    an exception is on its way: further Ctrl-Cs are that same one."""
    while helper.is_alive():
        try:
            helper.join()
        except BaseException:  # noqa: B902 - a second Ctrl-C: keep waiting
            continue


def _wait_for(returned):
    """Wait until the call has returned, whatever more Ctrl-Cs come
    meanwhile: until then it writes the caller's arrays."""
    while not returned.is_set():
        try:
            returned.wait()
        except BaseException:  # noqa: B902 - a second Ctrl-C: keep waiting
            continue
