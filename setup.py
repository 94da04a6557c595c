"""Builds the framelens module with the project's CMake build and bundles libframelens.so.

The wheel holds the module, its type stubs and the library it loads from beside itself. Both
link the system's OpenCV 4.6 (libopencv_*.so.406), which a wheel cannot carry: its metadata
names those libraries as Requires-External, the Debian 12 packages that hold them.

FRAMELENS_CMAKE_BUILD_DIR chooses the CMake build folder (default: under setuptools' build
folder), so that a second build reuses the first; FRAMELENS_CMAKE_ARGS adds configure options
(e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache).
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

import distutils.dist  # after setuptools: the distutils it uses

SOURCE = pathlib.Path(__file__).resolve().parent

# The system libraries the module and the library link (the OpenCV 4.6 modules), by the Debian 12
# packages that hold them.
REQUIRES_EXTERNAL = [
    "libopencv-core406",
    "libopencv-imgproc406",
    "libopencv-imgcodecs406",
    "libopencv-dnn406",
    "libopencv-video406",
]


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\(framelens VERSION ([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project(framelens VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures and builds the library and the module, then copies both and the stubs."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if not cmake:
            raise RuntimeError("building framelens needs cmake (Debian: apt install cmake)")
        build_dir = pathlib.Path(os.environ.get("FRAMELENS_CMAKE_BUILD_DIR") or
                                 pathlib.Path(self.build_temp) / "cmake").resolve()
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            cmake, "-S", str(SOURCE), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DFRAMELENS_BUILD_PYTHON=ON",
            "-DFRAMELENS_BUILD_TESTS=OFF",
            "-DFRAMELENS_BUILD_BENCH=OFF",
            "-DFRAMELENS_BUILD_APP=OFF",
            "-DFRAMELENS_INSTALL=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        try:  # pybind11 from the build's environment (PyPI's has its CMake files inside)
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        configure += shlex.split(os.environ.get("FRAMELENS_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run([cmake, "--build", str(build_dir), "--target", "framelens_python",
                        "framelens", "-j", jobs], check=True)

        module_dir = build_dir / "python"
        modules = sorted(module_dir.glob("framelens.*.so"))
        if len(modules) != 1:
            raise RuntimeError(f"expected one built module in {module_dir}, found {modules}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(modules[0], target)
        # The library under the name the module looks for beside itself; the file, not the link.
        shutil.copyfile((module_dir / "libframelens.so").resolve(), target.parent / "libframelens.so")
        shutil.copyfile(module_dir / "framelens.pyi", target.parent / "framelens.pyi")


_write_pkg_file = distutils.dist.DistributionMetadata.write_pkg_file


class _Text:
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)


def write_pkg_file(self, file):
    """Core metadata with Requires-External, which setuptools has no option for: the fields go
    after the other header fields, before the description body if there is one."""
    written = _Text()
    _write_pkg_file(self, written)
    text = "".join(written.parts)
    fields = "".join(f"Requires-External: {name}\n" for name in REQUIRES_EXTERNAL)
    head, blank, body = text.partition("\n\n")
    file.write(head + "\n" + fields + "\n" + body if blank else text + fields)


distutils.dist.DistributionMetadata.write_pkg_file = write_pkg_file

setup(
    version=project_version(),
    ext_modules=[CMakeExtension("framelens")],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' staging folders inside build/, apart from a CMake build of the same name
    options={"build": {"build_base": "build/setuptools"}},
    zip_safe=False,
)
