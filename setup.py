"""Builds the library with CMake and puts it into the wheel as the
lumbravexion_tessel extension module, beside the package tessel (which
loads it from there). See pyproject.toml for the install command.

LX_CMAKE_ARGS adds arguments to the CMake configuration (for example
"-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"); LX_LIBRARY names a library
already built (the liblumbravexion_tessel.so.MAJOR of a build tree) to
take instead of building one.
"""
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def header_version() -> str:
    text = (ROOT / "include" / "lumbravexion_tessel.h").read_text()
    parts = [re.search(rf"^#define LX_VERSION_{p} (\d+)$", text, re.M) for p in
             ("MAJOR", "MINOR", "PATCH")]
    return ".".join(m.group(1) for m in parts if m)


class NoWheelSupport(Command):
    """Stands for bdist_wheel in a Python that lacks it (setuptools before
    70.1 without the wheel package), where pip would only say "invalid
    command 'bdist_wheel'"."""

    def initialize_options(self) -> None:
        sys.exit(f"error: {sys.executable} cannot build wheels: its setuptools has no "
                 "bdist_wheel and the package 'wheel' is not installed. Make the virtual "
                 "environment with Debian's interpreter, which has both (python3-wheel):\n"
                 "  /usr/bin/python3 -m venv --system-site-packages venv\n"
                 "or install 'wheel' into this Python first.")

    def finalize_options(self) -> None:
        pass

    def run(self) -> None:
        pass


def wheel_support() -> dict:
    if (importlib.util.find_spec("wheel") is None
            and importlib.util.find_spec("setuptools.command.bdist_wheel") is None):
        return {"bdist_wheel": NoWheelSupport}
    return {}


class BuildLibrary(build_ext):
    def build_extension(self, ext: Extension) -> None:
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        given = os.environ.get("LX_LIBRARY")
        if given:
            library = Path(given)
        else:
            build = Path(self.build_temp).resolve() / "cmake"
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build),
                            "-DCMAKE_BUILD_TYPE=Release", "-DLX_TESTS=OFF", "-DLX_BENCH=OFF",
                            *shlex.split(os.environ.get("LX_CMAKE_ARGS", ""))], check=True)
            subprocess.run(["cmake", "--build", str(build), "--target", "lumbravexion_tessel"],
                           check=True)
            major = header_version().split(".")[0]
            library = build / "lib" / f"liblumbravexion_tessel.so.{major}"
        # The file itself (a wheel holds no links).
        shutil.copyfile(library.resolve(), target)


setup(
    version=header_version(),
    ext_modules=[Extension("lumbravexion_tessel", sources=[])],
    cmdclass={"build_ext": BuildLibrary, **wheel_support()},
    # Away from the CMake build folders, whose lib/ setuptools would
    # otherwise take for its own.
    options={"build": {"build_base": "build-pip"}},
)
