"""Finding and loading the two shared libraries.

Search order for each library:

1. the folder named by the environment variable GRIDKERNELS_LIBRARY_DIR
   (when it is set, the library must be there); a relative folder is taken
   from the directory the program was in when it imported the package;
2. the folder of this package (pip installs the libraries there, and a
   build tree stages them there);
3. the system's dynamic loader (LD_LIBRARY_PATH, the ldconfig cache, ...).

Libraries are loaded on first use, so importing the package never fails
because one of them is missing.
"""

import ctypes
import os
import threading

from . import _checks
from ._capi import PROTOTYPES

ENV_VAR = "GRIDKERNELS_LIBRARY_DIR"

# Loading is deferred to first use, when the program may have changed its
# directory: relative folders are resolved against the one at import.
try:
    _IMPORT_DIR = os.getcwd()
except OSError:  # the current directory was removed
    _IMPORT_DIR = None

# File names tried in each folder, most specific first. The tracer library
# and the region growing library also exist as flowtrace.so and seedgrow.so,
# with the same exports.
_FILE_NAMES = {
    "flowtrace": ("libflowtrace.so.1", "libflowtrace.so", "flowtrace.so"),
    "seedgrow": ("libseedgrow.so.1", "libseedgrow.so", "seedgrow.so"),
}

_loaded = {}
_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """Raised when a shared library of the package cannot be found."""


def _named_folder(env_dir):
    """The absolute folder GRIDKERNELS_LIBRARY_DIR names."""
    if os.path.isabs(env_dir):
        return env_dir
    if _IMPORT_DIR is None:
        raise LibraryNotFoundError(
            f"{ENV_VAR}={env_dir!r} is relative, and the directory the "
            "program was in at import no longer exists: give an absolute path"
        )
    return os.path.join(_IMPORT_DIR, env_dir)


def _candidates(name):
    env_dir = os.environ.get(ENV_VAR)
    if env_dir:
        folder = _named_folder(env_dir)
        paths = [os.path.join(folder, f) for f in _FILE_NAMES[name]]
        found = [p for p in paths if os.path.exists(p)]
        if not found:
            raise LibraryNotFoundError(
                f"{ENV_VAR}={env_dir!r} (the folder {folder}) holds none of "
                f"{', '.join(_FILE_NAMES[name])}"
            )
        return found
    own_dir = os.path.dirname(os.path.abspath(__file__))
    local = [os.path.join(own_dir, f) for f in _FILE_NAMES[name]]
    return [p for p in local if os.path.exists(p)] + list(_FILE_NAMES[name])


def library(name):
    """The loaded library `name` ("flowtrace" or "seedgrow"), prototyped."""
    lib = _loaded.get(name)
    if lib is not None:
        return lib
    with _lock:
        if name in _loaded:
            return _loaded[name]
        errors = []
        for candidate in _candidates(name):
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as exc:
                errors.append(f"{candidate}: {exc}")
                continue
            break
        else:
            raise LibraryNotFoundError(
                f"cannot load lib{name}; set {ENV_VAR} to the folder that "
                "holds it, or install it where the system's loader finds it. "
                "Tried: " + "; ".join(errors)
            )
        for func, (restype, argtypes) in PROTOTYPES[name].items():
            f = getattr(lib, func)
            f.argtypes = argtypes
            f.restype = restype
        lib._gridkernels_path = candidate
        _loaded[name] = lib
        return lib


# The process's thread team (gk_team_create): created on first use by a
# call with several threads, shared by every later one, of either library.
# A forked child has none of its workers and makes a team of its own.
_team = None
_team_threads = 0


def _forget_team():
    global _team
    _team = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_team)


def team(name, threads):
    """The team for a call of library `name` with gk_options.threads
    `threads`: None for the calling thread alone, for more threads than
    the team has (one per core; the call then starts the threads it asks
    for), and if no team could be made."""
    global _team, _team_threads
    if threads in (0, 1):
        return None
    if _team is None:
        lib = library(name)
        with _lock:
            if _team is None:
                made = lib.gk_team_create(-1)
                _team_threads = lib.gk_team_threads(made) if made else 0
                _team = made or 0
    if not _team or threads > _team_threads:
        return None
    return _team


def library_path(name):
    """The file the library `name` ("flowtrace" or "seedgrow") was loaded
    from."""
    if not isinstance(name, str) or name not in PROTOTYPES:
        raise ValueError(
            f"name: expected 'flowtrace' or 'seedgrow', got "
            f"{_checks.shown(name)}")
    return library(name)._gridkernels_path
