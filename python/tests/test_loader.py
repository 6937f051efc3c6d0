"""Where the package finds its libraries: GRIDKERNELS_LIBRARY_DIR, relative
or absolute, checked in a fresh interpreter so that nothing is loaded yet;
the files the process then maps; library_path's argument; the process's
thread team."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import gridkernels as gk
from gridkernels import _loader
from gridkernels._loader import library
from helpers import loaded_file as mapped_file

# Imports the package in the directory it is started in, then moves to /
# before the first call loads anything.
PROBE = """
import os, sys
import gridkernels as gk
os.chdir("/")
try:
    print(gk.library_path(sys.argv[1]))
except gk.LibraryNotFoundError as error:
    print("error:", error)
"""


def loaded_file(name):
    """The file this process has mapped for library `name`."""
    gk.library_path(name)
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            base = os.path.basename(path)
            if base.startswith((f"lib{name}.so", f"{name}.so")):
                return os.path.realpath(path)
    raise AssertionError(f"lib{name} is not mapped")


def probe(cwd, library_dir, name):
    package_root = os.path.dirname(os.path.dirname(gk.__file__))
    env = dict(os.environ, PYTHONPATH=package_root)
    env[gk.ENV_VAR] = library_dir
    done = subprocess.run([sys.executable, "-c", PROBE, name], cwd=cwd, env=env,
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


@pytest.fixture
def library_folder(tmp_path):
    folder = tmp_path / "libs"
    folder.mkdir()
    shutil.copy(loaded_file("flowtrace"), folder / "libflowtrace.so.1")
    shutil.copy(loaded_file("seedgrow"), folder / "seedgrow.so")
    return folder


@pytest.mark.parametrize("name, file", [("flowtrace", "libflowtrace.so.1"),
                                        ("seedgrow", "seedgrow.so")])
@pytest.mark.parametrize("relative", [True, False])
def test_named_folder_is_used_after_a_change_of_directory(library_folder, name,
                                                          file, relative):
    value = "libs" if relative else str(library_folder)
    found = probe(library_folder.parent, value, name)
    assert found == str(library_folder / file)


def test_named_folder_without_the_library_is_an_error(tmp_path):
    (tmp_path / "empty").mkdir()
    found = probe(tmp_path, "empty", "seedgrow")
    assert found.startswith("error:")
    assert str(tmp_path / "empty") in found


@pytest.mark.parametrize("name", ["other", None, 3])
def test_library_path_names_its_argument_for_unknown_libraries(name):
    with pytest.raises(ValueError, match="name: expected 'flowtrace' or "
                       "'seedgrow'"):
        gk.library_path(name)


EXPORT_OF = {"flowtrace": "explicit_euler", "seedgrow": "extract_mask"}

LOADER_CHILD = """
import json, sys
from helpers import loaded_file
import gridkernels as gk
from gridkernels._loader import library
try:
    paths = {n: gk.library_path(n) for n in ("flowtrace", "seedgrow")}
except gk.LibraryNotFoundError as e:
    print(json.dumps({"error": str(e)}))
    sys.exit()
files = {n: loaded_file(library(n), s) for n, s in
         (("flowtrace", "explicit_euler"), ("seedgrow", "extract_mask"))}
print(json.dumps({"paths": paths, "files": files}))
"""


def load_in_child(folder):
    env = dict(os.environ, **{gk.ENV_VAR: str(folder)})
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(gk.__file__)),
         os.path.dirname(os.path.abspath(__file__))]
        + env.get("PYTHONPATH", "").split(os.pathsep))
    done = subprocess.run([sys.executable, "-c", LOADER_CHILD], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def test_libraries_load_from_the_folder_the_variable_names(tmp_path):
    # Copies of both libraries in a folder of their own: the variable sends
    # the loader there, and those very files are what the process maps.
    for name, symbol in EXPORT_OF.items():
        source = mapped_file(library(name), symbol)
        shutil.copy(source, tmp_path / os.path.basename(gk.library_path(name)))
    report = load_in_child(tmp_path)
    for name, path in report["paths"].items():
        assert os.path.dirname(path) == str(tmp_path), (name, path)
        assert report["files"][name] == path


def test_a_named_folder_without_the_libraries_is_an_error_naming_it(
        tmp_path):
    report = load_in_child(tmp_path)
    assert gk.ENV_VAR in report["error"]
    assert str(tmp_path) in report["error"]


def test_one_team_per_process_serves_both_libraries_and_a_forked_child():
    from gridkernels import _capi
    cores = _capi.online_cores()
    assert _loader.team("flowtrace", 1) is None
    assert _loader.team("seedgrow", 0) is None
    team = _loader.team("flowtrace", -1)
    assert team is not None
    assert _loader.team("seedgrow", -1) == team == _loader.team("flowtrace", 2)
    # More threads than the team has: the call starts the threads it asks for.
    assert _loader.team("flowtrace", cores + 1) is None
    pid = os.fork()
    if pid == 0:
        fresh = _loader._team is None and _loader.team("flowtrace", -1) not in (None, team)
        os._exit(0 if fresh else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert _loader.team("flowtrace", -1) == team


# Run in a child whose CPU affinity set is two cores: workers=-1 must take
# two threads there, in Python's count and in the library's team.
AFFINITY_PROBE = """
import json, os
import gridkernels as gk
from gridkernels import _capi, _loader
_loader.team("flowtrace", -1)
print(json.dumps({"python": _capi.online_cores(),
                  "team": _loader._team_threads}))
"""


def test_workers_minus_one_counts_the_cpu_affinity_set_not_the_machine():
    allowed = sorted(os.sched_getaffinity(0))
    kept = allowed[:2]
    package_root = os.path.dirname(os.path.dirname(gk.__file__))
    done = subprocess.run(
        [sys.executable, "-c", AFFINITY_PROBE],
        env=dict(os.environ, PYTHONPATH=package_root), capture_output=True,
        text=True, check=True,
        preexec_fn=lambda: os.sched_setaffinity(0, kept))
    report = json.loads(done.stdout)
    assert report == {"python": len(kept), "team": len(kept)}
