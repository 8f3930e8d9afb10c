"""Builds the tavric wheel through the project's CMake: the extension module
tavric._core and libtavric beside it (the module finds it through $ORIGIN).

TAVRIC_CMAKE_BUILD_DIR names a configured build tree to take them from (the
test suite's own, so that a wheel costs no second build); otherwise a build
tree of the library and the module alone is made under build/wheel.
pyproject.toml holds the rest of the package's description."""

import os
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    # The one version the build has: the project's, which CMake reads too.
    with open(os.path.join(HERE, "VERSION")) as f:
        return f.read().strip()


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("TAVRIC_CMAKE_BUILD_DIR")
        if not build:
            build = os.path.join(HERE, "build", "wheel")
            subprocess.run(["cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DTAVRIC_BENCH=OFF",
                            "-DTAVRIC_JNI=OFF", "-DTAVRIC_JVM_TESTS=OFF", "-DTAVRIC_PYTHON=ON"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", build, "--target", "tavric_python", "-j", jobs], check=True)
        with open(os.path.join(build, "python", "wheel_files.txt")) as f:
            module, library = f.read().split()
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        shutil.copy2(module, os.path.join(target, os.path.basename(module)))
        shutil.copy2(library, os.path.join(target, os.path.basename(library)))


# setuptools' own scratch goes under build/ (ignored), not into the sources.
SCRATCH = os.path.join("build", "python-setuptools")
os.makedirs(os.path.join(HERE, SCRATCH), exist_ok=True)
setup(version=project_version(), ext_modules=[Extension("tavric._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": SCRATCH}, "egg_info": {"egg_base": SCRATCH}})
