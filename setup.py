"""Installs the one extension module and its sample-data folder; CMake does the build."""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                               "-DRUVO_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}"])
        subprocess.check_call(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 2)])
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(build_dir / target.name, target)
        data = target.parent / "ruvo_core" / "sample_data"
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(ROOT / "sample_data", data)


setup(
    name="ruvo_core",
    version=(ROOT / "VERSION").read_text().strip(),
    description="Assess and reduce bias in tabular binary-classification data and models",
    ext_modules=[Extension("ruvo_core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
