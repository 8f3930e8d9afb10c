"""The README's example runs, and is the one in python/examples."""

import os
import re
import runpy
import shutil
import subprocess
import sys

import pytest

import tavric

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "notebook.py")


@pytest.mark.skipif(not tavric.HAVE_ROBUST, reason="the example shows the robust analytics")
def test_the_example_runs(logs, scratch, monkeypatch, capsys):
    folder = os.path.join(scratch, "example")
    os.makedirs(folder)
    # Where scripts/demo leaves its log, the name the example loads.
    os.makedirs(os.path.join(folder, "out", "demo", "logs"))
    shutil.copy(logs[4].path, os.path.join(folder, "out", "demo", "logs", "7C2A04_demo.log"))
    monkeypatch.chdir(folder)
    runpy.run_path(EXAMPLE, run_name="__main__")
    out = capsys.readouterr().out
    assert "Recording 7C2A04 generation 4" in out and "bpm median" in out
    for made in ("recording.png", "recording.edf"):
        assert os.path.getsize(os.path.join(folder, made)) > 1000


def test_the_readme_shows_this_example():
    readme = os.path.join(os.environ.get("TAVRIC_SOURCE_DIR", os.path.join(os.path.dirname(EXAMPLE), "..", "..")),
                          "README.md")
    with open(readme) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    blocks = [b for b in blocks if "tavric.decode_one(" in b]
    if not blocks:
        pytest.skip("the README has no Python example yet")
    with open(EXAMPLE) as f:
        assert blocks[0] == f.read()


def test_cmake_install_gives_an_importable_package(tmp_path):
    build = os.environ.get("TAVRIC_BUILD_DIR")
    if not build:
        pytest.skip("needs TAVRIC_BUILD_DIR (CTest sets it)")
    r = subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    site = tmp_path / os.environ["TAVRIC_PYTHON_INSTALL_DIR"]
    env = dict(os.environ, PYTHONPATH=str(site))
    r = subprocess.run([sys.executable, "-c", "import tavric, tavric._core as c; print(tavric.__file__, c.__file__)"],
                       capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert all(p.startswith(str(site)) for p in r.stdout.split())
