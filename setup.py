"""Builds the tarvel Python package's extension: `pip install --no-build-isolation .`

The package's metadata is in pyproject.toml. The extension is the CMake target _tarvel, built
here in a CMake build folder of its own (under build-python/) against the interpreter that runs
this file, then copied into the package. Only Debian's setuptools and wheel are needed; nothing
is downloaded.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tarvel VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures and builds the module with CMake instead of compiling sources itself."""

    def build_extension(self, extension):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARVEL_TESTS=OFF", "-DTARVEL_BENCH=OFF", "-DTARVEL_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_tarvel", "--parallel", jobs],
                       check=True)
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(build / "python" / "tarvel" / target.name, target)


setup(
    version=project_version(),
    ext_modules=[Extension("tarvel._tarvel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}},
)
