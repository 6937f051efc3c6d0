"""Builds the wheel of gridkernels: the pure-Python package from python/
plus the two shared libraries, compiled by CMake from this checkout and
copied beside the package's modules (where its loader looks first).

The checkout stays untouched: the CMake build, setuptools' build folder
and its egg-info all go to one scratch folder that is removed at exit.
Extra CMake arguments can be passed in GRIDKERNELS_CMAKE_ARGS.
"""

import atexit
import os
import shlex
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.editable_wheel import editable_wheel

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # only needed to build a wheel
    bdist_wheel = None

ROOT = os.path.dirname(os.path.abspath(__file__))
SCRATCH = tempfile.mkdtemp(prefix="gridkernels-build-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)

# The installed file names the package's loader tries first.
LIBRARIES = ("libflowtrace.so.1", "libseedgrow.so.1")

# Only the libraries: no tests, benchmarks, fuzzing, examples or staging.
CMAKE_OPTIONS = [
    "-DCMAKE_BUILD_TYPE=Release",
    "-DCMAKE_INSTALL_LIBDIR=lib",
    "-DGRIDKERNELS_BUILD_TESTS=OFF",
    "-DGRIDKERNELS_BUILD_BENCH=OFF",
    "-DGRIDKERNELS_BUILD_FUZZ=OFF",
    "-DGRIDKERNELS_BUILD_EXAMPLES=OFF",
    "-DGRIDKERNELS_BUILD_PYTHON=OFF",
]


def cmake_generator():
    if os.environ.get("CMAKE_GENERATOR") or not shutil.which("ninja"):
        return []
    return ["-G", "Ninja"]


def run(command):
    print("+ " + " ".join(shlex.quote(c) for c in command), flush=True)
    subprocess.run(command, check=True)


def build_libraries(destination):
    """Configures, builds and installs the libraries in the scratch folder
    and copies the real files (no links: wheels hold none) to destination."""
    if not shutil.which("cmake"):
        raise RuntimeError(
            "gridkernels needs CMake (3.25 or later) and a C++17 compiler to "
            "build its libraries (Debian: apt-get install cmake ninja-build g++)")
    build = os.path.join(SCRATCH, "cmake")
    prefix = os.path.join(SCRATCH, "prefix")
    extra = shlex.split(os.environ.get("GRIDKERNELS_CMAKE_ARGS", ""))
    run(["cmake", "-S", ROOT, "-B", build, *cmake_generator(), *CMAKE_OPTIONS, *extra])
    run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
    run(["cmake", "--install", build, "--prefix", prefix])
    os.makedirs(destination, exist_ok=True)
    for name in LIBRARIES:
        shutil.copyfile(os.path.realpath(os.path.join(prefix, "lib", name)),
                        os.path.join(destination, name))


class BuildPyWithLibraries(build_py):
    def run(self):
        super().run()
        if not self.dry_run:
            build_libraries(os.path.join(self.build_lib, "gridkernels"))


class NoEditableInstall(editable_wheel):
    """An editable install imports python/ in place, where no libraries
    are: it would install a package that cannot find them."""

    def run(self):
        raise RuntimeError(
            "gridkernels cannot be installed in editable mode (pip install -e): "
            "the libraries are built into the installed package. Run "
            "'pip install .' again after a change, or, after a CMake build, use "
            "PYTHONPATH=<build>/python (the package staged with its libraries)")


commands = {"build_py": BuildPyWithLibraries, "editable_wheel": NoEditableInstall}

if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """A wheel for this platform (it holds machine code) that any
        Python 3 can load (the libraries are reached through ctypes)."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(
    cmdclass=commands,
    options={
        "build": {"build_base": os.path.join(SCRATCH, "setuptools")},
        "egg_info": {"egg_base": SCRATCH},
    },
)
