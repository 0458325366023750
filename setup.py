"""Builds the library with CMake and puts it into the wheel as the
lumbravexion_tessel extension module, beside the package tessel (which
loads it from there). See pyproject.toml for the install command.

LX_CMAKE_ARGS adds arguments to the CMake configuration (for example
"-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"); LX_LIBRARY names a library
already built (the liblumbravexion_tessel.so.MAJOR of a build tree) to
take instead of building one.
"""
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def header_version() -> str:
    text = (ROOT / "include" / "lumbravexion_tessel.h").read_text()
    parts = [re.search(rf"^#define LX_VERSION_{p} (\d+)$", text, re.M) for p in
             ("MAJOR", "MINOR", "PATCH")]
    return ".".join(m.group(1) for m in parts if m)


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
    cmdclass={"build_ext": BuildLibrary},
    # Away from the CMake build folders, whose lib/ setuptools would
    # otherwise take for its own.
    options={"build": {"build_base": "build-pip"}},
)
