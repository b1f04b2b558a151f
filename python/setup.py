"""Builds the nilo package: the library (nilo_X86) from this checkout with
CMake, the extension (_nilo) with pybind11 against it, and ships the library
inside the package beside the extension, which finds it through its run path
($ORIGIN): the installed package needs no other copy of nilo.

Run by pip (see the README, "Reading from Python"):

    pip install --no-build-isolation --no-index ./python

CMake works in the setuptools build folder (python/build/...), which pip
keeps between installs, so that installing again rebuilds only what changed.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# The file name the extension asks for: the library's soname.
LIBRARY = "libnilo_X86.so.1"


def library_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(nilo\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError(f"no project version in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class BuildWithLibrary(build_ext):
    """build_ext that first builds the library and then ships it."""

    def run(self) -> None:
        if not (ROOT / "lib" / "read" / "nilo_read.h").is_file():
            raise RuntimeError(f"{ROOT} is not a nilo checkout: the package is built from the checkout it lies in")
        library_dir = self.build_library()
        for extension in self.extensions:
            extension.library_dirs.append(str(library_dir))
        super().run()
        targets = [Path(self.build_lib) / "nilo"]
        if self.inplace:
            targets.append(HERE / "nilo")
        for target in targets:
            target.mkdir(parents=True, exist_ok=True)
            # The file itself, under its soname (a wheel keeps no links).
            shutil.copyfile(library_dir / LIBRARY, target / LIBRARY)
            os.chmod(target / LIBRARY, 0o755)

    def build_library(self) -> Path:
        build = Path(self.build_temp).resolve() / "nilo-library"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            # Only the library is built: no tests, benchmarks or tools.
            "-DNILO_BUILD_TESTS=OFF", "-DNILO_BUILD_BENCH=OFF",
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "nilo_X86"], check=True)
        return build / "lib"


setup(
    version=library_version(),
    ext_modules=[
        Pybind11Extension(
            "nilo._nilo",
            ["src/_nilo.cpp"],
            include_dirs=[str(ROOT / "lib" / "read")],
            libraries=["nilo_X86"],
            extra_link_args=["-Wl,-rpath,$ORIGIN"],
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
)
