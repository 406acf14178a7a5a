"""Builds the Z7API extension module with CMake for the interpreter running this script, so that
`pip install -v --no-build-isolation .` installs the Z7 package with its module and the module's stub.

pip shows a build's output only with -v; without it the CMake build (minutes on a fresh tree) runs
behind a spinner. Type checkers find the package through its py.typed marker and the module through
the stub-only package Z7API-stubs, since a marker cannot mark a module that is not in a package.

Z7_CMAKE_BUILD_DIR names an existing, configured build tree to reuse (only the module's target is
brought up to date there; the tree is not configured again); without it a fresh tree is configured
under the build's temporary folder. Z7_CMAKE_ARGS adds configure arguments to a fresh tree.
"""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    """build_ext that lets CMake compile Z7API and copies the module and its stub into the build."""

    def build_extension(self, ext):
        target = "Z7API_py%d%d" % sys.version_info[:2]
        self._progress("building %s for %s with CMake" % (target, sys.executable))
        build_dir = os.environ.get("Z7_CMAKE_BUILD_DIR")
        if build_dir:
            build_dir = os.path.abspath(build_dir)
            self._progress("reusing the configured tree in %s" % build_dir)
        else:
            build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
            os.makedirs(build_dir, exist_ok=True)
            args = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPython3_EXECUTABLE=" + sys.executable, "-DZ7_BENCH=OFF"]
            if shutil.which("ninja"):
                args += ["-G", "Ninja"]
            if shutil.which("ccache"):
                args += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
            args += shlex.split(os.environ.get("Z7_CMAKE_ARGS", ""))
            self._progress("configuring a fresh tree in %s" % build_dir)
            subprocess.check_call(args)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(4, os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", build_dir, "--target", target, "-j", jobs])

        name = "Z7API" + sysconfig.get_config_var("EXT_SUFFIX")
        built = os.path.join(build_dir, "python", "py%d.%d" % sys.version_info[:2], name)
        if not os.path.isfile(built):
            raise RuntimeError("CMake built %s but %s is missing" % (target, built))
        dest = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(built, dest)
        # The stub goes beside the module, where editors look for it, and into the stub-only package
        # beside it, where type checkers that follow the packaging rules look.
        stub = os.path.join(ROOT, "python", "Z7API.pyi")
        shutil.copyfile(stub, os.path.join(os.path.dirname(dest), "Z7API.pyi"))
        if not self.inplace:
            stubs = os.path.join(os.path.dirname(dest), "Z7API-stubs")
            os.makedirs(stubs, exist_ok=True)
            shutil.copyfile(stub, os.path.join(stubs, "__init__.pyi"))
        self._progress("built %s" % name)

    @staticmethod
    def _progress(text):
        # Standard error, unbuffered, so it interleaves with CMake's own lines under pip -v.
        sys.stderr.write("z7 setup: %s\n" % text)
        sys.stderr.flush()


setup(ext_modules=[Extension("Z7API", sources=[])], cmdclass={"build_ext": CMakeBuild})
