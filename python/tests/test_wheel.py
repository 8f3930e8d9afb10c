"""The package as a researcher installs it: a wheel built from the checkout
through the project's CMake (python3 -m build --no-isolation), installed
with pip into a fresh virtual environment that sees Debian's NumPy and
pandas, imported there with the library it carries."""

import os
import subprocess
import sys

import pytest

import tavric
from conftest import START


def test_the_wheel_installs_into_a_fresh_venv_and_decodes(tmp_path, logs):
    build = os.environ.get("TAVRIC_BUILD_DIR")
    source = os.environ.get("TAVRIC_SOURCE_DIR")
    if not build or not source:
        pytest.skip("needs TAVRIC_BUILD_DIR and TAVRIC_SOURCE_DIR (CTest sets them)")
    pytest.importorskip("build")
    env = dict(os.environ, TAVRIC_CMAKE_BUILD_DIR=build)
    env.pop("PYTHONPATH", None)  # nothing of the build tree's package in the venv
    wheels = tmp_path / "dist"
    r = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(wheels), source],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    [wheel] = list(wheels.glob("tavric-*.whl"))
    assert wheel.name.startswith(f"tavric-{tavric.__version__}-")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    r = subprocess.run([python, "-m", "pip", "install", "--no-index", "-q", str(wheel)], capture_output=True,
                       text=True, env=env)
    assert r.returncode == 0, r.stderr
    check = (
        "import tavric, sys\n"
        f"rec = tavric.decode_one({logs[4].path!r}, start={START!r})\n"
        "maps = open('/proc/self/maps').read()\n"
        "lib = [l.split()[-1] for l in maps.splitlines() if 'libtavric.so' in l][0]\n"
        "print(tavric.__version__, tavric.__file__, lib, len(rec.bvp))\n")
    r = subprocess.run([python, "-c", check], capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    version, package, library, samples = r.stdout.split()
    assert version == tavric.__version__
    assert package.startswith(str(venv)) and library.startswith(str(venv)), r.stdout
    assert int(samples) == len(tavric.decode_one(logs[4].path, start=START).bvp) > 0
