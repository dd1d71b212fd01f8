"""Builds the package's extensions with this tree's CMake project, so that pip
installs the same code that the C++ tests and benchmarks run. The version is
the CMake project's, read from the top CMakeLists.txt."""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(tarn\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt states no project version")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


# Every extension of the package, built by the CMake target tarn_python.
EXTENSIONS = ["tarn._f143", "tarn._capture"]


class CMakeBuild(build_ext):
    def build_extensions(self):
        build = ROOT / "build" / "python-package"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARN_BUILD_PYTHON=ON",
            "-DTARN_BUILD_TESTS=OFF",
            "-DTARN_BUILD_BENCHMARKS=OFF",
            # tarn.demo writes the synthetic card of the tarn command's demo.
            "-DTARN_BUILD_TOOLS=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        try:
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks in the system's places
        if "CMAKE_CXX_COMPILER_LAUNCHER" in os.environ:
            configure.append(f"-DCMAKE_CXX_COMPILER_LAUNCHER={os.environ['CMAKE_CXX_COMPILER_LAUNCHER']}")
        subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "tarn_python", "-j", jobs], check=True)
        built = build / "python" / "tarn"
        for ext in self.extensions:
            module = ext.name.rpartition(".")[2]
            target = pathlib.Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            self.copy_file(str(next(built.glob(f"{module}.*.so"))), str(target))
        # The version module that CMake makes from the project's version.
        package = pathlib.Path(self.get_ext_fullpath(EXTENSIONS[0])).parent
        self.copy_file(str(built / "_version.py"), str(package / "_version.py"))


setup(version=project_version(), ext_modules=[CMakeExtension(name) for name in EXTENSIONS],
      cmdclass={"build_ext": CMakeBuild})
